// The output stage: a view's rows, as they are rendered, to its cropped palette-indexed image.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "palette/palette.h"
#include "render/view_records.h"

namespace Sprell {

struct CropBox {
    std::int32_t min_x = 0;
    std::int32_t min_y = 0;
    std::int32_t max_x = 0;
    std::int32_t max_y = 0;
};

struct Image {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::int16_t x_offset = 0;
    std::int16_t y_offset = 0;
    std::vector<std::uint8_t> pixels;  // width * height palette indices, 0 = uncovered
};

// Turns the rows of a view into its cropped indexed image, one row at a time and in order.
// Error diffusion reaches only one row ahead, so a view needs the samples of a few rows at
// once and one byte per pixel, never a sample record for every pixel.
class ImageBuilder {
  public:
    // The view's size and the projected position of the centre of its pixel (0, 0).
    ImageBuilder(std::uint32_t width, std::uint32_t height, float origin_x, float origin_y,
                 const PaletteData& palette, std::uint8_t dither_mode, float stability);

    // Quantises the next row. `below` is the row after it, already rendered, or null for the
    // last row; error diffusion changes the colours of both.
    void add_row(PixelSample* row, PixelSample* below);

    // The image cropped to the covered pixels, once every row has been added.
    Image finish();

  private:
    // Palette index of row[x] (row y); `d` is the direction the row is visited in.
    std::uint8_t quantize_pixel(PixelSample* row, PixelSample* below, std::int32_t x,
                                std::int32_t y, std::int32_t d);
    // The match of a region and sRGB colour, the last one's again when both repeat: runs of
    // equal colours are the rule (silhouettes, flat faces), and the search is pure.
    ColorMatch match_color(int region, Rgb8 s);

    std::uint32_t width;
    std::int32_t grid_x;  // projected pixel of the buffer's column 0 and row 0
    std::int32_t grid_y;
    const PaletteData& palette;
    LinearPalette linear;
    std::uint8_t dither_mode;
    float stability;
    std::uint32_t next_row = 0;
    int last_region = -1;  // no match made yet
    Rgb8 last_color;
    ColorMatch last_match;
    CropBox covered{std::numeric_limits<std::int32_t>::max(),
                    std::numeric_limits<std::int32_t>::max(), -1, -1};
    std::vector<std::uint8_t> indices;  // one per pixel of the view, row-major
};

}  // namespace Sprell
