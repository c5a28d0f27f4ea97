// Conversions from Python arguments to core records, shared by every method of the module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/records.h"

namespace Sprell {

// Array parameters arrive as C-contiguous arrays of their element type, cast when needed.
using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using IndexArray =
    pybind11::array_t<std::uint32_t, pybind11::array::c_style | pybind11::array::forcecast>;

Vector3 array_to_vector3(const FloatArray& array);
Matrix3 array_to_matrix3(const FloatArray& array);

// Three numbers from any Python sequence; raises TypeError for a non-sequence.
Vector3 sequence_to_vector3(pybind11::handle object);

// Registers the Context class on the module.
void bind_context(pybind11::module_& module);

}  // namespace Sprell
