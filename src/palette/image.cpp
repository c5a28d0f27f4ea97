#include <algorithm>
#include <cmath>

#include "palette/palette.h"
#include "render/view.h"

namespace Sprell {
namespace {

// The smallest box holding every covered pixel; (0, 0, 0, 0) when none is covered.
CropBox covered_box(const ViewBuffer& buffer) {
    CropBox box{static_cast<std::int32_t>(buffer.width), static_cast<std::int32_t>(buffer.height),
                -1, -1};
    for (std::uint32_t y = 0; y < buffer.height; ++y) {
        for (std::uint32_t x = 0; x < buffer.width; ++x) {
            if (buffer.pixels[static_cast<std::size_t>(y) * buffer.width + x].region == kNoRegion) {
                continue;
            }
            box.min_x = std::min(box.min_x, static_cast<std::int32_t>(x));
            box.max_x = std::max(box.max_x, static_cast<std::int32_t>(x));
            box.min_y = std::min(box.min_y, static_cast<std::int32_t>(y));
            box.max_y = std::max(box.max_y, static_cast<std::int32_t>(y));
        }
    }
    return box.max_x < 0 ? CropBox{} : box;
}

}  // namespace

Image build_image(ViewBuffer& buffer, const PaletteData& palette, std::uint8_t dither_mode,
                  float stability) {
    const CropBox box = covered_box(buffer);
    Image image;
    image.width = static_cast<std::uint16_t>(box.max_x - box.min_x + 1);
    image.height = static_cast<std::uint16_t>(box.max_y - box.min_y + 1);
    image.x_offset = static_cast<std::int16_t>(
        static_cast<std::int32_t>(std::floor(buffer.origin_x)) + box.min_x);
    image.y_offset = static_cast<std::int16_t>(
        static_cast<std::int32_t>(std::floor(buffer.origin_y)) + box.min_y);
    image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, 0);
    quantize_pixels(buffer, box, palette, dither_mode, stability, image);
    return image;
}

}  // namespace Sprell
