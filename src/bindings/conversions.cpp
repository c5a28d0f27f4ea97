/*
 * Checks the shape of Python arguments and copies their numbers into the core's plain records, so
 * a result holds no reference to Python memory. A wrong shape or length throws
 * std::invalid_argument, which pybind11 raises as ValueError.
 */
#include "bindings/conversions.h"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace Sprell {

Vector3 array_to_vector3(const FloatArray& array) {
    // The rank is tested first because shape(i) itself throws for an axis the array lacks.
    if (array.ndim() != 1 || array.shape(0) != 3) {
        throw std::invalid_argument("vector must be a (3,) float array");
    }
    const float* a = array.data();
    return {a[0], a[1], a[2]};
}

Matrix3 array_to_matrix3(const FloatArray& array) {
    if (array.ndim() != 2 || array.shape(0) != 3 || array.shape(1) != 3) {
        throw std::invalid_argument("matrix must be a (3, 3) float array");
    }
    Matrix3 matrix;
    const float* a = array.data();
    // FloatArray is C-contiguous, matching Matrix3's row-major order: a[5] is row 1, column 2 in
    // both.
    for (int k = 0; k < 9; ++k) {
        matrix.m[k] = a[k];
    }
    return matrix;
}

Vector3 sequence_to_vector3(py::handle object) {
    if (!PySequence_Check(object.ptr())) {
        throw py::type_error(std::string("Object of type '") + Py_TYPE(object.ptr())->tp_name +
                             "' is not an instance of 'sequence'");
    }
    // Borrowing takes an extra reference, released on return or throw; the caller's own stays
    // untouched.
    const auto sequence = py::reinterpret_borrow<py::sequence>(object);
    if (py::len(sequence) != 3) {
        throw std::invalid_argument("vector must have 3 components");
    }
    // Items are taken last to first, so with several bad items the error names the last one.
    const float z = sequence[2].cast<float>();
    const float y = sequence[1].cast<float>();
    const float x = sequence[0].cast<float>();
    return {x, y, z};
}

}  // namespace Sprell
