/*
 * Turns what camera rays hit into lit sub-samples. shade_sample traces and shades a single ray,
 * while shade_sub_samples takes the hits of a whole packet and bundles their shadow rays by light.
 * Both sort out misses and masks first, then pass the rest to shade_surface, giving it callables
 * that answer its shadow and ambient-occlusion questions, so the lighting arithmetic exists once
 * for both. Samples must arrive empty: a miss sets first_depth and nothing else.
 */
#include "render/shading.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "render/camera.h"
#include "render/hemisphere.h"
#include "render/ray_queries.h"
#include "render/view_records.h"

namespace Sprell {
namespace {

constexpr float kAoRayWeight = 1.0f / kAoRays;

// Clamps to [0, 1]; NaN (from non-finite texture coordinates) ends at 0.
float clamp_unit(float x) {
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
}

Vector3 base_color(const Mesh& mesh, const Face& face, const Material& material,
                   const SurfaceHit& hit) {
    // A texture replaces the material's colour instead of tinting it.
    Vector3 color = material.color;
    if ((material.flags & MATERIAL_HAS_TEXTURE) != 0) {
        // Barycentric weights: u belongs to the second corner, v to the third and the remainder to
        // the first. With u = v = 0.25 the first corner weighs 0.5.
        const float w = 1.0f - hit.u - hit.v;
        const Vector2 t0 = mesh.uvs[face.indices[0]];
        const Vector2 t1 = mesh.uvs[face.indices[1]];
        const Vector2 t2 = mesh.uvs[face.indices[2]];
        color = sample_texture(material.texture, w * t0.u + hit.u * t1.u + hit.v * t2.u,
                               w * t0.v + hit.u * t1.v + hit.v * t2.v);
    }
    // Remappable surfaces shade as greys; the output maps them onto the remap ramp.
    if ((material.flags & MATERIAL_IS_REMAPPABLE) != 0) {
        // The brightest channel sets the grey: (0.2, 0.6, 0.4) becomes 0.6 in all three.
        const float m = std::max(std::max(color.x, color.y), color.z);
        color = {m, m, m};
    }
    return color;
}

// Light reaching the surface, summed light by light in their order. `occluded(k)` answers
// whether light k's shadow ray is blocked; it is asked only for lights that cast shadows.
template <typename Occluded>
Vector3 light_sum(const std::vector<Light>& lights, const Material& material, Vector3 color,
                  Vector3 normal, Vector3 view, const Occluded& occluded) {
    Vector3 sum;
    for (std::size_t k = 0; k < lights.size(); ++k) {
        const Light& light = lights[k];
        const Vector3 l = light.direction;
        // The flag must be tested first: shade_sub_samples fills no mask for a light without
        // shadows, so asking for one would read a leftover.
        if (light.shadow && occluded(k)) {
            continue;
        }
        const float nl = dot(normal, l);
        if (light.type == LIGHT_HEMI) {
            // Wraps around the surface: for unit vectors, facing the light gives full intensity,
            // side-on half and facing away none. This is why nl is not clamped earlier.
            sum = sum + color * ((nl + 1.0f) * (light.intensity * 0.5f));
        } else if (light.type == LIGHT_DIFFUSE) {
            sum = sum + color * (std::max(0.0f, nl) * light.intensity);
        } else {
            // The light direction mirrored about the normal. For normal (0, 0, 1) and l = (0.6, 0,
            // 0.8), nl is 0.8 and r is (-0.6, 0, 0.8). Every type other than the two above is
            // treated as specular.
            const Vector3 r = normal * (2.0f * nl) - l;
            // Clamped before the power, since a negative base with a fractional exponent gives
            // NaN.
            const float w = std::pow(std::max(0.0f, dot(view, r)), material.specular_exponent) *
                            light.intensity;
            sum = sum + material.specular_color * w;
        }
    }
    return sum;
}

// What a camera ray's visible surface is made of.
struct SurfaceLook {
    // References into the scene, so a look must not outlive the scene's meshes.
    const Mesh& mesh;
    const Face& face;
    const Material& material;
    bool masked;  // hides what lies behind it and shows nothing itself
};

// The ids index the scene's arrays unchecked, so call this only for a hit that was found.
SurfaceLook look_at(const Scene& scene, const SurfaceHit& hit) {
    const Mesh& mesh = *scene.meshes[hit.geometry_id];
    const Face& face = mesh.faces[hit.primitive_id];
    const Material& material = mesh.materials[face.material];
    return {mesh, face, material,
            is_mask_mesh(scene, hit.geometry_id) || (material.flags & MATERIAL_IS_MASK) != 0};
}

void show_mask(const SurfaceHit& hit, const Material& material, PixelSample& sample) {
    sample.color = {};
    sample.depth = hit.depth;
    // The mask flag is added even if only the mesh makes this a mask, because the resolve in
    // sampling.cpp recognises masks by the sample's flags.
    sample.flags = static_cast<std::uint16_t>(material.flags | MATERIAL_IS_MASK);
    sample.region = kNoRegion;
}

// The lit colour of an unmasked surface. `occluded` answers for shadow rays as in light_sum;
// `count_open` says how many of the ambient-occlusion rays meet nothing.
template <typename Occluded, typename CountOpen>
void shade_surface(const std::vector<Light>& lights, Vector3 view, const SurfaceHit& hit,
                   const SurfaceLook& look, const Occluded& occluded, const CountOpen& count_open,
                   PixelSample& sample) {
    const Material& material = look.material;
    const Vector3 color = base_color(look.mesh, look.face, material, hit);
    const Vector3 lit =
        material.ambient_color + light_sum(lights, material, color, hit.normal, view, occluded);
    // A zero normal spans no hemisphere to send rays into. The negated test catches a NaN normal
    // as well; such surfaces keep full brightness.
    const bool skip_ao =
        (material.flags & MATERIAL_NO_AO) != 0 || !(dot(hit.normal, hit.normal) > 0.0f);
    float occlusion = 1.0f;
    if (!skip_ao) {
        AoDirections directions;
        // The seed is taken from the hit position, with no pixel or lane index, so it does not
        // depend on which ray path found the hit.
        ao_directions(ao_seed(hit.position), hit.normal, directions);
        // Despite its name this is the open share: 1 when no ray is blocked, 0 when all are. It
        // scales ambient and direct light alike.
        occlusion = static_cast<float>(count_open(directions)) * kAoRayWeight;
    }
    sample.color = lit * occlusion;
    sample.depth = hit.depth;
    sample.first_depth = hit.first_depth;
    sample.flags = material.flags;
    sample.region = material.region;
}

}  // namespace

// Point sampling with a repeating texture: the nearest texels are not blended. An empty texture
// yields a default Vector3 before any texel is read.
Vector3 sample_texture(const Texture& texture, float u, float v) {
    if (texture.width == 0 || texture.height == 0 || texture.texel_count == 0) {
        return {};
    }
    // Subtracting the floor tiles in both directions: 2.25 becomes 0.25 and -0.25 becomes 0.75.
    const float fu = clamp_unit(u - std::floor(u));
    const float fv = clamp_unit(v - std::floor(v));
    // The float-to-int conversion truncates towards zero; a fraction of exactly 1 wraps to 0.
    std::uint32_t column = static_cast<std::uint32_t>(fu * texture.width);
    // A tiny negative u such as -1e-9 rounds to a fraction of exactly 1, which would index one
    // past the row's end.
    if (column >= texture.width) {
        column = 0;
    }
    std::uint32_t row = static_cast<std::uint32_t>(fv * texture.height);
    if (row >= texture.height) {
        row = 0;
    }
    // Texels are stored row by row; widening before the multiplication keeps large textures from
    // overflowing 32 bits where size_t is wider.
    return texture.texels[static_cast<std::size_t>(row) * texture.width + column];
}

// Returns whether a visible surface was found; a mask counts as one although it gets no lighting.
bool shade_sample(const Scene& scene, float sx, float sy, const Matrix3& camera_inverse, float z0,
                  const std::vector<Light>& lights, PixelSample& sample) {
    const Ray ray = camera_ray(camera_inverse, sx, sy, z0);
    const Vector3 view = view_vector(camera_inverse);
    SurfaceHit hit;
    if (!intersect_primary(scene, ray.origin, ray.direction, hit)) {
        sample.first_depth = hit.first_depth;
        return false;
    }
    const SurfaceLook look = look_at(scene, hit);
    if (look.masked) {
        show_mask(hit, look.material, sample);
        return true;
    }
    const auto occluded = [&](std::size_t k) {
        // The light's direction points from the surface towards the light, so it serves directly
        // as the shadow ray.
        return is_occluded(scene, hit.position, lights[k].direction);
    };
    const auto count_open = [&](const AoDirections& directions) {
        int open = 0;
        for (const Vector3& d : directions) {
            if (!is_occluded(scene, hit.position, d)) {
                ++open;
            }
        }
        return open;
    };
    shade_surface(lights, view, hit, look, occluded, count_open, sample);
    return true;
}

// Expects hits traced with surface data, sixteen entries in `hits` and `samples`, and one entry
// per light in `shadow_masks`, which is scratch space overwritten on each call.
void shade_sub_samples(const ViewJob& job, Vector3 view, LaneMask found, const SurfaceHit* hits,
                       LaneMask* shadow_masks, PixelSample* samples) {
    const Scene& scene = job.scene;
    LaneMask lit = 0;
    std::array<Vector3, kSubSamples> positions;
    for (int s = 0; s < kSubSamples; ++s) {
        if (!has_lane(found, s)) {
            samples[s].first_depth = hits[s].first_depth;
            continue;
        }
        const SurfaceLook look = look_at(scene, hits[s]);
        if (look.masked) {
            show_mask(hits[s], look.material, samples[s]);
            continue;
        }
        // Only found, unmasked lanes enter `lit`. Positions of other lanes stay unset, which is
        // harmless only because occluded16 gets `lit` as its lane mask.
        lit |= LaneMask{1} << s;
        positions[s] = hits[s].position;
    }
    // One packet per shadow ray direction: a light whose ray equals an earlier light's (same
    // origin, same direction bits) takes that light's answers.
    for (std::size_t k = 0; k < job.lights.size(); ++k) {
        if (!job.lights[k].shadow) {
            continue;
        }
        // A source must be a shadow-casting light at or before k, so that its mask is already
        // filled in this pass. With sources 0, 1, 0, light 2 copies light 0's mask and traces
        // nothing.
        const std::uint32_t source = job.shadow_ray_sources[k];
        shadow_masks[k] = source != k
                              ? shadow_masks[source]
                              : occluded16(scene, positions.data(), job.lights[k].direction, lit);
    }
    // Shading waits until all masks are complete, since each lane reads its bit from every
    // shadow-casting light's mask.
    for (int s = 0; s < kSubSamples; ++s) {
        if (!has_lane(lit, s)) {
            continue;
        }
        const SurfaceHit& hit = hits[s];
        const auto occluded = [&](std::size_t k) { return has_lane(shadow_masks[k], s); };
        const auto count_open = [&](const AoDirections& directions) {
            // Ambient-occlusion rays are bundled per hit, as their directions vary with position
            // and normal; shadow rays share a direction across hits.
            return count_open_rays(scene, hit.position, directions);
        };
        shade_surface(job.lights, view, hit, look_at(scene, hit), occluded, count_open, samples[s]);
    }
}

}  // namespace Sprell
