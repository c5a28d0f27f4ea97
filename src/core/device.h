// The Embree device, and how an error inside an Embree call reaches the code that made it.
#pragma once

#include "core/embree_adapter.h"

namespace Sprell {

// A new device whose errors are recorded for throw_pending_device_error; the caller owns it.
RTCDevice new_device();

// Embree reports errors through a callback that must not throw; the handler records the error
// for the calling thread and the code that made the call raises it afterwards.
void throw_pending_device_error();

}  // namespace Sprell
