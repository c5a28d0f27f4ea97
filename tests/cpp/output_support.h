// A whole view held as one buffer of pixel records, and its image built from the buffer row by
// row as a view render builds it: what the output tests need and the renderer does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "palette/palette.h"
#include "render/output.h"
#include "render/view_records.h"

namespace Sprell::test_support {

struct ViewBuffer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float origin_x = 0.0f;  // projected position of the centre of pixel (0, 0)
    float origin_y = 0.0f;
    std::vector<PixelSample> pixels;  // row-major
};

// Crops the buffer to its covered pixels and turns them into palette indices.
inline Image build_image(ViewBuffer& buffer, const PaletteData& palette, std::uint8_t dither_mode,
                         float stability) {
    ImageBuilder builder(buffer.width, buffer.height, buffer.origin_x, buffer.origin_y, palette,
                         dither_mode, stability);
    for (std::uint32_t y = 0; y < buffer.height; ++y) {
        PixelSample* row = buffer.pixels.data() + static_cast<std::size_t>(y) * buffer.width;
        builder.add_row(row, y + 1 < buffer.height ? row + buffer.width : nullptr);
    }
    return builder.finish();
}

}  // namespace Sprell::test_support
