/*
 * Checks how a view buffer becomes a cropped image of palette indices: the crop box and its
 * offsets, region matching, error diffusion, ordered dithers and posterising. The tests fill a
 * small ViewBuffer by hand, mark pixels as covered by giving them a region, and run it through
 * build_image, which feeds the rows to an ImageBuilder from top to bottom. Besides the returned
 * image, several tests read the buffer again afterwards, because diffusion adds its error to the
 * colours in place. Expected errors come from match_region_color, called on the colour that the
 * buffer held before the pass.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "output_support.h"
#include "palette/palette.h"
#include "render/output.h"
#include "render/view_records.h"

namespace Sprell {
namespace {

using test_support::build_image;
using test_support::ViewBuffer;

// Every record starts as a default PixelSample, so nothing is covered until a test sets a region.
// The default origin of -0.5 gives the buffer an image offset of -1, which makes pixel (1, 1) the
// projected pixel (0, 0).
ViewBuffer make_buffer(std::uint32_t width, std::uint32_t height, float origin_x = -0.5f,
                       float origin_y = -0.5f) {
    ViewBuffer buffer;
    buffer.width = width;
    buffer.height = height;
    buffer.origin_x = origin_x;
    buffer.origin_y = origin_y;
    buffer.pixels.resize(static_cast<std::size_t>(width) * height);
    return buffer;
}

// Row-major lookup without a range check: x must be below width and y below height. The reference
// points into buffer.pixels, so a later resize could invalidate it.
PixelSample& at(ViewBuffer& buffer, std::uint32_t x, std::uint32_t y) {
    return buffer.pixels[static_cast<std::size_t>(y) * buffer.width + x];
}

// Covers a pixel with the exact colour of a palette entry of region 0.
void cover_with_entry(ViewBuffer& buffer, std::uint32_t x, std::uint32_t y, int entry) {
    PixelSample& p = at(buffer, x, y);
    p.region = 0;
    p.color = srgb_to_linear(PaletteData().colors[entry]);
}

// Grey 354545 lies between palette greys 2F4343 and 3F5353, so matching it leaves an error.
Vector3 between_greys() {
    return srgb_to_linear({0x35, 0x45, 0x45});
}

// Compares exactly, without a tolerance, because the tests repeat the float arithmetic of the
// pass. EXPECT_EQ takes 0.0 and -0.0 as equal and fails on a NaN.
void expect_same(const Vector3& actual, const Vector3& expected) {
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.z, expected.z);
}

// ---------------------------------------------------------------------------------------------
// Cropping and offsets

TEST(BuildImage, NothingCoveredGivesOneTransparentPixel) {
    ViewBuffer buffer = make_buffer(4, 3, -2.5f, 7.5f);
    at(buffer, 1, 1).color = {1, 1, 1};  // colour without a region never counts
    const Image image = build_image(buffer, PaletteData(), DITHER_NONE, 0.0f);
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 1);
    // With no box to crop to, the offsets are those of pixel (0, 0), rounded down from its centre:
    // -2.5 gives -3 and 7.5 gives 7.
    EXPECT_EQ(image.x_offset, -3);
    EXPECT_EQ(image.y_offset, 7);
    EXPECT_EQ(image.pixels, std::vector<std::uint8_t>{0});
}

TEST(BuildImage, SingleCoveredPixel) {
    ViewBuffer buffer = make_buffer(12, 10, -3.5f, 10.5f);
    cover_with_entry(buffer, 5, 7, 100);
    const Image image = build_image(buffer, PaletteData(), DITHER_NONE, 0.0f);
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 1);
    // The offset of pixel (0, 0) plus the column: -3.5 gives -4, and column 5 makes it 1.
    EXPECT_EQ(image.x_offset, -4 + 5);
    EXPECT_EQ(image.y_offset, 10 + 7);
    EXPECT_EQ(image.pixels, std::vector<std::uint8_t>{100});
}

TEST(BuildImage, TwoCoveredPixelsSpanTheirBox) {
    ViewBuffer buffer = make_buffer(14, 12, 20.5f, -6.5f);
    cover_with_entry(buffer, 2, 3, 50);
    cover_with_entry(buffer, 10, 8, 150);
    // Uncovered, however bright: neither widens the box nor shows.
    at(buffer, 0, 0).color = {1, 1, 1};
    at(buffer, 13, 11).color = {1, 0, 0};
    at(buffer, 13, 11).flags = MATERIAL_NO_BLEED;
    const Image image = build_image(buffer, PaletteData(), DITHER_NONE, 0.0f);
    // Columns 2 to 10 make a width of 9 and rows 3 to 8 a height of 6. These are assertions
    // because the index arithmetic in the loop below depends on them.
    ASSERT_EQ(image.width, 9);
    ASSERT_EQ(image.height, 6);
    EXPECT_EQ(image.x_offset, 20 + 2);
    EXPECT_EQ(image.y_offset, -7 + 3);
    ASSERT_EQ(image.pixels.size(), 54u);
    for (std::size_t k = 0; k < image.pixels.size(); ++k) {
        // The second entry lies 5 rows and 8 columns into the box: 5 * 9 + 8 = 53, the last of the
        // 54 pixels.
        const std::uint8_t expected = k == 0 ? 50 : (k == 5 * 9 + 8 ? 150 : 0);
        EXPECT_EQ(image.pixels[k], expected) << "pixel " << k;
    }
}

TEST(BuildImage, RegionIsTakenModuloEight) {
    ViewBuffer buffer = make_buffer(4, 1);
    const Vector3 grey{0.2f, 0.2f, 0.2f};
    // All four pixels hold the same grey, so a difference in index can come from the region alone.
    // 9 modulo 8 is 1, so the third pixel must match as the fourth does.
    const std::uint8_t regions[] = {7, 6, 9, 1};
    for (std::uint32_t x = 0; x < 4; ++x) {
        at(buffer, x, 0).color = grey;
        at(buffer, x, 0).region = regions[x];
    }
    const Image image = build_image(buffer, PaletteData(), DITHER_NONE, 0.0f);
    ASSERT_EQ(image.pixels.size(), 4u);
    EXPECT_EQ(image.pixels[0], 0);
    EXPECT_EQ(image.pixels[1], 1);
    EXPECT_EQ(image.pixels[2], image.pixels[3]);
    EXPECT_EQ(image.pixels[3], match_region_color(PaletteData(), 1, grey).index);
}

TEST(BuildImage, UncoveredPixelInsideTheBoxStaysZeroAndPassesNoError) {
    ViewBuffer buffer = make_buffer(3, 1);
    const Vector3 colour = between_greys();
    at(buffer, 0, 0).region = 4;
    at(buffer, 0, 0).color = colour;
    at(buffer, 1, 0).color = {0.9f, 0.1f, 0.4f};  // would leave a large error if matched
    at(buffer, 2, 0).region = 4;
    at(buffer, 2, 0).color = colour;
    const Image image = build_image(buffer, PaletteData(), DITHER_FLOYD_STEINBERG, 0.0f);
    ASSERT_EQ(image.pixels.size(), 3u);
    EXPECT_EQ(image.pixels[1], 0);
    // Row 0 runs left to right, so pixel 1 is the one that could push error into pixel 2. An
    // unchanged colour shows that the gap neither relayed the error of pixel 0 nor made one of its
    // own.
    expect_same(at(buffer, 2, 0).color, colour);
}

// ---------------------------------------------------------------------------------------------
// Floyd-Steinberg

class ErrorDiffusion : public ::testing::TestWithParam<std::tuple<std::uint32_t, int>> {};

// One covered pixel in the middle column of a 3 x 3 buffer; its neighbours start black, so
// afterwards each holds exactly the share of error it received.
TEST_P(ErrorDiffusion, SerpentineDirectionFollowsBufferRowParity) {
    const auto [row, region] = GetParam();
    const PaletteData palette;
    ViewBuffer buffer = make_buffer(3, 3);
    const Vector3 colour = between_greys();
    at(buffer, 1, row).region = static_cast<std::uint8_t>(region);
    at(buffer, 1, row).color = colour;
    const Vector3 error = match_region_color(palette, region, colour).error;
    // With a zero error every expected share would be zero, and the test would pass without any
    // diffusion. Red is checked because region 1 has its error there alone.
    ASSERT_NE(error.x, 0.0f);

    build_image(buffer, palette, DITHER_FLOYD_STEINBERG, 0.0f);

    // Even buffer rows run left to right and odd rows right to left; d is the step to the next
    // pixel of the row.
    const int d = row % 2 == 0 ? 1 : -1;
    struct Share {
        int x;
        int y;
        float weight;
    };
    // The Floyd-Steinberg weights of 7, 3, 5 and 1 sixteenths, scaled by 0.3: 0.3 * 7 / 16 =
    // 0.13125. Together they hand on 0.3 of the error. For row 2 the three lower shares have y =
    // 3, which the loop below does not reach, so nothing is expected of them.
    const Share shares[] = {{1 + d, static_cast<int>(row), 0.13125f},
                            {1 - d, static_cast<int>(row) + 1, 0.05625f},
                            {1, static_cast<int>(row) + 1, 0.09375f},
                            {1 + d, static_cast<int>(row) + 1, 0.01875f}};
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) {
            if (x == 1 && y == row) {
                continue;
            }
            Vector3 expected{};
            for (const Share& s : shares) {
                if (s.x == static_cast<int>(x) && s.y == static_cast<int>(y)) {
                    expected = error * s.weight;
                }
            }
            SCOPED_TRACE(::testing::Message() << "neighbour (" << x << ", " << y << ")");
            expect_same(at(buffer, x, y).color, expected);
        }
    }
}

// Row 2 is the last row: only the forward share has somewhere to go. Region 1 is remappable:
// its error is a brightness difference in red alone.
INSTANTIATE_TEST_SUITE_P(RowsAndRegions, ErrorDiffusion,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u),
                                            ::testing::Values(4, 1)));

// A plain TEST shares the suite's name but not its fixture, so this runs once, without parameters.
// Row 1 is odd and sends its forward share left, to pixel 0. Counted from the crop box it would be
// row 0 and would send it to pixel 2.
TEST(ErrorDiffusion, CroppingDoesNotChangeRowParity) {
    // The covered pixel sits on buffer row 1 but is the crop box's first row.
    ViewBuffer buffer = make_buffer(3, 2);
    const Vector3 colour = between_greys();
    at(buffer, 1, 1).region = 4;
    at(buffer, 1, 1).color = colour;
    const Vector3 error = match_region_color(PaletteData(), 4, colour).error;
    ASSERT_NE(error.x, 0.0f);
    build_image(buffer, PaletteData(), DITHER_FLOYD_STEINBERG, 0.0f);
    expect_same(at(buffer, 0, 1).color, error * 0.13125f);
    expect_same(at(buffer, 2, 1).color, Vector3{});
}

// This colour leaves an error in region 4, so the black neighbours ahead of it and below it would
// show any share that these modes passed on.
TEST(ErrorDiffusion, OtherModesDiffuseNothing) {
    for (std::uint8_t mode : {DITHER_NONE, DITHER_BAYER, DITHER_BLUE_NOISE}) {
        ViewBuffer buffer = make_buffer(3, 2);
        at(buffer, 1, 0).region = 4;
        at(buffer, 1, 0).color = between_greys();
        build_image(buffer, PaletteData(), mode, 0.0f);
        expect_same(at(buffer, 2, 0).color, Vector3{});
        expect_same(at(buffer, 1, 1).color, Vector3{});
    }
}

struct BleedCase {
    const char* name;
    std::uint16_t sender_flags;
    std::uint16_t receiver_flags;
    // Whether the receiver's colour must change by the forward share.
    bool passes;
};

class NoBleed : public ::testing::TestWithParam<BleedCase> {};

TEST_P(NoBleed, ErrorFromNoBleedStaysAmongNoBleedPixels) {
    const BleedCase& c = GetParam();
    const PaletteData palette;
    ViewBuffer buffer = make_buffer(2, 1);
    const Vector3 colour = between_greys();
    at(buffer, 0, 0) = PixelSample{colour, 0.0f, 0.0f, c.sender_flags, 4};
    at(buffer, 1, 0) = PixelSample{colour, 0.0f, 0.0f, c.receiver_flags, 4};
    const Vector3 error = match_region_color(palette, 4, colour).error;
    ASSERT_NE(error.x, 0.0f);
    build_image(buffer, palette, DITHER_FLOYD_STEINBERG, 0.0f);
    // The receiver keeps the colour with the received error added, even though it is matched in
    // its turn. The sender stays as it was, since nothing flows back along a row.
    expect_same(at(buffer, 1, 0).color, c.passes ? colour + error * 0.13125f : colour);
    expect_same(at(buffer, 0, 0).color, colour);
}

// Error from a flagged pixel may reach another flagged pixel only. In the last case the receiver
// carries a different flag, which must count as having none.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoBleed,
    ::testing::Values(BleedCase{"PlainToPlain", 0, 0, true},
                      BleedCase{"PlainToNoBleed", 0, MATERIAL_NO_BLEED, true},
                      BleedCase{"NoBleedToPlain", MATERIAL_NO_BLEED, 0, false},
                      BleedCase{"NoBleedToNoBleed", MATERIAL_NO_BLEED, MATERIAL_NO_BLEED, true},
                      BleedCase{"OtherFlagsDoNotCount", MATERIAL_NO_BLEED, MATERIAL_NO_AO, false}),
    [](const ::testing::TestParamInfo<BleedCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Ordered dithers and stability through the whole pass

struct OrderedCase {
    const char* name;
    std::uint8_t mode;
    float origin_x;
    float origin_y;
    std::uint32_t x;
    std::uint32_t y;
    std::uint8_t expected;
};

class OrderedDitherImage : public ::testing::TestWithParam<OrderedCase> {};

// Grey 5B7373 (entry 15) in region 4. An offset of -7.875 or -7.998 turns its bytes into
// 536B6B (entry 241); +7.998 into 637B7B (entry 242); +0.125 rounds back to 5B7373.
TEST_P(OrderedDitherImage, PatternIsAnchoredToProjectedPixels) {
    const OrderedCase& c = GetParam();
    const PaletteData palette;
    // The spare column and row keep the covered pixel off the right and bottom edges; being the
    // only covered one, it makes the image 1 x 1.
    ViewBuffer buffer = make_buffer(c.x + 2, c.y + 2, c.origin_x, c.origin_y);
    at(buffer, c.x, c.y).region = 4;
    at(buffer, c.x, c.y).color = srgb_to_linear(palette.colors[15]);
    const Image image = build_image(buffer, palette, c.mode, 0.0f);
    EXPECT_EQ(image.pixels, std::vector<std::uint8_t>{c.expected});
}

// The projected pixel is origin - 0.5 + index. The Bayer cases that expect 241 fall on (0, 0),
// (-8, -16) and (8, 8), which must all read the same cell of the pattern, while BayerOneRight
// falls on (1, 0). The blue noise cases fall on (62, 22) and (-58, 9).
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderedDitherImage,
    ::testing::Values(OrderedCase{"BayerAtOrigin", DITHER_BAYER, -0.5f, -0.5f, 1, 1, 241},
                      OrderedCase{"BayerOneRight", DITHER_BAYER, -0.5f, -0.5f, 2, 1, 15},
                      OrderedCase{"BayerNegativeTile", DITHER_BAYER, -8.5f, -16.5f, 1, 1, 241},
                      OrderedCase{"BayerShiftedBuffer", DITHER_BAYER, 3.5f, 7.5f, 5, 1, 241},
                      OrderedCase{"BlueNoiseLowest", DITHER_BLUE_NOISE, 61.5f, 21.5f, 1, 1, 241},
                      OrderedCase{"BlueNoiseHighest", DITHER_BLUE_NOISE, -58.5f, 8.5f, 1, 1, 242},
                      OrderedCase{"NoDither", DITHER_NONE, -0.5f, -0.5f, 1, 1, 15}),
    [](const ::testing::TestParamInfo<OrderedCase>& info) { return info.param.name; });

TEST(BuildImage, StabilityPosterisesBeforeMatching) {
    // Grey byte 100 at stability 16: round(6.25) * 16 = 96, which region 4 matches to a
    // different palette entry than 100 itself.
    const PaletteData palette;
    const std::uint8_t plain =
        match_region_color(palette, 4, srgb_to_linear({100, 100, 100})).index;
    const std::uint8_t stepped = match_region_color(palette, 4, srgb_to_linear({96, 96, 96})).index;
    // If both greys matched the same entry, the loop below could not tell posterising from none.
    ASSERT_NE(plain, stepped);
    // Stabilities 1 and 0 must both leave the colour alone; of these three values only 16 makes
    // steps.
    for (float stability : {16.0f, 1.0f, 0.0f}) {
        ViewBuffer buffer = make_buffer(1, 1);
        at(buffer, 0, 0).region = 4;
        at(buffer, 0, 0).color = srgb_to_linear({100, 100, 100});
        const Image image = build_image(buffer, palette, DITHER_NONE, stability);
        EXPECT_EQ(image.pixels, std::vector<std::uint8_t>{stability > 1.0f ? stepped : plain})
            << "stability " << stability;
    }
}

TEST(ViewRecords, StartStates) {
    ViewBuffer buffer;
    buffer.width = 3;
    buffer.height = 3;
    buffer.pixels.resize(9);
    for (const PixelSample& p : buffer.pixels) {
        EXPECT_EQ(p.region, kNoRegion);
        EXPECT_EQ(p.depth, 0.0f);
        EXPECT_EQ(p.first_depth, 0.0f);
        EXPECT_EQ(p.flags, 0);
        EXPECT_EQ(p.color.x, 0.0f);
    }
    // A sub-sample starts infinitely far away, so any finite depth compares as nearer, whereas a
    // pixel record starts at depth 0.
    const PixelSample sub = empty_sub_sample();
    EXPECT_EQ(sub.depth, std::numeric_limits<float>::infinity());
    EXPECT_EQ(sub.first_depth, 0.0f);
    EXPECT_EQ(sub.region, 255);
    EXPECT_EQ(sub.flags, 0);
}

}  // namespace
}  // namespace Sprell
