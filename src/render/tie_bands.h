// Where a coherent camera packet may answer otherwise than a single ray. Embree's coherent
// traversal visits triangles in another order, and of two triangles that a ray meets within a
// few float steps of each other it may return the other one. That happens only near a
// triangle's edges and vertices, or where another triangle touches, crosses or overlaps it;
// a packet hit there is cast again alone.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/scene.h"
#include "core/thread_pool.h"

namespace Sprell {

// A band no hit can lie outside of: the smallest barycentric coordinate is at most 1/3.
inline constexpr float kWholeTriangleBand = 1.0f;

// Tree nodes and triangles one triangle's search for its neighbours may visit, near it or not,
// before the whole triangle is cast again instead: triangles stacked or repeated by the
// thousand would otherwise make the search quadratic.
inline constexpr std::size_t kMaxSearchVisits = 4096;

// How far the triangles' searches went, for the tests and the benchmark to see.
struct TieSearchCost {
    std::size_t most_visited = 0;  // tree nodes and triangles one triangle's search visited
    std::size_t cut_short = 0;     // triangles cast again whole once a bound was reached
    bool interrupted = false;      // the search was abandoned: no bands are found
};

// Fills scene.ties for the committed scene, on the pool's workers. While they search, the
// calling thread asks `interrupted` (may be empty) every few tens of milliseconds; once it
// answers true the search is abandoned, leaving every mesh's ties unfound.
TieSearchCost find_tie_bands(Scene& scene, ThreadPool& pool,
                             const std::function<bool()>& interrupted = {});

// Whether a camera ray from `origin` along `direction` that hit the triangle at depth `t` and
// barycentric (u, v) must be cast again alone.
inline bool in_tie_band(const Scene& scene, Vector3 origin, Vector3 direction, float t,
                        std::uint32_t geometry_id, std::uint32_t primitive_id, float u, float v) {
    const MeshTies& ties = scene.ties[geometry_id];
    // Embree rounds in proportion to the coordinates: a ray from beyond the reach the bands were
    // found for, or a scene whose bands are not found yet, is cast again whatever it hit.
    const float reach = scene.tie_reach;
    if (!(std::fabs(origin.x) <= reach && std::fabs(origin.y) <= reach &&
          std::fabs(origin.z) <= reach) ||
        primitive_id >= ties.bands.size()) {
        return true;
    }
    const float band = ties.bands[primitive_id];
    if (u < band || v < band || u + v > 1.0f - band) {
        return true;
    }
    const std::uint32_t first = ties.first_region[primitive_id];
    const std::uint32_t end = ties.first_region[primitive_id + 1];
    if (first == end) {
        return false;
    }
    const Vector3 p = origin + direction * t;
    for (std::uint32_t k = first; k < end; ++k) {
        const TieRegion& r = ties.regions[k];
        if (p.x >= r.lo.x && p.x <= r.hi.x && p.y >= r.lo.y && p.y <= r.hi.y && p.z >= r.lo.z &&
            p.z <= r.hi.z) {
            return true;
        }
    }
    return false;
}

}  // namespace Sprell
