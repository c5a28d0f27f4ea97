/*
 * Turns rendered rows of linear colour into palette indices and crops them to the covered area.
 * add_row takes rows from the top down and passes each covered pixel to quantize_pixel, which
 * posterises and perhaps dithers its colour and looks it up through match_color. Under
 * Floyd-Steinberg, part of the match error is added to pixels not yet visited, so the samples
 * passed as `below` must come back as the next `row` for it to count. finish comes last, since it
 * moves the index buffer out.
 */
#include "render/output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "palette/palette.h"
#include "render/view_records.h"

namespace Sprell {
namespace {

// Only 30% of each pixel's error travels on (0.3 times the classic 7, 3, 5, 1 sixteenths).
constexpr float kDiffuseAhead = 0.13125f;
constexpr float kDiffuseBelowBehind = 0.05625f;
constexpr float kDiffuseBelow = 0.09375f;
constexpr float kDiffuseBelowAhead = 0.01875f;

// Error from a no-bleed surface stays within no-bleed pixels.
void diffuse_error(PixelSample& pixel, bool from_no_bleed, Vector3 error, float weight) {
    // The test is one-way: a no-bleed pixel still receives error from ordinary neighbours.
    if (from_no_bleed && (pixel.flags & MATERIAL_NO_BLEED) == 0) {
        return;
    }
    pixel.color = pixel.color + error * weight;
}

}  // namespace

// The palette is kept by reference, so it must outlive the builder.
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
    // Box bounds are inclusive: columns 3 to 7 give a width of 5.
    image.width = static_cast<std::uint16_t>(box.max_x - box.min_x + 1);
    image.height = static_cast<std::uint16_t>(box.max_y - box.min_y + 1);
    image.x_offset = static_cast<std::int16_t>(grid_x + box.min_x);
    image.y_offset = static_cast<std::int16_t>(grid_y + box.min_y);
    // The crop moves each row towards the front, so it can reuse the pixels' own storage.
    const std::size_t crop_width = image.width;
    // Rows must be copied from the top down, so that no row is overwritten before it is read. With
    // width 10 and a box from column 3, row 2 that is 5 wide, row 2 moves from index 23 to 0 and
    // row 3 from 33 to 5. Source and destination can overlap, hence memmove.
    for (std::int32_t y = box.min_y; y <= box.max_y; ++y) {
        std::memmove(indices.data() + (y - box.min_y) * crop_width,
                     indices.data() + static_cast<std::size_t>(y) * width + box.min_x, crop_width);
    }
    indices.resize(crop_width * image.height);
    image.pixels = std::move(indices);
    return image;
}

void ImageBuilder::add_row(PixelSample* row, PixelSample* below) {
    const auto y = static_cast<std::int32_t>(next_row++);
    const auto last = static_cast<std::int32_t>(width) - 1;
    std::uint8_t* out = indices.data() + static_cast<std::size_t>(y) * width;
    // Serpentine order, with the parity of the view's row so cropping never changes it.
    const bool forward = y % 2 == 0;
    for (std::int32_t step = 0; step <= last; ++step) {
        const std::int32_t x = forward ? step : last - step;
        // A skipped pixel keeps index 0 and leaves the box alone; error that was diffused into it
        // is dropped.
        if (row[x].region == kNoRegion) {
            continue;
        }
        covered.min_x = std::min(covered.min_x, x);
        covered.max_x = std::max(covered.max_x, x);
        covered.min_y = std::min(covered.min_y, y);
        // Rows arrive in ascending order, so the latest covered row is the maximum.
        covered.max_y = y;
        out[x] = quantize_pixel(row, below, x, y, forward ? 1 : -1);
    }
}

ColorMatch ImageBuilder::match_color(int region, Rgb8 s) {
    // The initial region of -1 matches no real region, so the first call always searches.
    if (region != last_region || !(s == last_color)) {
        last_match = match_region_color(palette, linear, region, srgb_to_linear(s));
        last_region = region;
        last_color = s;
    }
    return last_match;
}

std::uint8_t ImageBuilder::quantize_pixel(PixelSample* row, PixelSample* below, std::int32_t x,
                                          std::int32_t y, std::int32_t d) {
    const PixelSample& pixel = row[x];
    Rgb8 s = linear_to_srgb(pixel.color);
    s = {posterize_byte(s.r, stability), posterize_byte(s.g, stability),
         posterize_byte(s.b, stability)};
    if (dither_mode == DITHER_BAYER || dither_mode == DITHER_BLUE_NOISE) {
        // Adding the grid position ties the dither pattern to projected pixels, not to the
        // buffer's corner.
        s = apply_ordered_dither(s, ordered_dither_offset(dither_mode, x + grid_x, y + grid_y));
    }
    // The match sees only the posterised, dithered colour, so the error passed on below excludes
    // what posterising removed.
    const ColorMatch match = match_color(pixel.region % kRegionCount, s);
    if (dither_mode == DITHER_FLOYD_STEINBERG) {
        const bool no_bleed = (pixel.flags & MATERIAL_NO_BLEED) != 0;
        const auto inside = [this](std::int32_t column) {
            return column >= 0 && column < static_cast<std::int32_t>(width);
        };
        // With d = -1 the row runs right to left, so "ahead" is x - 1. Shares that fall outside
        // the row are lost, not redistributed.
        if (inside(x + d)) {
            diffuse_error(row[x + d], no_bleed, match.error, kDiffuseAhead);
        }
        if (below != nullptr) {
            for (const auto& [dx, weight] :
                 {std::pair{-d, kDiffuseBelowBehind}, std::pair{0, kDiffuseBelow},
                  std::pair{d, kDiffuseBelowAhead}}) {
                if (inside(x + dx)) {
                    diffuse_error(below[x + dx], no_bleed, match.error, weight);
                }
            }
        }
    }
    return match.index;
}

}  // namespace Sprell
