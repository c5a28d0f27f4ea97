/*
 * Checks the ray queries on tiny scenes whose depths can be worked out by hand, then calls the
 * back-face filter directly on hand-built packets. The scene tests share one order: add meshes to
 * a SceneBuilder, commit, then trace. Meshes get geometry ids 0, 1, 2 in the order they are added,
 * which is how a test tells which surface was hit. Squares face -z unless the last argument of
 * add_square is false, so a ray travelling along +z meets their front. No scene outlives its test
 * or loop pass.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <stdexcept>

#include "core/scene.h"
#include "render/ray_queries.h"
#include "test_scene_support.h"

namespace Sprell {
namespace {

using test_support::OwnedMesh;
using test_support::SceneBuilder;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Every square here spans [0, 4] x [0, 4]; rays go through (1, 1) unless stated otherwise.
constexpr Vector3 kFront{1, 1, -5};
// Unit length, so a depth along this direction is also a distance: from kFront at z = -5, a square
// at z = -2 has depth 3.
constexpr Vector3 kAlongZ{0, 0, 1};

// The parameter is the length of the ray direction, not a distance.
class PrimaryHit : public ::testing::TestWithParam<float> {};

TEST_P(PrimaryHit, ReportsPositionNormalAndDepthInRayUnits) {
    const float scale = GetParam();
    SceneBuilder builder;
    builder.add_square(0.0f);
    builder.commit();

    SurfaceHit hit;
    ASSERT_TRUE(intersect_primary(builder.scene(), kFront, {0, 0, scale}, hit));
    EXPECT_EQ(hit.geometry_id, 0u);
    EXPECT_EQ(hit.primitive_id, 0u);
    // Depth is the ray parameter t, not a distance: the square is 5 away, so scale 2 gives 2.5 and
    // scale 0.5 gives 10. The position below must stay the same for each scale.
    EXPECT_FLOAT_EQ(hit.depth, 5.0f / scale);
    EXPECT_EQ(hit.first_depth, hit.depth);
    EXPECT_FLOAT_EQ(hit.position.x, 1.0f);
    EXPECT_FLOAT_EQ(hit.position.y, 1.0f);
    EXPECT_NEAR(hit.position.z, 0.0f, 1e-6);
    // EXPECT_FLOAT_EQ allows only a few units in the last place, which near zero is almost no
    // tolerance. Adding 1 to both sides turns it into an absolute tolerance of a few 1e-7.
    EXPECT_FLOAT_EQ(hit.normal.x + 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(hit.normal.y + 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(hit.normal.z, -1.0f);
    // Triangle (0,0), (0,4), (4,0): the point (1, 1) has weights u = v = 1/4.
    EXPECT_FLOAT_EQ(hit.u, 0.25f);
    EXPECT_FLOAT_EQ(hit.v, 0.25f);
}

INSTANTIATE_TEST_SUITE_P(DirectionLengths, PrimaryHit, ::testing::Values(1.0f, 2.0f, 0.5f));

TEST(PrimaryQuery, MissWritesOnlyFirstDepth) {
    SceneBuilder builder;
    builder.add_square(0.0f);
    builder.commit();

    SurfaceHit hit;
    // These marker values let the checks below tell an untouched field from one that was reset to
    // a default on the miss.
    hit.geometry_id = 77;
    hit.depth = 12.0f;
    hit.normal = {3, 3, 3};
    EXPECT_FALSE(intersect_primary(builder.scene(), {10, 10, -5}, kAlongZ, hit));
    EXPECT_EQ(hit.first_depth, kInf);
    EXPECT_EQ(hit.geometry_id, 77u);
    EXPECT_EQ(hit.depth, 12.0f);
    EXPECT_EQ(hit.normal.x, 3.0f);
}

// The two ghosts face opposite ways, so passing through must not depend on which side is met.
// first_depth keeps the nearest surface, -3 - (-5) = 2, while every other field has to come from
// the square at z = 0.
TEST(PrimaryQuery, PassesThroughGhostsToTheOrdinarySurface) {
    SceneBuilder builder;
    builder.add_square(-3.0f, MESH_GHOST);
    builder.add_square(-2.0f, MESH_GHOST, false);
    builder.add_square(0.0f);
    builder.commit();

    SurfaceHit hit;
    ASSERT_TRUE(intersect_primary(builder.scene(), kFront, kAlongZ, hit));
    EXPECT_EQ(hit.geometry_id, 2u);
    EXPECT_FLOAT_EQ(hit.first_depth, 2.0f);
    EXPECT_FLOAT_EQ(hit.depth, 5.0f);
    EXPECT_LT(hit.first_depth, hit.depth);
    EXPECT_FLOAT_EQ(hit.normal.z, -1.0f);
}

class GhostLayers : public ::testing::TestWithParam<int> {};

// One ghost mesh of stacked squares 0.01 apart from z = -2, an ordinary square at z = 0.
// Up to 128 ghost surfaces are passed through; the one reached after 128 re-casts is accepted.
TEST_P(GhostLayers, RecastsStopAfter128) {
    const int layers = GetParam();
    SceneBuilder builder;
    // All layers go into one mesh, so primitive_id is the layer index and the ordinary square
    // keeps geometry id 1 whatever the count.
    OwnedMesh& ghost = builder.new_mesh();
    for (int k = 0; k < layers; ++k) {
        // Even the last of 130 layers, at z = -2 + 1.29 = -0.71, stays in front of the ordinary
        // square at z = 0.
        const float z = -2.0f + 0.01f * static_cast<float>(k);
        ghost.add_triangle({0, 0, z}, {0, 4, z}, {4, 0, z}, {0, 0, -1});
    }
    builder.add(ghost, MESH_GHOST);
    builder.add_square(0.0f);
    builder.commit();

    SurfaceHit hit;
    ASSERT_TRUE(intersect_primary(builder.scene(), kFront, kAlongZ, hit));
    EXPECT_FLOAT_EQ(hit.first_depth, 3.0f);
    if (layers <= 128) {
        EXPECT_EQ(hit.geometry_id, 1u);
        EXPECT_FLOAT_EQ(hit.depth, 5.0f);
    } else {
        // Layers 0 to 127 use up the 128 re-casts, so the hit stays on layer 128 at z = -0.72,
        // depth 4.28. The result is a ghost although an ordinary square lies behind it.
        EXPECT_EQ(hit.geometry_id, 0u);
        EXPECT_EQ(hit.primitive_id, 128u);
        EXPECT_NEAR(hit.depth, 3.0f + 1.28f, 1e-4);
    }
}

// 128 and 130 lie on either side of the limit: with 128 layers, the last permitted re-cast just
// reaches the ordinary square.
INSTANTIATE_TEST_SUITE_P(Counts, GhostLayers, ::testing::Values(100, 128, 130));

// A false return does not imply an infinite first_depth: the ghost at z = -2 is still recorded at
// depth 3.
TEST(PrimaryQuery, OnlyGhostsMeansNoHitButAFirstDepth) {
    SceneBuilder builder;
    builder.add_square(-2.0f, MESH_GHOST);
    builder.add_square(0.0f, MESH_GHOST);
    builder.commit();

    SurfaceHit hit;
    EXPECT_FALSE(intersect_primary(builder.scene(), kFront, kAlongZ, hit));
    EXPECT_FLOAT_EQ(hit.first_depth, 3.0f);
}

TEST(PrimaryQuery, GhostBehindAnOrdinarySurfaceChangesNothing) {
    SceneBuilder builder;
    builder.add_square(-2.0f);
    builder.add_square(0.0f, MESH_GHOST);
    builder.commit();

    SurfaceHit hit;
    ASSERT_TRUE(intersect_primary(builder.scene(), kFront, kAlongZ, hit));
    EXPECT_EQ(hit.geometry_id, 0u);
    EXPECT_FLOAT_EQ(hit.depth, 3.0f);
    EXPECT_EQ(hit.first_depth, hit.depth);
}

TEST(PrimaryQuery, MaskMeshesAreHitLikeOrdinaryOnes) {
    SceneBuilder builder;
    builder.add_square(-2.0f, MESH_MASK);
    builder.add_square(0.0f);
    builder.commit();

    SurfaceHit hit;
    ASSERT_TRUE(intersect_primary(builder.scene(), kFront, kAlongZ, hit));
    EXPECT_EQ(hit.geometry_id, 0u);
    EXPECT_TRUE(is_mask_mesh(builder.scene(), hit.geometry_id));
}

// Dividing a zero vector by its length would give NaN, which fails these comparisons, so the query
// has to treat zero length separately.
TEST(PrimaryQuery, ZeroInterpolatedNormalStaysZero) {
    SceneBuilder builder;
    OwnedMesh& mesh = builder.new_mesh();
    mesh.add_triangle({0, 0, 0}, {0, 4, 0}, {4, 0, 0}, {0, 0, 0});
    builder.add(mesh);
    builder.commit();

    SurfaceHit hit;
    ASSERT_TRUE(intersect_primary(builder.scene(), kFront, kAlongZ, hit));
    EXPECT_EQ(hit.normal.x, 0.0f);
    EXPECT_EQ(hit.normal.y, 0.0f);
    EXPECT_EQ(hit.normal.z, 0.0f);
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores, as GoogleTest requires.
struct OcclusionCase {
    const char* name;
    Vector3 origin;
    Vector3 direction;
    bool occluded;
};

class Occlusion : public ::testing::TestWithParam<OcclusionCase> {};

// One square at z = 0 whose geometric normal points along -z.
TEST_P(Occlusion, AgainstOneSquare) {
    const OcclusionCase& c = GetParam();
    SceneBuilder builder;
    builder.add_square(0.0f);
    builder.commit();
    EXPECT_EQ(is_occluded(builder.scene(), c.origin, c.direction), c.occluded);
}

// The near-limit rows bracket the threshold in t. Starting 1e-4 in front with direction length 100
// gives t = 1e-6, which is ignored; length 1 gives t = 1e-4, which counts. At the other end,
// length 1e-6 puts the square at t = 5e6, which must still be in range.
INSTANTIATE_TEST_SUITE_P(
    Cases, Occlusion,
    ::testing::Values(
        OcclusionCase{"FrontFaceBlocks", {1, 1, -5}, {0, 0, 1}, true},
        OcclusionCase{"BackFacePasses", {1, 1, 5}, {0, 0, -1}, false},
        OcclusionCase{"PointingAway", {1, 1, -5}, {0, 0, -1}, false},
        OcclusionCase{"BesideTheSquare", {10, 10, -5}, {0, 0, 1}, false},
        OcclusionCase{"TinyDirectionHasNoRangeLimit", {1, 1, -5}, {0, 0, 1e-6f}, true},
        // The near limit keeps a ray off the surface it starts on.
        OcclusionCase{"StartsOnTheSurface", {1, 1, 0}, {0, 0, 1}, false},
        OcclusionCase{"StartsJustInFront", {1, 1, -0.001f}, {0, 0, 1}, true},
        // The near limit is measured in units of the direction's length.
        OcclusionCase{"NearLimitScalesWithDirection", {1, 1, -1e-4f}, {0, 0, 100}, false},
        OcclusionCase{"BeyondNearLimit", {1, 1, -1e-4f}, {0, 0, 1}, true}),
    [](const ::testing::TestParamInfo<OcclusionCase>& info) { return info.param.name; });

// From z = 5 the squares lie at t = 5, 7 and 9. Rejecting a back face must let the search go on
// rather than end it, or the front face at t = 9 would be missed.
TEST(OcclusionQuery, ContinuesPastBackFaces) {
    for (bool front_face_behind : {false, true}) {
        SceneBuilder builder;
        builder.add_square(0.0f);   // seen from +z: back face
        builder.add_square(-2.0f);  // seen from +z: back face
        if (front_face_behind) {
            builder.add_square(-4.0f, MESH_NONE, false);  // seen from +z: front face
        }
        builder.commit();
        EXPECT_EQ(is_occluded(builder.scene(), {1, 1, 5}, {0, 0, -1}), front_face_behind);
    }
}

// Unlike primary rays, occlusion rays do not pass through ghosts. Facing still decides: the same
// square blocks from the front and lets a ray through from behind.
TEST(OcclusionQuery, GhostAndMaskMeshesOcclude) {
    for (MeshFlag flags : {MESH_GHOST, MESH_MASK}) {
        SceneBuilder builder;
        builder.add_square(0.0f, flags);
        builder.commit();
        EXPECT_TRUE(is_occluded(builder.scene(), kFront, kAlongZ)) << "flags " << flags;
        EXPECT_FALSE(is_occluded(builder.scene(), {1, 1, 5}, {0, 0, -1})) << "flags " << flags;
    }
}

// Rays built from NaN or huge values would trip the library's ray check (an abort in
// Debian's builds); they must meet nothing instead.
class UntraceableRay : public ::testing::TestWithParam<std::array<Vector3, 2>> {};

// first_depth must be set to infinity even for these rays, so a caller never reads a stale value.
// The 1e19 cases are finite, so a check for NaN and infinity alone would not catch them.
TEST_P(UntraceableRay, MeetsNothing) {
    SceneBuilder builder;
    builder.add_square(0.0f);
    builder.commit();
    const auto [origin, direction] = GetParam();
    SurfaceHit hit;
    EXPECT_FALSE(intersect_primary(builder.scene(), origin, direction, hit));
    EXPECT_EQ(hit.first_depth, kInf);
    EXPECT_FALSE(is_occluded(builder.scene(), origin, direction));
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Values, UntraceableRay,
    ::testing::Values(std::array<Vector3, 2>{Vector3{1, 1, -5}, Vector3{0, kNaN, 1}},
                      std::array<Vector3, 2>{Vector3{kNaN, 1, -5}, kAlongZ},
                      std::array<Vector3, 2>{Vector3{1, 1, -kInf}, kAlongZ},
                      std::array<Vector3, 2>{Vector3{1, 1, -5}, Vector3{0, 0, 1e19f}},
                      std::array<Vector3, 2>{Vector3{1, 1, -1e19f}, kAlongZ}));

// Lookups work without a commit, as no ray is traced here. A mesh with both flags belongs to both
// sets. Id 127 is in range though no mesh uses it, so it yields false; 128 is the first id that
// throws.
TEST(MeshSets, LookupsRejectIdsBeyondTheLimit) {
    SceneBuilder builder;
    builder.add_square(0.0f, MESH_MASK);
    builder.add_square(1.0f, MESH_GHOST);
    builder.add_square(2.0f, static_cast<MeshFlag>(MESH_MASK | MESH_GHOST));
    const Scene& scene = builder.scene();
    EXPECT_TRUE(is_mask_mesh(scene, 0));
    EXPECT_FALSE(is_mask_mesh(scene, 1));
    EXPECT_TRUE(is_mask_mesh(scene, 2));
    EXPECT_FALSE(is_ghost_mesh(scene, 0));
    EXPECT_TRUE(is_ghost_mesh(scene, 1));
    EXPECT_TRUE(is_ghost_mesh(scene, 2));
    EXPECT_FALSE(is_mask_mesh(scene, 127));
    for (std::uint32_t id : {128u, 129u, 0xFFFFFFFFu}) {
        EXPECT_THROW(is_mask_mesh(scene, id), std::out_of_range) << id;
        EXPECT_THROW(is_ghost_mesh(scene, id), std::out_of_range) << id;
    }
}

// Packet layout of Embree's RTCRayN / RTCHitN: field k of lane i is float k * N + i.
constexpr unsigned kRayDirX = 4;
// The normal opens the hit packet: with N = 4, its y component for lane 2 is float (0 + 1) * 4 + 2
// = 6.
constexpr unsigned kHitNgX = 0;

// Owns the arrays that a filter call reads and changes. Everything starts at zero, so lanes that
// are not set are invalid and the fields that set_lane skips have defined values.
template <unsigned N>
struct FilterPacket {
    std::array<float, 16 * N> ray{};
    std::array<float, 16 * N> hit{};
    std::array<int, N> valid{};

    // A lane_valid of -1 marks a live lane and 0 a dead one, as Embree does. The lane must be
    // below N, since nothing checks it. With N = 4, dir.z of lane 3 lands at (4 + 2) * 4 + 3 = 27.
    void set_lane(unsigned lane, int lane_valid, Vector3 dir, Vector3 ng) {
        valid[lane] = lane_valid;
        const float d[3] = {dir.x, dir.y, dir.z};
        const float n[3] = {ng.x, ng.y, ng.z};
        for (unsigned axis = 0; axis < 3; ++axis) {
            ray[(kRayDirX + axis) * N + lane] = d[axis];
            hit[(kHitNgX + axis) * N + lane] = n[axis];
        }
    }

    // The filter answers by editing valid in place: a rejected lane becomes 0. The other arguments
    // stay null, so this works only while the filter needs nothing beyond valid, ray, hit and N.
    void filter() {
        RTCFilterFunctionNArguments args{};
        args.valid = valid.data();
        args.ray = reinterpret_cast<RTCRayN*>(ray.data());
        args.hit = reinterpret_cast<RTCHitN*>(hit.data());
        args.N = N;
        backface_occlusion_filter(&args);
    }
};

TEST(BackfaceFilter, JudgesOnlyValidLanesOfAPacket) {
    FilterPacket<4> packet;
    packet.set_lane(0, -1, {1, 0, 0}, {2, 0, 0});   // along the normal: rejected
    packet.set_lane(1, -1, {1, 0, 0}, {-2, 0, 0});  // head-on: kept
    packet.set_lane(2, 0, {0, 1, 0}, {0, -1, 0});   // invalid lane: left alone
    packet.set_lane(3, -1, {0, 0, 1}, {1, 0, 0});   // grazing, d = 0: kept
    // Copies taken before the call show that the filter changes only the valid mask, not the ray
    // or hit data.
    const auto before_ray = packet.ray;
    const auto before_hit = packet.hit;
    packet.filter();
    EXPECT_EQ(packet.valid[0], 0);
    EXPECT_EQ(packet.valid[1], -1);
    // Lane 2 would pass the facing test, with d = -1. A filter that wrote -1 for each kept lane
    // would wrongly revive it.
    EXPECT_EQ(packet.valid[2], 0);
    EXPECT_EQ(packet.valid[3], -1);
    EXPECT_EQ(packet.ray, before_ray);
    EXPECT_EQ(packet.hit, before_hit);
}

// Lane 1 has d = NaN, and comparing NaN with zero is false, so rejection must hang on d > 0; a
// test written as "not d <= 0" would drop the hit. Lane 2 has d = 0.5 * 0.25 = 0.125 and is
// rejected without either vector being unit length.
TEST(BackfaceFilter, InvalidLaneFacingAwayStaysInvalidAndNaNKeepsTheHit) {
    FilterPacket<4> packet;
    packet.set_lane(0, 0, {1, 0, 0}, {1, 0, 0});
    packet.set_lane(1, -1, {std::numeric_limits<float>::quiet_NaN(), 0, 0}, {1, 0, 0});
    packet.set_lane(2, -1, {0, 0.5f, 0}, {0, 0.25f, 0});
    packet.set_lane(3, 0, {0, 0, -1}, {0, 0, 1});
    packet.filter();
    EXPECT_EQ(packet.valid[0], 0);
    EXPECT_EQ(packet.valid[1], -1);
    EXPECT_EQ(packet.valid[2], 0);
    EXPECT_EQ(packet.valid[3], 0);
}

// With N = 1 the stride vanishes and the fields lie one after another. Only z counts against this
// normal, so d is 5 for the first ray and -5 for the second.
TEST(BackfaceFilter, SingleRay) {
    FilterPacket<1> along;
    along.set_lane(0, -1, {0.3f, -0.2f, 1}, {0, 0, 5});
    along.filter();
    EXPECT_EQ(along.valid[0], 0);

    FilterPacket<1> against;
    against.set_lane(0, -1, {0.3f, -0.2f, -1}, {0, 0, 5});
    against.filter();
    EXPECT_EQ(against.valid[0], -1);
}

}  // namespace
}  // namespace Sprell
