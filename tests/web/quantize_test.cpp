// The page's colour reduction (web/src/quantize.cpp), natively: pictures of few colours keep
// them exactly, richer ones get the palette size asked for and stay close to the original.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "quantize.h"

namespace {

using escgp::web::Quantize;
using escgp::web::Rgb;

std::vector<Rgb> Picture(uint32_t width, uint32_t height, uint32_t step) {
    std::vector<Rgb> pixels;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            pixels.push_back({static_cast<uint8_t>(x * step), static_cast<uint8_t>(y * step),
                              static_cast<uint8_t>((x + y) * step / 2)});
    return pixels;
}

struct ExactCase {
    uint32_t width, height, step, maxColours;
};
constexpr ExactCase kExactCases[] = {
    {1, 1, 1, 256},    // one colour
    {16, 16, 16, 256}, // 256 colours: all kept
    {4, 3, 60, 12},    // exactly as many as allowed
};

class QuantizeExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(QuantizeExact, KeepsEveryColour) {
    const ExactCase& c = GetParam();
    const std::vector<Rgb> pixels = Picture(c.width, c.height, c.step);
    const auto q = Quantize(pixels, c.maxColours);
    ASSERT_EQ(q.indices.size(), pixels.size());
    ASSERT_LE(q.palette.size(), c.maxColours);
    for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_LT(q.indices[i], q.palette.size());
        const Rgb have = q.palette[q.indices[i]];
        ASSERT_EQ(have, pixels[i]) << "pixel " << i;
    }
}
INSTANTIATE_TEST_SUITE_P(Pictures, QuantizeExact, ::testing::ValuesIn(kExactCases));

struct ReducedCase {
    uint32_t width, height, step, maxColours;
    double maxError;  // mean absolute error per channel, well below what a fixed palette gives
};
constexpr ReducedCase kReducedCases[] = {
    {64, 64, 4, 256, 4.0},
    {64, 64, 4, 16, 16.0},
    {64, 64, 4, 1, 60.0},  // one entry: the mean colour
};

class QuantizeReduced : public ::testing::TestWithParam<ReducedCase> {};

TEST_P(QuantizeReduced, UsesThePaletteSizeAndStaysClose) {
    const ReducedCase& c = GetParam();
    const std::vector<Rgb> pixels = Picture(c.width, c.height, c.step);
    const auto q = Quantize(pixels, c.maxColours);
    ASSERT_EQ(q.indices.size(), pixels.size());
    EXPECT_EQ(q.palette.size(), c.maxColours);
    double error = 0;
    std::set<uint8_t> used;
    for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_LT(q.indices[i], q.palette.size());
        used.insert(q.indices[i]);
        const Rgb have = q.palette[q.indices[i]];
        error += std::abs(have.r - pixels[i].r) + std::abs(have.g - pixels[i].g) +
                 std::abs(have.b - pixels[i].b);
    }
    error /= 3.0 * static_cast<double>(pixels.size());
    EXPECT_LT(error, c.maxError) << "have mean error " << error;
    EXPECT_GT(used.size(), c.maxColours * 3 / 4) << "most entries are used";
}
INSTANTIATE_TEST_SUITE_P(Pictures, QuantizeReduced, ::testing::ValuesIn(kReducedCases));

}  // namespace
