/*
 * Runs EscGpReorderRowsBottomUp in place on small pictures and compares the pixel bytes before and
 * after. Each test fills the buffer with counting bytes, takes a copy, reorders, takes a second
 * copy and checks where the bytes went. The call returns 0 both when rows move and when nothing
 * does, so the byte comparison alone tells the two apart. Several tests also compare the 64 bytes
 * behind the image, to catch writes past its end.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "escgp/decode.h"
#include "support/test_files.h"

namespace {

using escgp::test::TestImage;

// Copies the bytes, since the reorder overwrites the buffer itself; n may run past the image into
// the spare bytes behind it.
std::vector<uint8_t> Snapshot(const TestImage& image, size_t n) {
    return {image.pixels, image.pixels + n};
}

// Values start at 1 and wrap after 255, so bytes 256 apart are equal.
void FillCounting(TestImage& image, size_t n) {
    std::iota(image.pixels, image.pixels + n, uint8_t{1});
}

TEST(ReorderRowsBottomUp, EightBitRowsMoveWithTheirPadding) {
    TestImage image{5, 3, 8};  // stride 8
    FillCounting(image, 24);
    const auto before = Snapshot(image, 24 + 64);
    ASSERT_EQ(EscGpReorderRowsBottomUp(image.pixels, &image.header), 0u);
    const auto after = Snapshot(image, 24 + 64);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(after[i], before[16 + i]);
        EXPECT_EQ(after[16 + i], before[i]);
        EXPECT_EQ(after[8 + i], before[8 + i]);  // the middle row stays
    }
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 24, after.end()),
              std::vector<uint8_t>(before.begin() + 24, before.end()));
}

TEST(ReorderRowsBottomUp, EvenHeightSwapsEveryPairAndTwiceRestores) {
    TestImage image{4, 4, 8};
    FillCounting(image, 16);
    const auto before = Snapshot(image, 16);
    ASSERT_EQ(EscGpReorderRowsBottomUp(image.pixels, &image.header), 0u);
    const auto once = Snapshot(image, 16);
    for (size_t row = 0; row < 4; ++row)
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(once[row * 4 + i], before[(3 - row) * 4 + i]);
    // Reversing the row order is its own inverse, so a second call must give back the first
    // snapshot.
    ASSERT_EQ(EscGpReorderRowsBottomUp(image.pixels, &image.header), 0u);
    EXPECT_EQ(Snapshot(image, 16), before);
}

struct NothingCase {
    uint16_t width, height, bits;
};
// In turn: no rows, a single row, no columns, three depths that are left alone (1, 16 and 32
// bits), and a 4-bit row of 1 / 2 = 0 bytes.
const NothingCase kNothingCases[] = {
    {4, 0, 8}, {4, 1, 8}, {0, 6, 8}, {6, 4, 1}, {6, 4, 16}, {6, 4, 32}, {1, 4, 4},
};

class ReorderLeavesAlone : public ::testing::TestWithParam<NothingCase> {};

TEST_P(ReorderLeavesAlone, ReturnsZeroAndChangesNothing) {
    const NothingCase& c = GetParam();
    TestImage image{c.width, c.height, c.bits};
    // The spare bytes are counted in too, so a picture without pixels still has something to
    // compare.
    const size_t n = image.header.bmiHeader.cbImage + 64;
    FillCounting(image, n);
    const auto before = Snapshot(image, n);
    EXPECT_EQ(EscGpReorderRowsBottomUp(image.pixels, &image.header), 0u);
    EXPECT_EQ(Snapshot(image, n), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReorderLeavesAlone, ::testing::ValuesIn(kNothingCases));

TEST(ReorderRowsBottomUp, FourBitRowsAreHalfTheWidthRoundedDown) {
    TestImage image{7, 2, 4};  // rows of 3 bytes in the reorder, stride 3 + 1
    FillCounting(image, 8);
    const auto before = Snapshot(image, 8);
    ASSERT_EQ(EscGpReorderRowsBottomUp(image.pixels, &image.header), 0u);
    const auto after = Snapshot(image, 8);
    // Bytes 1 2 3 4 5 6 come out as 4 5 6 1 2 3: the second row is taken from offset 3.
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 3),
              std::vector<uint8_t>(before.begin() + 3, before.begin() + 6));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 3, after.begin() + 6),
              std::vector<uint8_t>(before.begin(), before.begin() + 3));
}

TEST(ReorderRowsBottomUp, TwentyFourBitRowsStayInsideTheBuffer) {
    // Width 4: rows of 12 bytes either way.
    TestImage four{4, 3, 24};
    FillCounting(four, 36);
    auto before = Snapshot(four, 36);
    ASSERT_EQ(EscGpReorderRowsBottomUp(four.pixels, &four.header), 0u);
    auto after = Snapshot(four, 36);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(after[i], before[24 + i]);

    // Width 5: the buffer's rows are 16 bytes; a rounded row of 24 would run past the pixel
    // data of a tall picture, so the buffer's own rows change places.
    TestImage five{5, 40, 24};
    // 40 rows of 16 bytes make 640; rows of 24 would need 960. The counting repeats every 16 rows,
    // but rows that trade places lie an odd number apart, so they always differ.
    const size_t n = five.header.bmiHeader.cbImage;
    FillCounting(five, n);
    before = Snapshot(five, n + 64);
    ASSERT_EQ(EscGpReorderRowsBottomUp(five.pixels, &five.header), 0u);
    after = Snapshot(five, n + 64);
    for (size_t row = 0; row < 40; ++row)
        for (size_t i = 0; i < 16; ++i)
            ASSERT_EQ(after[row * 16 + i], before[(39 - row) * 16 + i]) << row << "," << i;
    for (size_t i = n; i < n + 64; ++i) EXPECT_EQ(after[i], 0);
}

}  // namespace
