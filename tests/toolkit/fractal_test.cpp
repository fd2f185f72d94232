#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "escgp/toolkit.h"
#include "support/test_files.h"
#include "toolkit/toolkit_test_util.h"

namespace {

using escgp::test::Snapshot;
using escgp::test::SpareUntouched;
using escgp::test::TestImage;

using escgp::test::Bind;
using escgp::test::Context;

struct MixCase {
    uint32_t a, b;
    uint8_t w;
    uint32_t want;
};
constexpr MixCase kMixes[] = {
    {0x000000, 0xFFFFFF, 255, 0xFEFEFE},
    {0xFFFFFF, 0x000000, 255, 0x010101},  // truncation toward zero, not down to 0
    {0xAB123456, 0xFFFFFF, 0, 0x123456},  // w = 0: a's low three bytes
    {0x00FF0080, 0x80008000, 128, 0x804040},  // red: -127.5 truncates to -127
    {0x000010, 0x000000, 1, 0x000010},    // -16 / 256 truncates to 0
};

class MixColor : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixColor, MovesEachChannelTowardTheSecondColour) {
    const MixCase& c = GetParam();
    EXPECT_EQ(EscGpMixColor(nullptr, c.a, c.b, c.w), c.want);
}

void PrintTo(const MixCase& c, std::ostream* os) {
    *os << std::hex << c.a << " to " << c.b << std::dec << " by " << int{c.w};
}

INSTANTIATE_TEST_SUITE_P(Channels, MixColor, ::testing::ValuesIn(kMixes));

TEST(DrawFractal, JuliaOnAnEightByEightPictureOfZeros) {
    TestImage image{8, 8, 8};
    const Context c = Bind(image);
    ASSERT_EQ(EscGpDrawFractal(c.get()), 0u);
    // Column 7 of row 0 is z = 0.225 - 0.3i: it escapes on pass 6, weight 230, value 229.
    EXPECT_EQ(image.row(0)[7], 229);
    // Column 0 of row 0 is z = -0.3 - 0.3i, inside the set: untouched.
    EXPECT_EQ(image.row(0)[0], 0);
    EXPECT_TRUE(SpareUntouched(image));
}

struct PassCase {
    double c;        // Mandelbrot point on the real axis
    int pass;        // the pass on which the orbit of 0 escapes with the limit 60
    uint8_t value;   // 0 mixed toward white with the pass's weight
};
constexpr PassCase kPasses[] = {
    {3.0, 0, 254},      // weight 255
    {1.13, 1, 250},     // 251
    {0.2591, 30, 126},  // 127
    {0.25257, 59, 3},   // 4
    {0.25248, 60, 254}, // the last pass: 255 - 256 wraps to 255
    {0.25, -1, 0},      // never escapes
    {2.0, 1, 250},      // pass 0 gives |z|^2 = 4 exactly, which is no escape
};

class FractalWeights : public ::testing::TestWithParam<PassCase> {};

TEST_P(FractalWeights, EscapingOnPassIGivesWeight255MinusI256Over60) {
    const PassCase& p = GetParam();
    TestImage image{1, 1, 24};
    const Context c = Bind(image);
    c->usMode = 2;
    c->dXMin = p.c;  // the single pixel's c is (dXMin, dYMin)
    c->dYMin = 0.0;
    ASSERT_EQ(EscGpDrawFractal(c.get()), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(image.pixels[i], p.value) << "pass " << p.pass;
    EXPECT_EQ(c->dCRe, -0.64) << "the Mandelbrot mode leaves the constant alone";
    EXPECT_EQ(c->dCIm, -0.405);
}

void PrintTo(const PassCase& c, std::ostream* os) { *os << "c " << c.c << ", pass " << c.pass; }

INSTANTIATE_TEST_SUITE_P(Passes, FractalWeights, ::testing::ValuesIn(kPasses));

TEST(DrawFractal, ModesOtherThanJuliaAndMandelbrotPaintNothing) {
    for (const uint16_t mode : std::initializer_list<uint16_t>{0, 3, 65535}) {
        TestImage image{8, 8, 8};
        const Context c = Bind(image);
        c->usMode = mode;
        EXPECT_EQ(EscGpDrawFractal(c.get()), 0u);
        EXPECT_EQ(Snapshot(image), std::vector<uint8_t>(64 + 64, 0)) << "mode " << mode;
    }
    EXPECT_EQ(EscGpDrawFractal(nullptr), 0u);
}

TEST(DrawFractal, TheCurrentColourIsThatOfTheLastPixelPainted) {
    TestImage image{8, 8, 24};
    const Context c = Bind(image);
    EscGpSetColor(c.get(), 0x010203);
    // Every z starts at -0.3 - 0.3i, inside the set.
    c->dXMin = c->dXMax = c->dYMin = c->dYMax = -0.3;
    EscGpDrawFractal(c.get());
    EXPECT_EQ(c->abColor[0], 3) << "nothing escaped: the colour stays";
    c->dXMin = c->dYMin = 5.0;  // every z starts far out: all escape on pass 0
    c->dXMax = c->dYMax = 6.0;
    EscGpDrawFractal(c.get());
    EXPECT_EQ(c->abColor[0], 254);
    EXPECT_EQ(c->abColor[2], 254);
}

TEST(DrawFractal, WritesWhatEachDepthHolds) {
    // Every pixel escapes on pass 0 (weight 255) from a value of 0x12 in each byte.
    auto render = [](uint16_t bits) {
        auto image = std::make_unique<TestImage>(3, 2, bits);
        std::memset(image->pixels, 0x12, image->header.bmiHeader.cbImage);
        const Context c = Bind(*image);
        c->dXMin = c->dYMin = 5.0;
        EscGpDrawFractal(c.get());
        return image;
    };
    // 0x12 + (255 - 0x12) * 255 / 256 = 254 in each byte; 4 bits: the nibbles 1 and 2 both
    // move to 0xFE, of which the low four bits are written.
    const auto nibbles = render(4);
    EXPECT_EQ(nibbles->pixels[0], 0xEE);
    EXPECT_EQ(nibbles->pixels[1] >> 4, 0xE) << "pixel 2 lies in the padding byte";
    const auto indexes = render(8);
    EXPECT_EQ(indexes->pixels[0], 254);
    const auto rgb = render(24);
    EXPECT_EQ(rgb->pixels[0], 254);
    EXPECT_EQ(rgb->pixels[2], 254);
    EXPECT_EQ(rgb->pixels[9], 0x12) << "padding stays";
    const auto one = render(1);
    EXPECT_EQ(one->pixels[0], 0x12) << "1-bit pictures cannot be written";
}

TEST(DrawFractal, RendersOnSeveralThreadsAtOnceAsOneAfterTheOther) {
    constexpr int kThreads = 4;
    auto setUp = [](TestImage& image, int i) {
        Context c = Bind(image);
        c->usMode = static_cast<uint16_t>(1 + i % 2);
        c->dXMin = -1.5 - 0.1 * i;
        c->dXMax = 1.0;
        c->dYMin = -1.0;
        c->dYMax = 1.0 + 0.1 * i;
        return c;
    };
    std::vector<std::unique_ptr<TestImage>> alone, together;
    for (int i = 0; i < kThreads; ++i) {
        alone.push_back(std::make_unique<TestImage>(160, 120, 24));
        together.push_back(std::make_unique<TestImage>(160, 120, 24));
        EscGpDrawFractal(setUp(*alone.back(), i).get());
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { EscGpDrawFractal(setUp(*together[i], i).get()); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(Snapshot(*together[i]), Snapshot(*alone[i])) << "render " << i;
}

// Bands of rows painted on their own threads, each with its own context, give the bytes of
// one whole render, for every depth and both modes; rows outside the picture are ignored.
TEST(DrawFractal, BandsOfRowsOnSeveralThreadsGiveTheWholeRender) {
    for (const uint16_t depth : {uint16_t{8}, uint16_t{24}}) {
        for (const uint16_t mode : {uint16_t{1}, uint16_t{2}}) {
            auto setUp = [&](TestImage& image) {
                Context c = Bind(image);
                c->usMode = mode;
                c->dXMin = -1.7;
                c->dXMax = 0.9;
                c->dYMin = -1.1;
                c->dYMax = 1.3;
                return c;
            };
            TestImage whole{97, 61, depth}, banded{97, 61, depth};
            EscGpDrawFractal(setUp(whole).get());
            std::vector<std::thread> threads;
            for (uint32_t first = 0; first < 61; first += 13)  // the last band runs past the end
                threads.emplace_back([&, first] { EscGpDrawFractalRows(setUp(banded).get(), first, 13); });
            for (auto& t : threads) t.join();
            EXPECT_EQ(EscGpDrawFractalRows(setUp(banded).get(), 61, 5), 0u);
            EXPECT_EQ(Snapshot(banded), Snapshot(whole)) << depth << " bits, mode " << mode;
            EXPECT_TRUE(SpareUntouched(banded)) << depth << " bits, mode " << mode;
        }
    }
    EXPECT_EQ(EscGpDrawFractalRows(nullptr, 0, 1), 0u);
}

}  // namespace
