// The records the stages of one view render pass on: the sample and pixel record, the lane
// masks of ray packets, and the job every row worker reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/records.h"
#include "core/scene.h"

namespace Sprell {

inline constexpr std::uint8_t kNoRegion = 255;
inline constexpr int kSubSampleGrid = 4;
inline constexpr int kSubSamples = kSubSampleGrid * kSubSampleGrid;

// One bit per lane of a ray packet.
using LaneMask = std::uint32_t;
inline constexpr LaneMask kAllSubSamples = (LaneMask{1} << kSubSamples) - 1;

inline bool has_lane(LaneMask lanes, int lane) {
    return ((lanes >> lane) & 1u) != 0;
}

// How a view asks its rays. The module renders with packets; single rays are the plain
// reference that the packet code must match byte for byte.
enum class RayPath : std::uint8_t { packets, single_rays };

// One sub-sample, or one finished pixel of a view's row.
struct PixelSample {
    Vector3 color;
    float depth = 0.0f;
    float first_depth = 0.0f;
    std::uint16_t flags = 0;
    std::uint8_t region = kNoRegion;
};

// The start state of a sub-sample record; a default PixelSample is the empty pixel.
inline PixelSample empty_sub_sample() {
    PixelSample sample;
    sample.depth = std::numeric_limits<float>::infinity();
    return sample;
}

// What a view's row jobs read; everything in it outlives the pool run.
struct ViewJob {
    const Scene& scene;
    const Matrix3& camera_inverse;
    float z0;
    bool silhouette;
    const std::vector<Light>& lights;  // directions in scene space
    // For each light, the first light whose shadow ray is the same ray (itself if none is).
    const std::vector<std::uint32_t>& shadow_ray_sources;
    RayPath path;
    std::uint32_t width;
    float origin_x;  // projected position of the centre of pixel (0, 0)
    float origin_y;
    const std::atomic<bool>& abandoned;  // set when the view will not be finished
};

}  // namespace Sprell
