// Camera rays aimed exactly at the shared edges and vertices of a closed, finely tessellated box
// must all stop at the box's front surface: none may slip through a crack between triangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "render/camera.h"
#include "render/ray_queries.h"
#include "render/view_records.h"
#include "test_scene_support.h"

namespace Sprell {
namespace {

using test_support::OwnedMesh;
using test_support::SceneBuilder;

constexpr int kCells = 16;  // squares per box side: steps of 1/16
// A power of two, so g * kStep is exact in float and a grid point has the same coordinates
// whichever face it is reached from.
constexpr float kStep = 1.0f / kCells;

using GridPoint = std::array<int, 3>;

struct BoxFace {
    GridPoint origin;
    GridPoint u;  // u x v is the outward normal
    GridPoint v;
    GridPoint normal;
};

// The six faces of the unit cube, in grid units.
constexpr BoxFace kFaces[6] = {
    {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
    {{0, 0, kCells}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
    {{kCells, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
    {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
    {{0, kCells, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
};

GridPoint on_face(const BoxFace& face, int a, int b) {
    return {face.origin[0] + a * face.u[0] + b * face.v[0],
            face.origin[1] + a * face.u[1] + b * face.v[1],
            face.origin[2] + a * face.u[2] + b * face.v[2]};
}

// One mesh, vertices shared across faces, every square split along the same diagonal.
void build_box(OwnedMesh& mesh) {
    // Keyed by integer grid position, so faces that meet at an edge or corner get the same vertex
    // index and leave no seam: 17^3 - 15^3 = 1538 vertices for 3072 triangles.
    std::map<GridPoint, std::uint64_t> index;
    auto vertex = [&](const GridPoint& g) {
        // The current size is the index a new vertex would get; for a known point emplace changes
        // nothing and returns the existing entry.
        auto [it, inserted] = index.emplace(g, mesh.vertices.size());
        if (inserted) {
            const Vector3 p{g[0] * kStep, g[1] * kStep, g[2] * kStep};
            // One normal has to serve up to three faces, so it points away from the box's centre.
            // Surface points lie at least 0.5 from there, so the length is never zero.
            const Vector3 n = p - Vector3{0.5f, 0.5f, 0.5f};
            mesh.vertices.push_back(p);
            mesh.normals.push_back(n * (1.0f / std::sqrt(dot(n, n))));
            mesh.uvs.push_back({});
        }
        return it->second;
    };
    for (const BoxFace& face : kFaces) {
        for (int a = 0; a < kCells; ++a) {
            for (int b = 0; b < kCells; ++b) {
                const std::uint64_t p00 = vertex(on_face(face, a, b));
                const std::uint64_t p10 = vertex(on_face(face, a + 1, b));
                const std::uint64_t p01 = vertex(on_face(face, a, b + 1));
                const std::uint64_t p11 = vertex(on_face(face, a + 1, b + 1));
                // Both triangles follow the square's outline p00, p10, p11, p01 in that order, so
                // each has the normal direction u x v and faces outwards.
                Face first;
                first.indices[0] = p00;
                first.indices[1] = p10;
                first.indices[2] = p11;
                Face second;
                second.indices[0] = p00;
                second.indices[1] = p11;
                second.indices[2] = p01;
                mesh.faces.push_back(first);
                mesh.faces.push_back(second);
            }
        }
    }
}

// Handles 0, 45 and 90; another angle gives the identity. The 90 degree matrix has exact entries,
// with no rounding from sine and cosine.
Matrix3 yaw_rotation(int degrees) {
    if (degrees == 90) {
        return Matrix3{{0, 0, 1, 0, 1, 0, -1, 0, 0}};
    }
    if (degrees == 45) {
        const float c = std::sqrt(0.5f);
        return Matrix3{{c, 0, c, 0, 1, 0, -c, 0, c}};
    }
    return identity_matrix();
}

class Watertight : public ::testing::TestWithParam<std::tuple<float, int>> {};

TEST_P(Watertight, RaysAtSharedEdgesAndVerticesNeverLeak) {
    const auto [upt, yaw] = GetParam();
    SceneBuilder builder(upt);
    OwnedMesh& box = builder.new_mesh();
    build_box(box);
    builder.add(box);
    builder.commit();

    const Matrix3 camera = builder.context.projection * yaw_rotation(yaw);
    const Matrix3 camera_inverse = inverse(camera);
    // World direction along which camera x and y stay constant while depth grows by one; it need
    // not have unit length.
    const Vector3 direction = camera_inverse * Vector3{0, 0, 1};
    const Vector3 ray_direction = camera_direction(camera_inverse);
    const float direction_length = std::sqrt(dot(direction, direction));

    // Rays start 4 units of camera depth in front of the nearest corner, so the whole box lies
    // ahead of them. The bits of corner pick the coordinates: 5 gives (1, 0, 1).
    float z0 = std::numeric_limits<float>::infinity();
    for (int corner = 0; corner < 8; ++corner) {
        const Vector3 p{static_cast<float>(corner & 1), static_cast<float>((corner >> 1) & 1),
                        static_cast<float>((corner >> 2) & 1)};
        z0 = std::min(z0, (camera * p).z);
    }
    z0 -= 4.0f;

    // A face counts as visible only well away from edge-on, so that every sample is
    // strictly inside the projected outline.
    auto visible = [&](const GridPoint& n) {
        // Negative when the face looks against the rays. Scaling the limit by the direction's
        // length makes it a cosine of -0.05, which drops faces within about 3 degrees of edge-on.
        const float d = static_cast<float>(n[0]) * direction.x +
                        static_cast<float>(n[1]) * direction.y +
                        static_cast<float>(n[2]) * direction.z;
        return d < -0.05f * direction_length;
    };

    // Samples in half-cell units: vertices, edge midpoints and diagonal midpoints.
    std::set<GridPoint> samples;
    for (const BoxFace& face : kFaces) {
        if (!visible(face.normal)) {
            continue;
        }
        for (int a = 0; a <= 2 * kCells; ++a) {
            for (int b = 0; b <= 2 * kCells; ++b) {
                // Only the origin is doubled; with unit steps u and v, a and b then count half
                // cells, 0 to 32. Both odd, as in a = 1, b = 1, is the middle of a square, which
                // lies on its diagonal.
                const BoxFace doubled{{2 * face.origin[0], 2 * face.origin[1], 2 * face.origin[2]},
                                      face.u,
                                      face.v,
                                      face.normal};
                samples.insert(on_face(doubled, a, b));
            }
        }
    }

    std::vector<Vector3> origins;
    std::vector<SurfaceHit> single_hits;
    int rays = 0;
    int misses = 0;
    int wrong_depth = 0;
    std::string first_leak;
    for (const GridPoint& g : samples) {
        // A point on the box's rim is inside the outline only if all its faces are visible.
        bool inside = true;
        for (int axis = 0; axis < 3; ++axis) {
            if (g[axis] == 0 || g[axis] == 2 * kCells) {
                // Rebuilds the normal of the face the point touches on this axis: {0, 32, 5} needs
                // both the -x and the +y face visible.
                GridPoint n{0, 0, 0};
                n[axis] = g[axis] == 0 ? -1 : 1;
                inside = inside && visible(n);
            }
        }
        if (!inside) {
            continue;
        }
        const Vector3 p{g[0] * (kStep / 2), g[1] * (kStep / 2), g[2] * (kStep / 2)};
        const Vector3 projected = camera * p;
        // Aims at p by starting from its camera x and y at depth z0, so a hit on the front surface
        // has a depth of about projected.z - z0.
        const Ray ray = camera_ray(camera_inverse, projected.x, projected.y, z0);
        SurfaceHit hit;
        ++rays;
        const bool found = intersect_primary(builder.scene(), ray.origin, ray.direction, hit);
        // Stored for misses too, so that origins and single_hits stay aligned by index for the
        // packet comparison.
        origins.push_back(ray.origin);
        single_hits.push_back(found ? hit : SurfaceHit{});
        // A hit well behind the aimed point went through the front surface.
        const bool leaked = !found || std::fabs(hit.depth - (projected.z - z0)) > 0.01f;
        if (!found) {
            ++misses;
        } else if (leaked) {
            ++wrong_depth;
        }
        if (leaked && first_leak.empty()) {
            std::ostringstream where;
            where << "(" << p.x << ", " << p.y << ", " << p.z << ")";
            first_leak = where.str();
        }
    }
    RecordProperty("rays", rays);
    RecordProperty("leaks", misses + wrong_depth);
    // Keeps the test from passing on too few samples. One visible face gives 31 * 31 = 961 rays,
    // two give 2 * 961 + 31 = 1953, so at least two must be visible.
    EXPECT_GT(rays, 1500);
    EXPECT_EQ(misses + wrong_depth, 0)
        << misses << " rays missed the box and " << wrong_depth
        << " stopped behind its front surface, of " << rays << "; first at " << first_leak;

    // Where two triangles tie, only the traversal order picks one: packets must pick the same.
    int differing = 0;
    for (std::size_t first = 0; first < origins.size(); first += kSubSamples) {
        const std::size_t count = std::min<std::size_t>(kSubSamples, origins.size() - first);
        std::array<SurfaceHit, kSubSamples> hits;
        // The mask turns on the lanes that hold a ray; a last batch of 5 gives binary 11111. One
        // direction serves the packet, as only the origins differ.
        const LaneMask found =
            intersect_primary16(builder.scene(), origins.data() + first, ray_direction,
                                (LaneMask{1} << count) - 1, true, hits.data());
        for (std::size_t lane = 0; lane < count; ++lane) {
            const SurfaceHit& single = single_hits[first + lane];
            const SurfaceHit& packet = hits[lane];
            // Adds at most one per ray. Floats are compared by their bits, so even 0 and -0 count
            // as different, and a ray the packet misses counts whatever the single ray found.
            differing += !has_lane(found, lane) || packet.geometry_id != single.geometry_id ||
                                 packet.primitive_id != single.primitive_id ||
                                 std::bit_cast<std::uint32_t>(packet.depth) !=
                                     std::bit_cast<std::uint32_t>(single.depth) ||
                                 std::bit_cast<std::uint32_t>(packet.u) !=
                                     std::bit_cast<std::uint32_t>(single.u) ||
                                 std::bit_cast<std::uint32_t>(packet.v) !=
                                     std::bit_cast<std::uint32_t>(single.v)
                             ? 1
                             : 0;
        }
    }
    EXPECT_EQ(differing, 0) << "of " << origins.size() << " rays answered differently in packets";
}

INSTANTIATE_TEST_SUITE_P(UptAndYaw, Watertight,
                         ::testing::Combine(::testing::Values(1.0f, 2.0f),
                                            ::testing::Values(0, 45, 90)),
                         [](const ::testing::TestParamInfo<std::tuple<float, int>>& info) {
                             // Gives names such as Upt2Yaw45. The cast drops the fraction, so
                             // values like 1.0 and 1.5 would clash, and GoogleTest needs unique
                             // names.
                             return "Upt" +
                                    std::to_string(static_cast<int>(std::get<0>(info.param))) +
                                    "Yaw" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace Sprell
