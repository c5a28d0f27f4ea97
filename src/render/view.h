// Everything one view render shares: the camera, the per-sample and per-pixel records, the
// ray queries against a committed scene, the sample shader and the row worker.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/context.h"
#include "core/records.h"
#include "palette/palette.h"
#include "render/hemisphere.h"

namespace Sprell {

inline constexpr std::uint8_t kNoRegion = 255;
inline constexpr std::uint32_t kMaxViewSide = 16384;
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
    // For each light, the first light whose shadow ray is the same ray (itself if none is).
    const std::vector<std::uint32_t>& shadow_ray_sources;
    RayPath path;
    std::uint32_t width;
    float origin_x;  // projected position of the centre of pixel (0, 0)
    float origin_y;
    const std::atomic<bool>& abandoned;  // set when the view will not be finished
};

// Camera.
Matrix3 inverse(const Matrix3& m);  // identity when the determinant is exactly 0
Vector3 camera_direction(const Matrix3& camera_inverse);  // the same for every camera ray
Ray camera_ray(const Matrix3& camera_inverse, float sx, float sy, float z0);
// Unit vector from the surface towards the viewer.
Vector3 view_vector(const Matrix3& camera_inverse);

// Ray queries.
bool intersect_primary(const Scene& scene, const Vector3& origin, const Vector3& direction,
                       SurfaceHit& hit);
bool is_occluded(const Scene& scene, const Vector3& origin, const Vector3& direction);
bool is_mask_mesh(const Scene& scene, std::uint32_t geometry_id);
bool is_ghost_mesh(const Scene& scene, std::uint32_t geometry_id);
const Material& hit_material(const Scene& scene, std::uint32_t geometry_id,
                             std::uint32_t primitive_id);

// Packet forms of the queries above, lane i answering exactly what the single-ray query
// answers for ray i. Lanes outside `lanes` are neither traced nor written.
// intersect_primary for up to 16 camera rays along one direction; returns the lanes that found
// a surface. Position and normal are interpolated only `with_surface`.
LaneMask intersect_primary16(const Scene& scene, const Vector3* origins, Vector3 direction,
                             LaneMask lanes, bool with_surface, SurfaceHit* hits);
// is_occluded for up to 16 rays along one direction; returns the occluded lanes.
LaneMask occluded16(const Scene& scene, const Vector3* origins, Vector3 direction, LaneMask lanes);
// How many of the rays from `origin` along `directions` is_occluded would find open.
int count_open_rays(const Scene& scene, Vector3 origin, const AoDirections& directions);

// Shading.
struct TangentFrame {
    Vector3 tangent;
    Vector3 bitangent;  // normal x tangent
};

// The frame around a unit normal in which ambient-occlusion rays are spread.
TangentFrame tangent_frame(Vector3 n);
std::uint32_t triple32(std::uint32_t x);
Vector3 sample_texture(const Texture& texture, float u, float v);
// One sub-sample with single-ray queries: the reference for shade_sub_samples.
bool shade_sample(const Scene& scene, float sx, float sy, const Matrix3& camera_inverse, float z0,
                  const std::vector<Light>& lights, PixelSample& sample);
// The sub-samples of a pixel whose camera rays gave `hits` (`found` lanes found a surface),
// with packet queries. `shadow_masks` is scratch with one entry per light.
void shade_sub_samples(const ViewJob& job, Vector3 view, LaneMask found, const SurfaceHit* hits,
                       LaneMask* shadow_masks, PixelSample* samples);

// Sampling and resolve of one row of the view into `pixels` (width records, empty on entry).
// Returns early, leaving the row unfinished, once the view is abandoned.
void render_row(const ViewJob& job, int row, PixelSample* pixels);

// View set-up.
PixelRect projected_bounds(const Scene& scene, const Matrix3& camera);
std::vector<std::uint32_t> shadow_ray_sources(const std::vector<Light>& lights);
Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette,
                                RayPath path = RayPath::packets);
Image context_render_view(Context& context, const Matrix3& view);
Image context_render_silhouette(Context& context, const Matrix3& view);

}  // namespace Sprell
