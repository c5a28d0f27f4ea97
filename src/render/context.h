// The renderer's long-lived state (device, settings, projection, palette, worker pool) and the
// scene of one sprite that it holds between begin and end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "core/embree_adapter.h"
#include "core/records.h"
#include "core/scene.h"
#include "core/thread_pool.h"
#include "palette/palette.h"

namespace Sprell {

inline constexpr unsigned kMaxWorkers = 256;

struct Context {
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    std::vector<Light> lights;
    std::uint8_t dither_mode = DITHER_NONE;
    float stability = 0.0f;
    Matrix3 projection;
    RTCDevice device = nullptr;  // owned: released by the destructor, after the scene
    std::unique_ptr<Scene> scene;
    PaletteData palette;
    std::unique_ptr<ThreadPool> thread_pool;
    float units_per_tile = 0.0f;
    // The process whose threads the pool holds: a forked child inherits none of them.
    pid_t pool_process = 0;
    // Asked on the calling thread every few tens of milliseconds while a view renders or a
    // scene is committed; true abandons the work, which then ends in Interrupted. May be empty.
    std::function<bool()> interrupted;
};

// A view or a scene's commit abandoned because the Context's `interrupted` check asked for it.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "rendering interrupted"; }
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
// Commits the scene and finds its tie bands; an interrupted commit leaves the scene without
// them, to be committed again or ended.
void context_finalize_scene(Context& context);
void context_end_scene(Context& context);

}  // namespace Sprell
