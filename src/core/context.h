// The renderer's long-lived state (device, settings, projection, palette, worker pool) and the
// scene of one sprite that it holds between begin and end.
#pragma once

#include <sys/types.h>

#include <bitset>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "core/embree_adapter.h"
#include "core/records.h"
#include "core/thread_pool.h"
#include "palette/palette.h"

namespace Sprell {

inline constexpr std::uint32_t kMaxSceneMeshes = 128;
inline constexpr unsigned kMaxWorkers = 256;

// Sees every ray a scene is asked about, just before Embree traces it. Only the benchmark
// installs one, to count the rays of a view and to replay them on their own.
class RayObserver {
  public:
    virtual ~RayObserver() = default;
    virtual void single(const RTCRay& ray, bool occlusion) = 0;
    // Packets as handed to Embree: `valid` marks the traced lanes with -1.
    virtual void packet(const int* valid, const RTCRayHit16& rays) = 0;
    virtual void packet(const int* valid, const RTCRay16& rays) = 0;
    virtual void packet(const int* valid, const RTCRay8& rays) = 0;
};

struct Scene {
    Scene() = default;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    ~Scene();

    // Slot i holds the i-th mesh added; its Embree geometry id is i.
    const Mesh* meshes[kMaxSceneMeshes] = {};
    std::bitset<kMaxSceneMeshes> mask_meshes;
    std::bitset<kMaxSceneMeshes> ghost_meshes;
    std::uint32_t mesh_count = 0;
    float min_x = std::numeric_limits<float>::infinity();
    float max_x = -std::numeric_limits<float>::infinity();
    float min_y = std::numeric_limits<float>::infinity();
    float max_y = -std::numeric_limits<float>::infinity();
    float min_z = std::numeric_limits<float>::infinity();
    float max_z = -std::numeric_limits<float>::infinity();
    RTCDevice device = nullptr;  // borrowed from the Context
    RTCScene embree_scene = nullptr;
    RayObserver* ray_observer = nullptr;  // not owned; null outside the benchmark
};

struct Context {
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    std::vector<Light> lights;
    std::uint8_t dither_mode = DITHER_NONE;
    float stability = 0.0f;
    Matrix3 projection;
    RTCDevice device = nullptr;
    std::unique_ptr<Scene> scene;
    PaletteData palette;
    std::unique_ptr<ThreadPool> thread_pool;
    float units_per_tile = 0.0f;
    // The process whose threads the pool holds: a forked child inherits none of them.
    pid_t pool_process = 0;
    // Asked on the rendering thread every few tens of milliseconds while a view renders; true
    // abandons the view, which then ends in ViewInterrupted. May be empty.
    std::function<bool()> interrupted;
};

// A view abandoned because the Context's `interrupted` check asked for it.
struct ViewInterrupted : std::exception {
    const char* what() const noexcept override { return "view rendering interrupted"; }
};

void context_init(Context& context, const Light* lights, std::size_t light_count,
                  std::uint8_t dither_mode, float stability, const PaletteData& palette, float upt);

// Isometric projection scaled by 1 / upt: rows give image x, image y and depth.
Matrix3 isometric_projection(float upt);

// The Context's pool, started anew when this process is a fork of the one that started it.
ThreadPool& context_thread_pool(Context& context);

// Worker count from the hardware report and the HARBANE_Q5_NUM_THREADS value (may be null).
unsigned choose_worker_count(unsigned hardware_threads, const char* env_value);

void context_begin_scene(Context& context);
void context_add_model(Context& context, const Mesh& mesh, Transform transform, MeshFlag flags);
void context_finalize_scene(Context& context);
void context_end_scene(Context& context);

void scene_add_mesh(Scene& scene, const Mesh& mesh,
                    const std::function<Vertex(Vector3, Vector3)>& transform, MeshFlag flags);

// Placement of one vertex: position by matrix and translation, normal by the matrix alone.
Vertex transform_vertex(const Transform& transform, Vector3 position, Vector3 normal);

// Lets occlusion rays pass through faces whose geometric normal points along the ray.
void backface_occlusion_filter(const RTCFilterFunctionNArguments* args);

// Embree reports errors through a callback that must not throw; the handler records the error
// for the calling thread and the code that made the call raises it afterwards.
void throw_pending_device_error();

}  // namespace Sprell
