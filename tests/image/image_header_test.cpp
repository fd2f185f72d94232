#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "escgp/image.h"
#include "escgp/read_report.h"
#include "internal/owned.h"

extern "C" unsigned long EscGpTestCHeaderSize(void);
extern "C" unsigned long EscGpTestCMmioInfoSize(void);
extern "C" unsigned long EscGpTestCReadReportSize(void);

namespace {

using escgp::AdoptBuffer;

TEST(PublicHeaders, CompileAsCWithTheSameLayout) {
    EXPECT_EQ(EscGpTestCHeaderSize(), sizeof(MMIMAGEHEADER));
    EXPECT_EQ(EscGpTestCMmioInfoSize(), 80u);
    EXPECT_EQ(EscGpTestCReadReportSize(), sizeof(EscGpReadReport));
}

bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

struct AllocCase {
    uint16_t width, height, bitCount;
    uint32_t padding, cbImage;
};
constexpr AllocCase kAllocCases[] = {
    {5, 3, 8, 3, 24},     // stride 8
    {8, 2, 8, 0, 16},     // rows already end on 4 bytes
    {5, 1, 24, 1, 16},    // 15 data bytes + 1
    {4, 1, 24, 0, 12},
    {3, 1, 16, 2, 8},     // 6 data bytes + 2
    {6, 1, 4, 2, 5},      // 3 data bytes + 2: below 8 bits the rule counts pixels
    {10, 2, 1, 2, 6},     // 20 bits make 2 whole bytes, plus 2 x 2
    {7, 3, 32, 0, 84},
    {0, 7, 8, 0, 0},      // no pixels: only the spare bytes
    {3, 0, 24, 3, 0},
};

class AllocateImage : public ::testing::TestWithParam<AllocCase> {};

TEST_P(AllocateImage, SetsSizesAndZeroFills) {
    const AllocCase& c = GetParam();
    MMIMAGEHEADER header{};
    const auto pixels = AdoptBuffer(EscGpAllocateImage(&header, c.width, c.height, c.bitCount));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(EscGpRowPadding(&header), c.padding);
    EXPECT_EQ(header.bmiHeader.cbImage, c.cbImage);
    EXPECT_EQ(EscGpImageDataSize(&header), c.cbImage);
    EXPECT_EQ(header.bmiHeader.cx, c.width);
    EXPECT_EQ(header.bmiHeader.cy, c.height);
    EXPECT_EQ(header.bmiHeader.cBitCount, c.bitCount);
    EXPECT_TRUE(AllZero(pixels.get(), c.cbImage + 64u));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AllocateImage, ::testing::ValuesIn(kAllocCases));

// Large pictures get their zeros from the system rather than from a fill; whatever memory a
// later allocation reuses, every byte, spare bytes included, must still read as zero. Where
// the C library allows, large blocks are made to come from the heap, so that the later
// allocations do reuse the ones written before.
TEST(AllocateImage, LargePicturesAreZeroEvenInReusedMemory) {
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);  // freed blocks stay in the heap
#endif
    for (const uint16_t height : {1536, 1536, 1536, 1023, 1023, 2049, 2049}) {
        MMIMAGEHEADER header{};
        const auto pixels = AdoptBuffer(EscGpAllocateImage(&header, 2048, height, 8));
        ASSERT_NE(pixels, nullptr);
        const size_t bytes = header.bmiHeader.cbImage + 64u;
        EXPECT_TRUE(AllZero(pixels.get(), bytes)) << height << " rows";
        std::memset(pixels.get(), 0xEE, bytes);
    }
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 128 << 10);  // the usual defaults
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
}

TEST(AllocateImage, OverwritesEveryFixedFieldAndKeepsPrefixAndPalette) {
    MMIMAGEHEADER header;
    std::memset(&header, 0xA5, sizeof header);
    const auto pixels = AdoptBuffer(EscGpAllocateImage(&header, 2, 2, 8));
    ASSERT_NE(pixels, nullptr);
    const BITMAPINFOHEADER2& h = header.bmiHeader;
    EXPECT_EQ(header.ulHeaderLength, 1116u);
    EXPECT_EQ(header.ulContentType, 4u);
    EXPECT_EQ(header.ulMediaType, 1u);
    EXPECT_EQ(h.cbFix, 64u);
    EXPECT_EQ(h.cPlanes, 1u);
    EXPECT_EQ(h.ulCompression, 0u);
    EXPECT_EQ(h.cbImage, 8u);
    for (uint32_t v : {h.cxResolution, h.cyResolution, h.cclrUsed, h.cclrImportant, h.cSize1,
                       h.cSize2, h.ulColorEncoding, h.ulIdentifier})
        EXPECT_EQ(v, 0u);
    for (uint16_t v : {h.usUnits, h.usReserved, h.usRecording, h.usRendering}) EXPECT_EQ(v, 0u);
    EXPECT_TRUE(std::all_of(std::begin(header.abPrefix), std::end(header.abPrefix),
                            [](uint8_t b) { return b == 0xA5; }));
    EXPECT_EQ(header.bmiColors[255].fcOptions, 0xA5);
    EXPECT_EQ(header.bmiColors[0].bBlue, 0xA5);
}

TEST(AllocateImage, RefusesSizesBeyond32BitsWithoutWrapping) {
    MMIMAGEHEADER header{};
    // 65535 x 65535 x 32 bits wraps to a small number in 32-bit arithmetic.
    EXPECT_EQ(EscGpAllocateImage(&header, 65535, 65535, 32), nullptr);
    EXPECT_EQ(header.bmiHeader.cx, 65535u);
    EXPECT_EQ(header.bmiHeader.cBitCount, 32u);
    EXPECT_EQ(header.ulHeaderLength, 0u);  // nothing past the first four fields was set
    EXPECT_EQ(header.bmiHeader.cbImage, 0u);
    EXPECT_EQ(EscGpAllocateImage(&header, 65535, 65535, 24), nullptr);
}

TEST(RowPadding, UsesOnlyTheLowBitsOfTheBitCountAndWidth) {
    MMIMAGEHEADER header{};
    header.bmiHeader.cx = 0x10001;  // low 16 bits: 1
    header.bmiHeader.cBitCount = 0x118;  // low 8 bits: 24
    EXPECT_EQ(EscGpRowPadding(&header), 1u);
    header.bmiHeader.cBitCount = 2;
    EXPECT_EQ(EscGpRowPadding(&header), 3u);
}

}  // namespace
