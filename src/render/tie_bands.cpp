#include "render/tie_bands.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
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

    std::array<Vector3, 3> corners(std::uint32_t geometry_id, std::uint32_t primitive) const {
        std::array<Vector3, 3> t;
        for (int corner = 0; corner < 3; ++corner) {
            const std::size_t vertex = indices[geometry_id][3 * std::size_t{primitive} + corner];
            const float* p = positions[geometry_id] + 3 * vertex;
            t[corner] = {p[0], p[1], p[2]};
        }
        return t;
    }

    Triangle at(std::uint32_t geometry_id, std::uint32_t primitive) const {
        const std::array<Vector3, 3> c = corners(geometry_id, primitive);
        return {Point{c[0].x, c[0].y, c[0].z}, Point{c[1].x, c[1].y, c[1].z},
                Point{c[2].x, c[2].y, c[2].z}};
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

// A triangle of the scene: its mesh and its index there.
struct TriangleRef {
    std::uint32_t geometry_id = 0;
    std::uint32_t primitive_id = 0;
};

// A tree of boxes over the scene's finite triangles, for finding those whose boxes come near a
// box. Embree's point query cannot be ended early (a sphere of radius 0 still visits every
// triangle whose box holds its centre, all of them for a triangle repeated by the thousand);
// this search stops when its budget is spent. Boxes are in floats, as the vertices are.
struct BoxTree {
    struct Node {
        Vector3 lo, hi;
        std::uint32_t first = 0;  // a leaf's triangles
        std::uint32_t count = 0;  // 0 for an inner node
    };
    // A full binary tree, node k's children at 2k + 1 and 2k + 2, all leaves equally deep.
    std::vector<Node> nodes;
    std::vector<TriangleRef> triangles;
    unsigned depth = 0;  // of the leaves
};

constexpr std::size_t kLeafTriangles = 4;
// Subtrees over at most this many triangles are built on the workers, each as one task.
constexpr std::size_t kSubtreeTriangles = 4096;

struct TreeItem {
    TriangleRef ref;
    Vector3 lo, hi;
};

// A node of the tree being built, and the items under it.
struct TreeRange {
    std::size_t node = 0;
    std::size_t first = 0, end = 0;
};

Vector3 lowest(const Vector3& a, const Vector3& b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}

Vector3 highest(const Vector3& a, const Vector3& b) {
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}

float along(const Vector3& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// Splits the items at the median of their boxes' centres along the widest axis: the children's
// ranges. Halving leaves every range of one depth within one triangle of the others, so all
// leaves are equally deep, and the tree's shape, and so the order of every search, depends
// only on the scene.
std::array<TreeRange, 2> split(std::vector<TreeItem>& items, const TreeRange& range) {
    const auto [node, first, end] = range;
    Vector3 centre_lo = items[first].lo + items[first].hi;  // twice the centres
    Vector3 centre_hi = centre_lo;
    for (std::size_t k = first + 1; k < end; ++k) {
        centre_lo = lowest(centre_lo, items[k].lo + items[k].hi);
        centre_hi = highest(centre_hi, items[k].lo + items[k].hi);
    }
    const Vector3 extent = centre_hi - centre_lo;
    const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0
                     : extent.y >= extent.z                       ? 1
                                                                  : 2;
    const std::size_t middle = first + (end - first) / 2;
    const auto at = [&](std::size_t k) { return items.begin() + static_cast<std::ptrdiff_t>(k); };
    std::nth_element(at(first), at(middle), at(end), [axis](const TreeItem& a, const TreeItem& b) {
        return along(a.lo + a.hi, axis) < along(b.lo + b.hi, axis);
    });
    return {TreeRange{2 * node + 1, first, middle}, TreeRange{2 * node + 2, middle, end}};
}

// Fills the node of `range`, at `depth`, and the nodes below it.
void build_subtree(BoxTree& tree, std::vector<TreeItem>& items, const TreeRange& range,
                   unsigned depth) {
    BoxTree::Node& node = tree.nodes[range.node];
    if (depth == tree.depth) {
        node.lo = items[range.first].lo;
        node.hi = items[range.first].hi;
        for (std::size_t k = range.first + 1; k < range.end; ++k) {
            node.lo = lowest(node.lo, items[k].lo);
            node.hi = highest(node.hi, items[k].hi);
        }
        node.first = static_cast<std::uint32_t>(range.first);
        node.count = static_cast<std::uint32_t>(range.end - range.first);
        return;
    }
    for (const TreeRange& child : split(items, range)) {
        build_subtree(tree, items, child, depth + 1);
    }
    const BoxTree::Node& a = tree.nodes[2 * range.node + 1];
    const BoxTree::Node& b = tree.nodes[2 * range.node + 2];
    node.lo = lowest(a.lo, b.lo);
    node.hi = highest(a.hi, b.hi);
}

// The boxes of the nodes above `depth`, from their children's.
void join_boxes(BoxTree& tree, unsigned depth) {
    for (std::size_t node = (std::size_t{1} << depth) - 1; node-- > 0;) {
        const BoxTree::Node& a = tree.nodes[2 * node + 1];
        const BoxTree::Node& b = tree.nodes[2 * node + 2];
        tree.nodes[node].lo = lowest(a.lo, b.lo);
        tree.nodes[node].hi = highest(a.hi, b.hi);
    }
}

std::vector<TreeItem> tree_items(const Scene& scene, const SceneTriangles& triangles) {
    std::size_t faces = 0;
    for (std::uint32_t g = 0; g < scene.mesh_count; ++g) {
        faces += scene.meshes[g]->face_count;
    }
    std::vector<TreeItem> items;
    items.reserve(faces);
    for (std::uint32_t g = 0; g < scene.mesh_count; ++g) {
        const auto count = static_cast<std::uint32_t>(scene.meshes[g]->face_count);
        for (std::uint32_t primitive = 0; primitive < count; ++primitive) {
            const std::array<Vector3, 3> t = triangles.corners(g, primitive);
            // Embree leaves out the triangles that are not finite; no ray meets them.
            if (std::all_of(t.begin(), t.end(), [](Vector3 p) {
                    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
                })) {
                items.push_back({{g, primitive},
                                 lowest(lowest(t[0], t[1]), t[2]),
                                 highest(highest(t[0], t[1]), t[2])});
            }
        }
    }
    return items;
}

// The first depth whose ranges hold fewer than `per_range` of the `count` triangles.
unsigned depth_for(std::size_t count, std::size_t per_range) {
    unsigned depth = 0;
    while ((count >> depth) >= per_range) {
        ++depth;
    }
    return depth;
}

// The tree over the scene's finite triangles, built on the pool's workers: the top levels one
// depth at a time, then the subtrees below.
BoxTree build_box_tree(const Scene& scene, const SceneTriangles& triangles, ThreadPool& pool,
                       const std::function<void()>& watch) {
    std::vector<TreeItem> items = tree_items(scene, triangles);
    BoxTree tree;
    if (items.empty()) {
        return tree;
    }
    tree.depth = depth_for(items.size(), kLeafTriangles);
    tree.nodes.resize((std::size_t{2} << tree.depth) - 1);
    const unsigned top_depth = std::min(tree.depth, depth_for(items.size(), kSubtreeTriangles));
    std::vector<TreeRange> ranges{{0, 0, items.size()}};
    for (unsigned depth = 0; depth < top_depth; ++depth) {
        std::vector<TreeRange> below(2 * ranges.size());
        pool.run(
            static_cast<int>(ranges.size()),
            [&](int k) {
                const auto children = split(items, ranges[static_cast<std::size_t>(k)]);
                std::copy(children.begin(), children.end(),
                          below.begin() + 2 * static_cast<std::ptrdiff_t>(k));
            },
            watch);
        ranges = std::move(below);
    }
    pool.run(
        static_cast<int>(ranges.size()),
        [&](int k) { build_subtree(tree, items, ranges[static_cast<std::size_t>(k)], top_depth); },
        watch);
    join_boxes(tree, top_depth);
    tree.triangles.reserve(items.size());
    for (const TreeItem& item : items) {
        tree.triangles.push_back(item.ref);
    }
    return tree;
}

// A leaf holds at least two triangles, so a tree is less deep than this.
constexpr std::size_t kMaxTreeDepth = 64;

Box node_box(const BoxTree::Node& node) {
    return {{node.lo.x, node.lo.y, node.lo.z}, {node.hi.x, node.hi.y, node.hi.z}};
}

// Calls `visit` for each triangle whose box comes within `gap` of `box`, while it returns true.
// Returns false, having stopped, when it would visit more than `budget` nodes and triangles.
template <typename Visit>
bool search_near_boxes(const BoxTree& tree, const Box& box, double gap, std::size_t budget,
                       std::size_t& visited, Visit&& visit) {
    if (tree.nodes.empty()) {
        return true;
    }
    const auto spend_visit = [&] {  // false once the budget is spent
        if (visited == budget) {
            return false;
        }
        ++visited;
        return true;
    };
    std::array<std::size_t, kMaxTreeDepth + 1> pending;  // one node a depth, and the next
    std::size_t count = 0;
    pending[count++] = 0;
    while (count > 0) {
        const std::size_t index = pending[--count];
        const BoxTree::Node& node = tree.nodes[index];
        if (!spend_visit()) {
            return false;
        }
        if (!overlap(node_box(node), box, gap)) {
            continue;
        }
        if (node.count == 0) {
            pending[count++] = 2 * index + 2;
            pending[count++] = 2 * index + 1;
            continue;
        }
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
            if (!spend_visit()) {
                return false;
            }
            if (!visit(tree.triangles[k])) {
                return true;
            }
        }
    }
    return true;
}

// One triangle's search for the triangles near its part away from the edges.
struct NeighbourSearch {
    TriangleRef self;
    Triangle triangle;
    Triangle inner;
    Box inner_box;
    Box hit_box;  // where the triangle's hit points can lie, rounding included
    double gap = 0.0;
    double margin = 0.0;
    std::vector<Box> near;    // none holds another
    std::size_t visited = 0;  // tree nodes and triangles the search has visited
    std::size_t tested = 0;   // triangles tested against this one
    bool cut_short = false;   // a bound was reached before every candidate was seen
    bool whole = false;       // the whole triangle is to be cast again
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

// Tests one candidate; false once nothing more is to be learnt.
bool test_neighbour(NeighbourSearch& search, const SceneTriangles& triangles,
                    TriangleRef other_ref) {
    if (other_ref.geometry_id == search.self.geometry_id &&
        other_ref.primitive_id == search.self.primitive_id) {
        return true;
    }
    const Triangle other = triangles.at(other_ref.geometry_id, other_ref.primitive_id);
    if (!overlap(bounds(other), search.inner_box, search.gap)) {
        return true;
    }
    // Past a bound the whole triangle is cast again instead.
    if (++search.tested > kMaxTested) {
        search.cut_short = search.whole = true;
    } else if (!separated(search.inner, other, search.gap)) {
        keep_near(search, near_region(search.triangle, other, search.gap, search.margin));
    }
    return !search.whole;
}

// The search for the triangles that come within `gap` of the triangle's part farther than
// `band` from its edges: their regions, or `whole` when they cover the whole triangle.
NeighbourSearch search_neighbours(const BoxTree& tree, const SceneTriangles& triangles,
                                  TriangleRef self, const Triangle& triangle, double band,
                                  double gap, double margin) {
    NeighbourSearch search;
    search.self = self;
    search.triangle = triangle;
    search.inner = shrunk(triangle, band);
    search.inner_box = bounds(search.inner);
    search.hit_box = widened(bounds(triangle), margin);
    search.gap = gap;
    search.margin = margin;
    if (!search_near_boxes(
            tree, search.inner_box, gap, kMaxSearchVisits, search.visited,
            [&](TriangleRef other) { return test_neighbour(search, triangles, other); })) {
        search.cut_short = search.whole = true;
    }
    return search;
}

double scene_reach(const Scene& scene) {
    const double largest =
        std::max({std::fabs(scene.min_x), std::fabs(scene.max_x), std::fabs(scene.min_y),
                  std::fabs(scene.max_y), std::fabs(scene.min_z), std::fabs(scene.max_z)});
    const Point diagonal{double{scene.max_x} - scene.min_x, double{scene.max_y} - scene.min_y,
                         double{scene.max_z} - scene.min_z};
    return largest + length(diagonal);
}

// What every triangle's search reads.
struct SceneIndex {
    const SceneTriangles& triangles;
    const BoxTree& tree;
    double reach;
};

// The triangle's band, and its regions appended to `regions`; its search's cost added to `cost`.
float find_triangle_ties(const SceneIndex& index, TriangleRef self, std::vector<TieRegion>& regions,
                         TieSearchCost& cost) {
    const Triangle t = index.triangles.at(self.geometry_id, self.primitive_id);
    if (!is_finite(t)) {
        return 0.0f;  // Embree leaves such triangles out; no ray meets them
    }
    const double step = kFloatStep * index.reach;
    const double band = kEdgeSteps * step / smallest_height(t);
    if (!(band < 1.0 / 3.0)) {
        return kWholeTriangleBand;
    }
    const NeighbourSearch search = search_neighbours(index.tree, index.triangles, self, t, band,
                                                     kTieSteps * step, kEdgeSteps * step);
    cost.most_visited = std::max(cost.most_visited, search.visited);
    cost.cut_short += search.cut_short ? 1 : 0;
    if (search.whole) {
        return kWholeTriangleBand;
    }
    std::transform(search.near.begin(), search.near.end(), std::back_inserter(regions),
                   float_region);
    // Rounded up, so that the float band is never narrower than the one computed.
    return std::nextafter(static_cast<float>(band), kWholeTriangleBand);
}

// What one chunk of a mesh's triangles found.
struct ChunkTies {
    std::vector<TieRegion> regions;
    TieSearchCost cost;
};

void add_cost(TieSearchCost& total, const TieSearchCost& part) {
    total.most_visited = std::max(total.most_visited, part.most_visited);
    total.cut_short += part.cut_short;
}

// The mesh's bands and regions, in chunks of triangles on the workers; false, with the mesh's
// ties left unfound, once `abandoned`. The chunks' regions are joined in triangle order, so the
// result does not depend on the number of workers.
bool find_mesh_ties(const SceneIndex& index, std::uint32_t geometry_id, MeshTies& ties,
                    ThreadPool& pool, const std::function<void()>& watch,
                    const std::atomic<bool>& abandoned, TieSearchCost& cost) {
    const std::size_t faces = ties.bands.size();
    const std::size_t chunks = (faces + kChunkTriangles - 1) / kChunkTriangles;
    std::vector<ChunkTies> chunk_ties(chunks);
    pool.run(
        static_cast<int>(chunks),
        [&](int chunk) {
            const std::size_t first = static_cast<std::size_t>(chunk) * kChunkTriangles;
            const std::size_t end = std::min(faces, first + kChunkTriangles);
            ChunkTies& found = chunk_ties[static_cast<std::size_t>(chunk)];
            for (std::size_t k = first; k < end && !abandoned; ++k) {
                const std::size_t before = found.regions.size();
                ties.bands[k] = find_triangle_ties(
                    index, {geometry_id, static_cast<std::uint32_t>(k)}, found.regions, found.cost);
                ties.first_region[k + 1] =
                    static_cast<std::uint32_t>(found.regions.size() - before);
            }
        },
        watch);
    if (abandoned) {
        return false;
    }
    for (std::size_t k = 0; k < faces; ++k) {
        ties.first_region[k + 1] += ties.first_region[k];
    }
    for (const ChunkTies& found : chunk_ties) {
        ties.regions.insert(ties.regions.end(), found.regions.begin(), found.regions.end());
        add_cost(cost, found.cost);
    }
    return true;
}

}  // namespace

TieSearchCost find_tie_bands(Scene& scene, ThreadPool& pool,
                             const std::function<bool()>& interrupted) {
    const double reach = scene_reach(scene);
    scene.tie_reach = std::isfinite(reach) ? static_cast<float>(reach) : 0.0f;
    for (std::uint32_t geometry_id = 0; geometry_id < scene.mesh_count; ++geometry_id) {
        MeshTies& ties = scene.ties[geometry_id];
        const std::size_t faces = scene.meshes[geometry_id]->face_count;
        ties.bands.assign(faces, kWholeTriangleBand);
        ties.first_region.assign(faces + 1, 0);
        ties.regions.clear();
    }
    TieSearchCost cost;
    if (!std::isfinite(reach)) {
        return cost;  // every hit is cast again
    }
    std::atomic<bool> abandoned{false};
    const auto watch = [&] {
        if (!abandoned && interrupted && interrupted()) {
            abandoned = true;
        }
    };
    const SceneTriangles triangles(scene);
    const BoxTree tree = build_box_tree(scene, triangles, pool, watch);
    const SceneIndex index{triangles, tree, reach};
    for (std::uint32_t geometry_id = 0; geometry_id < scene.mesh_count; ++geometry_id) {
        if (!find_mesh_ties(index, geometry_id, scene.ties[geometry_id], pool, watch, abandoned,
                            cost)) {
            // No mesh keeps bands found for a scene that is not finished.
            std::fill(std::begin(scene.ties), std::end(scene.ties), MeshTies{});
            cost.interrupted = true;
            break;
        }
    }
    return cost;
}

}  // namespace Sprell
