#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "render/view.h"

namespace Sprell {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr unsigned kMaxGhostRecasts = 128;
constexpr float kGhostStep = 0.0001f;       // re-cast starts just beyond the ghost surface
constexpr float kOcclusionNear = 0.00001f;  // keeps a shadow ray off its own surface
// Embree accepts ray components up to this magnitude; beyond it, or NaN, its ray check fails
// (an assertion in some builds, undefined results in others).
constexpr float kMaxRayComponent = 1.844e18f;

#ifdef SPRELL_COUNT_QUERIES
// Only the benchmark build counts: the atomics would cost the renderer itself.
std::atomic<std::uint64_t> intersect_queries{0};
std::atomic<std::uint64_t> occlusion_queries{0};
#endif

void count_query([[maybe_unused]] bool occlusion) {
#ifdef SPRELL_COUNT_QUERIES
    (occlusion ? occlusion_queries : intersect_queries).fetch_add(1, std::memory_order_relaxed);
#endif
}

void check_bitset_position(std::uint32_t geometry_id) {
    if (geometry_id >= kMaxSceneMeshes) {
        throw std::out_of_range("invalid bitset position");
    }
}

bool within_ray_limit(Vector3 v) {
    return std::fabs(v.x) <= kMaxRayComponent && std::fabs(v.y) <= kMaxRayComponent &&
           std::fabs(v.z) <= kMaxRayComponent;
}

// Rays built from non-finite or extreme data cannot be traced; they meet nothing.
bool is_traceable(const Vector3& origin, const Vector3& direction) {
    return within_ray_limit(origin) && within_ray_limit(direction);
}

void cast_primary(RTCScene scene, RTCRayHit& ray_hit, float tnear) {
    ray_hit.ray.tnear = tnear;
    ray_hit.ray.tfar = kInfinity;
    ray_hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    ray_hit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    count_query(false);
    embree_intersect1(scene, ray_hit);
}

Vector3 interpolate(RTCGeometry geometry, const RTCHit& hit, RTCBufferType buffer_type) {
    float value[3] = {};
    RTCInterpolateArguments args = {};
    args.geometry = geometry;
    args.primID = hit.primID;
    args.u = hit.u;
    args.v = hit.v;
    args.bufferType = buffer_type;
    args.bufferSlot = 0;
    args.P = value;
    args.valueCount = 3;
    rtcInterpolate(&args);
    return {value[0], value[1], value[2]};
}

}  // namespace

#ifdef SPRELL_COUNT_QUERIES
QueryCounts take_query_counts() {
    return {intersect_queries.exchange(0), occlusion_queries.exchange(0)};
}
#endif

bool is_mask_mesh(const Scene& scene, std::uint32_t geometry_id) {
    check_bitset_position(geometry_id);
    return scene.mask_meshes.test(geometry_id);
}

bool is_ghost_mesh(const Scene& scene, std::uint32_t geometry_id) {
    check_bitset_position(geometry_id);
    return scene.ghost_meshes.test(geometry_id);
}

const Material& hit_material(const Scene& scene, std::uint32_t geometry_id,
                             std::uint32_t primitive_id) {
    const Mesh& mesh = *scene.meshes[geometry_id];
    return mesh.materials[mesh.faces[primitive_id].material];
}

bool intersect_primary(const Scene& scene, const Vector3& origin, const Vector3& direction,
                       SurfaceHit& hit) {
    if (!is_traceable(origin, direction)) {
        hit.first_depth = kInfinity;
        return false;
    }
    RTCRayHit ray_hit = {};
    ray_hit.ray.org_x = origin.x;
    ray_hit.ray.org_y = origin.y;
    ray_hit.ray.org_z = origin.z;
    ray_hit.ray.dir_x = direction.x;
    ray_hit.ray.dir_y = direction.y;
    ray_hit.ray.dir_z = direction.z;
    ray_hit.ray.mask = 0xFFFFFFFFu;
    ray_hit.ray.flags = 0;
    cast_primary(scene.embree_scene, ray_hit, 0.0f);
    hit.first_depth = ray_hit.ray.tfar;
    if (ray_hit.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        return false;
    }
    // Ghost meshes register in first_depth but camera rays pass through them.
    for (unsigned recasts = 0;
         is_ghost_mesh(scene, ray_hit.hit.geomID) && recasts < kMaxGhostRecasts; ++recasts) {
        cast_primary(scene.embree_scene, ray_hit, ray_hit.ray.tfar + kGhostStep);
        if (ray_hit.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
            return false;
        }
    }
    hit.geometry_id = ray_hit.hit.geomID;
    hit.primitive_id = ray_hit.hit.primID;
    hit.u = ray_hit.hit.u;
    hit.v = ray_hit.hit.v;
    RTCGeometry geometry = rtcGetGeometry(scene.embree_scene, ray_hit.hit.geomID);
    hit.position = interpolate(geometry, ray_hit.hit, RTC_BUFFER_TYPE_VERTEX);
    hit.normal =
        normalized_or_zero(interpolate(geometry, ray_hit.hit, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE));
    hit.depth = ray_hit.ray.tfar;
    return true;
}

bool is_occluded(const Scene& scene, const Vector3& origin, const Vector3& direction) {
    if (!is_traceable(origin, direction)) {
        return false;
    }
    RTCRay ray = {};
    ray.org_x = origin.x;
    ray.org_y = origin.y;
    ray.org_z = origin.z;
    ray.dir_x = direction.x;
    ray.dir_y = direction.y;
    ray.dir_z = direction.z;
    ray.tnear = kOcclusionNear;
    ray.tfar = kInfinity;
    ray.mask = 0xFFFFFFFFu;
    ray.flags = 0;
    count_query(true);
    embree_occluded1(scene.embree_scene, ray);
    return ray.tfar <= 0.0f;
}

}  // namespace Sprell
