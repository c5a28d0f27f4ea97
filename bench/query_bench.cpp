// Counts the Embree queries one view makes, and times raw single-threaded occlusion queries on
// the same geometry, so the renderer's ray rate can be read against the library's own. Also
// compares the hemisphere directions through the C library and through the exact kernel: the
// directions alone, and whole shaded views (run it with one worker for per-CPU figures).
//
// Usage: q5_query_bench SCENE_FILE   (written by bench_render.py; prints key=value lines)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/context.h"
#include "render/hemisphere.h"
#include "render/view.h"

namespace {

using namespace Sprell;

// Loads a scene file, builds a renderable context from it and prints its figures as key=value
// lines on standard output. The readers fill a StoredScene that owns the mesh arrays, so it has to
// outlive the context that renders them. Main renders the plain view and the silhouette to collect
// query counts, then gathers the surface hits of the view and fires as many raw occlusion rays
// from them as the plain view did. The same hits feed the comparison of the two hemisphere paths,
// which flips a global switch and leaves it on the kernel side.
constexpr std::uint32_t kSceneMagic = 0x43533551;  // "Q5SC"
constexpr int kAoRaysPerPoint = 32;

// Owns the arrays of one mesh, while mesh is only a set of raw pointers into them. Growing a
// vector after mesh is set can leave those pointers dangling, and a copied StoredMesh would still
// point at the original's arrays.
struct StoredMesh {
    std::uint32_t flags = 0;
    std::vector<Vector3> vertices;
    std::vector<Vector3> normals;
    std::vector<Vector2> uvs;
    std::vector<Face> faces;
    std::vector<Material> materials;
    Mesh mesh;
};

struct StoredScene {
    float upt = 1.0f;
    std::vector<Light> lights;
    std::vector<std::unique_ptr<StoredMesh>> meshes;
    Matrix3 view;
};

// Reads the file strictly in sequence, so calls must follow its field order exactly. Bytes go
// straight into the target's memory, which requires trivially copyable types laid out as they are
// in the file.
class Reader {
  public:
    explicit Reader(const char* path) : in(path, std::ios::binary) {
        if (!in) {
            throw std::runtime_error(std::string("cannot open ") + path);
        }
    }
    template <typename T>
    T value() {
        T v{};
        read(&v, sizeof v);
        return v;
    }
    template <typename T>
    void values(T* out, std::size_t count) {
        read(out, sizeof(T) * count);
    }

  private:
    void read(void* out, std::size_t bytes) {
        // A zero-byte read succeeds, so empty arrays pass. A request that runs past the end
        // throws, even if part of it was filled.
        if (!in.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes))) {
            throw std::runtime_error("scene file ends early");
        }
    }
    std::ifstream in;
};

Material read_material(Reader& reader) {
    Material material;
    material.flags = static_cast<std::uint16_t>(reader.value<std::uint32_t>());
    material.region = static_cast<std::uint8_t>(reader.value<std::uint32_t>());
    material.specular_exponent = reader.value<float>();
    material.specular_color = reader.value<Vector3>();
    material.ambient_color = reader.value<Vector3>();
    material.color = reader.value<Vector3>();
    return material;
}

// Takes the counts first, because they size the arrays that follow. One vertex count serves
// positions, normals and uvs alike.
std::unique_ptr<StoredMesh> read_mesh(Reader& reader) {
    auto stored = std::make_unique<StoredMesh>();
    stored->flags = reader.value<std::uint32_t>();
    const auto vertex_count = reader.value<std::uint32_t>();
    const auto face_count = reader.value<std::uint32_t>();
    const auto material_count = reader.value<std::uint32_t>();
    stored->vertices.resize(vertex_count);
    stored->normals.resize(vertex_count);
    stored->uvs.resize(vertex_count);
    reader.values(stored->vertices.data(), vertex_count);
    reader.values(stored->normals.data(), vertex_count);
    reader.values(stored->uvs.data(), vertex_count);
    std::vector<std::uint32_t> indices(3 * static_cast<std::size_t>(face_count));
    std::vector<std::uint32_t> face_materials(face_count);
    reader.values(indices.data(), indices.size());
    reader.values(face_materials.data(), face_materials.size());
    stored->faces.resize(face_count);
    for (std::size_t f = 0; f < face_count; ++f) {
        // Joins two separate file arrays into one record per face: face 2 takes its corners from
        // indices 6, 7 and 8 and its material from entry 2.
        stored->faces[f] =
            Face{face_materials[f], {indices[3 * f], indices[3 * f + 1], indices[3 * f + 2]}};
    }
    for (std::uint32_t m = 0; m < material_count; ++m) {
        stored->materials.push_back(read_material(reader));
    }
    // The pointers are taken only now, since each push_back above could still have moved the
    // materials to new storage.
    stored->mesh = Mesh{stored->vertices.data(),  vertex_count,
                        stored->normals.data(),   vertex_count,
                        stored->uvs.data(),       vertex_count,
                        stored->faces.data(),     face_count,
                        stored->materials.data(), stored->materials.size()};
    return stored;
}

StoredScene read_scene(const char* path) {
    Reader reader(path);
    if (reader.value<std::uint32_t>() != kSceneMagic) {
        throw std::runtime_error("not a scene file");
    }
    StoredScene scene;
    scene.upt = reader.value<float>();
    const auto light_count = reader.value<std::uint32_t>();
    for (std::uint32_t k = 0; k < light_count; ++k) {
        Light light;
        light.type = static_cast<std::uint16_t>(reader.value<std::uint32_t>());
        light.shadow = reader.value<std::uint32_t>() != 0;
        light.intensity = reader.value<float>();
        light.direction = reader.value<Vector3>();
        scene.lights.push_back(light);
    }
    const auto mesh_count = reader.value<std::uint32_t>();
    for (std::uint32_t k = 0; k < mesh_count; ++k) {
        scene.meshes.push_back(read_mesh(reader));
    }
    reader.values(scene.view.m, 9);
    return scene;
}

// Surface points and normals seen through the pixel centres of the view.
std::vector<SurfaceHit> surface_points(const Context& context, const Matrix3& view) {
    const Matrix3 camera = context.projection * view;
    const Matrix3 camera_inverse = inverse(camera);
    const PixelRect rect = projected_bounds(*context.scene, camera);
    std::vector<SurfaceHit> hits;
    for (int y = rect.y0; y <= rect.y1; ++y) {
        for (int x = rect.x0; x <= rect.x1; ++x) {
            const Ray ray =
                camera_ray(camera_inverse, static_cast<float>(x), static_cast<float>(y), -1.0e4f);
            SurfaceHit hit;
            // A hit with a zero-length normal has no hemisphere to cast rays into, so it is
            // dropped. The comparison also rejects a NaN normal.
            if (intersect_primary(*context.scene, ray.origin, ray.direction, hit) &&
                dot(hit.normal, hit.normal) > 0.0f) {
                hits.push_back(hit);
            }
        }
    }
    return hits;
}

// Hemisphere directions around n, spread like the renderer's ambient-occlusion rays.
Vector3 hemisphere_direction(Vector3 n, int k) {
    const auto [t, b] = tangent_frame(n);
    // The remainder of k picks one of eight azimuths, the quotient one of four rings. For k = 10
    // these are azimuth 2 and ring 1, so phi = 2.5 * 0.785398 = 1.963 and c = 1 - 1.5 * 0.25 =
    // 0.625.
    const float phi = (static_cast<float>(k % 8) + 0.5f) * 0.785398f;
    const float c = 1.0f - (static_cast<float>(k / 8) + 0.5f) * 0.25f;
    // c is the length within the tangent plane and s the height along n, so an orthonormal frame
    // gives a unit direction. With c = 0.625, s is about 0.781.
    const float s = std::sqrt(1.0f - c * c);
    return b * (c * std::cos(phi)) + t * (c * std::sin(phi)) + n * s;
}

// Measures wall time on the calling thread alone. At least one point is required, because the
// point index is taken modulo their number.
double raw_occlusion_rate(const Scene& scene, const std::vector<SurfaceHit>& points,
                          std::uint64_t rays) {
    std::uint64_t blocked = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t r = 0; r < rays; ++r) {
        // A point gets 32 consecutive rays before the next one has its turn, wrapping round at the
        // end. With 2 points, ray 70 gives 70 / 32 = 2, which wraps to point 0, and k = 6.
        const SurfaceHit& hit = points[(r / kAoRaysPerPoint) % points.size()];
        const int k = static_cast<int>(r % kAoRaysPerPoint);
        blocked += is_occluded(scene, hit.position, hemisphere_direction(hit.normal, k)) ? 1 : 0;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Printing the tally uses the query results, so the loop cannot be dropped as dead code, and
    // stderr keeps it out of the key=value output.
    std::fprintf(stderr, "raw rays blocked: %llu\n", static_cast<unsigned long long>(blocked));
    return static_cast<double>(rays) / elapsed.count();
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct PathRates {
    double library = 0.0;  // runs per CPU second with the library calls
    double kernel = 0.0;   // and with the exact kernel, where there is one
};

// Runs `run` with the library path and the kernel path in turn until each has had
// kMinPathSeconds of CPU time, so that both see the same machine state.
template <class Run>
PathRates compare_hemisphere_paths(Run run) {
    constexpr double kMinPathSeconds = 1.0;
    double seconds[2] = {};
    double runs[2] = {};
    // Both paths get equally many runs, and the quicker path decides when to stop. If a library
    // run takes 0.5 s and a kernel run 0.25 s, four rounds pass, giving 4 / 2.0 = 2 and 4 / 1.0 =
    // 4 runs per second.
    while (seconds[0] < kMinPathSeconds || seconds[1] < kMinPathSeconds) {
        for (int path = 0; path < 2; ++path) {
            use_library_hemisphere(path == 0);
            const double start = cpu_seconds();
            run();
            seconds[path] += cpu_seconds() - start;
            runs[path] += 1.0;
        }
    }
    // The switch outlasts this call, so it is put back to the kernel path for whatever renders
    // next.
    use_library_hemisphere(false);
    return {runs[0] / seconds[0], runs[1] / seconds[1]};
}

// All ambient-occlusion directions of the surface points; returns a sum so none is skipped.
float all_directions(const std::vector<SurfaceHit>& points) {
    float sum = 0.0f;
    AoDirections directions;
    for (const SurfaceHit& hit : points) {
        ao_directions(ao_seed(hit.position), hit.normal, directions);
        sum += directions[0].x + directions[kAoRays - 1].z;
    }
    return sum;
}

void print_hemisphere_rates(Context& context, const Matrix3& view,
                            const std::vector<SurfaceHit>& points) {
    const HemisphereKernel* kernel = exact_hemisphere_kernel();
    std::printf("hemisphere_kernel=%s\n", kernel != nullptr ? kernel->name : "none");
    volatile float sink = 0.0f;
    const PathRates directions = compare_hemisphere_paths([&] { sink = all_directions(points); });
    const PathRates views =
        compare_hemisphere_paths([&] { ContextRenderViewInternal(context, view, false); });
    const double per_run = static_cast<double>(points.size()) * kAoRays;
    std::printf("library_directions_per_cpu_second=%.0f\nkernel_directions_per_cpu_second=%.0f\n",
                directions.library * per_run, directions.kernel * per_run);
    std::printf("library_views_per_cpu_second=%.3f\nkernel_views_per_cpu_second=%.3f\n",
                views.library, views.kernel);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SCENE_FILE\n", argv[0]);
        return 2;
    }
    try {
        // Declared before the context and so destroyed after it, as the context's scene refers to
        // mesh arrays held here.
        StoredScene stored = read_scene(argv[1]);
        Context context;
        context_init(context, stored.lights.data(), stored.lights.size(), DITHER_FLOYD_STEINBERG,
                     1.0f, PaletteData{}, stored.upt);
        context_begin_scene(context);
        for (const auto& mesh : stored.meshes) {
            context_add_model(context, mesh->mesh, Transform{identity_matrix(), {}},
                              static_cast<MeshFlag>(mesh->flags));
        }
        context_finalize_scene(context);
        std::uint64_t view_occlusion_rays = 0;
        for (const bool silhouette : {false, true}) {
            // Called only to discard what was counted before, so that the next call reports this
            // render alone.
            take_query_counts();
            ContextRenderViewInternal(context, stored.view, silhouette);
            const QueryCounts counts = take_query_counts();
            if (!silhouette) {
                // The plain view's count becomes the number of rays in the raw test, so both
                // figures rest on the same amount of work.
                view_occlusion_rays = counts.occlusion;
            }
            const char* mode = silhouette ? "silhouette" : "view";
            std::printf("%s_intersect=%llu\n%s_occlusion=%llu\n", mode,
                        static_cast<unsigned long long>(counts.intersect), mode,
                        static_cast<unsigned long long>(counts.occlusion));
        }
        const std::vector<SurfaceHit> points = surface_points(context, stored.view);
        // Without points the raw test would take a modulo by zero, and without occlusion rays it
        // would have nothing to time.
        if (points.empty() || view_occlusion_rays == 0) {
            throw std::runtime_error("the view shows no lit surface to cast rays from");
        }
        std::printf("raw_occlusion_rays_per_second=%.0f\n",
                    raw_occlusion_rate(*context.scene, points, view_occlusion_rays));
        print_hemisphere_rates(context, stored.view, points);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "q5_query_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
