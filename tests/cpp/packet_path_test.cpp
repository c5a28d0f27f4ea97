// The packet path must give exactly what the single-ray reference gives: the same answer per
// ray, the same rays (less repeated shadow rays), and the same bytes for whole views.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "core/scene.h"
#include "core/thread_pool.h"
#include "render/camera.h"
#include "render/context.h"
#include "render/output.h"
#include "render/ray_queries.h"
#include "render/sampling.h"
#include "render/view_records.h"
#include "render/view_setup.h"
#include "test_scene_support.h"

namespace Sprell {
namespace {

using test_support::light;
using test_support::OwnedMesh;
using test_support::SceneBuilder;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kPi = 3.14159265f;

// Comparing bits is stricter than comparing floats: 0.0 and -0.0 differ, while a NaN equals
// another with the same bits. As integers the values also have a total order, so RayLog can use
// them in sorted keys whatever the ray holds.
std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

Vector3 cross(Vector3 a, Vector3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Adds triangle a, b, c with its corners ordered so that its geometric normal points along
// `outward`, and with the given vertex normals (zero for none).
void add_oriented(OwnedMesh& mesh, Vector3 a, Vector3 b, Vector3 c, Vector3 outward,
                  std::array<Vector3, 3> normals, std::uint64_t material) {
    // A negative product means that the corners wind the other way, so two of them swap, and their
    // vertex normals with them. For a = (0, 0, 0), b = (1, 0, 0) and c = (0, 1, 0) the cross
    // product is +z; an outward of -z gives -1 and swaps b with c. A product of 0, as from a
    // triangle without area, keeps the order.
    if (dot(cross(b - a, c - a), outward) < 0.0f) {
        std::swap(b, c);
        std::swap(normals[1], normals[2]);
    }
    // Each triangle brings three vertices of its own, even where corners coincide with those of a
    // neighbour. So vertices, normals and uvs stay parallel, and the new indices are simply base,
    // base + 1 and base + 2.
    const auto base = static_cast<std::uint64_t>(mesh.vertices.size());
    const Vector3 corners[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        mesh.vertices.push_back(corners[k]);
        mesh.normals.push_back(normals[k]);
        // Texture coordinates follow from the position and may leave the unit square: the corner
        // (1, 0, 1) gets (1.3, 0.7).
        mesh.uvs.push_back({corners[k].x * 1.3f + corners[k].y, corners[k].z * 0.7f});
    }
    Face face;
    face.material = material;
    face.indices[0] = base;
    face.indices[1] = base + 1;
    face.indices[2] = base + 2;
    mesh.faces.push_back(face);
}

// An axis-aligned box, its faces taking the mesh's materials in turn.
void add_box(OwnedMesh& mesh, Vector3 lo, Vector3 hi, bool zero_normals = false) {
    // Counts triangles, not sides, so the two halves of one side can take different materials.
    // Twelve triangles over four materials give each material three. The mesh needs its materials
    // before this call, because the modulo divides by their number.
    std::uint64_t face_index = 0;
    for (int axis = 0; axis < 3; ++axis) {
        for (const float side : {-1.0f, 1.0f}) {
            Vector3 corners[4];
            for (int k = 0; k < 4; ++k) {
                // For k = 0 to 3 the pair (a, b) runs (0, 0), (1, 0), (1, 1), (0, 1), which is
                // once round the side. Triangles 0-1-2 and 0-2-3 therefore meet along a diagonal
                // and cover the side without overlap.
                const float a = (k == 1 || k == 2) ? 1.0f : 0.0f;
                const float b = k >= 2 ? 1.0f : 0.0f;
                float coordinates[3];
                coordinates[axis] = side < 0.0f ? 0.0f : 1.0f;
                // The other two axes follow in cyclic order: for axis 1, a moves along z and b
                // along x.
                coordinates[(axis + 1) % 3] = a;
                coordinates[(axis + 2) % 3] = b;
                corners[k] = {lo.x + (hi.x - lo.x) * coordinates[0],
                              lo.y + (hi.y - lo.y) * coordinates[1],
                              lo.z + (hi.z - lo.z) * coordinates[2]};
            }
            Vector3 outward;
            (axis == 0 ? outward.x : axis == 1 ? outward.y : outward.z) = side;
            // Dropping the vertex normals changes only what the mesh stores; outward still orients
            // the triangles.
            const Vector3 n = zero_normals ? Vector3{} : outward;
            for (const auto& [p, q, r] : {std::tuple{0, 1, 2}, std::tuple{0, 2, 3}}) {
                add_oriented(mesh, corners[p], corners[q], corners[r], outward, {n, n, n},
                             face_index++ % mesh.materials.size());
            }
        }
    }
}

// A smooth sphere of rings x segments quads; bands of faces take the materials in turn.
void add_sphere(OwnedMesh& mesh, Vector3 centre, float radius, int rings, int segments) {
    // Unit vector from the centre: ring 0 is the pole at +y and the last ring the pole at -y. The
    // final segment is evaluated at two pi instead of being wrapped to segment 0, so the closing
    // seam may be off by a rounding error.
    const auto point = [&](int ring, int segment) {
        const float theta = kPi * static_cast<float>(ring) / static_cast<float>(rings);
        const float phi = 2.0f * kPi * static_cast<float>(segment) / static_cast<float>(segments);
        return Vector3{std::sin(theta) * std::cos(phi), std::cos(theta),
                       std::sin(theta) * std::sin(phi)};
    };
    for (int ring = 0; ring < rings; ++ring) {
        // One material for a whole ring of quads: with ten rings and three materials, rings 0, 3,
        // 6 and 9 take the first.
        const std::uint64_t material = static_cast<std::uint64_t>(ring) % mesh.materials.size();
        for (int segment = 0; segment < segments; ++segment) {
            const Vector3 n[4] = {point(ring, segment), point(ring + 1, segment),
                                  point(ring + 1, segment + 1), point(ring, segment + 1)};
            // At the poles one half of every quad collapses. On ring 0 corners 0 and 3 are the
            // same point, so triangle 0-2-3 has no area; on the last ring corners 1 and 2 all but
            // coincide, and triangle 0-1-2 shrinks to a sliver.
            for (const auto& [p, q, r] : {std::tuple{0, 1, 2}, std::tuple{0, 2, 3}}) {
                // The sum of the corner normals points away from the centre. Its length does not
                // matter, since add_oriented looks at the sign of a product alone.
                const Vector3 outward = n[p] + n[q] + n[r];
                add_oriented(mesh, centre + n[p] * radius, centre + n[q] * radius,
                             centre + n[r] * radius, outward, {n[p], n[q], n[r]}, material);
            }
        }
    }
}

Material material(std::uint16_t flags, Vector3 color, std::uint8_t region = 0) {
    Material m;
    m.flags = flags;
    m.region = region;
    m.specular_exponent = 12.0f;
    m.specular_color = {0.3f, 0.25f, 0.2f};
    m.ambient_color = {0.04f, 0.05f, 0.06f};
    m.color = color;
    return m;
}

// The tool's default rig: its diffuse and specular lights share a shadow ray.
std::vector<Light> default_rig() {
    return {light(LIGHT_HEMI, {0.0f, 1.0f, 0.0f}, 0.5f),
            light(LIGHT_DIFFUSE, {-1.0f, 1.4f, 0.5f}, 0.8f, true),
            light(LIGHT_SPECULAR, {-1.0f, 1.4f, 0.5f}, 0.5f, true)};
}

// Every light type, shadowed and not, a direction differing from another only in the sign of
// a zero, and a shadow ray too long to trace.
std::vector<Light> many_lights() {
    // Counting from 0, lights 1 and 2 are equal as floats, yet 0.0 and -0.0 differ in their bits,
    // so the two do not share a shadow ray. Lights 4 and 6 agree in every bit of their directions.
    // The direction of light 5 is finite, but the square of 1e30 overflows a float.
    return {light(LIGHT_HEMI, {0.2f, 1.0f, -0.1f}, 0.4f, true),
            light(LIGHT_DIFFUSE, {0.0f, 1.0f, 0.3f}, 0.5f, true),
            light(LIGHT_SPECULAR, {-0.0f, 1.0f, 0.3f}, 0.4f, true),
            light(LIGHT_DIFFUSE, {1.0f, 0.5f, -0.3f}, 0.3f),
            light(7, {0.6f, 0.9f, 0.4f}, 0.2f, true),
            light(LIGHT_DIFFUSE, {1e30f, 1.0f, 0.0f}, 0.3f, true),
            light(LIGHT_SPECULAR, {0.6f, 0.9f, 0.4f}, 0.3f, true)};
}

std::vector<Light> non_finite_lights() {
    // The first and last lights are finite, so the view still has ordinary shading to compare
    // while the two between them bring a NaN and an infinity into the sums.
    return {light(LIGHT_HEMI, {0.0f, 1.0f, 0.0f}, 0.6f),
            light(LIGHT_DIFFUSE, {kNaN, 1.0f, 0.0f}, 0.5f, true),
            light(LIGHT_SPECULAR, {0.0f, kInf, 0.0f}, 0.5f, true),
            light(LIGHT_DIFFUSE, {0.5f, 1.0f, 0.2f}, 0.4f, true)};
}

// A view turned `yaw_degrees` about the vertical, through the given path.
Image render_at_yaw(Context& context, RayPath path, bool silhouette, float yaw_degrees) {
    // The matrix leaves y alone and turns x and z; a yaw of 0 gives c = 1 and s = 0, the identity.
    const float c = std::cos(yaw_degrees * kPi / 180.0f);
    const float s = std::sin(yaw_degrees * kPi / 180.0f);
    const Matrix3 view{{c, 0.0f, s, 0.0f, 1.0f, 0.0f, -s, 0.0f, c}};
    return ContextRenderViewInternal(context, view, silhouette, path);
}

// A floor, a sphere, a crate, a plate without normals, ghost and mask meshes and a masking
// material: every material flag is on some face.
class BatteryScene {
  public:
    explicit BatteryScene(float upt) : builder(upt) {
        texels = {{0.9f, 0.1f, 0.1f}, {0.1f, 0.8f, 0.2f}, {0.2f, 0.2f, 0.9f}, {0.8f, 0.8f, 0.1f},
                  {0.5f, 0.5f, 0.5f}, {0.1f, 0.1f, 0.1f}, {0.9f, 0.9f, 0.9f}, {0.3f, 0.6f, 0.7f}};
        Material textured = material(MATERIAL_HAS_TEXTURE, {});
        // The size 4 x 2 matches the eight texels above. The material receives a pointer into the
        // member vector, so texels must not be resized or reassigned after this line.
        textured.texture = {4, 2, texels.data(), texels.size()};

        OwnedMesh& floor = builder.new_mesh();
        // Order matters here. add_box emits the top as its triangles 6 and 7, so with four
        // materials the top shows entries 2 and 3, the no-bleed and the remappable one. The
        // textured entry 1 lands on triangles 1, 5 and 9, which are two of the thin sides and the
        // underside.
        floor.materials = {material(0, {0.3f, 0.5f, 0.2f}), textured,
                           material(MATERIAL_NO_BLEED, {0.6f, 0.3f, 0.2f}, 2),
                           material(MATERIAL_IS_REMAPPABLE, {0.4f, 0.4f, 0.7f}, 1)};
        add_box(floor, {-1.0f, -0.1f, -1.0f}, {1.0f, 0.0f, 1.0f});
        builder.add(floor);

        OwnedMesh& sphere = builder.new_mesh();
        sphere.materials = {
            material(MATERIAL_BACKGROUND_AA, {0.7f, 0.3f, 0.1f}, 3),
            material(0, {0.8f, 0.6f, 0.2f}, 3),
            material(MATERIAL_BACKGROUND_AA | MATERIAL_NO_BLEED, {0.2f, 0.3f, 0.8f}, 4)};
        add_sphere(sphere, {0.0f, 0.45f, 0.0f}, 0.4f, 10, 20);
        builder.add(sphere);

        OwnedMesh& crate = builder.new_mesh();
        crate.materials = {material(MATERIAL_BACKGROUND_AA_DARK, {0.5f, 0.4f, 0.3f}, 5),
                           material(MATERIAL_IS_VISIBLE_MASK, {0.2f, 0.7f, 0.7f}, 6),
                           material(MATERIAL_IS_FLAT_SHADED, {0.6f, 0.6f, 0.3f}),
                           material(MATERIAL_NO_AO, {0.9f, 0.5f, 0.5f}, 7)};
        add_box(crate, {0.3f, 0.0f, 0.3f}, {0.7f, 0.45f, 0.7f});
        builder.add(crate);

        OwnedMesh& plate = builder.new_mesh();
        plate.materials = {material(0, {0.7f, 0.7f, 0.7f})};
        add_box(plate, {-0.2f, 0.0f, 0.5f}, {0.2f, 0.05f, 0.9f}, true);
        builder.add(plate);

        OwnedMesh& ghost = builder.new_mesh();
        ghost.materials = {material(0, {0.5f, 0.5f, 0.5f})};
        add_box(ghost, {-0.85f, 0.0f, 0.2f}, {-0.5f, 0.9f, 0.55f});
        builder.add(ghost, MESH_GHOST);

        OwnedMesh& mask_mesh = builder.new_mesh();
        mask_mesh.materials = {material(0, {0.0f, 0.0f, 0.0f})};
        add_box(mask_mesh, {0.4f, 0.0f, -0.85f}, {0.75f, 0.3f, -0.5f});
        builder.add(mask_mesh, MESH_MASK);

        OwnedMesh& masking = builder.new_mesh();
        masking.materials = {material(MATERIAL_IS_MASK, {0.0f, 0.0f, 0.0f})};
        add_box(masking, {-0.85f, 0.0f, -0.85f}, {-0.5f, 0.25f, -0.5f});
        builder.add(masking);
        builder.commit();
    }

    Context& context() { return builder.context; }

    Image render(RayPath path, bool silhouette, float yaw_degrees) {
        return render_at_yaw(builder.context, path, silhouette, yaw_degrees);
    }

  private:
    // Declared before builder and therefore destroyed after it, so the pointer given to the
    // textured material stays valid for as long as the builder exists.
    std::vector<Vector3> texels;
    SceneBuilder builder;
};

// Triangles that meet away from their edges, where a coherent packet may break a tie otherwise
// than a single ray: a box standing on a floor, a ghost box on it, a face repeated in another
// mesh, a triangle repeated in its own mesh, boxes that cross each other, and slivers of zero
// and of nearly zero area lying on the floor.
class TieScene {
  public:
    explicit TieScene(float upt) : builder(upt) {
        OwnedMesh& floor = builder.new_mesh();
        floor.materials = {material(0, {0.3f, 0.5f, 0.2f}), material(0, {0.6f, 0.3f, 0.2f}, 2)};
        add_box(floor, {-1.0f, -0.1f, -1.0f}, {1.0f, 0.0f, 1.0f});
        builder.add(floor);

        OwnedMesh& copy = builder.new_mesh();  // the floor's top again, in another colour
        copy.materials = {material(0, {0.2f, 0.2f, 0.8f}, 1)};
        // The floor is read here after another new_mesh() call, so this relies on new_mesh()
        // leaving earlier meshes where they are.
        for (const Face& face : floor.faces) {
            const Vector3 a = floor.vertices[face.indices[0]];
            const Vector3 b = floor.vertices[face.indices[1]];
            const Vector3 c = floor.vertices[face.indices[2]];
            // Picks the two triangles of the floor's top. The exact comparison with 0 works
            // because add_box computes -0.1 + 0.1 * 1, which cancels completely. Both triangles
            // start at the corner with x = -1, so the last condition holds for both. They already
            // face up, so add_oriented keeps the corner order and the copies coincide with the
            // originals exactly.
            if (a.y == 0.0f && b.y == 0.0f && c.y == 0.0f && a.x < 0.5f) {
                add_oriented(copy, a, b, c, {0.0f, 1.0f, 0.0f}, {}, 0);
            }
        }
        builder.add(copy);

        OwnedMesh& crate = builder.new_mesh();
        crate.materials = {material(0, {0.5f, 0.4f, 0.3f}, 3), material(0, {0.8f, 0.8f, 0.2f}, 4)};
        // The base of this box lies at y = 0, in the same plane as the floor's top and its copy.
        add_box(crate, {0.2f, 0.0f, 0.2f}, {0.6f, 0.4f, 0.6f});
        add_box(crate, {0.4f, 0.1f, 0.1f}, {0.8f, 0.3f, 0.5f});  // crosses the first box
        add_oriented(crate, {-0.2f, 0.3f, -0.6f}, {0.3f, 0.3f, -0.6f}, {0.0f, 0.7f, -0.6f},
                     {0.0f, 0.0f, 1.0f}, {}, 1);
        // Copies the face with its indices, so both entries refer to the same three vertices and a
        // ray meets them at the same depth; only their primitive numbers tell them apart. Passing
        // back() of the same vector to push_back is allowed by the standard library.
        crate.faces.push_back(crate.faces.back());  // the same triangle twice
        builder.add(crate);

        OwnedMesh& ghost = builder.new_mesh();
        ghost.materials = {material(0, {0.5f, 0.5f, 0.5f})};
        add_box(ghost, {-0.8f, 0.0f, 0.2f}, {-0.4f, 0.6f, 0.6f});
        builder.add(ghost, MESH_GHOST);

        OwnedMesh& slivers = builder.new_mesh();
        slivers.materials = {material(0, {0.9f, 0.1f, 0.1f}, 5)};
        for (int k = 0; k < 8; ++k) {
            // Runs from -0.9 to 0.5 in steps of 0.2, so even the widest sliver, which reaches x +
            // 0.2 = 0.7, stays above the floor. All of them lie at y = 0, in the plane of the
            // floor's top.
            const float x = -0.9f + 0.2f * static_cast<float>(k);
            // Collinear corners, then a needle a millionth of a unit wide.
            add_oriented(slivers, {x, 0.0f, -0.9f}, {x + 0.1f, 0.0f, -0.5f},
                         {x + 0.2f, 0.0f, -0.1f}, {0.0f, 1.0f, 0.0f}, {}, 0);
            // Neighbouring floats just below 1 are about 6e-8 apart, so the offset of 1e-6
            // survives rounding and the needle keeps a small area. Its neighbour above has none
            // except what rounding leaves.
            add_oriented(slivers, {x, 0.0f, 0.7f}, {x + 0.15f, 0.0f, 0.95f},
                         {x + 1e-6f, 0.0f, 0.7f}, {0.0f, 1.0f, 0.0f}, {}, 0);
        }
        builder.add(slivers);
        builder.commit();
    }

    Context& context() { return builder.context; }

    Image render(RayPath path, bool silhouette, float yaw_degrees) {
        return render_at_yaw(builder.context, path, silhouette, yaw_degrees);
    }

  private:
    SceneBuilder builder;
};

// Counts the unequal pixels, and records a failure itself when size or offsets differ. Even a
// caller that expects differences therefore requires both images to have the same box. When the
// pixel counts differ there is no pairing, and every pixel of the first image counts as different.
std::size_t differing_pixels(const Image& a, const Image& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.x_offset, b.x_offset);
    EXPECT_EQ(a.y_offset, b.y_offset);
    if (a.pixels.size() != b.pixels.size()) {
        ADD_FAILURE() << "the images differ in size";
        return a.pixels.size();
    }
    std::size_t differing = 0;
    for (std::size_t k = 0; k < a.pixels.size(); ++k) {
        differing += a.pixels[k] != b.pixels[k] ? 1 : 0;
    }
    return differing;
}

// ---------------------------------------------------------------------------------------------
// Whole views, byte for byte

enum class Lights { none, default_rig, many, non_finite };

struct ViewCase {
    const char* name;
    Lights lights;
    std::uint8_t dither;
    float stability;
    float yaw;
    bool silhouette;
    unsigned workers;
};

// There is no default label, so a compiler can warn when an enumerator is added and not handled.
// The value none leaves the switch and gets the empty list.
std::vector<Light> lights_of(Lights which) {
    switch (which) {
        case Lights::default_rig:
            return default_rig();
        case Lights::many:
            return many_lights();
        case Lights::non_finite:
            return non_finite_lights();
        case Lights::none:
            break;
    }
    return {};
}

// GoogleTest finds this overload through the argument's namespace and prints the case by name;
// without it a failure message would show the raw bytes of the struct.
void PrintTo(const ViewCase& c, std::ostream* out) {
    *out << c.name;
}

// One scene serves all cases of the suite, so that it is built once. Because the context is
// shared, a test has to set every option it depends on and must not count on what an earlier case
// left behind.
class PacketViews : public ::testing::TestWithParam<ViewCase> {
  protected:
    static void SetUpTestSuite() { scene = std::make_unique<BatteryScene>(3.0f); }
    static void TearDownTestSuite() { scene.reset(); }
    static std::unique_ptr<BatteryScene> scene;
};

std::unique_ptr<BatteryScene> PacketViews::scene;

TEST_P(PacketViews, SameBytesAsSingleRays) {
    const ViewCase& c = GetParam();
    Context& context = scene->context();
    context.lights = lights_of(c.lights);
    context.dither_mode = c.dither;
    context.stability = c.stability;
    // Both renders below use this same pool, so the ray path is the one thing that differs between
    // them.
    context.thread_pool = std::make_unique<ThreadPool>(c.workers);

    const Image packets = scene->render(RayPath::packets, c.silhouette, c.yaw);
    const Image reference = scene->render(RayPath::single_rays, c.silhouette, c.yaw);
    EXPECT_EQ(differing_pixels(packets, reference), 0u) << "of " << packets.pixels.size();
    // A view of nothing would prove nothing: the scene fills much of the image in many colours.
    const std::set<std::uint8_t> colours(reference.pixels.begin(), reference.pixels.end());
    EXPECT_GT(reference.width, 20);
    // The set also holds index 0 wherever part of the crop box is uncovered. Silhouettes use few
    // colours, hence the lower bound for them.
    EXPECT_GE(colours.size(), c.silhouette ? 3u : 12u);
}

// Light sets, dithers and worker counts are spread over nine cases instead of being multiplied
// out. Each light set, each of the four dithers and each count from 1 to 3 occurs at least once,
// and three of the cases are silhouettes.
INSTANTIATE_TEST_SUITE_P(
    Battery, PacketViews,
    ::testing::Values(
        ViewCase{"DefaultRig", Lights::default_rig, DITHER_NONE, 0.0f, 30.0f, false, 1},
        ViewCase{"DefaultRigFloydSteinberg", Lights::default_rig, DITHER_FLOYD_STEINBERG, 0.0f,
                 135.0f, false, 2},
        ViewCase{"ManyLightsBayer", Lights::many, DITHER_BAYER, 6.0f, 0.0f, false, 3},
        ViewCase{"ManyLightsBlueNoise", Lights::many, DITHER_BLUE_NOISE, 0.0f, 250.0f, false, 1},
        ViewCase{"NonFiniteLights", Lights::non_finite, DITHER_FLOYD_STEINBERG, 0.0f, 75.0f, false,
                 2},
        ViewCase{"NoLights", Lights::none, DITHER_NONE, 0.0f, 200.0f, false, 3},
        ViewCase{"Silhouette", Lights::default_rig, DITHER_NONE, 0.0f, 30.0f, true, 1},
        ViewCase{"SilhouetteFloydSteinberg", Lights::many, DITHER_FLOYD_STEINBERG, 0.0f, 135.0f,
                 true, 3},
        ViewCase{"SilhouetteBlueNoise", Lights::none, DITHER_BLUE_NOISE, 6.0f, 310.0f, true, 2}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

// Ties away from edges, at every thread count. Without the re-casts the coherent packets
// answer some of these views otherwise, so the identity is not a matter of luck.
class TieViews : public ::testing::TestWithParam<std::tuple<float, bool>> {};

TEST_P(TieViews, SameBytesAsSingleRaysWithTheRecastsAndNotWithout) {
    const auto [yaw, silhouette] = GetParam();
    TieScene scene(3.0f);
    Context& context = scene.context();
    context.lights = default_rig();
    const Image reference = scene.render(RayPath::single_rays, silhouette, yaw);
    // The single-ray reference is rendered once, before the loop, and each worker count is held
    // against it, so a difference that depends on how work is divided shows up too.
    for (unsigned workers = 1; workers <= 3; ++workers) {
        context.thread_pool = std::make_unique<ThreadPool>(workers);
        const Image packets = scene.render(RayPath::packets, silhouette, yaw);
        EXPECT_EQ(differing_pixels(packets, reference), 0u) << workers << " workers";
    }
    const std::set<std::uint8_t> colours(reference.pixels.begin(), reference.pixels.end());
    EXPECT_GE(colours.size(), silhouette ? 3u : 12u);

    // The switch takes no context, so it is not tied to this scene and would carry over into later
    // tests. It is turned off straight after the render, before the result is checked.
    use_incoherent_camera_packets(true);
    const Image incoherent = scene.render(RayPath::packets, silhouette, yaw);
    use_incoherent_camera_packets(false);
    EXPECT_EQ(differing_pixels(incoherent, reference), 0u) << "incoherent packets";
}

INSTANTIATE_TEST_SUITE_P(Ties, TieViews,
                         ::testing::Combine(::testing::Values(0.0f, 30.0f, 45.0f, 135.0f, 250.0f),
                                            ::testing::Bool()));

// Switching the re-casts off must change some view of the tie scene: the test above would
// otherwise prove nothing about them.
TEST(TieViews, CoherentPacketsAloneBreakSomeTiesOtherwise) {
    TieScene scene(3.0f);
    Context& context = scene.context();
    context.lights = default_rig();
    context.thread_pool = std::make_unique<ThreadPool>(1);
    Scene& tied = *context.scene;
    // Overwrites the data that marks possible ties, in this scene alone. The vectors are filled
    // with zeros rather than emptied, so they keep their sizes and indices into them stay in
    // range.
    for (MeshTies& ties : tied.ties) {
        std::fill(ties.bands.begin(), ties.bands.end(), 0.0f);
        std::fill(ties.first_region.begin(), ties.first_region.end(), 0u);
    }
    std::size_t differing = 0;
    // The same five angles and both modes as the Ties instantiation above, ten views in all. One
    // differing pixel in any of them is enough.
    for (const float yaw : {0.0f, 30.0f, 45.0f, 135.0f, 250.0f}) {
        for (const bool silhouette : {false, true}) {
            differing += differing_pixels(scene.render(RayPath::packets, silhouette, yaw),
                                          scene.render(RayPath::single_rays, silhouette, yaw));
        }
    }
    EXPECT_GT(differing, 0u);
}

// Rows before quantisation: every float of every pixel record, bit for bit.
class PacketRows : public ::testing::TestWithParam<std::tuple<Lights, bool>> {};

TEST_P(PacketRows, SamePixelRecordsAsSingleRays) {
    const auto [which, silhouette] = GetParam();
    BatteryScene scene(3.0f);
    const std::vector<Light> lights = lights_of(which);
    // Maps each light to the light whose shadow ray it uses. It has to be computed from the same
    // list that goes into the job, since its entries are indices into that list.
    const std::vector<std::uint32_t> sources = shadow_ray_sources(lights);
    // 0.8 * 0.8 + 0.6 * 0.6 = 1, so this is a pure rotation about the vertical, by about 37
    // degrees.
    const Matrix3 camera = scene.context().projection *
                           Matrix3{{0.8f, 0.0f, 0.6f, 0.0f, 1.0f, 0.0f, -0.6f, 0.0f, 0.8f}};
    const Matrix3 camera_inverse = inverse(camera);
    const PixelRect rect = projected_bounds(*scene.context().scene, camera);
    // The bounds are inclusive at both ends: x0 = 3 and x1 = 5 would be three columns. The row
    // loop below runs up to and including y1 - y0 for the same reason.
    const auto width = static_cast<std::uint32_t>(rect.x1 - rect.x0 + 1);
    const std::atomic<bool> abandoned{false};
    const auto job = [&](RayPath path) {
        return ViewJob{*scene.context().scene,
                       camera_inverse,
                       -100.0f,
                       silhouette,
                       lights,
                       sources,
                       path,
                       width,
                       static_cast<float>(rect.x0) - 0.5f,
                       static_cast<float>(rect.y0) - 0.5f,
                       abandoned};
    };
    std::vector<PixelSample> packets(width);
    std::vector<PixelSample> reference(width);
    int covered = 0;
    for (int row = 0; row <= rect.y1 - rect.y0; ++row) {
        // Both buffers are reused for every row. Without the reset, a pixel that a row leaves
        // untouched would still hold the record of the row before.
        std::fill(packets.begin(), packets.end(), PixelSample{});
        std::fill(reference.begin(), reference.end(), PixelSample{});
        render_row(job(RayPath::packets), row, packets.data());
        render_row(job(RayPath::single_rays), row, reference.data());
        for (std::uint32_t x = 0; x < width; ++x) {
            const PixelSample& a = packets[x];
            const PixelSample& b = reference[x];
            // Assertions end the test at the first mismatch, so one wrong ray does not bury the
            // log under a message for every later pixel.
            ASSERT_EQ(a.region, b.region) << "pixel " << x << ", " << row;
            ASSERT_EQ(a.flags, b.flags) << "pixel " << x << ", " << row;
            ASSERT_EQ(bits(a.color.x), bits(b.color.x)) << "pixel " << x << ", " << row;
            ASSERT_EQ(bits(a.color.y), bits(b.color.y)) << "pixel " << x << ", " << row;
            ASSERT_EQ(bits(a.color.z), bits(b.color.z)) << "pixel " << x << ", " << row;
            covered += b.region != kNoRegion ? 1 : 0;
        }
    }
    // Guards against an empty comparison: rows without any covered pixel would agree trivially.
    EXPECT_GT(covered, 300);
}

INSTANTIATE_TEST_SUITE_P(Battery, PacketRows,
                         ::testing::Combine(::testing::Values(Lights::default_rig, Lights::many),
                                            ::testing::Bool()));

// ---------------------------------------------------------------------------------------------
// The rays themselves

// Every traced ray as (origin, direction, tnear) bits, split by query kind; camera rays also
// by how they were cast.
class RayLog : public RayObserver {
  public:
    using Key = std::array<std::uint32_t, 7>;

    // Called for rays traced alone. In a packet render the camera rays that arrive here are the
    // re-casts; in the reference render they are all of the camera rays.
    void single(const RTCRay& ray, bool occlusion) override {
        add(occlusion ? occlusions : single_intersections, ray.org_x, ray.org_y, ray.org_z,
            ray.dir_x, ray.dir_y, ray.dir_z, ray.tnear);
    }
    void packet(const int* valid, const RTCRayHit16& rays) override {
        add_lanes(valid, rays.ray, packet_intersections);
    }
    void packet(const int* valid, const RTCRay16& rays, OcclusionRays kind) override {
        // Shadow lanes go into occlusions like the other occlusion rays and are counted a second
        // time here, because the test needs their number to work out how many rays the sharing
        // saved.
        const std::size_t lanes = add_lanes(valid, rays, occlusions);
        shadow_lanes += kind == OcclusionRays::shadow ? lanes : 0;
    }

    // Multisets, because the same ray may be traced more than once and the number of times
    // matters. Nothing here takes a lock, so the test that uses this log renders with a pool of
    // one worker.
    std::multiset<Key> packet_intersections;
    std::multiset<Key> single_intersections;
    std::multiset<Key> occlusions;
    std::size_t shadow_lanes = 0;  // lanes of shadow packets

  private:
    static void add(std::multiset<Key>& to, float ox, float oy, float oz, float dx, float dy,
                    float dz, float tnear) {
        to.insert({bits(ox), bits(oy), bits(oz), bits(dx), bits(dy), bits(dz), bits(tnear)});
    }
    // Logs the active lanes of a packet of either type and returns how many there were.
    template <typename Rays>
    static std::size_t add_lanes(const int* valid, const Rays& rays, std::multiset<Key>& to) {
        std::size_t count = 0;
        for (int lane = 0; lane < kPacketLanes<Rays>; ++lane) {
            // Embree marks an active lane with -1 and an inactive one with 0. Any other value
            // fails the test, and the contents of inactive lanes are not logged.
            if (valid[lane] == -1) {
                add(to, rays.org_x[lane], rays.org_y[lane], rays.org_z[lane], rays.dir_x[lane],
                    rays.dir_y[lane], rays.dir_z[lane], rays.tnear[lane]);
                ++count;
            } else {
                EXPECT_EQ(valid[lane], 0);
            }
        }
        return count;
    }
};

TEST(PacketRays, SameRaysAsSingleRaysLessTheRepeatedShadowRaysPlusTheRecasts) {
    BatteryScene scene(4.0f);
    Context& context = scene.context();
    context.lights = default_rig();
    context.thread_pool = std::make_unique<ThreadPool>(1);
    RayLog packets;
    RayLog reference;
    // Both modes go into the same two logs, so the totals below cover the shaded view and the
    // silhouette together.
    for (const bool silhouette : {false, true}) {
        context.scene->ray_observer = &packets;
        scene.render(RayPath::packets, silhouette, 40.0f);
        context.scene->ray_observer = &reference;
        scene.render(RayPath::single_rays, silhouette, 40.0f);
    }
    // The logs are declared after the scene and so are destroyed before it; clearing the pointer
    // keeps the scene from holding the address of a dead object.
    context.scene->ray_observer = nullptr;

    // Every camera ray goes into a packet once; the lanes whose hit could be a tie broken
    // otherwise than alone are cast again alone, and are a small part of them.
    EXPECT_TRUE(reference.packet_intersections.empty());
    EXPECT_GT(reference.single_intersections.size(), 1000u);
    // Equality of multisets compares counts as well, so a camera ray that was cast twice or left
    // out would show.
    EXPECT_TRUE(packets.packet_intersections == reference.single_intersections);
    const std::multiset<RayLog::Key>& recasts = packets.single_intersections;
    EXPECT_GT(recasts.size(), 0u);
    // Fewer than one camera ray in twenty may be cast again.
    EXPECT_LT(recasts.size(), packets.packet_intersections.size() / 20);
    // std::includes needs both ranges sorted, which iterating a multiset provides. It respects
    // repetition, so a ray found once in the packets can be matched by only one re-cast.
    EXPECT_TRUE(std::includes(packets.packet_intersections.begin(),
                              packets.packet_intersections.end(), recasts.begin(), recasts.end()));
    // The diffuse and specular lights share each shadow ray: the packets cast it once.
    EXPECT_GT(packets.shadow_lanes, 100u);
    // The reference casts every shadow ray once per light, so twice, and the packets cast it once.
    // With 1000 other occlusion rays and 100 shared shadow rays the packets log 1100; adding 100
    // gives 1200, which is the reference's 1000 + 2 * 100.
    EXPECT_EQ(packets.occlusions.size() + packets.shadow_lanes, reference.occlusions.size());
    // Turning the logs into sets drops the repetition, so that a ray cast once and the same ray
    // cast twice compare as equal.
    const std::set<RayLog::Key> packet_rays(packets.occlusions.begin(), packets.occlusions.end());
    const std::set<RayLog::Key> reference_rays(reference.occlusions.begin(),
                                               reference.occlusions.end());
    EXPECT_TRUE(packet_rays == reference_rays);
}

TEST(ShadowRaySources, LightsShareOnlyBitIdenticalShadowedDirections) {
    std::vector<Light> lights = {light(LIGHT_DIFFUSE, {1, 2, 3}, 1),
                                 light(LIGHT_DIFFUSE, {1, 2, 3}, 1, true),
                                 light(LIGHT_SPECULAR, {1, 2, 3}, 1, true),
                                 light(LIGHT_SPECULAR, {0.0f, 1, 0}, 1, true),
                                 light(LIGHT_SPECULAR, {-0.0f, 1, 0}, 1, true),
                                 light(LIGHT_HEMI, {kNaN, 1, 0}, 1, true),
                                 light(LIGHT_HEMI, {kNaN, 1, 0}, 1, true),
                                 light(LIGHT_HEMI, {0.0f, 1, 0}, 1)};
    // Light 0 casts no shadow, so light 1 may not use it and becomes the source for itself and
    // light 2. Lights 3 and 4 differ in the sign of a zero and stay apart. The NaN directions of 5
    // and 6 agree in their bits and share. Light 7 is unshadowed but still maps to the earlier
    // shadowed light with its direction, 3.
    const std::vector<std::uint32_t> expected = {0, 1, 1, 3, 4, 5, 5, 3};
    EXPECT_EQ(shadow_ray_sources(lights), expected);
}

// ---------------------------------------------------------------------------------------------
// Single queries against their packet forms, lane by lane

// Squares facing -z at z = 0 (ordinary), ghost layers in front of part of it, a mask square.
class QueryScene : public ::testing::Test {
  protected:
    void SetUp() override {
        builder.add_square(0.0f, MESH_NONE, true, 0.0f, 0.0f, 8.0f);
        OwnedMesh& ghosts = builder.new_mesh();
        // Three parallel layers at z = -2, -1.75 and -1.5, wound so that they face -z, towards the
        // origins at z = -5.
        for (int k = 0; k < 3; ++k) {
            const float z = -2.0f + 0.25f * static_cast<float>(k);
            ghosts.add_triangle({0, 0, z}, {0, 4, z}, {4, 0, z}, {0, 0, -1});
        }
        builder.add(ghosts, MESH_GHOST);
        builder.add_square(-1.0f, MESH_MASK, false, 5.0f, 5.0f, 2.0f);
        builder.add_square(3.0f, MESH_NONE, false, -4.0f, -4.0f, 16.0f);
        builder.commit();
    }

    // Origins over the squares and around them; some lanes untraceable.
    std::array<Vector3, 16> origins(std::mt19937& random) {
        std::uniform_real_distribution<float> xy(-1.0f, 9.0f);
        std::array<Vector3, 16> result;
        for (Vector3& origin : result) {
            origin = {xy(random), xy(random), -5.0f};
        }
        // Replaced after the drawing, so the random sequence does not depend on these two lanes.
        // Lane 9 is finite, but the square of 2e19 is 4e38, beyond the largest float. These lanes
        // show that a bad ray leaves its neighbours in the packet undisturbed.
        result[3] = {kNaN, 1.0f, -5.0f};
        result[9] = {2.0f, 2e19f, -5.0f};
        return result;
    }

    SceneBuilder builder;
};

void expect_same_hit(const SurfaceHit& a, const SurfaceHit& b, int lane) {
    EXPECT_EQ(a.geometry_id, b.geometry_id) << "lane " << lane;
    EXPECT_EQ(a.primitive_id, b.primitive_id) << "lane " << lane;
    EXPECT_EQ(bits(a.depth), bits(b.depth)) << "lane " << lane;
    EXPECT_EQ(bits(a.u), bits(b.u)) << "lane " << lane;
    EXPECT_EQ(bits(a.v), bits(b.v)) << "lane " << lane;
}

TEST_F(QueryScene, PrimaryPacketAnswersEachLaneAsASingleRay) {
    std::mt19937 random(7);
    int found_total = 0;
    for (int round = 0; round < 40; ++round) {
        const std::array<Vector3, 16> o = origins(random);
        const Vector3 direction =
            round % 3 == 0 ? Vector3{0.0f, 0.0f, 1.0f} : Vector3{0.05f, -0.03f, 1.0f};
        // Every fourth round uses all lanes, the others a random subset, so partly filled packets
        // are covered too.
        const LaneMask lanes = round % 4 == 0 ? kAllSubSamples : (random() & kAllSubSamples);
        const bool with_surface = round % 5 != 0;
        std::array<SurfaceHit, 16> hits;
        const LaneMask found = intersect_primary16(builder.scene(), o.data(), direction, lanes,
                                                   with_surface, hits.data());
        // A lane that was not asked for must not be reported as found.
        EXPECT_EQ(found & ~lanes, 0u);
        for (int lane = 0; lane < 16; ++lane) {
            if (!has_lane(lanes, lane)) {
                continue;
            }
            SurfaceHit single;
            const bool single_found =
                intersect_primary(builder.scene(), o[lane], direction, single);
            ASSERT_EQ(has_lane(found, lane), single_found) << "round " << round;
            // Checked before misses are skipped: first_depth has to agree even for a ray that
            // finds no surface.
            EXPECT_EQ(bits(hits[lane].first_depth), bits(single.first_depth)) << "lane " << lane;
            if (!single_found) {
                continue;
            }
            ++found_total;
            expect_same_hit(hits[lane], single, lane);
            // Position and normal are compared only in the rounds that asked the packet query for
            // the surface; the single query takes no such option.
            if (with_surface) {
                EXPECT_EQ(bits(hits[lane].position.x), bits(single.position.x));
                EXPECT_EQ(bits(hits[lane].position.z), bits(single.position.z));
                EXPECT_EQ(bits(hits[lane].normal.z), bits(single.normal.z));
            }
        }
    }
    EXPECT_GT(found_total, 200);
}

TEST_F(QueryScene, OcclusionPacketsAnswerEachLaneAsASingleRay) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> spread(-0.6f, 0.6f);
    int occluded_total = 0;
    int open_total = 0;
    for (int round = 0; round < 40; ++round) {
        const std::array<Vector3, 16> o = origins(random);
        // Towards +z the rays meet the squares' backs, which let them through, until z = 3.
        const Vector3 direction{spread(random), spread(random), round % 2 == 0 ? 1.0f : -1.0f};
        const LaneMask lanes = round % 3 == 0 ? kAllSubSamples : (random() & kAllSubSamples);
        const LaneMask occluded = occluded16(builder.scene(), o.data(), direction, lanes);
        EXPECT_EQ(occluded & ~lanes, 0u);
        for (int lane = 0; lane < 16; ++lane) {
            // The conjunction makes an unrequested lane expect a clear bit, so this one comparison
            // checks both the answers and the mask.
            const bool expected =
                has_lane(lanes, lane) && is_occluded(builder.scene(), o[lane], direction);
            EXPECT_EQ(has_lane(occluded, lane), expected) << "round " << round;
            occluded_total += expected ? 1 : 0;
        }

        std::array<Vector3, kAoRays> directions;
        for (Vector3& d : directions) {
            d = {spread(random), spread(random), spread(random)};
        }
        // One direction per round is infinite, and its slot moves with the round. The expected
        // count comes from the single query, so however that treats such a ray, the packet form
        // has to agree.
        directions[round % kAoRays] = {kInf, 0.0f, 1.0f};
        int open = 0;
        for (const Vector3& d : directions) {
            open += is_occluded(builder.scene(), o[round % 16], d) ? 0 : 1;
        }
        // Here one origin is shared by many directions, the reverse of occluded16 above. The
        // origin moves through the lanes with the round, so rounds 3, 19 and 35 use the NaN origin
        // and rounds 9 and 25 the far one.
        EXPECT_EQ(count_open_rays(builder.scene(), o[round % 16], directions), open);
        open_total += open;
    }
    // Both outcomes must occur often; a query that gave the same answer for everything would
    // otherwise go unnoticed.
    EXPECT_GT(occluded_total, 50);
    EXPECT_GT(open_total, 50);
}

}  // namespace
}  // namespace Sprell
