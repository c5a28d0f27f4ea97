// The Velmar palette with its colour regions, the sRGB transfer functions, colour matching
// with dithering, and the cropped indexed image that a view render returns.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/records.h"

namespace Sprell {

struct PixelSample;
struct ViewBuffer;

struct Rgb8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

inline constexpr int kRegionCount = 8;
inline constexpr int kMaxRegionRanges = 4;
inline constexpr int kPaletteSize = 256;
inline constexpr int kRemapRampSize = 16;

struct ColorRegion {
    std::uint8_t range_count = 0;
    std::uint8_t range_start[kMaxRegionRanges] = {};
    std::uint8_t range_end[kMaxRegionRanges] = {};  // exclusive
    bool remappable = false;  // candidates from the remap ramp, matched by brightness
    friend bool operator==(const ColorRegion&, const ColorRegion&) = default;
};

// A plain value: built from constants, copied by value, never changed.
struct PaletteData {
    PaletteData();
    std::array<ColorRegion, kRegionCount> regions;
    std::array<Rgb8, kPaletteSize> colors;
    std::array<Rgb8, kRemapRampSize> remap_ramp;
    friend bool operator==(const PaletteData&, const PaletteData&) = default;
};

Vector3 srgb_to_linear(Rgb8 srgb);
Rgb8 linear_to_srgb(Vector3 linear);

struct ColorMatch {
    std::uint8_t index = 0;
    Vector3 error;
};

// Linear forms of the palette and ramp colours, made once per view instead of per candidate.
struct LinearPalette {
    std::array<Vector3, kPaletteSize> colors;
    std::array<Vector3, kRemapRampSize> remap_ramp;
};

LinearPalette linearize(const PaletteData& palette);

// Nearest palette index allowed by the region (0..7), and the linear error it leaves.
ColorMatch match_region_color(const PaletteData& palette, int region, Vector3 color);
ColorMatch match_region_color(const PaletteData& palette, const LinearPalette& linear, int region,
                              Vector3 color);

// Posterisation of one sRGB byte to steps of `stability` levels; a no-op for stability <= 1.
std::uint8_t posterize_byte(std::uint8_t byte, float stability);

// Ordered-dither offset in sRGB levels at a projected pixel, for the Bayer and blue-noise modes.
float ordered_dither_offset(std::uint8_t dither_mode, std::int32_t gx, std::int32_t gy);

extern const std::array<std::array<std::int32_t, 8>, 8> kBayerMatrix;
extern const std::array<std::uint16_t, 64 * 64> kBlueNoise;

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

    std::uint32_t width;
    std::int32_t grid_x;  // projected pixel of the buffer's column 0 and row 0
    std::int32_t grid_y;
    const PaletteData& palette;
    LinearPalette linear;
    std::uint8_t dither_mode;
    float stability;
    std::uint32_t next_row = 0;
    CropBox covered{std::numeric_limits<std::int32_t>::max(),
                    std::numeric_limits<std::int32_t>::max(), -1, -1};
    std::vector<std::uint8_t> indices;  // one per pixel of the view, row-major
};

// Crops the buffer to its covered pixels and turns them into palette indices.
Image build_image(ViewBuffer& buffer, const PaletteData& palette, std::uint8_t dither_mode,
                  float stability);

}  // namespace Sprell
