// The orthographic camera: the rays through projected points and the direction to the viewer.
#pragma once

#include "core/records.h"

namespace Sprell {

struct Ray {
    Vector3 origin;
    Vector3 direction;
};

Matrix3 inverse(const Matrix3& m);  // identity when the determinant is exactly 0
Vector3 camera_direction(const Matrix3& camera_inverse);  // the same for every camera ray
Ray camera_ray(const Matrix3& camera_inverse, float sx, float sy, float z0);
// Unit vector from the surface towards the viewer.
Vector3 view_vector(const Matrix3& camera_inverse);

}  // namespace Sprell
