/*
 * Holds the palette's constants and converts colours between sRGB bytes and linear floats. The
 * PaletteData constructor unpacks the colour table first, then copies the remap ramp out of it and
 * lists which indices each region may use. The conversions work on each channel separately and
 * keep no state.
 */
#include <cmath>
#include <initializer_list>

#include "palette/palette.h"

namespace Sprell {
namespace {

// The Velmar palette as 0xRRGGBB sRGB values, index 0 first.
constexpr std::uint32_t kVelmarColors[kPaletteSize] = {
    0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x000000, 0x172323, 0x233333, 0x2F4343, 0x3F5353, 0x4B6363, 0x5B7373, 0x6F8383, 0x839797,
    0x9FAFAF, 0xB7C3C3, 0xD3DBDB, 0xEFF3F3, 0x332F00, 0x3F3B00, 0x4F4B0B, 0x5B5B13, 0x6B6B1F,
    0x777B2F, 0x878B3B, 0x979B4F, 0xA7AF5F, 0xBBBF73, 0xCBCF8B, 0xDFE3A3, 0x432B07, 0x573B0B,
    0x6F4B17, 0x7F571F, 0x8F6327, 0x9F7333, 0xB38343, 0xBF9757, 0xCBAF6F, 0xDBC787, 0xE7DBA3,
    0xF7EFC3, 0x471B00, 0x5F2B00, 0x773F00, 0x8F5307, 0xA76F07, 0xBF8B0F, 0xD7A713, 0xF3CB1B,
    0xFFE72F, 0xFFF35F, 0xFFFB8F, 0xFFFFC3, 0x230000, 0x4F0000, 0x5F0707, 0x6F0F0F, 0x7F1B1B,
    0x8F2727, 0xA33B3B, 0xB34F4F, 0xC76767, 0xD77F7F, 0xEB9F9F, 0xFFBFBF, 0x1B3313, 0x233F17,
    0x2F4F1F, 0x3B5F27, 0x476F2B, 0x577F33, 0x638F3B, 0x739B43, 0x83AB4B, 0x93BB53, 0xA3CB5F,
    0xB7DB67, 0x1F371B, 0x2F4723, 0x3B532B, 0x4B6337, 0x5B6F43, 0x6F874F, 0x879F5F, 0x9FB76F,
    0xB7CF7F, 0xC3DB93, 0xCFE7A7, 0xDFF7BF, 0x0F3F00, 0x135300, 0x176700, 0x1F7B00, 0x278F07,
    0x379F17, 0x47AF27, 0x5BBF3F, 0x6FCF57, 0x8BDF73, 0xA3EF8F, 0xC3FFB3, 0x4F2B13, 0x63371B,
    0x77472B, 0x8B573B, 0xA76343, 0xBB7353, 0xCF8363, 0xD79773, 0xE3AB83, 0xEFBF97, 0xF7CFAB,
    0xFFE3C3, 0x0F1337, 0x272B57, 0x333767, 0x3F4377, 0x53538B, 0x63639B, 0x7777AF, 0x8B8BBF,
    0x9F9FCF, 0xB7B7DF, 0xD3D3EF, 0xEFEFFF, 0x001B6F, 0x002797, 0x0733A7, 0x0F43BB, 0x1B53CB,
    0x2B67DF, 0x4387E3, 0x5BA3E7, 0x77BBEF, 0x8FD3F3, 0xAFE7FB, 0xD7F7FF, 0x0B2B0F, 0x0F3717,
    0x17471F, 0x23532B, 0x2F633B, 0x3B734B, 0x4F875F, 0x639B77, 0x7BAF8B, 0x93C7A7, 0xAFDBC3,
    0xCFF3DF, 0x3F005F, 0x4B0773, 0x530F7F, 0x5F1F8F, 0x6B2B9B, 0x7B3FAB, 0x8753BB, 0x9B67C7,
    0xAB7FD7, 0xBF9BE7, 0xD7C3F3, 0xF3EBFF, 0x3F0000, 0x570000, 0x730000, 0x8F0000, 0xAB0000,
    0xC70000, 0xE30700, 0xFF0700, 0xFF4F43, 0xFF7B73, 0xFFABA3, 0xFFDBD7, 0x4F2700, 0x6F3300,
    0x933F00, 0xB74700, 0xDB4F00, 0xFF5300, 0xFF6F17, 0xFF8B33, 0xFFA34F, 0xFFB76B, 0xFFCB87,
    0xFFDBA3, 0x00332F, 0x003F37, 0x004B43, 0x00574F, 0x076B63, 0x177F77, 0x2B938F, 0x47A7A3,
    0x63BBBB, 0x83CFCF, 0xABE7E7, 0xCFFFFF, 0x3F001B, 0x670033, 0x7B0B3F, 0x8F174F, 0xA31F5F,
    0xB7276F, 0xDB3B8F, 0xEF5BAB, 0xF377BB, 0xF797CB, 0xFBB7DF, 0xFFD7EF, 0x271300, 0x371F07,
    0x472F0F, 0x5B3F1F, 0x6B5333, 0x7B674B, 0x8F7F6B, 0xA3937F, 0xBBAB93, 0xCFC3AB, 0xE7DBC3,
    0xFFF3DF, 0x374B4B, 0xFFB700, 0xFFDB00, 0xFFFF00, 0x278F87, 0x076B63, 0x076B63, 0x076B63,
    0x1B837B, 0x9BE3E3, 0x379B97, 0x379B97, 0x379B97, 0x73CBCB, 0x435B5B, 0x536B6B, 0x637B7B,
    0x084308, 0x105510, 0x186718, 0x207920, 0x288B28, 0x309D30, 0x38AF38, 0x40C140, 0x48D348,
    0x50DB50, 0x58ED58, 0x5CFF5C, 0x000000,
};

// First palette index of the grey ramp that the remappable regions are matched against.
constexpr int kRemapRampFirstIndex = 10;
// Fewer than the kRemapRampSize of 16, so the last four ramp slots keep the zero default of Rgb8.
constexpr int kRemapRampUsed = 12;

// The casts keep the low eight bits, which drops the channels above: 0x172323 gives 23, 35, 35.
constexpr Rgb8 unpack_rgb(std::uint32_t rgb) {
    return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
            static_cast<std::uint8_t>(rgb)};
}

// Half-open: {10, 22} covers the twelve indices 10 to 21. As the end is a byte, index 255 can't be
// part of a range.
struct RegionRange {
    std::uint8_t start;
    std::uint8_t end;
};

// range_count doubles as the write position. The list may hold at most kMaxRegionRanges entries,
// since nothing here stops a longer one from running past the arrays.
ColorRegion make_region(std::initializer_list<RegionRange> ranges, bool remappable) {
    ColorRegion region;
    for (const RegionRange& range : ranges) {
        region.range_start[region.range_count] = range.start;
        region.range_end[region.range_count] = range.end;
        ++region.range_count;
    }
    region.remappable = remappable;
    return region;
}

float srgb_channel_to_linear(std::uint8_t byte) {
    const float s = static_cast<float>(byte) / 255.0f;
    // The sRGB curve is linear near black: byte 10 (0.0392) is divided and gives about 0.00304,
    // while byte 11 (0.0431) takes the power branch.
    if (s <= 0.04045f) {
        return s / 12.92f;
    }
    return std::pow((s + 0.055f) / 1.055f, 2.4f);
}

std::uint8_t linear_channel_to_srgb(float v) {
    // Negative values take the linear branch, so pow never gets a negative base. The exponent is 1
    // / 2.4, the inverse of the one used in the other direction.
    float s = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
    // Written so that NaN ends at 0: neither comparison holds for it.
    s = s > 0.0f ? (s < 1.0f ? s : 1.0f) : 0.0f;
    // Rounds to the nearest byte: linear 0.5 becomes about 187.52, then 188. At s = 1 the sum is
    // 255.4999, so the floor stays at 255 and the cast can't wrap.
    return static_cast<std::uint8_t>(std::floor(s * 255.0f + 0.4999f));
}

}  // namespace

PaletteData::PaletteData() {
    for (int i = 0; i < kPaletteSize; ++i) {
        colors[i] = unpack_rgb(kVelmarColors[i]);
    }
    // Reads entries 10 to 21 of colors, so the loop above has to run first.
    for (int i = 0; i < kRemapRampUsed; ++i) {
        remap_ramp[i] = colors[kRemapRampFirstIndex + i];
    }
    // The position in this list is the region number. Each remappable region spans 12 entries, one
    // for each used ramp slot, and region 0 leaves out the spans of regions 1 and 2 but keeps that
    // of region 3. Regions 6 and 7 allow a single index each, 1 and 0.
    regions = {
        make_region({{10, 202}, {214, 227}, {240, 243}}, false),
        make_region({{243, 255}}, true),
        make_region({{202, 214}}, true),
        make_region({{46, 58}}, true),
        make_region({{10, 22}, {226, 227}, {240, 243}}, false),
        make_region({{10, 11}, {106, 118}}, false),
        make_region({{1, 2}}, false),
        make_region({{0, 1}}, false),
    };
}

Vector3 srgb_to_linear(Rgb8 srgb) {
    return {srgb_channel_to_linear(srgb.r), srgb_channel_to_linear(srgb.g),
            srgb_channel_to_linear(srgb.b)};
}

// Components outside 0..1 are clamped one by one, so (2, -1, 0.5) becomes (255, 0, 188); a colour
// that is too bright can therefore shift in hue.
Rgb8 linear_to_srgb(Vector3 linear) {
    return {linear_channel_to_srgb(linear.x), linear_channel_to_srgb(linear.y),
            linear_channel_to_srgb(linear.z)};
}

}  // namespace Sprell
