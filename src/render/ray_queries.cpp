#include "render/ray_queries.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/embree_adapter.h"
#include "core/scene.h"
#include "render/hemisphere.h"
#include "render/tie_bands.h"
#include "render/view_records.h"

namespace Sprell {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr unsigned kMaxGhostRecasts = 128;
constexpr float kGhostStep = 0.0001f;       // re-cast starts just beyond the ghost surface
constexpr float kOcclusionNear = 0.00001f;  // keeps a shadow ray off its own surface
// Embree accepts ray components up to this magnitude; beyond it, or NaN, its ray check fails
// (an assertion in some builds, undefined results in others).
constexpr float kMaxRayComponent = 1.844e18f;

// Camera rays go 16 to a packet: a pixel's sub-samples, or 16 pixel centres of a row.
constexpr int kPrimaryLanes = kPacketLanes<RTCRay16>;
constexpr int kShadowLanes = kPacketLanes<RTCRay16>;
// Ambient-occlusion rays share an origin. Packets of four sectors' 16 rays were measured 4-15%
// faster than 8-wide ones on 2 and 15 threads, and 8-wide ones faster than 4-wide ones.
using AoPacket = RTCRay16;
constexpr int kAoLanes = kPacketLanes<AoPacket>;
static_assert(kSubSamples == kPrimaryLanes && kAoRays % kAoLanes == 0);

std::atomic<bool> g_incoherent_camera_packets{false};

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

// A camera ray as the single-ray query casts it; packet lanes are loaded alike (load_lane).
RTCRayHit single_camera_ray(Vector3 origin, Vector3 direction) {
    RTCRayHit ray_hit = {};
    ray_hit.ray.org_x = origin.x;
    ray_hit.ray.org_y = origin.y;
    ray_hit.ray.org_z = origin.z;
    ray_hit.ray.dir_x = direction.x;
    ray_hit.ray.dir_y = direction.y;
    ray_hit.ray.dir_z = direction.z;
    ray_hit.ray.mask = 0xFFFFFFFFu;
    ray_hit.ray.flags = 0;
    return ray_hit;
}

void cast_primary(const Scene& scene, RTCRayHit& ray_hit, float tnear) {
    ray_hit.ray.tnear = tnear;
    ray_hit.ray.tfar = kInfinity;
    ray_hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    ray_hit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    if (scene.ray_observer != nullptr) {
        scene.ray_observer->single(ray_hit.ray, false);
    }
    embree_intersect1(scene.embree_scene, ray_hit);
}

// Lane `lane` of a packet as the single-ray queries fill an RTCRay, except for tnear and tfar.
template <typename Rays>
void load_lane(Rays& rays, int lane, Vector3 origin, Vector3 direction) {
    rays.org_x[lane] = origin.x;
    rays.org_y[lane] = origin.y;
    rays.org_z[lane] = origin.z;
    rays.dir_x[lane] = direction.x;
    rays.dir_y[lane] = direction.y;
    rays.dir_z[lane] = direction.z;
    rays.time[lane] = 0.0f;
    rays.mask[lane] = 0xFFFFFFFFu;
    rays.id[lane] = 0;
    rays.flags[lane] = 0;
}

// Fills lane `lane` with an occlusion ray, or leaves it inactive (and open) when the ray
// cannot be traced. Inactive lanes still get defined values; Embree loads whole packets.
template <typename Rays>
void load_occlusion_lane(Rays& rays, int* valid, int lane, bool wanted, Vector3 origin,
                         Vector3 direction) {
    const bool traced = wanted && is_traceable(origin, direction);
    load_lane(rays, lane, traced ? origin : Vector3{}, traced ? direction : Vector3{});
    rays.tnear[lane] = kOcclusionNear;
    rays.tfar[lane] = kInfinity;
    valid[lane] = traced ? -1 : 0;
}

template <typename Rays>
LaneMask trace_occlusion(const Scene& scene, const int* valid, Rays& rays, OcclusionRays kind) {
    if (scene.ray_observer != nullptr) {
        scene.ray_observer->packet(valid, rays, kind);
    }
    embree_occluded(scene.embree_scene, valid, rays);
    LaneMask occluded = 0;
    for (int lane = 0; lane < kPacketLanes<Rays>; ++lane) {
        if (valid[lane] != 0 && rays.tfar[lane] <= 0.0f) {
            occluded |= LaneMask{1} << lane;
        }
    }
    return occluded;
}

// Readies lane `lane` of a camera packet for a cast from `tnear`, as cast_primary does.
void restart_lane(RTCRayHit16& rays, int lane, float tnear) {
    rays.ray.tnear[lane] = tnear;
    rays.ray.tfar[lane] = kInfinity;
    rays.hit.geomID[lane] = RTC_INVALID_GEOMETRY_ID;
    rays.hit.instID[0][lane] = RTC_INVALID_GEOMETRY_ID;
}

// Casts lane `lane` of a camera packet alone, from where the packet started it.
void recast_lane(const Scene& scene, RTCRayHit16& rays, int lane) {
    RTCRayHit ray_hit =
        single_camera_ray({rays.ray.org_x[lane], rays.ray.org_y[lane], rays.ray.org_z[lane]},
                          {rays.ray.dir_x[lane], rays.ray.dir_y[lane], rays.ray.dir_z[lane]});
    cast_primary(scene, ray_hit, rays.ray.tnear[lane]);
    rays.ray.tfar[lane] = ray_hit.ray.tfar;
    rays.hit.geomID[lane] = ray_hit.hit.geomID;
    rays.hit.primID[lane] = ray_hit.hit.primID;
    rays.hit.u[lane] = ray_hit.hit.u;
    rays.hit.v[lane] = ray_hit.hit.v;
}

// The coherent packet answers every lane as a single ray would, except where its hit could be
// a tie broken the other way; those lanes are cast again alone.
void trace_primary(const Scene& scene, const int* valid, RTCRayHit16& rays) {
    if (scene.ray_observer != nullptr) {
        scene.ray_observer->packet(valid, rays);
    }
    if (g_incoherent_camera_packets.load(std::memory_order_relaxed)) {
        embree_intersect(scene.embree_scene, valid, rays);
        return;
    }
    embree_intersect_coherent(scene.embree_scene, valid, rays);
    for (int lane = 0; lane < kPrimaryLanes; ++lane) {
        const std::uint32_t geometry_id = rays.hit.geomID[lane];
        if (valid[lane] != 0 && geometry_id != RTC_INVALID_GEOMETRY_ID &&
            in_tie_band(scene, {rays.ray.org_x[lane], rays.ray.org_y[lane], rays.ray.org_z[lane]},
                        {rays.ray.dir_x[lane], rays.ray.dir_y[lane], rays.ray.dir_z[lane]},
                        rays.ray.tfar[lane], geometry_id, rays.hit.primID[lane], rays.hit.u[lane],
                        rays.hit.v[lane])) {
            recast_lane(scene, rays, lane);
        }
    }
}

void set_valid_lanes(int* valid, LaneMask lanes) {
    for (int lane = 0; lane < kPrimaryLanes; ++lane) {
        valid[lane] = has_lane(lanes, lane) ? -1 : 0;
    }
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

RTCHit lane_hit(const RTCHit16& hits, int lane) {
    RTCHit hit = {};
    hit.primID = hits.primID[lane];
    hit.geomID = hits.geomID[lane];
    hit.u = hits.u[lane];
    hit.v = hits.v[lane];
    return hit;
}

// The visible surface a camera ray met, once its ghost re-casts are over.
void record_hit(const Scene& scene, const RTCHit& found, float depth, bool with_surface,
                SurfaceHit& hit) {
    hit.geometry_id = found.geomID;
    hit.primitive_id = found.primID;
    hit.u = found.u;
    hit.v = found.v;
    if (with_surface) {
        RTCGeometry geometry = rtcGetGeometry(scene.embree_scene, found.geomID);
        hit.position = interpolate(geometry, found, RTC_BUFFER_TYPE_VERTEX);
        hit.normal =
            normalized_or_zero(interpolate(geometry, found, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE));
    }
    hit.depth = depth;
}

}  // namespace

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
    RTCRayHit ray_hit = single_camera_ray(origin, direction);
    cast_primary(scene, ray_hit, 0.0f);
    hit.first_depth = ray_hit.ray.tfar;
    if (ray_hit.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        return false;
    }
    // Ghost meshes register in first_depth but camera rays pass through them.
    for (unsigned recasts = 0;
         is_ghost_mesh(scene, ray_hit.hit.geomID) && recasts < kMaxGhostRecasts; ++recasts) {
        cast_primary(scene, ray_hit, ray_hit.ray.tfar + kGhostStep);
        if (ray_hit.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
            return false;
        }
    }
    record_hit(scene, ray_hit.hit, ray_hit.ray.tfar, true, hit);
    return true;
}

LaneMask intersect_primary16(const Scene& scene, const Vector3* origins, Vector3 direction,
                             LaneMask lanes, bool with_surface, SurfaceHit* hits) {
    alignas(64) int valid[kPrimaryLanes];
    RTCRayHit16 rays;
    LaneMask traced = 0;
    for (int lane = 0; lane < kPrimaryLanes; ++lane) {
        const bool wanted = has_lane(lanes, lane);
        const bool traceable = wanted && is_traceable(origins[lane], direction);
        load_lane(rays.ray, lane, traceable ? origins[lane] : Vector3{},
                  traceable ? direction : Vector3{});
        restart_lane(rays, lane, 0.0f);
        if (traceable) {
            traced |= LaneMask{1} << lane;
        } else if (wanted) {
            hits[lane].first_depth = kInfinity;
        }
    }
    if (traced == 0) {
        return 0;
    }
    set_valid_lanes(valid, traced);
    trace_primary(scene, valid, rays);
    LaneMask found = 0;
    LaneMask in_ghost = 0;
    for (int lane = 0; lane < kPrimaryLanes; ++lane) {
        if (!has_lane(traced, lane)) {
            continue;
        }
        hits[lane].first_depth = rays.ray.tfar[lane];
        if (rays.hit.geomID[lane] != RTC_INVALID_GEOMETRY_ID) {
            found |= LaneMask{1} << lane;
            if (is_ghost_mesh(scene, rays.hit.geomID[lane])) {
                in_ghost |= LaneMask{1} << lane;
            }
        }
    }
    // Each lane re-casts past its ghosts exactly as intersect_primary does; lanes still in a
    // ghost after a round all started together, so one round count serves them all.
    for (unsigned recasts = 0; in_ghost != 0 && recasts < kMaxGhostRecasts; ++recasts) {
        set_valid_lanes(valid, in_ghost);
        for (int lane = 0; lane < kPrimaryLanes; ++lane) {
            if (has_lane(in_ghost, lane)) {
                restart_lane(rays, lane, rays.ray.tfar[lane] + kGhostStep);
            }
        }
        trace_primary(scene, valid, rays);
        const LaneMask recast = in_ghost;
        in_ghost = 0;
        for (int lane = 0; lane < kPrimaryLanes; ++lane) {
            if (!has_lane(recast, lane)) {
                continue;
            }
            if (rays.hit.geomID[lane] == RTC_INVALID_GEOMETRY_ID) {
                found &= ~(LaneMask{1} << lane);
            } else if (is_ghost_mesh(scene, rays.hit.geomID[lane])) {
                in_ghost |= LaneMask{1} << lane;
            }
        }
    }
    for (int lane = 0; lane < kPrimaryLanes; ++lane) {
        if (has_lane(found, lane)) {
            record_hit(scene, lane_hit(rays.hit, lane), rays.ray.tfar[lane], with_surface,
                       hits[lane]);
        }
    }
    return found;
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
    if (scene.ray_observer != nullptr) {
        scene.ray_observer->single(ray, true);
    }
    embree_occluded1(scene.embree_scene, ray);
    return ray.tfar <= 0.0f;
}

LaneMask occluded16(const Scene& scene, const Vector3* origins, Vector3 direction, LaneMask lanes) {
    if (lanes == 0) {
        return 0;
    }
    alignas(64) int valid[kShadowLanes];
    RTCRay16 rays;
    for (int lane = 0; lane < kShadowLanes; ++lane) {
        load_occlusion_lane(rays, valid, lane, has_lane(lanes, lane), origins[lane], direction);
    }
    return trace_occlusion(scene, valid, rays, OcclusionRays::shadow);
}

void use_incoherent_camera_packets(bool incoherent) {
    g_incoherent_camera_packets.store(incoherent, std::memory_order_relaxed);
}

int count_open_rays(const Scene& scene, Vector3 origin, const AoDirections& directions) {
    int open = 0;
    for (int first = 0; first < kAoRays; first += kAoLanes) {
        alignas(alignof(AoPacket)) int valid[kAoLanes];
        AoPacket rays;
        for (int lane = 0; lane < kAoLanes; ++lane) {
            load_occlusion_lane(rays, valid, lane, true, origin, directions[first + lane]);
        }
        open +=
            kAoLanes - std::popcount(trace_occlusion(scene, valid, rays, OcclusionRays::ambient));
    }
    return open;
}

}  // namespace Sprell
