#include <algorithm>
#include <cmath>

#include "render/hemisphere.h"
#include "render/view.h"

namespace Sprell {
namespace {

constexpr float kAoRayWeight = 1.0f / kAoRays;

// Clamps to [0, 1]; NaN (from non-finite texture coordinates) ends at 0.
float clamp_unit(float x) {
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
}

Vector3 base_color(const Mesh& mesh, const Face& face, const Material& material,
                   const SurfaceHit& hit) {
    Vector3 color = material.color;
    if ((material.flags & MATERIAL_HAS_TEXTURE) != 0) {
        const float w = 1.0f - hit.u - hit.v;
        const Vector2 t0 = mesh.uvs[face.indices[0]];
        const Vector2 t1 = mesh.uvs[face.indices[1]];
        const Vector2 t2 = mesh.uvs[face.indices[2]];
        color = sample_texture(material.texture, w * t0.u + hit.u * t1.u + hit.v * t2.u,
                               w * t0.v + hit.u * t1.v + hit.v * t2.v);
    }
    // Remappable surfaces shade as greys; the output maps them onto the remap ramp.
    if ((material.flags & MATERIAL_IS_REMAPPABLE) != 0) {
        const float m = std::max(std::max(color.x, color.y), color.z);
        color = {m, m, m};
    }
    return color;
}

Vector3 light_sum(const Scene& scene, const std::vector<Light>& lights, const Material& material,
                  Vector3 color, Vector3 position, Vector3 normal, Vector3 view) {
    Vector3 sum;
    for (const Light& light : lights) {
        const Vector3 l = light.direction;
        if (light.shadow && is_occluded(scene, position, l)) {
            continue;
        }
        const float nl = dot(normal, l);
        if (light.type == LIGHT_HEMI) {
            sum = sum + color * ((nl + 1.0f) * (light.intensity * 0.5f));
        } else if (light.type == LIGHT_DIFFUSE) {
            sum = sum + color * (std::max(0.0f, nl) * light.intensity);
        } else {
            const Vector3 r = normal * (2.0f * nl) - l;
            const float w = std::pow(std::max(0.0f, dot(view, r)), material.specular_exponent) *
                            light.intensity;
            sum = sum + material.specular_color * w;
        }
    }
    return sum;
}

// Fraction of the stratified hemisphere rays that escape; the pattern depends only on the hit.
float ambient_occlusion(const Scene& scene, Vector3 p, Vector3 n) {
    AoDirections directions;
    ao_directions(ao_seed(p), n, directions);
    int open = 0;
    for (const Vector3& d : directions) {
        if (!is_occluded(scene, p, d)) {
            ++open;
        }
    }
    return static_cast<float>(open) * kAoRayWeight;
}

}  // namespace

TangentFrame tangent_frame(Vector3 n) {
    Vector3 t;
    if (std::fabs(n.x) > std::fabs(n.y)) {
        t = Vector3{n.z, 0.0f, -n.x} * (1.0f / std::sqrt(n.x * n.x + n.z * n.z));
    } else {
        t = Vector3{0.0f, -n.z, n.y} * (1.0f / std::sqrt(n.y * n.y + n.z * n.z));
    }
    return {t, {n.y * t.z - n.z * t.y, n.z * t.x - n.x * t.z, n.x * t.y - n.y * t.x}};
}

std::uint32_t triple32(std::uint32_t x) {
    return triple32_bits(x);
}

Vector3 sample_texture(const Texture& texture, float u, float v) {
    if (texture.width == 0 || texture.height == 0 || texture.texel_count == 0) {
        return {};
    }
    const float fu = clamp_unit(u - std::floor(u));
    const float fv = clamp_unit(v - std::floor(v));
    // The float-to-int conversion truncates towards zero; a fraction of exactly 1 wraps to 0.
    std::uint32_t column = static_cast<std::uint32_t>(fu * texture.width);
    if (column >= texture.width) {
        column = 0;
    }
    std::uint32_t row = static_cast<std::uint32_t>(fv * texture.height);
    if (row >= texture.height) {
        row = 0;
    }
    return texture.texels[static_cast<std::size_t>(row) * texture.width + column];
}

bool shade_sample(const Scene& scene, float sx, float sy, const Matrix3& camera_inverse, float z0,
                  const std::vector<Light>& lights, PixelSample& sample) {
    const Ray ray = camera_ray(camera_inverse, sx, sy, z0);
    const Vector3 view = normalized_or_zero(camera_inverse * Vector3{0.0f, 0.0f, -1.0f});
    SurfaceHit hit;
    if (!intersect_primary(scene, ray.origin, ray.direction, hit)) {
        sample.first_depth = hit.first_depth;
        return false;
    }
    const Mesh& mesh = *scene.meshes[hit.geometry_id];
    const Face& face = mesh.faces[hit.primitive_id];
    const Material& material = mesh.materials[face.material];
    if (is_mask_mesh(scene, hit.geometry_id) || (material.flags & MATERIAL_IS_MASK) != 0) {
        sample.color = {};
        sample.depth = hit.depth;
        sample.flags = static_cast<std::uint16_t>(material.flags | MATERIAL_IS_MASK);
        sample.region = kNoRegion;
        return true;
    }
    const Vector3 color = base_color(mesh, face, material, hit);
    const Vector3 lit = material.ambient_color +
                        light_sum(scene, lights, material, color, hit.position, hit.normal, view);
    const bool skip_ao =
        (material.flags & MATERIAL_NO_AO) != 0 || !(dot(hit.normal, hit.normal) > 0.0f);
    const float occlusion = skip_ao ? 1.0f : ambient_occlusion(scene, hit.position, hit.normal);
    sample.color = lit * occlusion;
    sample.depth = hit.depth;
    sample.first_depth = hit.first_depth;
    sample.flags = material.flags;
    sample.region = material.region;
    return true;
}

}  // namespace Sprell
