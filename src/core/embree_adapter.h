// The one place that knows which Embree major version the build uses. The two APIs differ
// in their include path and in how queries take their context.
#pragma once

#if SPRELL_EMBREE_MAJOR >= 4
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

namespace Sprell {

// Lanes of a ray packet struct (RTCRay16, RTCRayHit16).
template <typename Packet>
inline constexpr int kPacketLanes = sizeof(Packet::tnear) / sizeof(float);
template <>
inline constexpr int kPacketLanes<RTCRayHit16> = kPacketLanes<RTCRay16>;

#if SPRELL_EMBREE_MAJOR >= 4

inline void embree_intersect1(RTCScene scene, RTCRayHit& ray_hit) {
    rtcIntersect1(scene, &ray_hit, nullptr);
}

inline void embree_occluded1(RTCScene scene, RTCRay& ray) {
    rtcOccluded1(scene, &ray, nullptr);
}

// Packet queries: `valid` holds -1 for each lane to trace and 0 for each lane to leave alone,
// aligned like the packet.
inline void embree_intersect(RTCScene scene, const int* valid, RTCRayHit16& rays) {
    rtcIntersect16(valid, scene, &rays, nullptr);
}

// Coherent mode traverses a packet of near-parallel rays faster, but may break ties between
// triangles met at nearly the same depth otherwise than the single-ray query.
inline void embree_intersect_coherent(RTCScene scene, const int* valid, RTCRayHit16& rays) {
    RTCIntersectArguments arguments;
    rtcInitIntersectArguments(&arguments);
    arguments.flags = RTC_RAY_QUERY_FLAG_COHERENT;
    rtcIntersect16(valid, scene, &rays, &arguments);
}

inline void embree_occluded(RTCScene scene, const int* valid, RTCRay16& rays) {
    rtcOccluded16(valid, scene, &rays, nullptr);
}

#else

inline RTCIntersectContext default_intersect_context() {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    return context;
}

inline void embree_intersect1(RTCScene scene, RTCRayHit& ray_hit) {
    RTCIntersectContext context = default_intersect_context();
    rtcIntersect1(scene, &context, &ray_hit);
}

inline void embree_occluded1(RTCScene scene, RTCRay& ray) {
    RTCIntersectContext context = default_intersect_context();
    rtcOccluded1(scene, &context, &ray);
}

inline void embree_intersect(RTCScene scene, const int* valid, RTCRayHit16& rays) {
    RTCIntersectContext context = default_intersect_context();
    rtcIntersect16(valid, scene, &context, &rays);
}

inline void embree_intersect_coherent(RTCScene scene, const int* valid, RTCRayHit16& rays) {
    RTCIntersectContext context = default_intersect_context();
    context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    rtcIntersect16(valid, scene, &context, &rays);
}

inline void embree_occluded(RTCScene scene, const int* valid, RTCRay16& rays) {
    RTCIntersectContext context = default_intersect_context();
    rtcOccluded16(valid, scene, &context, &rays);
}

#endif

}  // namespace Sprell
