#include <array>
#include <limits>

#include "render/view.h"

#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace Sprell {
namespace {

constexpr std::uint16_t kBackgroundAaFlags = MATERIAL_BACKGROUND_AA | MATERIAL_BACKGROUND_AA_DARK;
constexpr float kOutlineDepthSlack = 4.0f;  // depth units an outline may lie in front or behind
constexpr int kOutlineMinCovered = 4;       // sub-samples an outline needs to claim a pixel
constexpr float kSubSampleWeight = 1.0f / kSubSamples;
constexpr float kSilhouetteGrey = 0.5f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct CoverageSample {
    float first_depth = 0.0f;
    const Material* material = nullptr;
    float depth = 0.0f;
    bool masked = false;
};

struct CentreSample {
    float first_depth = 0.0f;
    float depth = kInfinity;
    std::uint16_t flags = 0;
    std::uint8_t region = kNoRegion;
    bool forced = false;
};

struct Resolved {
    float depth = 0.0f;
    std::uint16_t flags = 0;
    std::uint8_t region = kNoRegion;
};

using SubSamples = std::array<PixelSample, kSubSamples>;

float sub_sample_offset(int step) {
    return (static_cast<float>(step) + 0.5f) * (1.0f / kSubSampleGrid) - 0.5f;
}

bool has(std::uint16_t flags, std::uint16_t flag) {
    return (flags & flag) != 0;
}

CoverageSample coverage_sample(const Scene& scene, float sx, float sy,
                               const Matrix3& camera_inverse, float z0) {
    const Ray ray = camera_ray(camera_inverse, sx, sy, z0);
    SurfaceHit hit;
    CoverageSample sample;
    const bool found = intersect_primary(scene, ray.origin, ray.direction, hit);
    sample.first_depth = hit.first_depth;
    if (found) {
        sample.material = &hit_material(scene, hit.geometry_id, hit.primitive_id);
        sample.depth = hit.depth;
        sample.masked =
            is_mask_mesh(scene, hit.geometry_id) || has(sample.material->flags, MATERIAL_IS_MASK);
    }
    return sample;
}

CentreSample centre_sample(const ViewJob& job, float cx, float cy) {
    const CoverageSample coverage = coverage_sample(job.scene, cx, cy, job.camera_inverse, job.z0);
    CentreSample centre;
    centre.first_depth = coverage.first_depth;
    if (coverage.material != nullptr) {
        centre.depth = coverage.depth;
        centre.region = coverage.masked ? kNoRegion : coverage.material->region;
        centre.flags = coverage.material->flags;
        centre.forced = has(centre.flags, MATERIAL_IS_VISIBLE_MASK) || coverage.masked;
    }
    return centre;
}

void silhouette_sub_sample(const ViewJob& job, float sx, float sy, PixelSample& sample) {
    const CoverageSample coverage = coverage_sample(job.scene, sx, sy, job.camera_inverse, job.z0);
    sample.first_depth = coverage.first_depth;
    if (coverage.material != nullptr) {
        sample.color = {kSilhouetteGrey, kSilhouetteGrey, kSilhouetteGrey};
        sample.region = coverage.masked ? kNoRegion : coverage.material->region;
        sample.flags = coverage.material->flags;
        sample.depth = coverage.depth;
    }
}

// A sub-sample that can support an outline: coloured or masked, and not a visible mask.
bool supports_outline(const PixelSample& sample) {
    return (sample.region != kNoRegion || has(sample.flags, MATERIAL_IS_MASK)) &&
           !has(sample.flags, MATERIAL_IS_VISIBLE_MASK);
}

// The centre ray decides, unless a background-anti-aliased surface well in front of the
// centre's first surface (or in front of a mask) is seen by enough sub-samples.
Resolved choose_surface(const CentreSample& centre, const SubSamples& samples) {
    const Resolved from_centre{centre.depth, centre.flags, centre.region};
    int nearest = -1;
    for (int s = 0; s < kSubSamples; ++s) {
        if (has(samples[s].flags, kBackgroundAaFlags) &&
            (nearest < 0 || samples[s].depth < samples[nearest].depth)) {
            nearest = s;
        }
    }
    if (nearest < 0) {
        return from_centre;
    }
    const float bd = samples[nearest].depth;
    if (!(bd < centre.first_depth - kOutlineDepthSlack || centre.forced)) {
        return from_centre;
    }
    int covered = 0;
    for (const PixelSample& sample : samples) {
        if (!(sample.depth > bd + kOutlineDepthSlack) && supports_outline(sample)) {
            ++covered;
        }
    }
    if (covered < kOutlineMinCovered) {
        return from_centre;
    }
    return {bd, samples[nearest].flags, samples[nearest].region};
}

// Outline pixels average what lies just behind their surface and count the rest as black.
Vector3 outline_color(const Resolved& pixel, const SubSamples& samples) {
    const bool no_bleed = has(pixel.flags, MATERIAL_NO_BLEED);
    const float limit = pixel.depth + kOutlineDepthSlack;
    Vector3 sum;
    float total = 0.0f;
    float covered = 0.0f;
    for (const PixelSample& sample : samples) {
        if (has(sample.flags, MATERIAL_NO_BLEED) && !no_bleed) {
            continue;
        }
        if (limit >= sample.first_depth && sample.depth > limit) {
            continue;
        }
        total += kSubSampleWeight;
        if (!(sample.depth > limit) && supports_outline(sample)) {
            sum = sum + sample.color * kSubSampleWeight;
            covered += kSubSampleWeight;
        }
    }
    if (!(total > 0.0f)) {
        return {};
    }
    Vector3 color = sum * (1.0f / total);
    if (has(pixel.flags, MATERIAL_BACKGROUND_AA_DARK)) {
        color = color * ((covered / total) * 0.5f + 0.5f);
    }
    return color;
}

// Other pixels average their coloured sub-samples only, so edges never mix with background.
Vector3 covered_color(const Resolved& pixel, const SubSamples& samples) {
    const bool no_bleed = has(pixel.flags, MATERIAL_NO_BLEED);
    Vector3 sum;
    float weight = 0.0f;
    for (const PixelSample& sample : samples) {
        if (sample.region != kNoRegion && (no_bleed || !has(sample.flags, MATERIAL_NO_BLEED))) {
            sum = sum + sample.color * kSubSampleWeight;
            weight += kSubSampleWeight;
        }
    }
    return weight > 0.0f ? sum * (1.0f / weight) : Vector3{};
}

void enable_flush_to_zero() {
#if defined(__SSE__)
    // Denormals slow Embree's traversal badly; its documentation asks for both modes.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

}  // namespace

void render_row(const ViewJob& job, int row, PixelSample* pixels) {
    enable_flush_to_zero();
    SubSamples samples;
    for (std::uint32_t column = 0; column < job.width; ++column) {
        if (job.abandoned.load(std::memory_order_relaxed)) {
            return;
        }
        const float cx = static_cast<float>(column) + job.origin_x;
        const float cy = static_cast<float>(row) + job.origin_y;
        const CentreSample centre = centre_sample(job, cx, cy);
        samples.fill(empty_sub_sample());
        for (int j = 0; j < kSubSampleGrid; ++j) {
            for (int k = 0; k < kSubSampleGrid; ++k) {
                const float sx = cx + sub_sample_offset(j);
                const float sy = cy + sub_sample_offset(k);
                PixelSample& sample = samples[j + kSubSampleGrid * k];
                if (job.silhouette) {
                    silhouette_sub_sample(job, sx, sy, sample);
                } else {
                    shade_sample(job.scene, sx, sy, job.camera_inverse, job.z0, job.lights, sample);
                }
            }
        }
        const Resolved resolved = choose_surface(centre, samples);
        PixelSample& pixel = pixels[column];
        pixel.region = resolved.region;
        pixel.flags = resolved.flags;
        if (resolved.region == kNoRegion) {
            continue;
        }
        pixel.color = has(resolved.flags, kBackgroundAaFlags) ? outline_color(resolved, samples)
                                                              : covered_color(resolved, samples);
    }
}

}  // namespace Sprell
