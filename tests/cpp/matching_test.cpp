/*
 * Checks the steps that turn a colour into a palette index: matching within a region, posterising
 * a byte, and the ordered dither offsets with their tables. Matching works in linear colour and
 * returns an index plus the error left over, so the tests convert palette entries with
 * srgb_to_linear before comparing. Expected matches are found by searching the region's ranges
 * again, and dither offsets are worked out from table entries. Several tests edit their own
 * PaletteData to create ties.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "palette/palette.h"

namespace Sprell {
namespace {

// The weights sum to 1, so a grey (g, g, g) has luminance g up to rounding, and pure red has
// 0.299.
float luminance(Vector3 c) {
    return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z;
}

float distance(Vector3 a, Vector3 b) {
    const Vector3 d = a - b;
    return std::sqrt(dot(d, d));
}

// Region 7 gives index 0 and region 6 gives index 1. The NaN colour shows that no distance search
// decides this, since comparisons with NaN are false.
TEST(MatchRegionColor, FixedRegionsIgnoreTheColour) {
    const PaletteData palette;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Vector3 colours[] = {{0, 0, 0}, {1, 1, 1}, {0.3f, 0.6f, 0.1f}, {-2, 5, 0}, {nan, 0, 0}};
    for (const Vector3& c : colours) {
        EXPECT_EQ(match_region_color(palette, 7, c).index, 0);
        EXPECT_EQ(match_region_color(palette, 6, c).index, 1);
    }
}

// Range ends are exclusive. The index check also requires that no earlier candidate in the region
// has the same colour, because the earlier one would win the tie.
TEST(MatchRegionColor, EveryPaletteColourOfARegionMapsToItselfWithoutError) {
    const PaletteData palette;
    const LinearPalette linear = linearize(palette);
    for (int region = 0; region < kRegionCount; ++region) {
        const ColorRegion& r = palette.regions[region];
        for (int range = 0; range < r.range_count; ++range) {
            for (int j = r.range_start[range]; j < r.range_end[range]; ++j) {
                // A remappable region is matched against the ramp, not against the colours stored
                // at its indices: in a range starting at 243, index 245 stands for ramp entry 2.
                const Vector3 colour =
                    r.remappable ? srgb_to_linear(palette.remap_ramp[j - r.range_start[range]])
                                 : srgb_to_linear(palette.colors[j]);
                const ColorMatch match = match_region_color(palette, region, colour);
                EXPECT_EQ(match.index, j) << "region " << region;
                EXPECT_EQ(match.error.x, 0.0f) << "region " << region << ", index " << j;
                EXPECT_EQ(match.error.y, 0.0f) << "region " << region << ", index " << j;
                EXPECT_EQ(match.error.z, 0.0f) << "region " << region << ", index " << j;
                // The overload that takes an already linearised palette must choose the same index
                // as the one that converts colours itself.
                const ColorMatch cached = match_region_color(palette, linear, region, colour);
                EXPECT_EQ(cached.index, match.index);
            }
        }
    }
}

TEST(MatchRegionColor, OrdinaryRegionPicksNearestAndReportsTheDifference) {
    const PaletteData palette;
    const Vector3 colour{0.2f, 0.05f, 0.3f};
    const ColorMatch match = match_region_color(palette, 0, colour);
    const Vector3 chosen = srgb_to_linear(palette.colors[match.index]);
    const ColorRegion& r = palette.regions[0];
    for (int range = 0; range < r.range_count; ++range) {
        for (int j = r.range_start[range]; j < r.range_end[range]; ++j) {
            EXPECT_LE(distance(colour, chosen), distance(colour, srgb_to_linear(palette.colors[j])))
                << "candidate " << j << " is nearer than " << int{match.index};
        }
    }
    // The error is the wanted colour minus the chosen one, in linear space. Reversing the
    // subtraction would flip its sign. Exact equality holds because the test does the same
    // subtraction.
    EXPECT_EQ(match.error.x, colour.x - chosen.x);
    EXPECT_EQ(match.error.y, colour.y - chosen.y);
    EXPECT_EQ(match.error.z, colour.z - chosen.z);
}

TEST(MatchRegionColor, TiesKeepTheEarlierCandidate) {
    PaletteData palette;
    // Region 4 visits [10, 22), then 226, then [240, 243).
    palette.colors[20] = palette.colors[12];
    // Both 226 and 241 now fit perfectly, and 226 wins because its range is visited first.
    palette.colors[241] = palette.colors[226];
    EXPECT_EQ(match_region_color(palette, 4, srgb_to_linear(palette.colors[12])).index, 12);
    EXPECT_EQ(match_region_color(palette, 4, srgb_to_linear(palette.colors[226])).index, 226);
    // Range order, not index order, decides: put 240's colour first among later ranges.
    palette.regions[4].range_start[0] = 240;
    palette.regions[4].range_end[0] = 243;
    palette.regions[4].range_start[2] = 10;
    palette.regions[4].range_end[2] = 22;
    // Indices 15 and 242 now share a colour. The range with 242 comes first, so 242 must win; a
    // search for the lowest index would return 15.
    palette.colors[15] = palette.colors[242];
    EXPECT_EQ(match_region_color(palette, 4, srgb_to_linear(palette.colors[242])).index, 242);
}

class RemappableRegion : public ::testing::TestWithParam<int> {};

// The grey is chosen by RGB distance, but the error is a difference in luminance. For a grey g the
// squared distance from pure red is (1 - g)^2 + 2g^2, smallest at g = 1/3, while the error is
// 0.299 - g. It is stored in red, with green and blue left at 0.
TEST_P(RemappableRegion, PureRedMatchesTheNearestGreyAndCarriesBrightnessInRed) {
    const int region = GetParam();
    const PaletteData palette;
    const int start = palette.regions[region].range_start[0];
    const ColorMatch match = match_region_color(palette, region, {1.0f, 0.0f, 0.0f});
    // These bounds are assertions because the index is used to read the 12-entry ramp just below;
    // a wrong one must stop the test first.
    ASSERT_GE(match.index, start);
    ASSERT_LT(match.index, start + 12);
    const Vector3 grey = srgb_to_linear(palette.remap_ramp[match.index - start]);
    for (int k = 0; k < 12; ++k) {
        EXPECT_LE(distance({1, 0, 0}, grey),
                  distance({1, 0, 0}, srgb_to_linear(palette.remap_ramp[k])))
            << "ramp entry " << k;
    }
    EXPECT_EQ(match.error.x, 0.299f - luminance(grey));
    EXPECT_EQ(match.error.y, 0.0f);
    EXPECT_EQ(match.error.z, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Regions, RemappableRegion, ::testing::Values(1, 2, 3));

// The three regions start at 243, 202 and 46. A match at 248 in region 1 is ramp position 5, so
// regions 2 and 3 must return 207 and 51.
TEST(MatchRegionColor, RemappableRegionsShareTheRampPosition) {
    const PaletteData palette;
    const Vector3 colour{0.15f, 0.2f, 0.18f};
    const int base = match_region_color(palette, 1, colour).index - 243;
    EXPECT_EQ(match_region_color(palette, 2, colour).index, 202 + base);
    EXPECT_EQ(match_region_color(palette, 3, colour).index, 46 + base);
}

struct PosterizeCase {
    std::uint8_t byte;
    float stability;
    std::uint8_t expected;
};

class Posterize : public ::testing::TestWithParam<PosterizeCase> {};

// The byte is divided by stability, rounded to a whole number of steps, multiplied back and capped
// at 255.
TEST_P(Posterize, RoundsToStepsOfStability) {
    const PosterizeCase& c = GetParam();
    EXPECT_EQ(posterize_byte(c.byte, c.stability), c.expected)
        << int{c.byte} << " at stability " << c.stability;
}

// At stability 8, byte 3 is 0.375 steps and drops to 0, while 4 is exactly half a step and rises
// to 8. At stability 3, byte 10 is 3.33 steps and becomes 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, Posterize,
    ::testing::Values(
        // 100 / 8 = 12.5 rounds away from zero to 13: 104. 252 / 8 = 31.5: 32 * 8 = 256 -> 255.
        PosterizeCase{100, 8.0f, 104}, PosterizeCase{252, 8.0f, 255}, PosterizeCase{3, 8.0f, 0},
        PosterizeCase{4, 8.0f, 8}, PosterizeCase{255, 8.0f, 255}, PosterizeCase{0, 8.0f, 0},
        PosterizeCase{10, 3.0f, 9}, PosterizeCase{200, 2.5f, 200},
        // Stability of 1 or less, or NaN, leaves the byte alone.
        PosterizeCase{100, 1.0f, 100}, PosterizeCase{101, 0.5f, 101}, PosterizeCase{102, 0.0f, 102},
        PosterizeCase{103, -8.0f, 103},
        PosterizeCase{104, std::numeric_limits<float>::quiet_NaN(), 104}));

// The arguments are column, then row. The origin holds 0: (0.5 / 64 - 0.5) * 16 = -7.875. Swapping
// the arguments in the last case would read 43 instead of 62 and give 2.875.
TEST(OrderedDither, BayerOffsetsAtTheOrigin) {
    EXPECT_EQ(ordered_dither_offset(DITHER_BAYER, 0, 0), -7.875f);
    EXPECT_EQ(ordered_dither_offset(DITHER_BAYER, 1, 0), 0.125f);
    // Row 7, column 7 holds 21: (21.5 / 64 - 0.5) * 16 = -2.625.
    EXPECT_EQ(ordered_dither_offset(DITHER_BAYER, 7, 7), -2.625f);
    // Row 3, column 4 holds 62: (62.5 / 64 - 0.5) * 16 = 7.625.
    EXPECT_EQ(ordered_dither_offset(DITHER_BAYER, 4, 3), 7.625f);
}

TEST(OrderedDither, BlueNoiseOffsetsAtTheExtremes) {
    // Value 0 at row 22, column 62 and value 4095 at row 9, column 6.
    EXPECT_EQ(ordered_dither_offset(DITHER_BLUE_NOISE, 62, 22), (0.5f / 4096.0f - 0.5f) * 16.0f);
    // Adding half a step centres the values, so the extremes are symmetric at about -7.998 and
    // 7.998 and never reach 8.
    EXPECT_EQ(ordered_dither_offset(DITHER_BLUE_NOISE, 6, 9), (4095.5f / 4096.0f - 0.5f) * 16.0f);
    EXPECT_EQ(ordered_dither_offset(DITHER_BLUE_NOISE, 0, 0), (764.5f / 4096.0f - 0.5f) * 16.0f);
}

// Floyd-Steinberg spreads the matching error to neighbouring pixels, so it has no offset that
// depends on position.
TEST(OrderedDither, OtherModesHaveNoOffset) {
    for (std::uint8_t mode : {DITHER_NONE, DITHER_FLOYD_STEINBERG}) {
        EXPECT_EQ(ordered_dither_offset(mode, 0, 0), 0.0f);
        EXPECT_EQ(ordered_dither_offset(mode, 5, -3), 0.0f);
    }
}

TEST(OrderedDither, PatternsTileInBothDirectionsIncludingNegative) {
    struct Tile {
        std::uint8_t mode;
        int size;
    };
    for (const Tile tile : {Tile{DITHER_BAYER, 8}, Tile{DITHER_BLUE_NOISE, 64}}) {
        for (int gy = 0; gy < tile.size; gy += 3) {
            for (int gx = 0; gx < tile.size; gx += 5) {
                const float base = ordered_dither_offset(tile.mode, gx, gy);
                // Shifts by whole tiles to either side must leave the offset unchanged, also when
                // the coordinate becomes negative.
                for (int kx : {-3, -1, 1, 2}) {
                    for (int ky : {-2, -1, 1}) {
                        EXPECT_EQ(ordered_dither_offset(tile.mode, gx + kx * tile.size,
                                                        gy + ky * tile.size),
                                  base)
                            << "mode " << int{tile.mode} << " at " << gx << ", " << gy;
                    }
                }
            }
        }
    }
    // In C++, -1 % 8 is -1, which would index outside the table. Coordinates have to wrap, so -1
    // reads the same entry as 7.
    EXPECT_EQ(ordered_dither_offset(DITHER_BAYER, -1, 0),
              ordered_dither_offset(DITHER_BAYER, 7, 0));
    EXPECT_EQ(ordered_dither_offset(DITHER_BAYER, 0, -1),
              ordered_dither_offset(DITHER_BAYER, 0, 7));
}

// Each doubling multiplies the smaller matrix by 4 and adds the 2x2 entry of the quadrant. For row
// 3, column 4: m4[3][0] is 4 * 3 + 3 = 15, and the upper right quadrant adds 2, so the entry is 4
// * 15 + 2 = 62.
TEST(DitherTables, BayerMatrixIsTheRecursiveIndexMatrix) {
    const int m2[2][2] = {{0, 2}, {3, 1}};
    int m4[4][4];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m4[r][c] = 4 * m2[r % 2][c % 2] + m2[r / 2][c / 2];
        }
    }
    std::array<int, 64> seen{};
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(kBayerMatrix[r][c], 4 * m4[r % 4][c % 4] + m2[r / 4][c / 4])
                << "row " << r << ", column " << c;
            const int v = kBayerMatrix[r][c];
            // The range is asserted before the value is used as an index into seen.
            ASSERT_GE(v, 0);
            ASSERT_LT(v, 64);
            ++seen[static_cast<std::size_t>(v)];
        }
    }
    for (int v = 0; v < 64; ++v) {
        EXPECT_EQ(seen[static_cast<std::size_t>(v)], 1) << "value " << v;
    }
}

TEST(DitherTables, BlueNoiseIsAPermutationWithTheKnownEntries) {
    std::vector<int> seen(4096, 0);
    for (std::uint16_t v : kBlueNoise) {
        ASSERT_LT(v, 4096);
        ++seen[v];
    }
    // All 4096 counters must be exactly 1, which rules out gaps and duplicates and fixes the table
    // length at 4096.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 4096);

    // A permutation check can't notice reordered entries, so known values pin the layout. The
    // table is flat with 64 entries per row: row 22, column 62 is index 1470.
    const std::uint16_t row0[] = {764, 435, 1813, 3842, 2309, 2027, 3586, 2839};
    const std::uint16_t row1[] = {3070, 2428, 1527, 887, 2611, 1333, 51, 1050};
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(kBlueNoise[c], row0[c]) << "row 0, column " << c;
        EXPECT_EQ(kBlueNoise[64 + c], row1[c]) << "row 1, column " << c;
    }
    EXPECT_EQ(kBlueNoise[22 * 64 + 62], 0);
    EXPECT_EQ(kBlueNoise[9 * 64 + 6], 4095);
}

}  // namespace
}  // namespace Sprell
