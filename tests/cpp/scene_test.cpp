/*
 * Pins down how meshes get into a Scene and what it records about them: vertex transforms, bounds,
 * flag bits, slot numbers, the mesh limit and the scene's lifetime in its context. The tests go
 * through SceneBuilder, which owns the meshes and a context with an open scene. Adding a mesh
 * transforms its vertices, widens the bounds and fills the next slot, so those can be checked at
 * once; rays are traced only after commit(). The scene keeps pointers to the Mesh objects, so
 * these have to stay where they are while it is in use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/scene.h"
#include "render/camera.h"
#include "render/context.h"
#include "render/ray_queries.h"
#include "test_scene_support.h"

namespace Sprell {
namespace {

using test_support::OwnedMesh;
using test_support::SceneBuilder;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Matrix3 diag(float a, float b, float c) {
    return Matrix3{{a, 0, 0, 0, b, 0, 0, 0, c}};
}

struct TransformCase {
    const char* name;
    Transform transform;
    Vector3 position;
    Vector3 normal;
    Vector3 expected_position;
    Vector3 expected_normal;
};

class TransformVertex : public ::testing::TestWithParam<TransformCase> {};

// Positions use small whole numbers, which floats hold exactly, so they are compared without
// tolerance. Normals are scaled to unit length, which rounds, and so get 1e-6.
TEST_P(TransformVertex, PlacesPositionAndUnitNormal) {
    const TransformCase& c = GetParam();
    const Vertex v = transform_vertex(c.transform, c.position, c.normal);
    EXPECT_EQ(v.position.x, c.expected_position.x);
    EXPECT_EQ(v.position.y, c.expected_position.y);
    EXPECT_EQ(v.position.z, c.expected_position.z);
    EXPECT_NEAR(v.normal.x, c.expected_normal.x, 1e-6);
    EXPECT_NEAR(v.normal.y, c.expected_normal.y, 1e-6);
    EXPECT_NEAR(v.normal.z, c.expected_normal.z, 1e-6);
}

// Both come from transformed normals in the table: diag(2, 1, 1) turns (1, 1, 0) into (2, 1, 0)
// with squared length 4 + 1 = 5, and the third column (3, 6, 10) of ColumnConvention gives 9 + 36
// + 100 = 145.
const float kInvSqrt5 = 0.4472135955f;     // 1 / sqrt(5)
const float kInvSqrt145 = 0.08304547985f;  // 1 / sqrt(145)

// The translation is added to positions but not to normals: QuarterTurnAboutZ sends (1, 0, 0) to
// (0, 1, 0), which gives position (0, 1, 1) after the offset and normal (0, 1, 0). ZeroMatrix
// collapses the position onto the translation and expects a zero normal, so a zero-length vector
// must not be divided by its length. The closing lambda turns the case names into test names, so
// they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransformVertex,
    ::testing::Values(
        TransformCase{"TranslationOnly",
                      {identity_matrix(), {1, 2, 3}},
                      {4, 5, 6},
                      {0, 0, 2},
                      {5, 7, 9},
                      {0, 0, 1}},
        TransformCase{
            "ZeroMatrix", {Matrix3{}, {1, -2, 3}}, {4, 5, 6}, {1, 1, 0}, {1, -2, 3}, {0, 0, 0}},
        // The normal goes through the matrix itself, not its inverse transpose.
        TransformCase{"NonUniformScale",
                      {diag(2, 1, 1), {}},
                      {1, 1, 1},
                      {1, 1, 0},
                      {2, 1, 1},
                      {2 * kInvSqrt5, kInvSqrt5, 0}},
        TransformCase{"QuarterTurnAboutZ",
                      {Matrix3{{0, -1, 0, 1, 0, 0, 0, 0, 1}}, {0, 0, 1}},
                      {1, 0, 0},
                      {1, 0, 0},
                      {0, 1, 1},
                      {0, 1, 0}},
        // Column vectors: a unit axis picks out a column of the row-major matrix.
        TransformCase{"ColumnConvention",
                      {Matrix3{{1, 2, 3, 4, 5, 6, 7, 8, 10}}, {0, 0, 0}},
                      {1, 0, 0},
                      {0, 0, 1},
                      {1, 4, 7},
                      {3 * kInvSqrt145, 6 * kInvSqrt145, 10 * kInvSqrt145}}),
    [](const ::testing::TestParamInfo<TransformCase>& info) { return info.param.name; });

TEST(SceneAssembly, AddModelAppliesTheTransformToGeometry) {
    SceneBuilder builder;
    OwnedMesh& mesh = builder.new_mesh();
    // Scaling x by 2 and moving z by 5 takes the corner (2, 0, 0) to (4, 0, 5), hence max_x = 4
    // and both z bounds at 5. The normal (1, 1, 0) lies in the triangle's own plane, so the hit
    // below can only match if it reports the transformed vertex normal and not the geometric one.
    mesh.add_triangle({0, 0, 0}, {0, 2, 0}, {2, 0, 0}, {1, 1, 0});
    builder.add(mesh, MESH_NONE, Transform{diag(2, 1, 1), {0, 0, 5}});
    builder.commit();

    const Scene& scene = builder.scene();
    EXPECT_EQ(scene.min_x, 0.0f);
    EXPECT_EQ(scene.max_x, 4.0f);
    EXPECT_EQ(scene.min_y, 0.0f);
    EXPECT_EQ(scene.max_y, 2.0f);
    EXPECT_EQ(scene.min_z, 5.0f);
    EXPECT_EQ(scene.max_z, 5.0f);

    SurfaceHit hit;
    ASSERT_TRUE(intersect_primary(scene, {1.0f, 0.5f, 0.0f}, {0, 0, 1}, hit));
    EXPECT_FLOAT_EQ(hit.depth, 5.0f);
    EXPECT_FLOAT_EQ(hit.position.x, 1.0f);
    EXPECT_FLOAT_EQ(hit.position.y, 0.5f);
    EXPECT_FLOAT_EQ(hit.position.z, 5.0f);
    EXPECT_NEAR(hit.normal.x, 2 * kInvSqrt5, 1e-6);
    EXPECT_NEAR(hit.normal.y, kInvSqrt5, 1e-6);
    EXPECT_NEAR(hit.normal.z, 0.0f, 1e-6);
}

// Bounds come from the vertex array and not from the faces: vertices 0 and 4 belong to no face,
// yet they supply max_y = 100, min_z = -100 and max_x = 10. Components are judged one by one, so
// the NaN drops out of the x bounds while the same vertex's y and z still count.
TEST(SceneAssembly, BoundsCoverUnusedVerticesAndIgnoreNaN) {
    SceneBuilder builder;
    OwnedMesh& first = builder.new_mesh();
    // A NaN coordinate first, so that it would be the first value a bound sees.
    first.vertices = {{kNaN, 100, -100}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {10, -5, 7}};
    first.normals.assign(first.vertices.size(), Vector3{0, 0, 1});
    first.uvs.assign(first.vertices.size(), Vector2{});
    Face face;
    face.indices[0] = 1;
    face.indices[1] = 2;
    face.indices[2] = 3;
    first.faces = {face};
    // Positions as given, so a single NaN component reaches the bounds on its own.
    scene_add_mesh(
        builder.scene(), first.view(),
        [](Vector3 p, Vector3 n) {
            return Vertex{p, n};
        },
        MESH_NONE);

    Scene& scene = builder.scene();
    EXPECT_EQ(scene.min_x, 0.0f);
    EXPECT_EQ(scene.max_x, 10.0f);
    EXPECT_EQ(scene.min_y, -5.0f);
    EXPECT_EQ(scene.max_y, 100.0f);
    EXPECT_EQ(scene.min_z, -100.0f);
    EXPECT_EQ(scene.max_z, 7.0f);

    OwnedMesh& second = builder.new_mesh();
    second.add_triangle({-3, 0, 0}, {-2, 0, 0}, {-3, 1, 0}, {0, 0, 1});
    builder.add(second);
    EXPECT_EQ(scene.min_x, -3.0f);
    EXPECT_EQ(scene.max_x, 10.0f);
    EXPECT_NO_THROW(builder.commit());
}

// With no vertices the bounds stay inverted, min at +infinity and max at -infinity, so code that
// takes a width from them has to consider the empty scene. Committing and tracing such a scene is
// allowed and gives a miss.
TEST(SceneAssembly, EmptySceneKeepsInfiniteBounds) {
    SceneBuilder builder;
    builder.commit();
    const Scene& scene = builder.scene();
    EXPECT_EQ(scene.mesh_count, 0u);
    EXPECT_EQ(scene.min_x, kInf);
    EXPECT_EQ(scene.min_y, kInf);
    EXPECT_EQ(scene.min_z, kInf);
    EXPECT_EQ(scene.max_x, -kInf);
    EXPECT_EQ(scene.max_y, -kInf);
    EXPECT_EQ(scene.max_z, -kInf);
    SurfaceHit hit;
    EXPECT_FALSE(intersect_primary(scene, {0, 0, -1}, {0, 0, 1}, hit));
    EXPECT_EQ(hit.first_depth, kInf);
}

TEST(SceneAssembly, FlagsSetMaskAndGhostBits) {
    struct FlagCase {
        std::uint32_t flags;
        bool mask;
        bool ghost;
    };
    // Bit 4 has no name and no effect.
    const FlagCase cases[] = {{0, false, false}, {1, true, false},  {2, false, true},
                              {3, true, true},   {4, false, false}, {5, true, false}};
    // The flags are cast from plain integers so that combined and unnamed values can be tried; 5
    // is 4 + 1 and sets only the mask bit. Masks come from 1, 3 and 5, ghosts from 2 and 3, which
    // gives the counts 3 and 2 at the end.
    SceneBuilder builder;
    for (const FlagCase& c : cases) {
        OwnedMesh& mesh = builder.new_mesh();
        mesh.add_triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
        builder.add(mesh, static_cast<MeshFlag>(c.flags));
    }
    const Scene& scene = builder.scene();
    ASSERT_EQ(scene.mesh_count, std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(scene.mask_meshes.test(i), cases[i].mask) << "flags " << cases[i].flags;
        EXPECT_EQ(scene.ghost_meshes.test(i), cases[i].ghost) << "flags " << cases[i].flags;
        EXPECT_EQ(is_mask_mesh(scene, static_cast<std::uint32_t>(i)), cases[i].mask);
        EXPECT_EQ(scene.meshes[i], &builder.meshes[i].mesh);
    }
    EXPECT_EQ(scene.meshes[std::size(cases)], nullptr);
    EXPECT_EQ(scene.mask_meshes.count(), 3u);
    EXPECT_EQ(scene.ghost_meshes.count(), 2u);
}

TEST(SceneAssembly, AcceptsExactly128Meshes) {
    SceneBuilder builder;
    OwnedMesh& mesh = builder.new_mesh();
    mesh.add_triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1});
    const Mesh& view = mesh.view();
    // One Mesh is added repeatedly under different offsets, so slot i covers x from 2i to 2i + 1.
    // The last, i = 127, starts at 254 and ends at 255, the max_x expected below.
    for (std::uint32_t i = 0; i < kMaxSceneMeshes; ++i) {
        context_add_model(builder.context, view,
                          Transform{identity_matrix(), {2.0f * static_cast<float>(i), 0, 0}},
                          MESH_NONE);
    }
    Scene& scene = builder.scene();
    ASSERT_EQ(scene.mesh_count, 128u);
    EXPECT_EQ(scene.max_x, 255.0f);

    try {
        // If this add left traces, they would show afterwards: max_x would be 257, max_z 9 and the
        // mask count 1. A throwing add must leave the scene as it was.
        context_add_model(builder.context, view, Transform{identity_matrix(), {256.0f, 0, 9}},
                          MESH_MASK);
        ADD_FAILURE() << "the 129th mesh was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "scene mesh limit exceeded (max 128)");
    }
    EXPECT_EQ(scene.mesh_count, 128u);
    EXPECT_EQ(scene.max_x, 255.0f);
    EXPECT_EQ(scene.max_z, 0.0f);
    EXPECT_EQ(scene.mask_meshes.count(), 0u);

    builder.commit();
    for (std::uint32_t id : {0u, 1u, 127u}) {
        SurfaceHit hit;
        ASSERT_TRUE(intersect_primary(scene, {2.0f * static_cast<float>(id) + 0.25f, 0.25f, -1},
                                      {0, 0, 1}, hit))
            << "mesh " << id;
        EXPECT_EQ(hit.geometry_id, id);
        EXPECT_EQ(hit.primitive_id, 0u);
    }
}

// The parameter is the number of vertices given to a mesh that has no faces.
class FacelessMesh : public ::testing::TestWithParam<int> {};

// Whether the library takes an empty buffer is its choice; either way the add must fail
// cleanly or succeed, and the next mesh's geometry id must equal its slot.
TEST_P(FacelessMesh, IsAcceptedOrCleanlyRejected) {
    SceneBuilder builder;
    OwnedMesh& faceless = builder.new_mesh();
    for (int k = 0; k < GetParam(); ++k) {
        faceless.vertices.push_back({static_cast<float>(k), 0, 0});
        faceless.normals.push_back({0, 0, 1});
        faceless.uvs.push_back({});
    }
    bool accepted = false;
    try {
        builder.add(faceless);
        accepted = true;
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()), "");
        RecordProperty("faceless_mesh_error", error.what());
    }
    RecordProperty("faceless_mesh_accepted", accepted ? "yes" : "no");
    Scene& scene = builder.scene();
    EXPECT_EQ(scene.mesh_count, accepted ? 1u : 0u);

    OwnedMesh& square = builder.add_square(0.0f);
    // A rejected mesh must not use up a slot, so the square lands in slot 0 after a rejection and
    // in slot 1 otherwise.
    const std::uint32_t expected_id = accepted ? 1u : 0u;
    EXPECT_EQ(scene.meshes[expected_id], &square.mesh);
    builder.commit();
    SurfaceHit hit;
    ASSERT_TRUE(intersect_primary(scene, {1, 1, -1}, {0, 0, 1}, hit));
    EXPECT_EQ(hit.geometry_id, expected_id);
}

INSTANTIATE_TEST_SUITE_P(VertexCounts, FacelessMesh, ::testing::Values(0, 3));

TEST(SceneAssembly, BeginReplacesAndEndDropsTheScene) {
    SceneBuilder builder;
    builder.add_square(0.0f);
    // Kept only to compare addresses; context_begin_scene() replaces the scene it points at, so it
    // must not be dereferenced after that call.
    const Scene* first = builder.context.scene.get();
    context_begin_scene(builder.context);
    ASSERT_NE(builder.context.scene, nullptr);
    EXPECT_NE(builder.context.scene.get(), first);
    EXPECT_EQ(builder.scene().mesh_count, 0u);
    EXPECT_EQ(builder.scene().device, builder.context.device);
    context_end_scene(builder.context);
    EXPECT_EQ(builder.context.scene, nullptr);
    EXPECT_NO_THROW(context_end_scene(builder.context));
}

TEST(SceneAssembly, FinalizingTwiceIsAllowed) {
    SceneBuilder builder;
    builder.add_square(0.0f);
    builder.commit();
    EXPECT_NO_THROW(builder.commit());
    SurfaceHit hit;
    EXPECT_TRUE(intersect_primary(builder.scene(), {1, 1, -1}, {0, 0, 1}, hit));
}

}  // namespace
}  // namespace Sprell
