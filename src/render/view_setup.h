// A whole view: its pixel rectangle and lights, the row workers, and the indexed image they
// make through the output stage.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "core/scene.h"
#include "render/context.h"
#include "render/output.h"
#include "render/view_records.h"

namespace Sprell {

inline constexpr std::uint32_t kMaxViewSide = 16384;

struct PixelRect {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
};

PixelRect projected_bounds(const Scene& scene, const Matrix3& camera);
std::vector<std::uint32_t> shadow_ray_sources(const std::vector<Light>& lights);
Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette,
                                RayPath path = RayPath::packets);
Image context_render_view(Context& context, const Matrix3& view);
Image context_render_silhouette(Context& context, const Matrix3& view);

}  // namespace Sprell
