// Everything one view render shares: the camera, the per-sample and per-pixel records, the
// ray queries against a committed scene, the sample shader and the row worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/context.h"
#include "core/records.h"
#include "palette/palette.h"

namespace Sprell {

inline constexpr std::uint8_t kNoRegion = 255;
inline constexpr std::uint32_t kMaxViewSide = 16384;
inline constexpr int kSubSampleGrid = 4;
inline constexpr int kSubSamples = kSubSampleGrid * kSubSampleGrid;

// One sub-sample, or one finished pixel of a ViewBuffer.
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

struct ViewBuffer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float origin_x = 0.0f;  // projected position of the centre of pixel (0, 0)
    float origin_y = 0.0f;
    std::vector<PixelSample> pixels;  // row-major
};

struct PixelRect {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
};

struct Ray {
    Vector3 origin;
    Vector3 direction;
};

struct SurfaceHit {
    std::uint32_t geometry_id = 0;
    std::uint32_t primitive_id = 0;
    Vector3 position;
    Vector3 normal;
    float first_depth = 0.0f;  // first surface of any mesh, ghosts included
    float depth = 0.0f;        // the accepted, visible surface
    float u = 0.0f;
    float v = 0.0f;
};

// What a view's row jobs read; everything in it outlives the pool run.
struct ViewJob {
    const Scene& scene;
    const Matrix3& camera_inverse;
    float z0;
    bool silhouette;
    const std::vector<Light>& lights;  // directions in scene space
    std::uint32_t width;
    float origin_x;  // projected position of the centre of pixel (0, 0)
    float origin_y;
    const std::atomic<bool>& abandoned;  // set when the view will not be finished
};

// Camera.
Matrix3 inverse(const Matrix3& m);  // identity when the determinant is exactly 0
Ray camera_ray(const Matrix3& camera_inverse, float sx, float sy, float z0);

// Ray queries.
bool intersect_primary(const Scene& scene, const Vector3& origin, const Vector3& direction,
                       SurfaceHit& hit);
bool is_occluded(const Scene& scene, const Vector3& origin, const Vector3& direction);
bool is_mask_mesh(const Scene& scene, std::uint32_t geometry_id);
bool is_ghost_mesh(const Scene& scene, std::uint32_t geometry_id);
const Material& hit_material(const Scene& scene, std::uint32_t geometry_id,
                             std::uint32_t primitive_id);

#ifdef SPRELL_COUNT_QUERIES
struct QueryCounts {
    std::uint64_t intersect = 0;
    std::uint64_t occlusion = 0;
};

// Queries made since the last call; only in the benchmark build of the core.
QueryCounts take_query_counts();
#endif

// Shading.
struct TangentFrame {
    Vector3 tangent;
    Vector3 bitangent;  // normal x tangent
};

// The frame around a unit normal in which ambient-occlusion rays are spread.
TangentFrame tangent_frame(Vector3 n);
std::uint32_t triple32(std::uint32_t x);
Vector3 sample_texture(const Texture& texture, float u, float v);
bool shade_sample(const Scene& scene, float sx, float sy, const Matrix3& camera_inverse, float z0,
                  const std::vector<Light>& lights, PixelSample& sample);

// Sampling and resolve of one row of the view into `pixels` (width records, empty on entry).
// Returns early, leaving the row unfinished, once the view is abandoned.
void render_row(const ViewJob& job, int row, PixelSample* pixels);

// View set-up.
PixelRect projected_bounds(const Scene& scene, const Matrix3& camera);
Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette);
Image context_render_view(Context& context, const Matrix3& view);
Image context_render_silhouette(Context& context, const Matrix3& view);

}  // namespace Sprell
