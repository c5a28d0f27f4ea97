/*
 * Checks sample_texture, triple32 and above all shade_sample, which traces a primary ray and fills
 * a PixelSample with colour, region, flags and depths. Most scenes are a square at z = 0, at times
 * with a ghost square in front of it. The expected colour is ambient plus the light terms, scaled
 * by the open share of the hemisphere when occlusion is on; materials carry MATERIAL_NO_AO where
 * that factor should stay out of a test. Samples start from empty_sub_sample(), because a miss
 * leaves most fields as the caller set them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "render/hemisphere.h"
#include "render/shading.h"
#include "render/view_records.h"
#include "test_scene_support.h"

namespace Sprell {
namespace {

using test_support::light;
using test_support::OwnedMesh;
using test_support::SceneBuilder;

constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------------------------
// Texture lookup

Vector3 texel(int column, int row) {
    // The constant 7 keeps texel (0, 0) apart from black, which is what a lookup in an empty
    // texture returns.
    return {static_cast<float>(column), static_cast<float>(row), 7.0f};
}

struct TextureCase {
    const char* name;
    float u;
    float v;
    int column;
    int row;
};

class SampleTexture : public ::testing::TestWithParam<TextureCase> {};

TEST_P(SampleTexture, NearestTexelWithWrapping) {
    // 4 columns, 2 rows; each texel names its own column and row.
    std::vector<Vector3> texels;
    // Rows form the outer loop because texels are stored row by row: column 1 of row 1 is at index
    // 1 * 4 + 1 = 5.
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 4; ++column) {
            texels.push_back(texel(column, row));
        }
    }
    Texture texture;
    texture.width = 4;
    texture.height = 2;
    texture.texels = texels.data();
    texture.texel_count = texels.size();

    const TextureCase& c = GetParam();
    const Vector3 result = sample_texture(texture, c.u, c.v);
    EXPECT_EQ(result.x, static_cast<float>(c.column));
    EXPECT_EQ(result.y, static_cast<float>(c.row));
    EXPECT_EQ(result.z, 7.0f);
}

// Each coordinate keeps only its fractional part, which is then multiplied by the size and cut
// down to a whole index. For u = -0.25 that is 0.75 * 4 = 3, and for u = 0.6 it is 2.4, so column
// 2. LastTexel shows that the index is cut and not rounded: 0.999 * 4 = 3.996 stays in column 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleTexture,
    ::testing::Values(TextureCase{"Quarter", 0.25f, 0.0f, 1, 0},
                      TextureCase{"WrapsAboveOne", 1.25f, 0.0f, 1, 0},
                      TextureCase{"ExactlyOneIsColumnZero", 1.0f, 0.0f, 0, 0},
                      TextureCase{"NegativeWraps", -0.25f, 0.0f, 3, 0},
                      // -1e-9 - floor(-1e-9) rounds to exactly 1 in single precision.
                      TextureCase{"TinyNegativeIsColumnZero", -1e-9f, 0.0f, 0, 0},
                      TextureCase{"VZeroIsFirstRow", 0.6f, 0.0f, 2, 0},
                      TextureCase{"SecondRow", 0.0f, 0.5f, 0, 1},
                      TextureCase{"LastTexel", 0.999f, 0.999f, 3, 1},
                      TextureCase{"NegativeV", 2.5f, -0.25f, 2, 1}),
    [](const ::testing::TestParamInfo<TextureCase>& info) { return info.param.name; });

TEST(SampleTexture, EmptyTextureIsBlack) {
    const Vector3 one{1, 1, 1};
    // One of width, height and texel_count is zero in each round. The pointer still leads to a
    // white texel, so a black result shows that the sizes were tested before the texel was used.
    for (int which = 0; which < 3; ++which) {
        Texture texture;
        texture.width = which == 0 ? 0 : 1;
        texture.height = which == 1 ? 0 : 1;
        texture.texel_count = which == 2 ? 0 : 1;
        texture.texels = &one;
        const Vector3 result = sample_texture(texture, 0.5f, 0.5f);
        EXPECT_EQ(result.x, 0.0f) << which;
        EXPECT_EQ(result.y, 0.0f) << which;
        EXPECT_EQ(result.z, 0.0f) << which;
    }
}

// ---------------------------------------------------------------------------------------------
// Hash

TEST(Triple32, MatchesValuesWorkedFromItsDefinition) {
    EXPECT_EQ(triple32(0u), 0u);
    EXPECT_EQ(triple32(1u), 0x042741D6u);
    EXPECT_EQ(triple32(0x12345678u), 0xFAC970FFu);
}

// A set drops duplicates, so its size equals the number of inputs only if no two of them share a
// hash.
TEST(Triple32, IsInjectiveOnARange) {
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t x = 0; x < 65536; ++x) {
        seen.insert(triple32(x));
    }
    EXPECT_EQ(seen.size(), 65536u);
}

// ---------------------------------------------------------------------------------------------
// shade_sample on a square at z = 0 that faces a camera looking down +z from z0 = -5.
// Normal N = (0, 0, -1); view vector V = (0, 0, -1); samples at (1, 1) hit at depth 5.

constexpr Vector3 kColor{0.5f, 0.25f, 0.125f};
constexpr Vector3 kAmbient{0.0625f, 0.03125f, 0.1f};
constexpr Vector3 kSpecular{0.3f, 0.6f, 0.9f};
constexpr float kZ0 = -5.0f;

// Occlusion is off by default, so that colours depend on ambient and lights alone; tests of
// occlusion pass 0 or other flags. Region 3 is there to be told apart from kNoRegion.
Material plain_material(std::uint16_t flags = MATERIAL_NO_AO) {
    Material m;
    m.flags = flags;
    m.region = 3;
    m.color = kColor;
    m.ambient_color = kAmbient;
    m.specular_color = kSpecular;
    m.specular_exponent = 5.0f;
    return m;
}

// Compares without tolerance, so expected values must be computed with the same rounding as the
// shader's. That is why TwoLightsAdd puts its two light terms in brackets: they are summed first
// and ambient is added to the sum.
void expect_color(const Vector3& actual, const Vector3& expected) {
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.z, expected.z);
}

enum class Blocker { None, Small, Huge };

struct ShadedScene {
    SceneBuilder builder;
    OwnedMesh* surface = nullptr;

    // The blocker is a ghost square at z = -2 facing the surface: primary rays pass through it,
    // shadow and occlusion rays towards the camera side stop on it. The small one covers only
    // the square's own footprint, the huge one the whole hemisphere seen from the surface.
    explicit ShadedScene(const Material& material, Blocker blocker = Blocker::None,
                         MeshFlag surface_flags = MESH_NONE) {
        if (blocker == Blocker::Small) {
            builder.add_square(-2.0f, MESH_GHOST, false);
        } else if (blocker == Blocker::Huge) {
            // Spans -5000 to 5000 in x and y. Seen from (1, 1, 0), two units away, only directions
            // with a slope below about 2 / 4999 = 0.0004 could pass its nearest edge.
            builder.add_square(-2.0f, MESH_GHOST, false, -5000.0f, -5000.0f, 10000.0f);
        }
        surface = &builder.add_square(0.0f, surface_flags);
        // The mesh is already in the scene, which reaches its materials through a pointer into
        // this vector. Overwriting an element in place is fine, but growing the vector could move
        // its storage and leave that pointer dangling.
        surface->materials[0] = material;
        builder.commit();
    }

    bool shade(const std::vector<Light>& lights, PixelSample& sample, float sx = 1.0f,
               float sy = 1.0f) {
        return shade_sample(builder.scene(), sx, sy, identity_matrix(), kZ0, lights, sample);
    }
};

struct LightCase {
    const char* name;
    std::vector<Light> lights;
    Vector3 expected;
};

class ShadeLights : public ::testing::TestWithParam<LightCase> {};

TEST_P(ShadeLights, AmbientPlusEachLightsTerm) {
    const LightCase& c = GetParam();
    ShadedScene scene(plain_material());
    PixelSample sample = empty_sub_sample();
    ASSERT_TRUE(scene.shade(c.lights, sample));
    expect_color(sample.color, c.expected);
    EXPECT_FLOAT_EQ(sample.depth, 5.0f);
    EXPECT_FLOAT_EQ(sample.first_depth, 5.0f);
    EXPECT_EQ(sample.region, 3);
    EXPECT_EQ(sample.flags, MATERIAL_NO_AO);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShadeLights,
    ::testing::Values(
        LightCase{"NoLights", {}, kAmbient},
        // Hemisphere weight (N.L + 1) * intensity / 2.
        LightCase{"HemiFacing", {light(LIGHT_HEMI, {0, 0, -1}, 0.75f)}, kAmbient + kColor * 0.75f},
        LightCase{
            "HemiSideways", {light(LIGHT_HEMI, {1, 0, 0}, 0.75f)}, kAmbient + kColor * 0.375f},
        LightCase{"HemiBehind", {light(LIGHT_HEMI, {0, 0, 1}, 0.75f)}, kAmbient},
        LightCase{
            "DiffuseFacing", {light(LIGHT_DIFFUSE, {0, 0, -1}, 0.75f)}, kAmbient + kColor * 0.75f},
        // Directions are used as given, not normalised.
        LightCase{"DiffuseLongDirection",
                  {light(LIGHT_DIFFUSE, {0, 0, -2}, 0.75f)},
                  kAmbient + kColor * 1.5f},
        LightCase{"DiffuseBehind", {light(LIGHT_DIFFUSE, {0, 0, 1}, 0.75f)}, kAmbient},
        // R = 2 (N.L) N - L = V, so (V.R)^5 = 1 and the specular colour enters at full weight.
        LightCase{"SpecularMirror",
                  {light(LIGHT_SPECULAR, {0, 0, -1}, 0.75f)},
                  kAmbient + kSpecular * 0.75f},
        LightCase{
            "UnknownTypeIsSpecular", {light(7, {0, 0, -1}, 0.75f)}, kAmbient + kSpecular * 0.75f},
        LightCase{"SpecularBehind", {light(LIGHT_SPECULAR, {0, 0, 1}, 0.75f)}, kAmbient},
        LightCase{"TwoLightsAdd",
                  {light(LIGHT_HEMI, {0, 0, -1}, 0.75f), light(LIGHT_DIFFUSE, {0, 0, -1}, 0.5f)},
                  kAmbient + (kColor * 0.75f + kColor * 0.5f)}),
    [](const ::testing::TestParamInfo<LightCase>& info) { return info.param.name; });

TEST(ShadeSample, SpecularIgnoresTheBaseColour) {
    Material black = plain_material();
    black.color = {};
    ShadedScene scene(black);
    PixelSample sample = empty_sub_sample();
    ASSERT_TRUE(scene.shade({light(LIGHT_SPECULAR, {0, 0, -1}, 0.5f)}, sample));
    expect_color(sample.color, kAmbient + kSpecular * 0.5f);
}

struct ShadowCase {
    const char* name;
    Light light;
    Vector3 expected;
};

class ShadeShadows : public ::testing::TestWithParam<ShadowCase> {};

// The ghost at z = -2 is 3 units from the camera start at z = -5 and sets first_depth, while depth
// and colour come from the surface 5 units away. The same ghost does stop shadow rays, and then
// the light's whole term is lost and ambient remains.
TEST_P(ShadeShadows, GhostBlockerBetweenSurfaceAndLight) {
    const ShadowCase& c = GetParam();
    ShadedScene scene(plain_material(), Blocker::Small);
    PixelSample sample = empty_sub_sample();
    ASSERT_TRUE(scene.shade({c.light}, sample));
    expect_color(sample.color, c.expected);
    // The primary ray passed through the ghost blocker on its way.
    EXPECT_FLOAT_EQ(sample.first_depth, 3.0f);
    EXPECT_FLOAT_EQ(sample.depth, 5.0f);
}

// The small blocker covers 0 to 4 in x and y. From (1, 1, 0) the direction (0, 0, -1) meets it at
// (1, 1, -2), whereas (10, 0, -1) reaches z = -2 at x = 1 + 2 * 10 = 21, well outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShadeShadows,
    ::testing::Values(
        ShadowCase{"ShadowedHemi", light(LIGHT_HEMI, {0, 0, -1}, 0.75f, true), kAmbient},
        ShadowCase{"ShadowedSpecular", light(LIGHT_SPECULAR, {0, 0, -1}, 0.75f, true), kAmbient},
        ShadowCase{"UnshadowedLightIsNotTested", light(LIGHT_HEMI, {0, 0, -1}, 0.75f, false),
                   kAmbient + kColor * 0.75f},
        // Flat enough to pass beside the small blocker; N.L is still 1.
        ShadowCase{"ShadowRayMissesTheBlocker", light(LIGHT_HEMI, {10, 0, -1}, 0.75f, true),
                   kAmbient + kColor * 0.75f}),
    [](const ::testing::TestParamInfo<ShadowCase>& info) { return info.param.name; });

// With flags 0 the occlusion rays are cast. The exact match requires that none of them counts the
// surface they start from as a blocker.
TEST(ShadeSample, OpenHemisphereLeavesColourUnoccluded) {
    ShadedScene scene(plain_material(0));
    PixelSample sample = empty_sub_sample();
    ASSERT_TRUE(scene.shade({light(LIGHT_HEMI, {0, 0, -1}, 0.75f)}, sample));
    expect_color(sample.color, kAmbient + kColor * 0.75f);
    EXPECT_EQ(sample.flags, 0);
}

// The light casts no shadow rays, so the black comes from occlusion alone. It shows that the
// factor scales ambient as well as the light term, and that MATERIAL_NO_BLEED does not turn
// occlusion off.
TEST(ShadeSample, CoveredHemisphereIsFullyOccluded) {
    ShadedScene scene(plain_material(MATERIAL_NO_BLEED), Blocker::Huge);
    PixelSample sample = empty_sub_sample();
    ASSERT_TRUE(scene.shade({light(LIGHT_HEMI, {0, 0, -1}, 0.75f)}, sample));
    expect_color(sample.color, {0, 0, 0});
    EXPECT_EQ(sample.region, 3);
    EXPECT_EQ(sample.flags, MATERIAL_NO_BLEED);
}

TEST(ShadeSample, PartlyCoveredHemisphereGivesWholeThirtySeconds) {
    // A ghost half-plane over x < 1 at z = -2 blocks roughly half of the occlusion rays.
    SceneBuilder builder;
    // The one size applies to both axes, so the square runs from -5000 to 1 in x and in y. Its
    // corner lies right in front of the sample at (1, 1), which leaves some directions blocked and
    // others open.
    builder.add_square(-2.0f, MESH_GHOST, false, -5000.0f, -5000.0f, 5001.0f);
    OwnedMesh& surface = builder.add_square(0.0f);
    surface.materials[0] = plain_material(0);
    builder.commit();
    PixelSample sample = empty_sub_sample();
    ASSERT_TRUE(shade_sample(builder.scene(), 1, 1, identity_matrix(), kZ0,
                             {light(LIGHT_HEMI, {0, 0, -1}, 0.75f)}, sample));
    const Vector3 lit = kAmbient + kColor * 0.75f;
    // Searches for the k whose share k / 32 of the lit colour matches in all three channels;
    // 0.03125 is 1 / 32. With k = 24, for example, red would be 0.4375 * 0.75 = 0.328125. If
    // nothing matches, open stays -1 and the first check below fails; otherwise 5 to 27 are
    // accepted.
    int open = -1;
    for (int k = 0; k <= 32; ++k) {
        const float a = static_cast<float>(k) * 0.03125f;
        if (sample.color.x == lit.x * a && sample.color.y == lit.y * a &&
            sample.color.z == lit.z * a) {
            open = k;
        }
    }
    EXPECT_GT(open, 4) << "colour is not lit * k / 32 for a plausible k";
    EXPECT_LT(open, 28);

    // The pattern depends only on the hit: the same sample shades identically again.
    PixelSample again = empty_sub_sample();
    ASSERT_TRUE(shade_sample(builder.scene(), 1, 1, identity_matrix(), kZ0,
                             {light(LIGHT_HEMI, {0, 0, -1}, 0.75f)}, again));
    expect_color(again.color, sample.color);
}

// Uses the cover that turns the surface black in CoveredHemisphereIsFullyOccluded, so the full
// colour here can only mean that occlusion was left out.
TEST(ShadeSample, NoAoFlagSkipsOcclusion) {
    ShadedScene scene(plain_material(MATERIAL_NO_AO), Blocker::Huge);
    PixelSample sample = empty_sub_sample();
    ASSERT_TRUE(scene.shade({light(LIGHT_HEMI, {0, 0, -1}, 0.75f)}, sample));
    expect_color(sample.color, kAmbient + kColor * 0.75f);
}

TEST(ShadeSample, ZeroNormalSkipsOcclusion) {
    SceneBuilder builder;
    builder.add_square(-2.0f, MESH_GHOST, false, -5000.0f, -5000.0f, 10000.0f);
    OwnedMesh& mesh = builder.new_mesh();
    // Built by hand because add_square() sets unit normals. The huge ghost in front would darken
    // the result if occlusion rays were cast.
    mesh.add_triangle({0, 0, 0}, {0, 4, 0}, {4, 0, 0}, {0, 0, 0});
    mesh.materials[0] = plain_material(0);
    builder.add(mesh);
    builder.commit();
    PixelSample sample = empty_sub_sample();
    ASSERT_TRUE(shade_sample(builder.scene(), 1, 1, identity_matrix(), kZ0,
                             {light(LIGHT_HEMI, {0, 0, -1}, 0.75f)}, sample));
    // N = 0: N.L = 0 gives half the hemisphere weight, and no occlusion rays are cast.
    expect_color(sample.color, kAmbient + kColor * 0.375f);
}

struct BaseColorCase {
    const char* name;
    std::uint16_t flags;
    Vector3 color;
    // Decides whether texels are filled in, separately from MATERIAL_HAS_TEXTURE in flags, so that
    // a case can claim a texture and leave it empty.
    bool textured;
    Vector3 expected_base;
};

class ShadeBaseColor : public ::testing::TestWithParam<BaseColorCase> {};

TEST_P(ShadeBaseColor, FlatTexturedAndRemappable) {
    const BaseColorCase& c = GetParam();
    // 2 x 2 texture; every corner of the square maps to (0.75, 0.25): column 1, row 0.
    const std::vector<Vector3> texels = {
        {0.9f, 0.9f, 0.9f}, {0.1f, 0.7f, 0.3f}, {0.9f, 0.9f, 0.9f}, {0.9f, 0.9f, 0.9f}};
    Material material = plain_material(static_cast<std::uint16_t>(c.flags | MATERIAL_NO_AO));
    material.color = c.color;
    if (c.textured) {
        material.texture.width = 2;
        material.texture.height = 2;
        material.texture.texels = texels.data();
        material.texture.texel_count = texels.size();
    }
    ShadedScene scene(material);
    // Changed after the commit: texture coordinates are read through the mesh when a hit is
    // shaded, so values written in place still take effect.
    for (Vector2& uv : scene.surface->uvs) {
        uv = {0.75f, 0.25f};
    }
    PixelSample sample = empty_sub_sample();
    // Intensity 1 facing the surface: the light adds exactly the base colour.
    ASSERT_TRUE(scene.shade({light(LIGHT_HEMI, {0, 0, -1}, 1.0f)}, sample));
    expect_color(sample.color, kAmbient + c.expected_base);
}

// A texel replaces the material colour and is not multiplied with it. The remappable flag then
// spreads the largest component over all three channels: (0.1, 0.7, 0.3) becomes 0.7 grey. An
// empty texture gives black and does not fall back to the material colour.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShadeBaseColor,
    ::testing::Values(
        BaseColorCase{"Flat", 0, {0.2f, 0.5f, 0.1f}, false, {0.2f, 0.5f, 0.1f}},
        BaseColorCase{"RemappableTakesLargestComponent",
                      MATERIAL_IS_REMAPPABLE,
                      {0.2f, 0.5f, 0.1f},
                      false,
                      {0.5f, 0.5f, 0.5f}},
        BaseColorCase{
            "Textured", MATERIAL_HAS_TEXTURE, {0.2f, 0.5f, 0.1f}, true, {0.1f, 0.7f, 0.3f}},
        BaseColorCase{"TexturedRemappable",
                      MATERIAL_HAS_TEXTURE | MATERIAL_IS_REMAPPABLE,
                      {0.2f, 0.5f, 0.1f},
                      true,
                      {0.7f, 0.7f, 0.7f}},
        BaseColorCase{
            "EmptyTextureIsBlack", MATERIAL_HAS_TEXTURE, {0.2f, 0.5f, 0.1f}, false, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<BaseColorCase>& info) { return info.param.name; });

// A hit is masked through either its material or its mesh; in the last case only the mesh is
// flagged, and MATERIAL_IS_MASK is added to the sample's flags. Other material flags are kept,
// while the material's region 3 gives way to kNoRegion.
TEST(ShadeSample, MaskedHitsAreBlackRegionlessAndFlagged) {
    struct MaskCase {
        std::uint16_t material_flags;
        MeshFlag mesh_flags;
        std::uint16_t expected_flags;
    };
    const MaskCase cases[] = {
        {MATERIAL_IS_MASK, MESH_NONE, MATERIAL_IS_MASK},
        {MATERIAL_IS_MASK | MATERIAL_NO_BLEED, MESH_NONE, MATERIAL_IS_MASK | MATERIAL_NO_BLEED},
        {MATERIAL_NO_AO, MESH_MASK, MATERIAL_NO_AO | MATERIAL_IS_MASK},
    };
    for (const MaskCase& c : cases) {
        ShadedScene scene(plain_material(c.material_flags), Blocker::None, c.mesh_flags);
        PixelSample sample = empty_sub_sample();
        // A marker value that no ray here could produce, so a write to first_depth would be
        // noticed.
        sample.first_depth = 123.0f;
        ASSERT_TRUE(scene.shade({light(LIGHT_HEMI, {0, 0, -1}, 0.75f)}, sample));
        expect_color(sample.color, {0, 0, 0});
        EXPECT_EQ(sample.region, kNoRegion);
        EXPECT_EQ(sample.flags, c.expected_flags);
        EXPECT_FLOAT_EQ(sample.depth, 5.0f);
        EXPECT_EQ(sample.first_depth, 123.0f);  // the caller's value stays
    }
}

TEST(ShadeSample, FlagsAndRegionPassThrough) {
    const std::uint16_t flags = MATERIAL_NO_AO | MATERIAL_BACKGROUND_AA | MATERIAL_IS_VISIBLE_MASK |
                                MATERIAL_IS_FLAT_SHADED;
    Material material = plain_material(flags);
    material.region = 9;
    ShadedScene scene(material);
    PixelSample sample = empty_sub_sample();
    ASSERT_TRUE(scene.shade({}, sample));
    EXPECT_EQ(sample.flags, flags);
    EXPECT_EQ(sample.region, 9);
}

// The position (10, 10) lies beyond the square's edge at 4. Colour and flags are preset to values
// a miss would not produce, so overwriting or clearing them would show.
TEST(ShadeSample, MissWritesOnlyFirstDepth) {
    ShadedScene scene(plain_material());
    PixelSample sample = empty_sub_sample();
    sample.color = {0.5f, 0.5f, 0.5f};
    sample.flags = 3;
    ASSERT_FALSE(scene.shade({light(LIGHT_HEMI, {0, 0, -1}, 1.0f)}, sample, 10.0f, 10.0f));
    EXPECT_EQ(sample.first_depth, kInf);
    EXPECT_EQ(sample.depth, kInf);
    EXPECT_EQ(sample.region, kNoRegion);
    EXPECT_EQ(sample.flags, 3);
    expect_color(sample.color, {0.5f, 0.5f, 0.5f});
}

// Ghosts never become the shaded hit, so the call returns false, yet first_depth is still written:
// from z = -5 to the ghost at z = -1 is 4.
TEST(ShadeSample, OnlyGhostsIsAMissWithTheGhostDepth) {
    SceneBuilder builder;
    builder.add_square(-1.0f, MESH_GHOST);
    builder.commit();
    PixelSample sample = empty_sub_sample();
    EXPECT_FALSE(shade_sample(builder.scene(), 1, 1, identity_matrix(), kZ0, {}, sample));
    EXPECT_FLOAT_EQ(sample.first_depth, 4.0f);
    EXPECT_EQ(sample.region, kNoRegion);
}

}  // namespace
}  // namespace Sprell
