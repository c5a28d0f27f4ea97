// The one place that knows which Embree major version the build uses. The two APIs differ
// in their include path and in how single-ray queries take their context.
#pragma once

#if SPRELL_EMBREE_MAJOR >= 4
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

namespace Sprell {

inline void embree_intersect1(RTCScene scene, RTCRayHit& ray_hit) {
#if SPRELL_EMBREE_MAJOR >= 4
    rtcIntersect1(scene, &ray_hit, nullptr);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(scene, &context, &ray_hit);
#endif
}

inline void embree_occluded1(RTCScene scene, RTCRay& ray) {
#if SPRELL_EMBREE_MAJOR >= 4
    rtcOccluded1(scene, &ray, nullptr);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded1(scene, &context, &ray);
#endif
}

}  // namespace Sprell
