/*
 * Creates Embree devices and turns the errors they report into C++ exceptions. The callback stores
 * an error in a thread-local record, which throw_pending_device_error later raises and clears. The
 * check must therefore run on the thread where the callback ran.
 */
#include "core/device.h"

#include <stdexcept>
#include <string>
#include <utility>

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
        // An error nobody raises stays pending and hides later ones on this thread.
        return;
    }
    t_device_error.pending = true;
    t_device_error.code = static_cast<int>(code);
    t_device_error.message = message != nullptr ? message : "";
}

}  // namespace

RTCDevice new_device() {
    RTCDevice device = rtcNewDevice(nullptr);
    if (device == nullptr) {
        throw std::runtime_error("Embree: cannot create device (error " +
                                 std::to_string(static_cast<int>(rtcGetDeviceError(nullptr))) +
                                 ")");
    }
    rtcSetDeviceErrorFunction(device, device_error_handler, nullptr);
    return device;
}

void throw_pending_device_error() {
    if (!t_device_error.pending) {
        return;
    }
    DeviceError error = std::move(t_device_error);
    // The move leaves pending set, so without this reset the next check would throw again.
    t_device_error = DeviceError{};
    throw std::runtime_error("Embree error " + std::to_string(error.code) + ": " + error.message);
}

}  // namespace Sprell
