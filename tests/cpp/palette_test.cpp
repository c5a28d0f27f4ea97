#include <gtest/gtest.h>

#include "palette/palette.h"

namespace Sprell {
namespace {

TEST(Palette, ByteRoundTripThroughLinear) {
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        EXPECT_EQ(linear_to_srgb(srgb_to_linear({byte, byte, byte})), (Rgb8{byte, byte, byte}));
    }
}

}  // namespace
}  // namespace Sprell
