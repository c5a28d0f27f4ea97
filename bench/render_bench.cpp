// Times views of one scene through the packet path, through the packet path with incoherent
// camera packets (as before coherent ones) and through the single-ray reference, in the same
// process and interleaved, per CPU second; counts the rays each casts; and replays the
// packet path's own rays as bare Embree packets, the ceiling the packet path could reach, and
// as bare single rays, which shows what packets gain within Embree itself.
//
// Usage: q5_render_bench SCENE_FILE MIN_CPU_SECONDS
//   SCENE_FILE is written by bench_render.py; prints key=value lines.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/scene.h"
#include "core/thread_pool.h"
#include "palette/palette.h"
#include "render/camera.h"
#include "render/context.h"
#include "render/hemisphere.h"
#include "render/output.h"
#include "render/ray_queries.h"
#include "render/view_records.h"
#include "render/view_setup.h"

namespace {

using namespace Sprell;

// Loads a stored scene into two contexts, one with a single worker and one with two, and compares
// the CPU and wall time of their renders. For the view and then the silhouette, bench_mode counts
// rays through an observer hooked into the scene, then runs rounds in which each contender renders
// once. A second observer records the packets of an extra untimed render and replays them as bare
// Embree calls, which gives the ceilings. Observers live on the stack and are attached for one
// render only. The hemisphere comparison comes last and reuses the one-worker context.
constexpr std::uint32_t kSceneMagic = 0x43533551;  // "Q5SC"

// The vectors own the data and mesh merely points into them, so their sizes have to stay fixed
// once mesh has been filled in.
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

// Throws on a failed open or a short read, so the functions built on it need no error checks and
// can assume that each value arrived whole.
class Reader {
  public:
    explicit Reader(const char* path) : in(path, std::ios::binary) {
        if (!in) {
            throw std::runtime_error(std::string("cannot open ") + path);
        }
    }
    template <typename T>
    T value() {
        // The value is zeroed and then overwritten byte by byte, so the file has to use this
        // machine's byte order and T's own memory layout.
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
        if (!in.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes))) {
            throw std::runtime_error("scene file ends early");
        }
    }
    std::ifstream in;
};

Material read_material(Reader& reader) {
    Material material;
    // Flags and region take a full 32-bit word each in the file. The casts keep the low 16 and low
    // 8 bits, while the reader still advances four bytes for each.
    material.flags = static_cast<std::uint16_t>(reader.value<std::uint32_t>());
    material.region = static_cast<std::uint8_t>(reader.value<std::uint32_t>());
    material.specular_exponent = reader.value<float>();
    material.specular_color = reader.value<Vector3>();
    material.ambient_color = reader.value<Vector3>();
    material.color = reader.value<Vector3>();
    return material;
}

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
    // Widening before the multiplication keeps three times a large face count from wrapping in 32
    // bits.
    std::vector<std::uint32_t> indices(3 * static_cast<std::size_t>(face_count));
    std::vector<std::uint32_t> face_materials(face_count);
    reader.values(indices.data(), indices.size());
    reader.values(face_materials.data(), face_materials.size());
    stored->faces.resize(face_count);
    for (std::size_t f = 0; f < face_count; ++f) {
        stored->faces[f] =
            Face{face_materials[f], {indices[3 * f], indices[3 * f + 1], indices[3 * f + 2]}};
    }
    for (std::uint32_t m = 0; m < material_count; ++m) {
        stored->materials.push_back(read_material(reader));
    }
    // Has to come after the material loop: until the last push_back, the address of the materials
    // may still change.
    stored->mesh = Mesh{stored->vertices.data(),  vertex_count,
                        stored->normals.data(),   vertex_count,
                        stored->uvs.data(),       vertex_count,
                        stored->faces.data(),     face_count,
                        stored->materials.data(), stored->materials.size()};
    return stored;
}

StoredScene read_scene(const char* path) {
    Reader reader(path);
    // Checked before any count is read, so a file of another kind is turned away before its bytes
    // are used to size arrays.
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

// Adds the two parts of the reading into one number: 2 s and 500000000 ns become 2.5. Only
// differences between two readings of the same clock are meaningful here.
double clock_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// CPU time of every thread of the process: the pool's workers do the rendering.
double process_cpu_seconds() {
    return clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
}

// The monotonic clock is unaffected by changes to the system time, so an interval cannot come out
// negative.
double wall_seconds() {
    return clock_seconds(CLOCK_MONOTONIC);
}

// Embree marks an active lane with -1 and an inactive one with 0, so a mask of -1, 0, -1, -1
// counts as three rays.
int valid_lanes(const int* valid, int lanes) {
    return static_cast<int>(std::count(valid, valid + lanes, -1));
}

// Rays a view casts, by kind.
class RayCounter : public RayObserver {
  public:
    void single(const RTCRay& /*ray*/, bool occlusion) override {
        ++(occlusion ? occlusion_rays : camera_rays);
        camera_singles += occlusion ? 0 : 1;
    }
    void packet(const int* valid, const RTCRayHit16& /*rays*/) override {
        camera_rays += valid_lanes(valid, kPacketLanes<RTCRayHit16>);
    }
    void packet(const int* valid, const RTCRay16& /*rays*/, OcclusionRays /*kind*/) override {
        occlusion_rays += valid_lanes(valid, kPacketLanes<RTCRay16>);
    }

    std::uint64_t total() const { return camera_rays + occlusion_rays; }

    std::uint64_t camera_rays = 0;
    std::uint64_t camera_singles = 0;  // in the packet path: lanes cast again alone
    std::uint64_t occlusion_rays = 0;
};

template <typename Rays>
struct RecordedPacket {
    // Embree's 16-wide calls need a 64-byte aligned mask. The alignment carries over to elements
    // of a vector, as C++17 allocation honours it.
    alignas(64) int valid[kPacketLanes<Rays>];
    Rays rays;
};

// Lane `lane` of a packet as a single ray.
template <typename Rays>
RTCRay lane_ray(const Rays& rays, int lane) {
    // Turns one column of the packet's per-field arrays into a scalar ray. Range, time, mask and
    // flags come along too, so that the single ray asks the same question as its lane did.
    RTCRay ray = {};
    ray.org_x = rays.org_x[lane];
    ray.org_y = rays.org_y[lane];
    ray.org_z = rays.org_z[lane];
    ray.tnear = rays.tnear[lane];
    ray.dir_x = rays.dir_x[lane];
    ray.dir_y = rays.dir_y[lane];
    ray.dir_z = rays.dir_z[lane];
    ray.time = rays.time[lane];
    ray.tfar = rays.tfar[lane];
    ray.mask = rays.mask[lane];
    ray.id = rays.id[lane];
    ray.flags = rays.flags[lane];
    return ray;
}

void cast_packet(RTCScene scene, RecordedPacket<RTCRayHit16> packet) {
    embree_intersect_coherent(scene, packet.valid, packet.rays);
}

void cast_single(RTCScene scene, const RTCRay& ray) {
    RTCRayHit ray_hit = {};
    ray_hit.ray = ray;
    ray_hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    ray_hit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    embree_intersect1(scene, ray_hit);
}

template <typename Rays>
void cast_packet(RTCScene scene, RecordedPacket<Rays> packet) {
    embree_occluded(scene, packet.valid, packet.rays);
}

void cast_lanes(RTCScene scene, const RecordedPacket<RTCRayHit16>& packet) {
    for (int lane = 0; lane < kPacketLanes<RTCRayHit16>; ++lane) {
        if (packet.valid[lane] != 0) {
            cast_single(scene, lane_ray(packet.rays.ray, lane));
        }
    }
}

template <typename Rays>
void cast_lanes(RTCScene scene, const RecordedPacket<Rays>& packet) {
    for (int lane = 0; lane < kPacketLanes<Rays>; ++lane) {
        if (packet.valid[lane] != 0) {
            RTCRay ray = lane_ray(packet.rays, lane);
            embree_occluded1(scene, ray);
        }
    }
}

// Keeps the packets a view casts and replays them, a batch at a time, as bare Embree calls in
// the order they were cast: as the packets they were and, for comparison, lane by lane as
// single rays. Only the replays are timed. Installed on a one-worker context: it is called
// from that worker alone.
class PacketReplay : public RayObserver {
  public:
    explicit PacketReplay(RTCScene scene) : scene(scene) {}

    // In the packet path, camera rays cast alone are lanes cast again after their packet.
    void single(const RTCRay& ray, bool occlusion) override {
        if (!occlusion) {
            recasts.push_back(ray);
            order.push_back(Kind::recast);
            seconds.rays_by_kind[static_cast<int>(Kind::camera)] += 1;
        }
    }
    void packet(const int* valid, const RTCRayHit16& rays) override {
        keep(Kind::camera, camera, valid, rays);
    }
    void packet(const int* valid, const RTCRay16& rays, OcclusionRays kind) override {
        if (kind == OcclusionRays::shadow) {
            keep(Kind::shadow, shadow, valid, rays);
        } else {
            keep(Kind::ambient, ambient, valid, rays);
        }
    }

    // The kinds reported, and camera lanes cast again alone, counted as camera rays.
    enum class Kind { camera, shadow, ambient, recast };
    static constexpr int kKinds = 3;

    struct Seconds {
        double packets = 0.0;
        double single_rays = 0.0;
        // The packet replay by kind of ray, and the rays of each kind.
        double packets_by_kind[kKinds] = {};
        double rays_by_kind[kKinds] = {};
    };

    // Replays what is left; returns the CPU seconds of every replay since the last call.
    Seconds take_seconds() {
        // The last batch is usually short of the limit. Of 10000 packets, two batches of 4096 are
        // replayed while the view renders and the remaining 1808 here.
        replay();
        // Hands over the totals and resets them in one step, so a later call cannot count the same
        // replays twice.
        return std::exchange(seconds, Seconds{});
    }

  private:
    // Bounds how many packets are held at once, counted over all three kinds together. Reaching it
    // triggers a replay in the middle of the render.
    static constexpr std::size_t kBatch = 4096;

    template <typename Rays>
    void keep(Kind kind, std::vector<RecordedPacket<Rays>>& packets, const int* valid,
              const Rays& rays) {
        RecordedPacket<Rays>& kept = packets.emplace_back();
        std::copy(valid, valid + kPacketLanes<Rays>, kept.valid);
        kept.rays = rays;
        order.push_back(kind);
        seconds.rays_by_kind[static_cast<int>(kind)] += valid_lanes(valid, kPacketLanes<Rays>);
        if (order.size() >= kBatch) {
            replay();
        }
    }

    // CPU seconds of casting the batch in order, each packet given to `cast`.
    template <typename Cast>
    double timed_replay(const Cast& cast) const {
        std::size_t next[4] = {0, 0, 0, 0};
        const double start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        for (const Kind kind : order) {
            if (kind == Kind::recast) {
                cast_single(scene, recasts[next[3]++]);
            } else if (kind == Kind::camera) {
                cast(camera[next[0]++]);
            } else if (kind == Kind::shadow) {
                cast(shadow[next[1]++]);
            } else {
                cast(ambient[next[2]++]);
            }
        }
        return clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }

    // CPU seconds of casting the batch's re-cast camera lanes, in order.
    double timed_recasts() const {
        const double start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        for (const RTCRay& ray : recasts) {
            cast_single(scene, ray);
        }
        return clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }

    // CPU seconds of casting the batch's packets of one kind, in order, as bare packets.
    template <typename Rays>
    static double timed_kind(RTCScene scene, const std::vector<RecordedPacket<Rays>>& packets) {
        const double start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        for (const RecordedPacket<Rays>& packet : packets) {
            cast_packet(scene, packet);
        }
        return clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }

    // The second replay of a batch finds the caches warmer: the two take turns going first.
    // Then each kind alone, for the time per ray of each.
    void replay() {
        const auto packets = [&] {
            seconds.packets +=
                timed_replay([&](const auto& packet) { cast_packet(scene, packet); });
        };
        const auto single_rays = [&] {
            seconds.single_rays +=
                timed_replay([&](const auto& packet) { cast_lanes(scene, packet); });
        };
        if (++batches % 2 == 0) {
            packets();
            single_rays();
        } else {
            single_rays();
            packets();
        }
        seconds.packets_by_kind[static_cast<int>(Kind::camera)] +=
            timed_kind(scene, camera) + timed_recasts();
        seconds.packets_by_kind[static_cast<int>(Kind::shadow)] += timed_kind(scene, shadow);
        seconds.packets_by_kind[static_cast<int>(Kind::ambient)] += timed_kind(scene, ambient);
        order.clear();
        recasts.clear();
        camera.clear();
        shadow.clear();
        ambient.clear();
    }

    RTCScene scene;
    std::vector<Kind> order;
    std::vector<RecordedPacket<RTCRayHit16>> camera;
    std::vector<RTCRay> recasts;
    std::vector<RecordedPacket<RTCRay16>> shadow;
    std::vector<RecordedPacket<RTCRay16>> ambient;
    Seconds seconds;
    unsigned batches = 0;
};

// Sums over the views added so far. The averages divide by their number, so at least one view has
// to be added before they are asked for.
struct Timing {
    int views = 0;
    double cpu = 0.0;
    double wall = 0.0;

    void add(double cpu_seconds, double wall_seconds) {
        ++views;
        cpu += cpu_seconds;
        wall += wall_seconds;
    }
    double cpu_per_view() const { return cpu / views; }
    double wall_per_view() const { return wall / views; }
};

// A context holding the stored scene, rendering with `workers` threads.
class BenchContext {
  public:
    // The stored scene has to outlive this object, because the meshes handed over are pointers
    // into its arrays.
    BenchContext(const StoredScene& stored, unsigned workers) {
        context_init(context, stored.lights.data(), stored.lights.size(), DITHER_FLOYD_STEINBERG,
                     1.0f, PaletteData{}, stored.upt);
        // Sets the number of workers, and is done before the scene is built and before any view is
        // rendered.
        context.thread_pool = std::make_unique<ThreadPool>(workers);
        context_begin_scene(context);
        for (const auto& mesh : stored.meshes) {
            context_add_model(context, mesh->mesh, Transform{identity_matrix(), {}},
                              static_cast<MeshFlag>(mesh->flags));
        }
        context_finalize_scene(context);
    }

    Image render(const Matrix3& view, bool silhouette, RayPath path, Timing* timing = nullptr) {
        const double cpu = process_cpu_seconds();
        const double wall = wall_seconds();
        Image image = ContextRenderViewInternal(context, view, silhouette, path);
        if (timing != nullptr) {
            // The end readings are taken after the image is complete but before it is returned.
            // Without a Timing the render is the same and simply leaves no record.
            timing->add(process_cpu_seconds() - cpu, wall_seconds() - wall);
        }
        return image;
    }

    RayCounter count_rays(const Matrix3& view, bool silhouette, RayPath path) {
        RayCounter counter;
        context.scene->ray_observer = &counter;
        render(view, silhouette, path);
        context.scene->ray_observer = nullptr;
        return counter;
    }

    // CPU seconds the bare replays of one view's packets take (one-worker contexts only).
    PacketReplay::Seconds ceiling_seconds(const Matrix3& view, bool silhouette) {
        // The render itself is not timed. It serves to feed packets to the observer, whose own
        // clock covers just the replays.
        PacketReplay replay(context.scene->embree_scene);
        context.scene->ray_observer = &replay;
        render(view, silhouette, RayPath::packets);
        context.scene->ray_observer = nullptr;
        return replay.take_seconds();
    }

    const Context& state() const { return context; }

  private:
    Context context;
};

void print(const char* mode, const char* key, double value) {
    // Nine significant digits show whole counts below 1000000000 exactly; 1234567890 is printed as
    // 1.23456789e+09.
    std::printf("%s_%s=%.9g\n", mode, key, value);
}

void bench_mode(const StoredScene& stored, BenchContext& one, BenchContext& two, bool silhouette,
                double min_cpu_seconds) {
    const char* mode = silhouette ? "silhouette" : "view";
    const Image image = one.render(stored.view, silhouette, RayPath::packets);
    print(mode, "width", image.width);
    print(mode, "height", image.height);
    const RayCounter packet_rays = one.count_rays(stored.view, silhouette, RayPath::packets);
    print(mode, "rays_packets", static_cast<double>(packet_rays.total()));
    print(mode, "camera_rays_packets", static_cast<double>(packet_rays.camera_rays));
    print(mode, "camera_recasts", static_cast<double>(packet_rays.camera_singles));
    print(
        mode, "rays_reference",
        static_cast<double>(one.count_rays(stored.view, silhouette, RayPath::single_rays).total()));
    // Rounds interleave the contenders, so that a change in the machine's load hits all alike.
    // The earlier renderer is the reference with the C library's hemisphere directions.
    print(mode, "covered_pixels",
          static_cast<double>(image.pixels.size() -
                              std::count(image.pixels.begin(), image.pixels.end(), 0)));
    Timing packets, incoherent, reference, earlier, packets_two_workers;
    PacketReplay::Seconds ceiling;
    int ceiling_views = 0;
    while (packets.views < 3 || packets.cpu < min_cpu_seconds || reference.cpu < min_cpu_seconds) {
        one.render(stored.view, silhouette, RayPath::packets, &packets);
        use_incoherent_camera_packets(true);
        one.render(stored.view, silhouette, RayPath::packets, &incoherent);
        use_incoherent_camera_packets(false);
        one.render(stored.view, silhouette, RayPath::single_rays, &reference);
        use_library_hemisphere(true);
        one.render(stored.view, silhouette, RayPath::single_rays, &earlier);
        use_library_hemisphere(false);
        two.render(stored.view, silhouette, RayPath::packets, &packets_two_workers);
        const PacketReplay::Seconds replay = one.ceiling_seconds(stored.view, silhouette);
        ceiling.packets += replay.packets;
        ceiling.single_rays += replay.single_rays;
        for (int kind = 0; kind < PacketReplay::kKinds; ++kind) {
            ceiling.packets_by_kind[kind] += replay.packets_by_kind[kind];
            ceiling.rays_by_kind[kind] += replay.rays_by_kind[kind];
        }
        ++ceiling_views;
    }
    print(mode, "views", packets.views);
    print(mode, "packets_cpu_per_view", packets.cpu_per_view());
    print(mode, "incoherent_cpu_per_view", incoherent.cpu_per_view());
    print(mode, "reference_cpu_per_view", reference.cpu_per_view());
    print(mode, "earlier_cpu_per_view", earlier.cpu_per_view());
    print(mode, "ceiling_cpu_per_view", ceiling.packets / ceiling_views);
    print(mode, "single_ray_ceiling_cpu_per_view", ceiling.single_rays / ceiling_views);
    const char* kinds[PacketReplay::kKinds] = {"camera", "shadow", "ambient"};
    for (int kind = 0; kind < PacketReplay::kKinds; ++kind) {
        const std::string key = kinds[kind];
        print(mode, (key + "_rays_per_view").c_str(), ceiling.rays_by_kind[kind] / ceiling_views);
        print(mode, (key + "_cpu_per_view").c_str(), ceiling.packets_by_kind[kind] / ceiling_views);
    }
    print(mode, "packets_wall_per_view", packets.wall_per_view());
    print(mode, "two_workers_wall_per_view", packets_two_workers.wall_per_view());
    print(mode, "two_workers_cpu_per_view", packets_two_workers.cpu_per_view());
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
            // Background pixels give no hit and are left out, as are hits whose normal has zero
            // length and so defines no hemisphere.
            if (intersect_primary(*context.scene, ray.origin, ray.direction, hit) &&
                dot(hit.normal, hit.normal) > 0.0f) {
                hits.push_back(hit);
            }
        }
    }
    return hits;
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
    // Goes on while either path is short of its second, and each round runs both, so neither can
    // gain from a quiet spell that the other missed.
    while (seconds[0] < kMinPathSeconds || seconds[1] < kMinPathSeconds) {
        for (int path = 0; path < 2; ++path) {
            use_library_hemisphere(path == 0);
            const double start = process_cpu_seconds();
            run();
            seconds[path] += process_cpu_seconds() - start;
            runs[path] += 1.0;
        }
    }
    // Restores the kernel path, since the setting would otherwise carry over to later renders.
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

void print_hemisphere_rates(BenchContext& one, const Matrix3& view,
                            const std::vector<SurfaceHit>& points) {
    const HemisphereKernel* kernel = exact_hemisphere_kernel();
    std::printf("hemisphere_kernel=%s\n", kernel != nullptr ? kernel->name : "none");
    // Writing to a volatile forces each sum to be produced, which keeps the compiler from removing
    // the direction work.
    volatile float sink = 0.0f;
    const PathRates directions = compare_hemisphere_paths([&] { sink = all_directions(points); });
    const PathRates views =
        compare_hemisphere_paths([&] { one.render(view, false, RayPath::packets); });
    // Converts runs into directions: with 1000 points, 2 runs per second amount to 2000 * kAoRays
    // directions per second.
    const double per_run = static_cast<double>(points.size()) * kAoRays;
    std::printf("library_directions_per_cpu_second=%.0f\nkernel_directions_per_cpu_second=%.0f\n",
                directions.library * per_run, directions.kernel * per_run);
    std::printf("library_views_per_cpu_second=%.3f\nkernel_views_per_cpu_second=%.3f\n",
                views.library, views.kernel);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SCENE_FILE MIN_CPU_SECONDS\n", argv[0]);
        return 2;
    }
    try {
        const StoredScene stored = read_scene(argv[1]);
        // Text that is not a number yields 0, in which case the three-round minimum alone sets the
        // length of the measurement.
        const double min_cpu_seconds = std::atof(argv[2]);
        // Both contexts are built from the same stored scene, which is declared first and
        // therefore destroyed last.
        BenchContext one(stored, 1);
        BenchContext two(stored, 2);
        for (const bool silhouette : {false, true}) {
            bench_mode(stored, one, two, silhouette, min_cpu_seconds);
        }
        const std::vector<SurfaceHit> points = surface_points(one.state(), stored.view);
        // With no points the direction rates would be zero whatever the path, so this ends with an
        // error after the mode timings have already been printed.
        if (points.empty()) {
            throw std::runtime_error("the view shows no lit surface to cast rays from");
        }
        print_hemisphere_rates(one, stored.view, points);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "q5_render_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
