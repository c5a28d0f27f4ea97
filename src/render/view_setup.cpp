#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "render/view.h"

namespace Sprell {
namespace {

constexpr float kEmptySceneStartDepth = -512.0f;
constexpr float kStartDepthMargin = 2.0f;  // rays start this far in front of the nearest corner
constexpr PixelRect kEmptySceneRect{-1, -1, 1, 1};

bool scene_is_empty(const Scene& scene) {
    return scene.min_x > scene.max_x;
}

std::array<Vector3, 8> box_corners(const Scene& scene) {
    return {{{scene.min_x, scene.min_y, scene.min_z},
             {scene.max_x, scene.min_y, scene.min_z},
             {scene.min_x, scene.max_y, scene.min_z},
             {scene.max_x, scene.max_y, scene.min_z},
             {scene.min_x, scene.min_y, scene.max_z},
             {scene.max_x, scene.min_y, scene.max_z},
             {scene.min_x, scene.max_y, scene.max_z},
             {scene.max_x, scene.max_y, scene.max_z}}};
}

Vector3 matrix_row(const Matrix3& m, int row) {
    return {m.m[row * 3 + 0], m.m[row * 3 + 1], m.m[row * 3 + 2]};
}

// Pixel coordinates must fit comfortably in 32 bits, so that the width and height computed
// from them cannot overflow; anything beyond is far over the size limit anyway.
constexpr float kMaxPixelCoordinate = 536870912.0f;  // 2^29

[[noreturn]] void throw_non_finite_bounds() {
    throw std::runtime_error(
        "Scene bounds are not finite under this view: check the mesh vertex positions and the "
        "view matrix for inf or NaN values.");
}

void check_projected_corner(float sx, float sy) {
    if (!std::isfinite(sx) || !std::isfinite(sy)) {
        throw_non_finite_bounds();
    }
    if (std::fabs(sx) > kMaxPixelCoordinate || std::fabs(sy) > kMaxPixelCoordinate) {
        throw std::runtime_error(
            "Scene bounds too large to render (far beyond 16384x16384 pixels). Check "
            "units_per_tile or scene scale.");
    }
}

float start_depth(const Scene& scene, const Matrix3& camera) {
    if (scene_is_empty(scene)) {
        return kEmptySceneStartDepth;
    }
    const Vector3 depth_row = matrix_row(camera, 2);
    float nearest = std::numeric_limits<float>::infinity();
    for (const Vector3& corner : box_corners(scene)) {
        const float depth = dot(depth_row, corner);
        if (!std::isfinite(depth)) {
            throw_non_finite_bounds();
        }
        nearest = std::min(nearest, depth);
    }
    return nearest - kStartDepthMargin;
}

std::vector<Light> view_lights(const std::vector<Light>& lights, const Matrix3& view_inverse) {
    std::vector<Light> turned;
    turned.reserve(lights.size());
    for (Light light : lights) {
        light.direction = view_inverse * light.direction;
        turned.push_back(light);
    }
    return turned;
}

// A nearly singular camera can invert to infinities; rays built from them are meaningless.
void check_camera_inverse(const Matrix3& camera_inverse) {
    for (float value : camera_inverse.m) {
        if (!std::isfinite(value)) {
            throw std::runtime_error(
                "View matrix is too close to singular to render: its inverse is not finite.");
        }
    }
}

}  // namespace

PixelRect projected_bounds(const Scene& scene, const Matrix3& camera) {
    if (scene_is_empty(scene)) {
        return kEmptySceneRect;
    }
    const Vector3 x_row = matrix_row(camera, 0);
    const Vector3 y_row = matrix_row(camera, 1);
    float min_x = std::numeric_limits<float>::infinity();
    float max_x = -std::numeric_limits<float>::infinity();
    float min_y = min_x;
    float max_y = max_x;
    for (const Vector3& corner : box_corners(scene)) {
        const float sx = dot(x_row, corner);
        const float sy = dot(y_row, corner);
        check_projected_corner(sx, sy);
        min_x = std::min(min_x, std::floor(sx));
        max_x = std::max(max_x, std::ceil(sx));
        min_y = std::min(min_y, std::floor(sy));
        max_y = std::max(max_y, std::ceil(sy));
    }
    return {static_cast<std::int32_t>(min_x) - 1, static_cast<std::int32_t>(min_y) - 1,
            static_cast<std::int32_t>(max_x) + 1, static_cast<std::int32_t>(max_y) + 1};
}

Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette) {
    const Scene& scene = *context.scene;
    const Matrix3 camera = context.projection * view;
    const PixelRect rect = projected_bounds(scene, camera);
    const float z0 = start_depth(scene, camera);
    const auto width = static_cast<std::uint32_t>(rect.x1 - rect.x0 + 1);
    const auto height = static_cast<std::uint32_t>(rect.y1 - rect.y0 + 1);
    if (width > kMaxViewSide || height > kMaxViewSide) {
        throw std::runtime_error("Scene bounds too large to render (" + std::to_string(width) +
                                 "x" + std::to_string(height) +
                                 " pixels; max 16384x16384). Check units_per_tile or scene scale.");
    }
    ViewBuffer buffer;
    buffer.width = width;
    buffer.height = height;
    buffer.origin_x = static_cast<float>(rect.x0) - 0.5f;
    buffer.origin_y = static_cast<float>(rect.y0) - 0.5f;
    buffer.pixels.assign(static_cast<std::size_t>(width) * height, PixelSample{});
    const std::vector<Light> lights = view_lights(context.lights, inverse(view));
    const Matrix3 camera_inverse = inverse(camera);
    check_camera_inverse(camera_inverse);
    const ViewJob job{scene, camera_inverse, z0, silhouette, lights, buffer};
    context.thread_pool->run(static_cast<int>(height), [&job](int row) {
        render_row(job, row);
        // A library error on a worker surfaces through the pool to this caller.
        throw_pending_device_error();
    });
    return build_image(buffer, context.palette, context.dither_mode, context.stability);
}

Image context_render_view(Context& context, const Matrix3& view) {
    return ContextRenderViewInternal(context, view, false);
}

Image context_render_silhouette(Context& context, const Matrix3& view) {
    return ContextRenderViewInternal(context, view, true);
}

}  // namespace Sprell
