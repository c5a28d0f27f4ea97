#include "render/tie_bands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "core/embree_adapter.h"

namespace Sprell {
namespace {

// Embree's rounding grows with the coordinates it subtracts, so both widths are counted in
// float steps (2^-23) of the scene's reach: its largest coordinate plus its diagonal. That
// bounds the vertices, and camera rays start within a few pixels of the scene's box.
constexpr double kFloatStep = 1.0 / 8388608.0;
// Half-width of the edge band, as a distance from the edge. On the test and benchmark scenes
// no edge tie lay farther out than 0.25 steps (a band of 0.2 misses two lanes of the large
// benchmark scene); this leaves a margin of 64.
constexpr double kEdgeSteps = 16.0;
// How near another triangle may come to a hit away from the edges before the two could tie.
// The ties seen were between depths at most one float step apart, at most one step of the
// reach along the ray. Below kEdgeSteps, so that neighbours meeting at an edge do not count.
constexpr double kTieSteps = 8.0;
static_assert(kTieSteps < kEdgeSteps);
constexpr std::size_t kChunkTriangles = 2048;  // triangles a worker takes at a time
constexpr std::size_t kMaxRegions = 16;        // regions a triangle keeps apart
constexpr std::size_t kMaxTested = 1024;       // triangles near one that are tested against it

struct Point {
    double x = 0.0, y = 0.0, z = 0.0;
};

Point operator-(Point a, Point b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Point operator+(Point a, Point b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

Point operator*(Point a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}

double dot(Point a, Point b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Point cross(Point a, Point b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double length(Point a) {
    return std::sqrt(dot(a, a));
}

using Triangle = std::array<Point, 3>;

struct Box {
    Point lo, hi;
};

Box joined(const Box& a, const Box& b) {
    return {{std::min(a.lo.x, b.lo.x), std::min(a.lo.y, b.lo.y), std::min(a.lo.z, b.lo.z)},
            {std::max(a.hi.x, b.hi.x), std::max(a.hi.y, b.hi.y), std::max(a.hi.z, b.hi.z)}};
}

// The box around the first `count` points.
Box bounds(const Point* points, std::size_t count) {
    Box box{points[0], points[0]};
    for (std::size_t k = 1; k < count; ++k) {
        box = joined(box, {points[k], points[k]});
    }
    return box;
}

Box bounds(const Triangle& t) {
    return bounds(t.data(), t.size());
}

bool overlap(const Box& a, const Box& b, double margin) {
    return a.lo.x <= b.hi.x + margin && b.lo.x <= a.hi.x + margin && a.lo.y <= b.hi.y + margin &&
           b.lo.y <= a.hi.y + margin && a.lo.z <= b.hi.z + margin && b.lo.z <= a.hi.z + margin;
}

Box widened(const Box& box, double by) {
    return {{box.lo.x - by, box.lo.y - by, box.lo.z - by},
            {box.hi.x + by, box.hi.y + by, box.hi.z + by}};
}

Box common(const Box& a, const Box& b) {
    return {{std::max(a.lo.x, b.lo.x), std::max(a.lo.y, b.lo.y), std::max(a.lo.z, b.lo.z)},
            {std::min(a.hi.x, b.hi.x), std::min(a.hi.y, b.hi.y), std::min(a.hi.z, b.hi.z)}};
}

bool holds(const Box& outer, const Box& inner) {
    return outer.lo.x <= inner.lo.x && outer.lo.y <= inner.lo.y && outer.lo.z <= inner.lo.z &&
           outer.hi.x >= inner.hi.x && outer.hi.y >= inner.hi.y && outer.hi.z >= inner.hi.z;
}

// The box in floats, rounded outward.
TieRegion float_region(const Box& box) {
    constexpr float kDown = -std::numeric_limits<float>::infinity();
    constexpr float kUp = std::numeric_limits<float>::infinity();
    const auto lo = [&](double v) { return std::nextafter(static_cast<float>(v), kDown); };
    const auto hi = [&](double v) { return std::nextafter(static_cast<float>(v), kUp); };
    return {{lo(box.lo.x), lo(box.lo.y), lo(box.lo.z)}, {hi(box.hi.x), hi(box.hi.y), hi(box.hi.z)}};
}

bool is_finite(const Triangle& t) {
    return std::all_of(t.begin(), t.end(), [](Point p) {
        return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    });
}

// The triangle's smallest height: the distance from its edges at which a barycentric
// coordinate reaches 1 is at least this.
double smallest_height(const Triangle& t) {
    const double twice_area = length(cross(t[1] - t[0], t[2] - t[0]));
    const double longest =
        std::max({length(t[1] - t[0]), length(t[2] - t[1]), length(t[0] - t[2])});
    return longest > 0.0 ? twice_area / longest : 0.0;
}

// The part of the triangle where every barycentric coordinate is at least `band`.
Triangle shrunk(const Triangle& t, double band) {
    const double keep = 1.0 - 2.0 * band;
    return {t[0] * keep + (t[1] + t[2]) * band, t[1] * keep + (t[0] + t[2]) * band,
            t[2] * keep + (t[0] + t[1]) * band};
}

// Whether some axis puts more than `gap` between the two triangles: the faces' normals, each
// edge's normal within its face, and the crossings of edge pairs cover touching, crossing and
// overlapping triangles. A projection onto a unit axis shortens no distance, so a separating
// axis proves the triangles at least `gap` apart.
bool separated(const Triangle& a, const Triangle& b, double gap) {
    const std::array<Point, 3> ea = {a[1] - a[0], a[2] - a[1], a[0] - a[2]};
    const std::array<Point, 3> eb = {b[1] - b[0], b[2] - b[1], b[0] - b[2]};
    const Point na = cross(ea[0], ea[1]);
    const Point nb = cross(eb[0], eb[1]);
    // Compared squared, against the gap times the axis' length.
    const auto apart_along = [&](Point axis) {
        const double norm2 = dot(axis, axis);
        if (!(norm2 > 0.0)) {
            return false;
        }
        const auto span = [&](const Triangle& t) {
            const double p0 = dot(t[0], axis), p1 = dot(t[1], axis), p2 = dot(t[2], axis);
            return std::array<double, 2>{std::min({p0, p1, p2}), std::max({p0, p1, p2})};
        };
        const auto [a_lo, a_hi] = span(a);
        const auto [b_lo, b_hi] = span(b);
        const double apart = std::max(b_lo - a_hi, a_lo - b_hi);
        return apart > 0.0 && apart * apart > gap * gap * norm2;
    };
    if (apart_along(na) || apart_along(nb)) {
        return true;
    }
    for (int i = 0; i < 3; ++i) {
        if (apart_along(cross(na, ea[i])) || apart_along(cross(nb, eb[i]))) {
            return true;
        }
    }
    for (const Point& e : ea) {
        for (const Point& f : eb) {
            if (apart_along(cross(e, f))) {
                return true;
            }
        }
    }
    return false;
}

// The placed vertices and the corners of each mesh, as Embree holds them.
struct SceneTriangles {
    explicit SceneTriangles(const Scene& scene) {
        for (std::uint32_t g = 0; g < scene.mesh_count; ++g) {
            RTCGeometry geometry = rtcGetGeometry(scene.embree_scene, g);
            positions[g] = static_cast<const float*>(
                rtcGetGeometryBufferData(geometry, RTC_BUFFER_TYPE_VERTEX, 0));
            indices[g] = static_cast<const std::uint32_t*>(
                rtcGetGeometryBufferData(geometry, RTC_BUFFER_TYPE_INDEX, 0));
        }
    }

    Triangle at(std::uint32_t geometry_id, std::uint32_t primitive) const {
        Triangle t;
        for (int corner = 0; corner < 3; ++corner) {
            const std::size_t vertex = indices[geometry_id][3 * std::size_t{primitive} + corner];
            const float* p = positions[geometry_id] + 3 * vertex;
            t[corner] = {p[0], p[1], p[2]};
        }
        return t;
    }

    const float* positions[kMaxSceneMeshes] = {};
    const std::uint32_t* indices[kMaxSceneMeshes] = {};
};

// Where another triangle `other` may come within `gap` of triangle `t`: around the part of
// `other` within `gap` of t's plane, widened by `gap` and by `margin` for the rounding of the
// hit point the test is given.
Box near_region(const Triangle& t, const Triangle& other, double gap, double margin) {
    const Point n = cross(t[1] - t[0], t[2] - t[0]);
    const Point unit_normal = n * (1.0 / length(n));
    // Clip `other` to the slab |distance to the plane| <= gap, one side at a time.
    std::array<Point, 5> polygon = {other[0], other[1], other[2]};
    std::size_t count = 3;
    for (const double side : {1.0, -1.0}) {
        std::array<Point, 5> kept;
        std::size_t kept_count = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const Point p = polygon[k];
            const Point q = polygon[(k + 1) % count];
            const double dp = side * dot(p - t[0], unit_normal) - gap;
            const double dq = side * dot(q - t[0], unit_normal) - gap;
            if (dp <= 0.0) {
                kept[kept_count++] = p;
            }
            if ((dp < 0.0 && dq > 0.0) || (dp > 0.0 && dq < 0.0)) {
                kept[kept_count++] = p + (q - p) * (dp / (dp - dq));
            }
        }
        polygon = kept;
        count = kept_count;
    }
    // Rounding can clip away a triangle that only grazes the slab; then all of it counts.
    const Box near = count > 0 ? bounds(polygon.data(), count) : bounds(other);
    return widened(near, gap + margin);
}

// One triangle's search for the triangles near its part away from the edges.
struct NeighbourSearch {
    const SceneTriangles* triangles = nullptr;
    std::uint32_t geometry_id = 0;
    std::uint32_t primitive_id = 0;
    Triangle triangle;
    Triangle inner;
    Box inner_box;
    Box hit_box;  // where the triangle's hit points can lie, rounding included
    double gap = 0.0;
    double margin = 0.0;
    std::vector<Box> near;   // none holds another
    std::size_t tested = 0;  // triangles tested against this one
    bool whole = false;      // the whole triangle is to be cast again
};

// Keeps the region unless a kept one holds it, and drops those it holds. Past kMaxRegions the
// regions are joined into one, so that a triangle among many others costs a hit few tests.
void keep_near(NeighbourSearch& search, const Box& region) {
    const Box box = common(region, search.hit_box);
    std::vector<Box>& near = search.near;
    if (std::any_of(near.begin(), near.end(), [&](const Box& kept) { return holds(kept, box); })) {
        return;
    }
    near.erase(
        std::remove_if(near.begin(), near.end(), [&](const Box& kept) { return holds(box, kept); }),
        near.end());
    near.push_back(box);
    if (near.size() > kMaxRegions) {
        Box all = near.front();
        for (const Box& kept : near) {
            all = joined(all, kept);
        }
        near.assign(1, all);
    }
    search.whole = holds(near.back(), search.hit_box);
}

bool visit_neighbour(RTCPointQueryFunctionArguments* args) {
    auto& search = *static_cast<NeighbourSearch*>(args->userPtr);
    if (search.whole ||
        (args->geomID == search.geometry_id && args->primID == search.primitive_id)) {
        return false;
    }
    const Triangle other = search.triangles->at(args->geomID, args->primID);
    if (!is_finite(other) || !overlap(bounds(other), search.inner_box, search.gap)) {
        return false;
    }
    // Triangles stacked by the thousand would make the search quadratic; past a bound the
    // whole triangle is cast again instead.
    if (++search.tested > kMaxTested) {
        search.whole = true;
    } else if (!separated(search.inner, other, search.gap)) {
        keep_near(search, near_region(search.triangle, other, search.gap, search.margin));
    }
    if (!search.whole) {
        return false;
    }
    // Nothing more to learn: a zero radius ends the search.
    args->query->radius = 0.0f;
    return true;
}

// Where other triangles come within `gap` of the triangle's part farther than `band` from its
// edges: the regions, or none and true when they cover the whole triangle.
bool find_near_regions(const Scene& scene, const SceneTriangles& triangles,
                       std::uint32_t geometry_id, std::uint32_t primitive_id,
                       const Triangle& triangle, double band, double gap, double margin,
                       std::vector<Box>& near) {
    NeighbourSearch search;
    search.triangles = &triangles;
    search.geometry_id = geometry_id;
    search.primitive_id = primitive_id;
    search.triangle = triangle;
    search.inner = shrunk(triangle, band);
    search.inner_box = bounds(search.inner);
    search.hit_box = widened(bounds(triangle), margin);
    search.gap = gap;
    search.margin = margin;
    const Box& box = search.inner_box;
    const Point centre = (box.lo + box.hi) * 0.5;
    RTCPointQuery query = {};
    query.x = static_cast<float>(centre.x);
    query.y = static_cast<float>(centre.y);
    query.z = static_cast<float>(centre.z);
    // Rounded outward: the sphere must hold the whole box and the gap around it.
    query.radius = static_cast<float>((length(box.hi - box.lo) * 0.5 + gap) * (1.0 + 1e-6));
    RTCPointQueryContext context;
    rtcInitPointQueryContext(&context);
    rtcPointQuery(scene.embree_scene, &query, &context, visit_neighbour, &search);
    near = std::move(search.near);
    return search.whole;
}

double scene_reach(const Scene& scene) {
    const double largest =
        std::max({std::fabs(scene.min_x), std::fabs(scene.max_x), std::fabs(scene.min_y),
                  std::fabs(scene.max_y), std::fabs(scene.min_z), std::fabs(scene.max_z)});
    const Point diagonal{double{scene.max_x} - scene.min_x, double{scene.max_y} - scene.min_y,
                         double{scene.max_z} - scene.min_z};
    return largest + length(diagonal);
}

// The triangle's band, and its regions appended to `regions`.
float find_triangle_ties(const Scene& scene, const SceneTriangles& triangles,
                         std::uint32_t geometry_id, std::uint32_t primitive_id, double reach,
                         std::vector<TieRegion>& regions) {
    const Triangle t = triangles.at(geometry_id, primitive_id);
    if (!is_finite(t)) {
        return 0.0f;  // Embree leaves such triangles out; no ray meets them
    }
    const double band = kEdgeSteps * kFloatStep * reach / smallest_height(t);
    if (!(band < 1.0 / 3.0)) {
        return kWholeTriangleBand;
    }
    std::vector<Box> near;
    if (find_near_regions(scene, triangles, geometry_id, primitive_id, t, band,
                          kTieSteps * kFloatStep * reach, kEdgeSteps * kFloatStep * reach, near)) {
        return kWholeTriangleBand;
    }
    std::transform(near.begin(), near.end(), std::back_inserter(regions), float_region);
    // Rounded up, so that the float band is never narrower than the one computed.
    return std::nextafter(static_cast<float>(band), kWholeTriangleBand);
}

}  // namespace

void find_tie_bands(Scene& scene, ThreadPool& pool) {
    const double reach = scene_reach(scene);
    scene.tie_reach = std::isfinite(reach) ? static_cast<float>(reach) : 0.0f;
    const SceneTriangles triangles(scene);
    for (std::uint32_t geometry_id = 0; geometry_id < scene.mesh_count; ++geometry_id) {
        MeshTies& ties = scene.ties[geometry_id];
        const std::size_t faces = scene.meshes[geometry_id]->face_count;
        ties.bands.assign(faces, kWholeTriangleBand);
        ties.first_region.assign(faces + 1, 0);
        ties.regions.clear();
        if (!std::isfinite(reach)) {
            continue;
        }
        // Chunks of triangles on the workers; their regions are joined in triangle order, so
        // the result does not depend on the number of workers.
        const std::size_t chunks = (faces + kChunkTriangles - 1) / kChunkTriangles;
        std::vector<std::vector<TieRegion>> chunk_regions(chunks);
        pool.run(static_cast<int>(chunks), [&](int chunk) {
            const std::size_t first = static_cast<std::size_t>(chunk) * kChunkTriangles;
            const std::size_t end = std::min(faces, first + kChunkTriangles);
            std::vector<TieRegion>& regions = chunk_regions[static_cast<std::size_t>(chunk)];
            for (std::size_t k = first; k < end; ++k) {
                const auto primitive_id = static_cast<std::uint32_t>(k);
                const std::size_t before = regions.size();
                ties.bands[k] =
                    find_triangle_ties(scene, triangles, geometry_id, primitive_id, reach, regions);
                ties.first_region[k + 1] = static_cast<std::uint32_t>(regions.size() - before);
            }
        });
        for (std::size_t k = 0; k < faces; ++k) {
            ties.first_region[k + 1] += ties.first_region[k];
        }
        for (const std::vector<TieRegion>& regions : chunk_regions) {
            ties.regions.insert(ties.regions.end(), regions.begin(), regions.end());
        }
    }
}

}  // namespace Sprell
