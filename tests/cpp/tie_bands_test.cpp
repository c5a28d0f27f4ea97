// Where a camera packet's hit is cast again alone: near edges, and where another triangle comes
// near a triangle away from its edges, but not across ordinary surfaces.
#include "render/tie_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>
#include <vector>

#include "render/ray_queries.h"
#include "test_scene_support.h"

namespace Sprell {
namespace {

using test_support::OwnedMesh;
using test_support::SceneBuilder;

constexpr Vector3 kUp{0.0f, 1.0f, 0.0f};
constexpr Vector3 kDown{0.0f, -1.0f, 0.0f};

// The floor: the square [-1, 1] x [-1, 1] at y = 0 as two triangles facing up.
void add_floor(SceneBuilder& builder, float lift = 0.0f) {
    OwnedMesh& floor = builder.new_mesh();
    floor.add_triangle({-1, lift, -1}, {-1, lift, 1}, {1, lift, -1}, kUp);
    floor.add_triangle({1, lift, 1}, {1, lift, -1}, {-1, lift, 1}, kUp);
    builder.add(floor);
}

// Whether a camera ray straight down onto (x, z) meets a surface there that it must cast again.
bool recast_at(const Scene& scene, float x, float z, float height = 2.0f) {
    const Vector3 origin{x, height, z};
    SurfaceHit hit;
    if (!intersect_primary(scene, origin, kDown, hit)) {
        ADD_FAILURE() << "nothing below " << x << ", " << z;
        return false;
    }
    return in_tie_band(scene, origin, kDown, hit.depth, hit.geometry_id, hit.primitive_id, hit.u,
                       hit.v);
}

// One triangle near the floor, in its own mesh, `copies` times over.
struct TieCase {
    const char* name;
    std::array<Vector3, 3> corners;
    Vector3 normal;
    int copies;
    float x, z;  // a floor point it comes near, away from the floor's edges
    bool tied;
};

void PrintTo(const TieCase& c, std::ostream* out) {
    *out << c.name;
}

class FloorTies : public ::testing::TestWithParam<TieCase> {};

TEST_P(FloorTies, OnlyWhereAnotherTriangleComesNear) {
    const TieCase& c = GetParam();
    SceneBuilder builder;
    add_floor(builder);
    OwnedMesh& near = builder.new_mesh();
    near.add_triangle(c.corners[0], c.corners[1], c.corners[2], c.normal);
    near.faces.resize(static_cast<std::size_t>(c.copies), near.faces.front());
    builder.add(near);
    builder.commit();
    EXPECT_EQ(recast_at(builder.scene(), c.x, c.z), c.tied);
    // Far from whatever is near the floor, and away from the floor's diagonal.
    EXPECT_FALSE(recast_at(builder.scene(), -0.8f, -0.5f));
}

// Crosses the floor along x = 0.3, z in [-0.2, 0.2], steeply enough that rays from above meet
// it only there.
constexpr std::array<Vector3, 3> kCrossing = {Vector3{0.2f, -0.5f, 0.0f}, Vector3{0.4f, 0.5f, 0.4f},
                                              Vector3{0.4f, 0.5f, -0.4f}};

INSTANTIATE_TEST_SUITE_P(
    Cases, FloorTies,
    ::testing::Values(
        TieCase{"FloorTriangleRepeatedInAnotherMesh",
                {Vector3{1, 0, 1}, Vector3{1, 0, -1}, Vector3{-1, 0, 1}},
                kUp,
                1,
                0.5f,
                0.3f,
                true},
        TieCase{"TriangleRepeatedInItsMesh",
                {Vector3{0.2f, 0, 0.2f}, Vector3{0.2f, 0, 0.6f}, Vector3{0.6f, 0, 0.2f}},
                kUp,
                2,
                0.3f,
                0.3f,
                true},
        TieCase{"CoplanarPatchStandingOnTheFloor",
                {Vector3{0.2f, 0, 0.2f}, Vector3{0.6f, 0, 0.2f}, Vector3{0.2f, 0, 0.6f}},
                kDown,
                1,
                0.3f,
                0.3f,
                true},
        TieCase{"TriangleCrossingTheFloor", kCrossing, {1, 0, 0}, 1, 0.3f, 0.0f, true},
        TieCase{"TriangleCrossingTheFloorSeenBesideTheCrossing",
                kCrossing,
                {1, 0, 0},
                1,
                0.6f,
                0.0f,
                false},
        TieCase{
            "PatchAMillimetreBelow",
            {Vector3{0.2f, -1e-3f, 0.2f}, Vector3{0.6f, -1e-3f, 0.2f}, Vector3{0.2f, -1e-3f, 0.6f}},
            kDown,
            1,
            0.3f,
            0.3f,
            false},
        TieCase{"NeedleSliverOnTheFloor",
                {Vector3{0.2f, 0, 0.3f}, Vector3{0.6f, 0, 0.3f}, Vector3{0.2f, 0, 0.3f + 1e-6f}},
                kUp,
                1,
                0.4f,
                0.3f,
                true}),
    [](const ::testing::TestParamInfo<TieCase>& info) { return info.param.name; });

TEST(TieBands, OrdinaryMeshesHaveNarrowBandsAndNoRegions) {
    SceneBuilder builder;
    OwnedMesh& grid = builder.new_mesh();  // a flat grid of squares sharing their corners
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const float x = static_cast<float>(i) * 0.5f - 1.0f;
            const float z = static_cast<float>(j) * 0.5f - 1.0f;
            grid.add_triangle({x, 0, z}, {x, 0, z + 0.5f}, {x + 0.5f, 0, z}, kUp);
            grid.add_triangle({x + 0.5f, 0, z + 0.5f}, {x + 0.5f, 0, z}, {x, 0, z + 0.5f}, kUp);
        }
    }
    builder.add(grid);
    OwnedMesh& tent = builder.new_mesh();  // two faces meeting at a shallow ridge above it
    tent.add_triangle({-1, 1, -1}, {0, 1.05f, -1}, {-1, 1, 1}, kUp);
    tent.add_triangle({0, 1.05f, 1}, {-1, 1, 1}, {0, 1.05f, -1}, kUp);
    tent.add_triangle({0, 1.05f, -1}, {1, 1, -1}, {0, 1.05f, 1}, kUp);
    builder.add(tent);
    builder.commit();
    for (const MeshTies& ties : builder.scene().ties) {
        EXPECT_TRUE(ties.regions.empty());
        for (const float band : ties.bands) {
            EXPECT_GT(band, 0.0f);
            EXPECT_LT(band, 1e-4f);
        }
    }
}

TEST(TieBands, SliversAreCastAgainWhereverTheyAreHit) {
    SceneBuilder builder;
    OwnedMesh& slivers = builder.new_mesh();
    slivers.add_triangle({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, kUp);      // collinear
    slivers.add_triangle({0, 1, 0}, {1, 1, 0}, {0, 1, 1e-7f}, kUp);  // a needle
    slivers.add_triangle({0, 2, 0}, {0, 2, 0}, {0, 2, 0}, kUp);      // a point
    slivers.add_triangle({0, 3, 0}, {1, 3, 0}, {0, 3, 1}, kUp);      // an ordinary one
    builder.add(slivers);
    builder.commit();
    const std::vector<float>& bands = builder.scene().ties[0].bands;
    EXPECT_EQ(bands[0], kWholeTriangleBand);
    EXPECT_EQ(bands[1], kWholeTriangleBand);
    EXPECT_EQ(bands[2], kWholeTriangleBand);
    EXPECT_LT(bands[3], 1e-4f);
}

// Crowds of triangles near each other, as many as `count` (unit squares and triangles in the
// y = 0 plane, raised by `step` each).
struct Crowd {
    const char* name;
    int count;
    float step;
    float slope;  // of the squares, which rise by this much across x
    bool copies;  // one triangle repeated in its mesh instead of squares
    bool whole;   // every triangle is cast again wherever it is hit
};

void PrintTo(const Crowd& c, std::ostream* out) {
    *out << c.name;
}

void add_crowd(SceneBuilder& builder, const Crowd& c) {
    OwnedMesh& crowd = builder.new_mesh();
    if (c.copies) {
        crowd.add_triangle({0, 0, 0}, {0, 0, 1}, {1, 0, 0}, kUp);
        crowd.faces.resize(static_cast<std::size_t>(c.count), crowd.faces.front());
    }
    for (int k = 0; !c.copies && k < c.count; ++k) {
        const float y = c.step * static_cast<float>(k);
        crowd.add_triangle({0, y, 0}, {0, y, 1}, {1, y + c.slope, 0}, kUp);
        crowd.add_triangle({1, y + c.slope, 1}, {1, y + c.slope, 0}, {0, y, 1}, kUp);
    }
    builder.add(crowd);
}

class CrowdedTies : public ::testing::TestWithParam<Crowd> {};

// Each triangle's search visits a bounded part of the crowd, however large it is; the
// Embree point query it replaces visited most of it, whatever the bounds.
TEST_P(CrowdedTies, SearchesVisitABoundedPartOfTheCrowd) {
    const Crowd& c = GetParam();
    SceneBuilder builder;
    add_crowd(builder, c);
    builder.commit();
    Scene& scene = builder.scene();
    const TieSearchCost cost = find_tie_bands(scene, context_thread_pool(builder.context));
    EXPECT_LE(cost.most_visited, kMaxSearchVisits);
    EXPECT_TRUE(scene.ties[0].regions.empty());
    for (const float band : scene.ties[0].bands) {
        ASSERT_EQ(band == kWholeTriangleBand, c.whole);
    }
    if (!c.whole) {
        // Apart by far more than the gap, squares are searched along one path down the tree.
        EXPECT_LT(cost.most_visited, 200u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrowdedTies,
    ::testing::Values(Crowd{"SquaresStackedApart", 20000, 5e-5f, 0.0f, false, false},
                      Crowd{"OneTriangleRepeated", 20000, 0.0f, 0.0f, true, true},
                      // Boxes overlapping by the thousand, planes apart: cut short, cast whole.
                      Crowd{"SlopingSquaresStackedApart", 3000, 1e-4f, 0.5f, false, true}),
    [](const ::testing::TestParamInfo<Crowd>& info) { return info.param.name; });

// The floor over pairs of small triangles just above and just below it, each pair farther apart
// than a tie: the tree's boxes around the pairs hold the floor, the triangles come near it
// nowhere. Searching among many pairs spends the floor triangle's budget.
TEST(TieBands, ASearchCutShortCastsItsTriangleAgainWhole) {
    const auto floor_band = [](int pairs_a_side, TieSearchCost& cost) {
        SceneBuilder builder;
        add_floor(builder);
        OwnedMesh& pairs = builder.new_mesh();
        for (int i = 0; i < pairs_a_side; ++i) {
            for (int j = 0; j < pairs_a_side; ++j) {
                const float x = -0.9f + 1.8f * static_cast<float>(i) / pairs_a_side;
                const float z = -0.9f + 1.8f * static_cast<float>(j) / pairs_a_side;
                for (const float y : {1e-3f, -1e-3f}) {
                    pairs.add_triangle({x, y, z}, {x, y, z + 0.005f}, {x + 0.005f, y, z}, kUp);
                }
            }
        }
        builder.add(pairs);
        builder.commit();
        cost = find_tie_bands(builder.scene(), context_thread_pool(builder.context));
        return builder.scene().ties[0].bands[0];
    };
    TieSearchCost few;
    EXPECT_LT(floor_band(8, few), 1e-4f);
    EXPECT_EQ(few.cut_short, 0u);
    TieSearchCost many;
    EXPECT_EQ(floor_band(64, many), kWholeTriangleBand);
    EXPECT_GE(many.cut_short, 1u);
    EXPECT_EQ(many.most_visited, kMaxSearchVisits);
}

// Asked to stop, the search leaves every triangle cast again wherever it is hit; searched again,
// the scene has its bands.
TEST(TieBands, AnInterruptedSearchLeavesTheBandsUnfound) {
    SceneBuilder builder;
    add_floor(builder);
    add_crowd(builder, {"SlopingSquares", 6000, 1e-4f, 0.5f, false, true});
    builder.commit();
    Scene& scene = builder.scene();
    ThreadPool one_worker(1);  // a search of a second, interrupted at the first question
    EXPECT_TRUE(find_tie_bands(scene, one_worker, [] { return true; }).interrupted);
    for (const MeshTies& ties : scene.ties) {
        EXPECT_TRUE(ties.bands.empty());
    }
    EXPECT_TRUE(recast_at(scene, -0.8f, -0.5f));
    EXPECT_FALSE(find_tie_bands(scene, context_thread_pool(builder.context)).interrupted);
    EXPECT_FALSE(recast_at(scene, -0.8f, -0.5f));
}

// Many triangles crossing one floor triangle: its regions are joined into few, which still
// hold every crossing.
TEST(TieBands, ManyCrossingsAreJoinedIntoFewRegions) {
    SceneBuilder builder;
    OwnedMesh& floor = builder.new_mesh();
    floor.add_triangle({-1, 0, -1}, {-1, 0, 1}, {1, 0, -1}, kUp);
    builder.add(floor);
    OwnedMesh& posts = builder.new_mesh();
    std::vector<Vector3> crossings;
    for (int k = 0; k < 40; ++k) {
        const float x = -0.9f + 0.02f * static_cast<float>(k);
        const float z = -0.5f + 0.01f * static_cast<float>(k % 7);
        posts.add_triangle({x - 0.002f, -0.1f, z}, {x + 0.002f, 0.1f, z + 0.003f},
                           {x + 0.002f, 0.1f, z - 0.003f}, {1, 0, 0});
        crossings.push_back({x, 0.0f, z});
    }
    builder.add(posts);
    builder.commit();
    const Scene& scene = builder.scene();
    const std::size_t regions = scene.ties[0].first_region[1] - scene.ties[0].first_region[0];
    EXPECT_GE(regions, 1u);
    EXPECT_LE(regions, 16u);
    for (const Vector3& crossing : crossings) {
        // Straight down onto the floor where the post crosses it; the post itself is steep.
        const Vector3 origin{crossing.x, 1.0f, crossing.z};
        SurfaceHit hit;
        ASSERT_TRUE(intersect_primary(scene, origin, kDown, hit));
        EXPECT_TRUE(in_tie_band(scene, origin, kDown, hit.depth, hit.geometry_id, hit.primitive_id,
                                hit.u, hit.v))
            << crossing.x << ", " << crossing.z;
    }
    EXPECT_FALSE(recast_at(scene, -0.8f, 0.6f));
}

TEST(TieBands, BandsGrowWithTheDistanceFromTheOrigin) {
    const auto band_at = [](float offset) {
        SceneBuilder builder;
        OwnedMesh& mesh = builder.new_mesh();
        mesh.add_triangle({offset, 0, 0}, {offset, 0, 1}, {offset + 1, 0, 0}, kUp);
        builder.add(mesh);
        builder.commit();
        return builder.scene().ties[0].bands[0];
    };
    const float near = band_at(0.0f);
    const float far = band_at(1000.0f);
    EXPECT_GT(far, 100.0f * near);
    EXPECT_LT(far, 1.0f / 3.0f);
}

TEST(TieBands, RaysFromBeyondTheReachAreCastAgain) {
    SceneBuilder builder;
    add_floor(builder);
    builder.commit();
    const Scene& scene = builder.scene();
    EXPECT_FALSE(recast_at(scene, -0.8f, -0.5f));
    EXPECT_TRUE(recast_at(scene, -0.8f, -0.5f, 2.0f * scene.tie_reach));
    // Where the floor's two triangles meet.
    EXPECT_TRUE(recast_at(scene, 0.25f, -0.25f));
}

TEST(TieBands, AScenesBandsAreFoundOnlyOnceItIsCommitted) {
    SceneBuilder builder;
    add_floor(builder);
    EXPECT_TRUE(builder.scene().ties[0].bands.empty());
    EXPECT_TRUE(in_tie_band(builder.scene(), {0, 2, 0}, kDown, 2.0f, 0, 0, 0.3f, 0.3f));
}

}  // namespace
}  // namespace Sprell
