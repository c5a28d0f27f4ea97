#include "core/context.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace Sprell {
namespace {

struct DeviceError {
    bool pending = false;
    int code = 0;
    std::string message;
};

thread_local DeviceError t_device_error;

void device_error_handler(void* /*user*/, RTCError code, const char* message) {
    // Keep the first error of a call; later ones are usually its consequences.
    if (t_device_error.pending) {
        return;
    }
    t_device_error.pending = true;
    t_device_error.code = static_cast<int>(code);
    t_device_error.message = message != nullptr ? message : "";
}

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

void throw_pending_device_error() {
    if (!t_device_error.pending) {
        return;
    }
    DeviceError error = std::move(t_device_error);
    t_device_error = DeviceError{};
    throw std::runtime_error("Embree error " + std::to_string(error.code) + ": " + error.message);
}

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
    RTCDevice device = rtcNewDevice(nullptr);
    if (device == nullptr) {
        throw std::runtime_error("Embree: cannot create device (error " +
                                 std::to_string(static_cast<int>(rtcGetDeviceError(nullptr))) +
                                 ")");
    }
    rtcSetDeviceErrorFunction(device, device_error_handler, nullptr);
    context.device = device;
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

}  // namespace Sprell
