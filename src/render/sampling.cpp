/*
 * Renders one row of a view by tracing, for each pixel, a ray through its centre and a 4 by 4 grid
 * of sub-samples around it. The centre ray normally decides which surface the pixel shows; the
 * sub-samples supply the colour and can hand the pixel to an outline in front. render_row traces
 * either ray by ray or in 16-lane packets, and both ways end in resolve_pixel with the same two
 * inputs, a CentreSample and a SubSamples array indexed j + 4 k. Sub-samples must be reset to
 * empty before they are traced, because a miss writes nothing but first_depth.
 */
#include "render/sampling.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "core/records.h"
#include "core/scene.h"
#include "render/camera.h"
#include "render/ray_queries.h"
#include "render/shading.h"
#include "render/view_records.h"

#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace Sprell {
namespace {

constexpr std::uint16_t kBackgroundAaFlags = MATERIAL_BACKGROUND_AA | MATERIAL_BACKGROUND_AA_DARK;
constexpr float kOutlineDepthSlack = 4.0f;  // depth units an outline may lie in front or behind
constexpr int kOutlineMinCovered = 4;       // sub-samples an outline needs to claim a pixel
// A sixteenth is exact in binary, so sixteen of these add up to exactly 1 and partial sums carry
// no rounding error.
constexpr float kSubSampleWeight = 1.0f / kSubSamples;
constexpr float kSilhouetteGrey = 0.5f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// What one camera ray saw. A null material means no visible surface; first_depth is carried over
// even then, since a ghost may have been met on the way. The pointer refers into the scene's
// meshes.
struct CoverageSample {
    float first_depth = 0.0f;
    const Material* material = nullptr;
    float depth = 0.0f;
    bool masked = false;
};

// The centre ray's say in the resolve, with its values copied out so that it outlives the hit it
// came from. Without a visible surface it keeps infinite depth and no region, which resolves to
// background unless an outline takes the pixel.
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

// With a grid of 4, steps 0 to 3 give -0.375, -0.125, 0.125 and 0.375: symmetric about the pixel
// centre, which no sub-sample hits itself.
float sub_sample_offset(int step) {
    return (static_cast<float>(step) + 0.5f) * (1.0f / kSubSampleGrid) - 0.5f;
}

// True if at least one bit of `flag` is set, so kBackgroundAaFlags matches either of its two
// flags.
bool has(std::uint16_t flags, std::uint16_t flag) {
    return (flags & flag) != 0;
}

CoverageSample coverage_of(const Scene& scene, bool found, const SurfaceHit& hit) {
    CoverageSample sample;
    sample.first_depth = hit.first_depth;
    if (found) {
        sample.material = &hit_material(scene, hit.geometry_id, hit.primitive_id);
        sample.depth = hit.depth;
        // A mesh can be a mask as a whole, or single materials in an ordinary mesh can be.
        sample.masked =
            is_mask_mesh(scene, hit.geometry_id) || has(sample.material->flags, MATERIAL_IS_MASK);
    }
    return sample;
}

CoverageSample coverage_sample(const Scene& scene, float sx, float sy,
                               const Matrix3& camera_inverse, float z0) {
    const Ray ray = camera_ray(camera_inverse, sx, sy, z0);
    SurfaceHit hit;
    const bool found = intersect_primary(scene, ray.origin, ray.direction, hit);
    return coverage_of(scene, found, hit);
}

CentreSample centre_of(const CoverageSample& coverage) {
    CentreSample centre;
    centre.first_depth = coverage.first_depth;
    if (coverage.material != nullptr) {
        centre.depth = coverage.depth;
        // A masked centre gives up its region but keeps depth and flags, so the pixel stays
        // uncoloured unless an outline claims it.
        centre.region = coverage.masked ? kNoRegion : coverage.material->region;
        centre.flags = coverage.material->flags;
        // A forced centre drops the depth test in choose_surface: an outline may then claim the
        // pixel at whatever depth it lies.
        centre.forced = has(centre.flags, MATERIAL_IS_VISIBLE_MASK) || coverage.masked;
    }
    return centre;
}

// Stands in for shading when only the shape matters: one grey for each visible surface, with no
// lights or texture read. On a miss the sample keeps its empty colour and region.
void show_silhouette(const CoverageSample& coverage, PixelSample& sample) {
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
        // The comparison is strict, so of equally near candidates the one with the lowest index
        // wins, on both ray paths alike.
        if (has(samples[s].flags, kBackgroundAaFlags) &&
            (nearest < 0 || samples[s].depth < samples[nearest].depth)) {
            nearest = s;
        }
    }
    if (nearest < 0) {
        return from_centre;
    }
    const float bd = samples[nearest].depth;
    // With the centre's first surface at 100, an outline at 95 passes (95 < 96) and one at 96 does
    // not. Written as a negation, so a NaN depth also falls back to the centre unless it is
    // forced.
    if (!(bd < centre.first_depth - kOutlineDepthSlack || centre.forced)) {
        return from_centre;
    }
    int covered = 0;
    for (const PixelSample& sample : samples) {
        // Anything up to bd + 4 supports the outline, including nearer surfaces without the
        // anti-aliasing flag. With bd at 95, sub-samples down to 99 count; three supporters leave
        // the pixel to the centre, four win it.
        if (!(sample.depth > bd + kOutlineDepthSlack) && supports_outline(sample)) {
            ++covered;
        }
    }
    if (covered < kOutlineMinCovered) {
        return from_centre;
    }
    // The region may be kNoRegion when the nearest candidate is a mask; the pixel then takes its
    // flags but no colour.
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
        // Surfaces marked no-bleed lend their colour and weight only to pixels that are no-bleed
        // themselves.
        if (has(sample.flags, MATERIAL_NO_BLEED) && !no_bleed) {
            continue;
        }
        // Something, such as a ghost, lies within the limit here while the visible surface is
        // beyond it. Such a sub-sample is left out altogether instead of darkening the pixel. With
        // the limit at 99, first_depth 97 and depth 120 is skipped, but first_depth 110 and depth
        // 120 counts as black.
        if (limit >= sample.first_depth && sample.depth > limit) {
            continue;
        }
        total += kSubSampleWeight;
        if (!(sample.depth > limit) && supports_outline(sample)) {
            sum = sum + sample.color * kSubSampleWeight;
            covered += kSubSampleWeight;
        }
    }
    // Every sub-sample may have been skipped, which would make the division below a division by
    // zero.
    if (!(total > 0.0f)) {
        return {};
    }
    Vector3 color = sum * (1.0f / total);
    // The dark variant fades further, by a factor from 0.5 to 1. With 12 of 16 covered the average
    // already holds 0.75 of the colour, and 0.75 * 0.5 + 0.5 scales it by another 0.875.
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
    // Dividing by the weight gathered gives a plain mean: five coloured sub-samples weigh 5/16 and
    // are scaled by 16/5. The weight is zero when the centre ray hits a sliver that all
    // sub-samples miss.
    return weight > 0.0f ? sum * (1.0f / weight) : Vector3{};
}

// The modes belong to the calling thread's control register, so they are set for each row,
// whichever thread renders it, and stay on afterwards. Without SSE this does nothing.
void enable_flush_to_zero() {
#if defined(__SSE__)
    // Denormals slow Embree's traversal badly; its documentation asks for both modes.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    // Flush-to-zero covers results only; this one makes denormal operands read as zero too.
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

float pixel_x(const ViewJob& job, std::uint32_t column) {
    return static_cast<float>(column) + job.origin_x;
}

float pixel_y(const ViewJob& job, int row) {
    return static_cast<float>(row) + job.origin_y;
}

// Sub-sample j + 4 k of the pixel centred on (cx, cy) lies at (cx + offset(j), cy + offset(k)).
float sub_sample_x(float cx, int s) {
    return cx + sub_sample_offset(s % kSubSampleGrid);
}

// Sub-sample 6 has j = 2 and k = 1, so it lies at (cx + 0.125, cy - 0.125).
float sub_sample_y(float cy, int s) {
    return cy + sub_sample_offset(s / kSubSampleGrid);
}

// Writes region and flags in every case but colour only where there is a region, so background
// pixels rely on having been empty on entry.
void resolve_pixel(const CentreSample& centre, const SubSamples& samples, PixelSample& pixel) {
    const Resolved resolved = choose_surface(centre, samples);
    pixel.region = resolved.region;
    pixel.flags = resolved.flags;
    if (resolved.region == kNoRegion) {
        return;
    }
    // The resolved flags decide, not how the surface was chosen: a centre ray that hit an
    // anti-aliased surface itself also gets the outline average.
    pixel.color = has(resolved.flags, kBackgroundAaFlags) ? outline_color(resolved, samples)
                                                          : covered_color(resolved, samples);
}

void render_row_with_single_rays(const ViewJob& job, int row, PixelSample* pixels) {
    SubSamples samples;
    const float cy = pixel_y(job, row);
    for (std::uint32_t column = 0; column < job.width; ++column) {
        // Polled once per pixel, so an abandoned view stops after at most one more pixel's rays;
        // pixels to the left are already resolved.
        if (job.abandoned.load(std::memory_order_relaxed)) {
            return;
        }
        const float cx = pixel_x(job, column);
        const CentreSample centre =
            centre_of(coverage_sample(job.scene, cx, cy, job.camera_inverse, job.z0));
        samples.fill(empty_sub_sample());
        for (int j = 0; j < kSubSampleGrid; ++j) {
            for (int k = 0; k < kSubSampleGrid; ++k) {
                // The index must match sub_sample_x and sub_sample_y. The resolve sums and breaks
                // ties in index order, so the order of tracing does not matter.
                const int s = j + kSubSampleGrid * k;
                const float sx = sub_sample_x(cx, s);
                const float sy = sub_sample_y(cy, s);
                if (job.silhouette) {
                    show_silhouette(coverage_sample(job.scene, sx, sy, job.camera_inverse, job.z0),
                                    samples[s]);
                } else {
                    shade_sample(job.scene, sx, sy, job.camera_inverse, job.z0, job.lights,
                                 samples[s]);
                }
            }
        }
        resolve_pixel(centre, samples, pixels[column]);
    }
}

// What the packet path of a row reuses from pixel to pixel.
struct PacketRow {
    // Camera rays differ in origin only, so direction and view vector are worked out once per row.
    explicit PacketRow(const ViewJob& job)
        : direction(camera_direction(job.camera_inverse)),
          view(view_vector(job.camera_inverse)),
          shadow_masks(job.lights.size()) {}

    Vector3 direction;
    Vector3 view;
    std::vector<LaneMask> shadow_masks;  // one per light
    std::array<Vector3, kSubSamples> origins;
    // Shared by the centre packet and each sub-sample packet, which overwrites it; what the
    // centres need is therefore copied to `centres` first.
    std::array<SurfaceHit, kSubSamples> hits;
    std::array<CentreSample, kSubSamples> centres;
    SubSamples samples;
};

// The centres of up to 16 pixels of a row from first_column on, in one camera packet.
void centre_samples(const ViewJob& job, int row, std::uint32_t first_column, PacketRow& scratch) {
    const std::uint32_t count = std::min<std::uint32_t>(kSubSamples, job.width - first_column);
    const float cy = pixel_y(job, row);
    for (std::uint32_t c = 0; c < count; ++c) {
        scratch.origins[c] =
            camera_ray(job.camera_inverse, pixel_x(job, first_column + c), cy, job.z0).origin;
    }
    // In a row 100 wide, the packet from column 96 has count 4 and mask 0b1111; a full packet sets
    // sixteen bits.
    const LaneMask lanes = (LaneMask{1} << count) - 1;
    const LaneMask found = intersect_primary16(job.scene, scratch.origins.data(), scratch.direction,
                                               lanes, false, scratch.hits.data());
    for (std::uint32_t c = 0; c < count; ++c) {
        // Hits are not cleared between packets, and first_depth is read for lanes that missed too,
        // so the query has to write it for every traced lane.
        scratch.centres[c] = centre_of(coverage_of(job.scene, has_lane(found, c), scratch.hits[c]));
    }
}

void packet_sub_samples(const ViewJob& job, float cx, float cy, PacketRow& scratch) {
    for (int s = 0; s < kSubSamples; ++s) {
        scratch.origins[s] =
            camera_ray(job.camera_inverse, sub_sample_x(cx, s), sub_sample_y(cy, s), job.z0).origin;
    }
    SubSamples& samples = scratch.samples;
    samples.fill(empty_sub_sample());
    // Silhouettes need depth and material only, so position and normal are interpolated just for
    // shading.
    const LaneMask found =
        intersect_primary16(job.scene, scratch.origins.data(), scratch.direction, kAllSubSamples,
                            !job.silhouette, scratch.hits.data());
    if (!job.silhouette) {
        shade_sub_samples(job, scratch.view, found, scratch.hits.data(),
                          scratch.shadow_masks.data(), samples.data());
        return;
    }
    for (int s = 0; s < kSubSamples; ++s) {
        show_silhouette(coverage_of(job.scene, has_lane(found, s), scratch.hits[s]), samples[s]);
    }
}

void render_row_with_packets(const ViewJob& job, int row, PixelSample* pixels) {
    PacketRow scratch(job);
    const float cy = pixel_y(job, row);
    for (std::uint32_t column = 0; column < job.width; ++column) {
        // Column 35 takes lane 3 of the packet begun at column 32. Centres are traced sixteen
        // pixels ahead, sub-samples pixel by pixel.
        const std::uint32_t lane = column % kSubSamples;
        if (lane == 0) {
            centre_samples(job, row, column, scratch);
        }
        if (job.abandoned.load(std::memory_order_relaxed)) {
            return;
        }
        packet_sub_samples(job, pixel_x(job, column), cy, scratch);
        resolve_pixel(scratch.centres[lane], scratch.samples, pixels[column]);
    }
}

}  // namespace

void render_row(const ViewJob& job, int row, PixelSample* pixels) {
    enable_flush_to_zero();
    if (job.path == RayPath::single_rays) {
        render_row_with_single_rays(job, row, pixels);
    } else {
        render_row_with_packets(job, row, pixels);
    }
}

}  // namespace Sprell
