// The layer's reading options beyond the pixel limit: a memory budget checked at the header
// step, reduced decoding, the whole picture decoded straight into the caller's buffer, and
// the writers' memory estimates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "escgp/formats.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "fixtures/bombs.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace {

using escgp::test::ReadBy;
using escgp::test::ReadThroughLayer;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;

struct Opened {
    HMMIO handle = nullptr;
    MMIMAGEHEADER header{};
    bool headerOk = false;
    std::string error;
    ~Opened() {
        if (handle) EscGpMmioClose(handle, 0);
    }
};

void Open(const std::string& path, uint32_t budgetMiB, uint32_t reduceTo, Opened* o) {
    MMFORMATINFO format{};
    ASSERT_EQ(EscGpMmioIdentifyFile(path.c_str(), nullptr, &format, nullptr, 0, 0), 0);
    MMIOINFO info{};
    info.fccIOProc = format.fccIOProc;
    info.aulInfo[2] = budgetMiB;
    info.aulInfo[3] = reduceTo;
    o->handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_READ);
    ASSERT_NE(o->handle, nullptr);
    int32_t got = 0;
    o->headerOk = EscGpMmioGetHeader(o->handle, &o->header, 1116, &got, 0, 0) == 0;
    o->error = EscGpMmioLastError();
}

// A 24-bit JPEG of w x h in smooth gradients.
void WriteJpeg(const std::string& path, uint16_t w, uint16_t h) {
    TestImage image{w, h, 24};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = image.row(y) + x * 3;
            p[0] = static_cast<uint8_t>(x * 255 / w);
            p[1] = static_cast<uint8_t>(y * 255 / h);
            p[2] = 128;
        }
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), ESCGP_FORMAT_JPEG), 0u);
}

struct ReduceCase {
    uint32_t reduceTo;
    uint32_t width, height;  // delivered
};
constexpr ReduceCase kReduceCases[] = {
    {0, 640, 480},    // full size asked
    {640, 640, 480},  // no reduction keeps the longer side
    {320, 320, 240},  // 1/2
    {100, 160, 120},  // 1/4: 1/8 would give 80
    {80, 80, 60},     // 1/8
    {1, 80, 60},      // 1/8 is the largest factor
};

TEST(ReadLimits, JpegDecodesReducedToTheSmallestSizeThatStillCoversTheRequest) {
    TempDir dir;
    WriteJpeg(dir / "p.jpg", 640, 480);
    for (const ReduceCase& c : kReduceCases) {
        SCOPED_TRACE("reduce to " + std::to_string(c.reduceTo));
        Opened o;
        Open(dir / "p.jpg", 0, c.reduceTo, &o);
        ASSERT_TRUE(o.headerOk) << o.error;
        EXPECT_EQ(o.header.bmiHeader.cx, c.width);
        EXPECT_EQ(o.header.bmiHeader.cy, c.height);
        std::vector<uint8_t> data(EscGpImageDataSize(&o.header));
        ASSERT_EQ(EscGpMmioRead(o.handle, data.data(), static_cast<int64_t>(data.size())),
                  static_cast<int64_t>(data.size()));
        // The reduced picture keeps the gradient: blue grows from left to right.
        const uint8_t* bottom = data.data();
        EXPECT_LT(bottom[0], bottom[(c.width - 1) * 3]);
    }
}

TEST(ReadLimits, TheBudgetRefusesAtTheHeaderAndNamesTheNeed) {
    TempDir dir;
    WriteFile(dir / "zeros.png", escgp::fixtures::PngZerosBomb(2048));  // 12 MiB of pixels
    {
        Opened o;
        Open(dir / "zeros.png", 8, 0, &o);
        EXPECT_FALSE(o.headerOk);
        EXPECT_NE(o.error.find("needs about 13 MiB"), std::string::npos) << o.error;
        EXPECT_NE(o.error.find("memory budget of 8 MiB"), std::string::npos) << o.error;
        uint8_t byte = 0;
        EXPECT_EQ(EscGpMmioRead(o.handle, &byte, 1), 0);  // no pixels either
    }
    Opened o;
    Open(dir / "zeros.png", 16, 0, &o);
    EXPECT_TRUE(o.headerOk) << o.error;
}

// Read whole, the picture goes straight into the caller's buffer; read row by row, the
// handle keeps a copy, which must fit the budget too. Both give the same bytes.
TEST(ReadLimits, WholeAndPiecewiseReadsAgreeAndPiecesNeedRoomForACopy) {
    TempDir dir;
    WriteJpeg(dir / "p.jpg", 300, 200);
    const auto whole = ReadThroughLayer(dir / "p.jpg", ReadBy::kWhole);
    const auto rows = ReadThroughLayer(dir / "p.jpg", ReadBy::kRow);
    ASSERT_TRUE(whole.ok && rows.ok) << whole.error << rows.error;
    EXPECT_EQ(whole.data, rows.data);

    WriteFile(dir / "zeros.png", escgp::fixtures::PngZerosBomb(1500));  // 6.4 MiB of pixels
    Opened o;
    Open(dir / "zeros.png", 10, 0, &o);
    ASSERT_TRUE(o.headerOk) << o.error;
    std::vector<uint8_t> row(EscGpRowStride(&o.header));
    EXPECT_EQ(EscGpMmioRead(o.handle, row.data(), static_cast<int64_t>(row.size())), 0);
    EXPECT_NE(std::string{EscGpMmioLastError()}.find("memory budget"), std::string::npos) << EscGpMmioLastError();
}

TEST(ReadLimits, WritersEstimateTheirMemory) {
    TestImage image{4000, 3000, 8};
    const uint64_t pixels = 4000 * 3000;
    uint32_t optimal[4] = {ESCGP_MMIO_KVX_OPTIMAL, 0, 0, 0};
    // Streaming writers need a few rows; those that code the picture whole, about its size.
    EXPECT_LT(EscGpMmioWriteMemory(ESCGP_FORMAT_PNG, &image.header, nullptr), pixels / 8);
    EXPECT_LT(EscGpMmioWriteMemory(ESCGP_FOURCC('O', 'S', '1', '3'), &image.header, nullptr), pixels / 8);
    EXPECT_GE(EscGpMmioWriteMemory(ESCGP_FORMAT_JPEG, &image.header, nullptr), pixels);
    EXPECT_GT(EscGpMmioWriteMemory(ESCGP_FORMAT_KVX, &image.header, optimal),
              EscGpMmioWriteMemory(ESCGP_FORMAT_KVX, &image.header, nullptr));
    EXPECT_EQ(EscGpMmioWriteMemory(ESCGP_FOURCC('N', 'O', 'N', 'E'), &image.header, nullptr), 0u);
}

}  // namespace
