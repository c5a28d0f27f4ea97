#include "render/view_setup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/device.h"
#include "core/scene.h"
#include "render/camera.h"
#include "render/context.h"
#include "render/output.h"
#include "render/sampling.h"
#include "render/view_records.h"

namespace Sprell {
namespace {

constexpr float kEmptySceneStartDepth = -512.0f;
constexpr float kStartDepthMargin = 2.0f;  // rays start this far in front of the nearest corner
constexpr PixelRect kEmptySceneRect{-1, -1, 1, 1};
// How often a rendering thread asks whether the view should be abandoned.
constexpr std::chrono::milliseconds kInterruptPollInterval{50};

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

// upt of 0, inf or NaN turns the projection into zeros, infinities or NaN: no image can come
// of it, whatever the scene.
void check_units_per_tile(float upt) {
    if (!std::isfinite(upt) || upt == 0.0f) {
        throw std::runtime_error("units per tile must be a finite, non-zero number");
    }
}

// Rows of a view between the row workers and the output stage. Rows live in a small ring of
// slots; a row is turned into palette indices as soon as it and the row below it are rendered,
// in row order, by whichever worker finds it ready. Workers wait for a free slot only when they
// run more than a ring ahead of the output.
class RowPipeline {
  public:
    RowPipeline(std::uint32_t width, std::uint32_t height, unsigned workers, ImageBuilder& output)
        : width(width),
          height(height),
          slots(std::min(height, 2 * workers + 2)),
          rows(static_cast<std::size_t>(slots) * width),
          rendered(height, false),
          output(output) {}

    // The slot for `row`, emptied, once the row that used it before has been output; null
    // when the view is being abandoned.
    PixelSample* begin_row(std::uint32_t row) {
        std::unique_lock<std::mutex> lock(mutex);
        slot_free.wait(lock, [&] { return abandoned || row < next_output + slots; });
        if (abandoned) {
            return nullptr;
        }
        lock.unlock();
        PixelSample* pixels = slot(row);
        std::fill(pixels, pixels + width, PixelSample{});
        return pixels;
    }

    // Records the row as rendered and outputs every row that is ready, unless another worker
    // is already doing so (it then picks this row up as well).
    void end_row(std::uint32_t row) {
        std::unique_lock<std::mutex> lock(mutex);
        rendered[row] = true;
        if (outputting) {
            return;
        }
        outputting = true;
        while (!abandoned && ready(next_output)) {
            const std::uint32_t y = next_output;
            lock.unlock();
            output.add_row(slot(y), y + 1 < height ? slot(y + 1) : nullptr);
            lock.lock();
            ++next_output;
            slot_free.notify_all();
        }
        outputting = false;
    }

    // Wakes every waiting worker and stops the output; the view will not be finished.
    void abandon() {
        std::lock_guard<std::mutex> lock(mutex);
        abandoned = true;
        slot_free.notify_all();
    }

  private:
    PixelSample* slot(std::uint32_t row) {
        return rows.data() + static_cast<std::size_t>(row % slots) * width;
    }

    bool ready(std::uint32_t y) const {
        return y < height && rendered[y] && (y + 1 == height || rendered[y + 1]);
    }

    const std::uint32_t width;
    const std::uint32_t height;
    const std::uint32_t slots;  // at least two: a row is output together with the row below
    std::vector<PixelSample> rows;
    std::vector<bool> rendered;  // guarded by `mutex`
    ImageBuilder& output;
    std::mutex mutex;
    std::condition_variable slot_free;
    std::uint32_t next_output = 0;
    bool outputting = false;
    bool abandoned = false;
};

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

std::vector<std::uint32_t> shadow_ray_sources(const std::vector<Light>& lights) {
    const auto same_bits = [](Vector3 a, Vector3 b) {
        return std::bit_cast<std::uint32_t>(a.x) == std::bit_cast<std::uint32_t>(b.x) &&
               std::bit_cast<std::uint32_t>(a.y) == std::bit_cast<std::uint32_t>(b.y) &&
               std::bit_cast<std::uint32_t>(a.z) == std::bit_cast<std::uint32_t>(b.z);
    };
    std::vector<std::uint32_t> sources(lights.size());
    for (std::uint32_t k = 0; k < lights.size(); ++k) {
        sources[k] = k;
        for (std::uint32_t earlier = 0; earlier < k; ++earlier) {
            if (lights[earlier].shadow &&
                same_bits(lights[earlier].direction, lights[k].direction)) {
                sources[k] = earlier;
                break;
            }
        }
    }
    return sources;
}

Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette, RayPath path) {
    check_units_per_tile(context.units_per_tile);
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
    const float origin_x = static_cast<float>(rect.x0) - 0.5f;
    const float origin_y = static_cast<float>(rect.y0) - 0.5f;
    const std::vector<Light> lights = view_lights(context.lights, inverse(view));
    const std::vector<std::uint32_t> shadow_sources = shadow_ray_sources(lights);
    const Matrix3 camera_inverse = inverse(camera);
    check_camera_inverse(camera_inverse);
    ThreadPool& pool = context_thread_pool(context);
    ImageBuilder output(width, height, origin_x, origin_y, context.palette, context.dither_mode,
                        context.stability);
    RowPipeline pipeline(width, height, pool.worker_count(), output);
    std::atomic<bool> abandoned{false};
    const auto abandon = [&] {
        abandoned = true;
        pipeline.abandon();
    };
    const ViewJob job{scene, camera_inverse, z0,       silhouette, lights,   shadow_sources,
                      path,  width,          origin_x, origin_y,   abandoned};
    const auto row_job = [&](int row) {
        try {
            PixelSample* pixels = pipeline.begin_row(static_cast<std::uint32_t>(row));
            if (pixels == nullptr) {
                return;
            }
            render_row(job, row, pixels);
            // A library error on a worker surfaces through the pool to this caller.
            throw_pending_device_error();
            if (!abandoned) {
                pipeline.end_row(static_cast<std::uint32_t>(row));
            }
        } catch (...) {
            // Nothing may wait for a row that will never be finished.
            abandon();
            throw;
        }
    };
    const auto watch_for_interrupt = [&] {
        if (!abandoned && context.interrupted && context.interrupted()) {
            abandon();
        }
    };
    pool.run(static_cast<int>(height), row_job, watch_for_interrupt, kInterruptPollInterval);
    if (abandoned) {
        throw Interrupted();
    }
    return output.finish();
}

Image context_render_view(Context& context, const Matrix3& view) {
    return ContextRenderViewInternal(context, view, false);
}

Image context_render_silhouette(Context& context, const Matrix3& view) {
    return ContextRenderViewInternal(context, view, true);
}

}  // namespace Sprell
