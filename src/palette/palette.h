// The Velmar palette with its colour regions, the sRGB transfer functions, region matching,
// posterising and the ordered-dither offsets: what turns one colour into a palette index.
#pragma once

#include <array>
#include <cstdint>

#include "core/records.h"

namespace Sprell {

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
// An sRGB colour moved by such an offset, each channel rounded and clamped to a byte.
Rgb8 apply_ordered_dither(Rgb8 s, float offset);

extern const std::array<std::array<std::int32_t, 8>, 8> kBayerMatrix;
extern const std::array<std::uint16_t, 64 * 64> kBlueNoise;

}  // namespace Sprell
