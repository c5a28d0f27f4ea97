#include "render/camera.h"

namespace Sprell {

Matrix3 inverse(const Matrix3& matrix) {
    const float a = matrix.m[0], b = matrix.m[1], c = matrix.m[2];
    const float d = matrix.m[3], e = matrix.m[4], f = matrix.m[5];
    const float g = matrix.m[6], h = matrix.m[7], i = matrix.m[8];
    const float det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    // A singular camera still renders (every ray along +z) rather than failing the view.
    if (det == 0.0f) {
        return identity_matrix();
    }
    const float s = 1.0f / det;
    return Matrix3{{(e * i - f * h) * s, (c * h - b * i) * s, (b * f - c * e) * s,  //
                    (f * g - d * i) * s, (a * i - c * g) * s, (c * d - a * f) * s,  //
                    (d * h - e * g) * s, (b * g - a * h) * s, (a * e - b * d) * s}};
}

Vector3 camera_direction(const Matrix3& camera_inverse) {
    // Unnormalised: the ray parameter is projected depth beyond z0 for every ray.
    return camera_inverse * Vector3{0.0f, 0.0f, 1.0f};
}

Ray camera_ray(const Matrix3& camera_inverse, float sx, float sy, float z0) {
    return {camera_inverse * Vector3{sx, sy, z0}, camera_direction(camera_inverse)};
}

Vector3 view_vector(const Matrix3& camera_inverse) {
    return normalized_or_zero(camera_inverse * Vector3{0.0f, 0.0f, -1.0f});
}

}  // namespace Sprell
