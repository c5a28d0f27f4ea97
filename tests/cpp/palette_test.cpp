/*
 * Checks the palette tables and the two colour conversions by comparing them with literal values
 * written here. Table tests build a fresh PaletteData in each case, so no state passes between
 * tests and a write to one copy cannot reach another. Fixed tables are read from parameter lists,
 * while loops cover the rules that must hold over a whole range. Conversion tests run single bytes
 * and floats through srgb_to_linear and linear_to_srgb, first as a round trip and then at the ends
 * of each curve.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "palette/palette.h"

namespace Sprell {
namespace {

// Each shift brings one channel to the low byte and the narrowing cast drops the bits above it, so
// 0x172323 becomes red 0x17, green 0x23 and blue 0x23.
constexpr Rgb8 rgb(std::uint32_t hex) {
    return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
            static_cast<std::uint8_t>(hex)};
}

struct EntryCase {
    int index;
    std::uint32_t hex;
};

class PaletteEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(PaletteEntry, MatchesTheVelmarTable) {
    const PaletteData palette;
    EXPECT_EQ(palette.colors[GetParam().index], rgb(GetParam().hex));
}

// The picks include both sides of the step from black to colour: entry 9 is black and entry 10 is
// the first grey. Entries 10 and 21 are also the two ends of the remap ramp checked below.
INSTANTIATE_TEST_SUITE_P(
    SpotChecks, PaletteEntry,
    ::testing::Values(EntryCase{0, 0}, EntryCase{1, 0}, EntryCase{5, 0}, EntryCase{9, 0},
                      EntryCase{255, 0}, EntryCase{10, 0x172323}, EntryCase{21, 0xEFF3F3},
                      EntryCase{22, 0x332F00}, EntryCase{46, 0x471B00}, EntryCase{57, 0xFFFFC3},
                      EntryCase{106, 0x4F2B13}, EntryCase{130, 0x001B6F}, EntryCase{201, 0xCFFFFF},
                      EntryCase{202, 0x3F001B}, EntryCase{213, 0xFFD7EF}, EntryCase{226, 0x374B4B},
                      EntryCase{231, 0x076B63}, EntryCase{241, 0x536B6B}, EntryCase{243, 0x084308},
                      EntryCase{254, 0x5CFF5C}));

// Comparing two booleans tests both directions: a coloured entry inside 0 to 9 fails, and so does
// a black entry anywhere from 10 to 254.
TEST(PaletteData, BlackEntriesAreExactlyZeroToNineAnd255) {
    const PaletteData palette;
    for (int i = 0; i < kPaletteSize; ++i) {
        const bool black = palette.colors[i] == Rgb8{};
        EXPECT_EQ(black, i <= 9 || i == 255) << "entry " << i;
    }
}

// Ramp slot k takes palette entry 10 + k for the first twelve slots, so slot 11 takes entry 21;
// the slots after that must be zero.
TEST(PaletteData, RemapRampIsTheGreyRampThenZero) {
    const PaletteData palette;
    for (int k = 0; k < kRemapRampSize; ++k) {
        const Rgb8 expected = k < 12 ? palette.colors[10 + k] : Rgb8{};
        EXPECT_EQ(palette.remap_ramp[k], expected) << "ramp entry " << k;
    }
    // The loop compares two tables with each other, so it would pass if both were wrong in the
    // same way. These literals tie the ends of the ramp to known colours.
    EXPECT_EQ(palette.remap_ramp[0], rgb(0x172323));
    EXPECT_EQ(palette.remap_ramp[11], rgb(0xEFF3F3));
}

// starts[i] and ends[i] describe one range together, and slots from count onward are zero.
struct RegionCase {
    int region;
    std::uint8_t count;
    std::uint8_t starts[4];
    std::uint8_t ends[4];
    bool remappable;
};

class PaletteRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(PaletteRegion, MatchesTheRegionTable) {
    const RegionCase& c = GetParam();
    const PaletteData palette;
    const ColorRegion& r = palette.regions[c.region];
    EXPECT_EQ(r.range_count, c.count);
    // Runs over all slots and not just the first count of them, so leftover values in unused slots
    // fail too. The case arrays hold four entries, so kMaxRegionRanges must not exceed four.
    for (int i = 0; i < kMaxRegionRanges; ++i) {
        EXPECT_EQ(r.range_start[i], c.starts[i]) << "range " << i;
        EXPECT_EQ(r.range_end[i], c.ends[i]) << "range " << i;
    }
    EXPECT_EQ(r.remappable, c.remappable);
}

// Rows can share a boundary value: region 2 ends at 214, where the second range of region 0
// starts, and region 2 itself starts at 202, where the first range of region 0 ends. Moving one
// boundary means changing both rows.
INSTANTIATE_TEST_SUITE_P(
    Table, PaletteRegion,
    ::testing::Values(RegionCase{0, 3, {10, 214, 240, 0}, {202, 227, 243, 0}, false},
                      RegionCase{1, 1, {243, 0, 0, 0}, {255, 0, 0, 0}, true},
                      RegionCase{2, 1, {202, 0, 0, 0}, {214, 0, 0, 0}, true},
                      RegionCase{3, 1, {46, 0, 0, 0}, {58, 0, 0, 0}, true},
                      RegionCase{4, 3, {10, 226, 240, 0}, {22, 227, 243, 0}, false},
                      RegionCase{5, 2, {10, 106, 0, 0}, {11, 118, 0, 0}, false},
                      RegionCase{6, 1, {1, 0, 0, 0}, {2, 0, 0, 0}, false},
                      RegionCase{7, 1, {0, 0, 0, 0}, {1, 0, 0, 0}, false}));

// Changing one colour in the copy must break equality, which shows that the copy has its own
// storage and that the comparison looks at the colours.
TEST(PaletteData, CopiesCompareEqual) {
    const PaletteData a;
    PaletteData b = a;
    EXPECT_TRUE(a == b);
    b.colors[17] = Rgb8{1, 2, 3};
    EXPECT_FALSE(a == b);
}

TEST(Palette, ByteRoundTripThroughLinear) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        EXPECT_EQ(linear_to_srgb(srgb_to_linear({byte, byte, byte})), (Rgb8{byte, byte, byte}));
    }
}

// 10 / 255 is about 0.0392, below the sRGB threshold of 0.04045, so the byte takes the straight
// segment and is divided by 12.92. The comparison is exact, so the order of the two divisions
// matters.
TEST(SrgbToLinear, EndsAndLinearSegment) {
    const Vector3 low = srgb_to_linear({0, 10, 255});
    EXPECT_EQ(low.x, 0.0f);
    EXPECT_EQ(low.y, (10.0f / 255.0f) / 12.92f);
    EXPECT_EQ(low.z, 1.0f);
}

// Red rises while blue falls, so a channel that leaked into another would show. Starting previous
// at -1 lets byte 0, whose result is 0, pass the strict comparison. Blue is checked against the
// same byte sent through red, which proves that both use one curve.
TEST(SrgbToLinear, ChannelsAreIndependentAndIncreasing) {
    float previous = -1.0f;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        const Vector3 v = srgb_to_linear({byte, 0, static_cast<std::uint8_t>(255 - b)});
        EXPECT_GT(v.x, previous) << "byte " << b;
        EXPECT_EQ(v.y, 0.0f);
        EXPECT_EQ(v.z, srgb_to_linear({static_cast<std::uint8_t>(255 - b), 0, 0}).x);
        previous = v.x;
    }
}

struct ToSrgbCase {
    float value;
    std::uint8_t expected;
};

class LinearToSrgb : public ::testing::TestWithParam<ToSrgbCase> {};

TEST_P(LinearToSrgb, ClampsOutOfRangeAndNaN) {
    const ToSrgbCase& c = GetParam();
    // The value in each channel position, with the others fixed, to show channels don't mix.
    const Rgb8 a = linear_to_srgb({c.value, 0.0f, 1.0f});
    const Rgb8 b = linear_to_srgb({1.0f, c.value, 0.0f});
    const Rgb8 d = linear_to_srgb({0.0f, 1.0f, c.value});
    EXPECT_EQ(a, (Rgb8{c.expected, 0, 255}));
    EXPECT_EQ(b, (Rgb8{255, c.expected, 0}));
    EXPECT_EQ(d, (Rgb8{0, 255, c.expected}));
}

// NaN compares false with everything, so its result depends on how the clamp is written; it must
// come out as 0, like negative input. Values from 1 upward, infinity included, saturate at 255 and
// must not wrap.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinearToSrgb,
    ::testing::Values(ToSrgbCase{0.0f, 0}, ToSrgbCase{-0.0f, 0}, ToSrgbCase{-0.5f, 0},
                      ToSrgbCase{-std::numeric_limits<float>::infinity(), 0},
                      ToSrgbCase{std::numeric_limits<float>::quiet_NaN(), 0}, ToSrgbCase{1.0f, 255},
                      ToSrgbCase{1.5f, 255}, ToSrgbCase{1000.0f, 255},
                      ToSrgbCase{std::numeric_limits<float>::infinity(), 255}));

TEST(LinearToSrgb, LinearSegmentNearBlack) {
    // 0.001 * 12.92 * 255 = 3.2946: floor(3.2946 + 0.4999) = 3.
    EXPECT_EQ(linear_to_srgb({0.001f, 0.0f, 0.0f}).r, 3);
    // Just below the linear threshold: 0.0031308 * 12.92 * 255 = 10.31, giving 10.
    EXPECT_EQ(linear_to_srgb({0.0031308f, 0.0f, 0.0f}).r, 10);
}

}  // namespace
}  // namespace Sprell
