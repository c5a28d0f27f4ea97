/*
 * Turns a rendered view into a cropped image of palette indices. build_image hands the rows to an
 * ImageBuilder from top to bottom, and finish then packs the covered box to the front of the index
 * buffer and moves that buffer into the image, which leaves the builder spent.
 */
#include <cmath>
#include <cstring>

#include "palette/palette.h"
#include "render/view.h"

namespace Sprell {

// Floor, unlike a plain cast, keeps negative origins on the right pixel: -0.5 becomes -1, not 0.
// The palette is held by reference and must outlive the builder.
ImageBuilder::ImageBuilder(std::uint32_t width, std::uint32_t height, float origin_x,
                           float origin_y, const PaletteData& palette, std::uint8_t dither_mode,
                           float stability)
    : width(width),
      grid_x(static_cast<std::int32_t>(std::floor(origin_x))),
      grid_y(static_cast<std::int32_t>(std::floor(origin_y))),
      palette(palette),
      linear(linearize(palette)),
      dither_mode(dither_mode),
      stability(stability),
      indices(static_cast<std::size_t>(width) * height, 0) {}

Image ImageBuilder::finish() {
    // With nothing covered the image is the single pixel at the buffer's corner.
    const CropBox box = covered.max_x < 0 ? CropBox{} : covered;
    Image image;
    // Box bounds are inclusive, hence the + 1: columns 3 to 7 make a width of 5.
    image.width = static_cast<std::uint16_t>(box.max_x - box.min_x + 1);
    image.height = static_cast<std::uint16_t>(box.max_y - box.min_y + 1);
    image.x_offset = static_cast<std::int16_t>(grid_x + box.min_x);
    image.y_offset = static_cast<std::int16_t>(grid_y + box.min_y);
    // The crop moves each row towards the front, so it can reuse the pixels' own storage.
    const std::size_t crop_width = image.width;
    // Rows must go in ascending order so that none is overwritten before it is read. With width 10
    // and a box starting at (3, 2), 5 wide, row 3 moves from offset 33 to 5.
    for (std::int32_t y = box.min_y; y <= box.max_y; ++y) {
        std::memmove(indices.data() + (y - box.min_y) * crop_width,
                     indices.data() + static_cast<std::size_t>(y) * width + box.min_x, crop_width);
    }
    indices.resize(crop_width * image.height);
    image.pixels = std::move(indices);
    return image;
}

Image build_image(ViewBuffer& buffer, const PaletteData& palette, std::uint8_t dither_mode,
                  float stability) {
    ImageBuilder builder(buffer.width, buffer.height, buffer.origin_x, buffer.origin_y, palette,
                         dither_mode, stability);
    for (std::uint32_t y = 0; y < buffer.height; ++y) {
        PixelSample* row = buffer.pixels.data() + static_cast<std::size_t>(y) * buffer.width;
        builder.add_row(row, y + 1 < buffer.height ? row + buffer.width : nullptr);
    }
    return builder.finish();
}

}  // namespace Sprell
