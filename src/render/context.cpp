#include "render/context.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/device.h"
#include "render/tie_bands.h"

namespace Sprell {
namespace {

constexpr float kIsoX = 32.0f;
constexpr float kIsoY = 16.0f;
constexpr float kIsoYVertical = 39.191833f;      // 16 * sqrt(6) to six decimals
constexpr float kIsoDepth = 27.712812f;          // 16 * sqrt(3) to six decimals
constexpr float kIsoDepthVertical = 22.627417f;  // 16 * sqrt(2) to six decimals

// A pool inherited through fork has no threads here and its lock may be held forever, so it is
// never touched again, not even by its destructor: its memory is left as it is.
void abandon_inherited_pool(Context& context) {
    if (context.thread_pool && context.pool_process != getpid()) {
        static_cast<void>(context.thread_pool.release());
    }
}

}  // namespace

Matrix3 isometric_projection(float upt) {
    // True divisions, not multiplications by 1 / upt, so each entry rounds once.
    return Matrix3{{kIsoX / upt, 0.0f, -kIsoX / upt,                   //
                    -kIsoY / upt, -kIsoYVertical / upt, -kIsoY / upt,  //
                    kIsoDepth / upt, -kIsoDepthVertical / upt, kIsoDepth / upt}};
}

unsigned choose_worker_count(unsigned hardware_threads, const char* env_value) {
    unsigned count = hardware_threads == 0 ? 1 : std::min(hardware_threads, kMaxWorkers);
    if (env_value == nullptr) {
        return count;
    }
    char* end = nullptr;
    const long parsed = std::strtol(env_value, &end, 10);
    if (end != env_value && parsed > 0) {
        count =
            parsed > static_cast<long>(kMaxWorkers) ? kMaxWorkers : static_cast<unsigned>(parsed);
    }
    return count;
}

void context_init(Context& context, const Light* lights, std::size_t light_count,
                  std::uint8_t dither_mode, float stability, const PaletteData& palette,
                  float upt) {
    context.device = new_device();
    context.lights.assign(lights, lights + light_count);
    context.dither_mode = dither_mode;
    context.stability = stability;
    context.projection = isometric_projection(upt);
    context.palette = palette;
    context.units_per_tile = upt;
    const unsigned workers = choose_worker_count(std::thread::hardware_concurrency(),
                                                 std::getenv("HARBANE_Q5_NUM_THREADS"));
    context.thread_pool = std::make_unique<ThreadPool>(workers);
    context.pool_process = getpid();
}

ThreadPool& context_thread_pool(Context& context) {
    if (context.pool_process != getpid()) {
        const unsigned workers = context.thread_pool->worker_count();
        abandon_inherited_pool(context);
        context.thread_pool = std::make_unique<ThreadPool>(workers);
        context.pool_process = getpid();
    }
    return *context.thread_pool;
}

Context::~Context() {
    abandon_inherited_pool(*this);
    thread_pool.reset();
    scene.reset();
    if (device != nullptr) {
        rtcReleaseDevice(device);
    }
}

void context_begin_scene(Context& context) {
    auto scene = std::make_unique<Scene>();
    scene->device = context.device;
    scene->embree_scene = rtcNewScene(context.device);
    throw_pending_device_error();
    if (scene->embree_scene == nullptr) {
        throw std::runtime_error("Embree: failed to create scene");
    }
    // Without the robust mode, camera rays aimed exactly at an edge shared by two triangles can
    // slip through a closed mesh; an orthographic pixel grid hits such edges often.
    rtcSetSceneFlags(scene->embree_scene, RTC_SCENE_FLAG_ROBUST);
    throw_pending_device_error();
    // The new scene is installed before the old one is released.
    std::unique_ptr<Scene> previous = std::exchange(context.scene, std::move(scene));
    previous.reset();
}

void context_add_model(Context& context, const Mesh& mesh, Transform transform, MeshFlag flags) {
    scene_add_mesh(
        *context.scene, mesh,
        [transform](Vector3 position, Vector3 normal) {
            return transform_vertex(transform, position, normal);
        },
        flags);
}

void context_finalize_scene(Context& context) {
    rtcCommitScene(context.scene->embree_scene);
    throw_pending_device_error();
    if (find_tie_bands(*context.scene, context_thread_pool(context), context.interrupted)
            .interrupted) {
        throw Interrupted();
    }
}

void context_end_scene(Context& context) {
    context.scene.reset();
}

}  // namespace Sprell
