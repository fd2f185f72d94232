/*
 * Checks that a picture streamed row by row through the multimedia layer gives the same bytes as
 * one written whole. ExpectRowsMakeTheWholeFile writes the reference file first, then drives
 * OpenForWriting and WriteRows three times: with one byte too many, with exactly the picture, and
 * with the last row missing. A handle from OpenForWriting belongs to the caller, and the result of
 * closing it tells whether the file was accepted.
 */
#include "support/layer_write.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "escgp/output.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

// Opens path for writing through the procedure and gives it the header; null (with a failed
// expectation) when either step fails.
HMMIO OpenForWriting(const std::string& path, FOURCC procedure, const MMIMAGEHEADER& header) {
    MMIOINFO info{};
    info.fccIOProc = procedure;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    HMMIO handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_WRITE);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // compile only in void functions; the plain if does the early return.
    EXPECT_NE(handle, nullptr) << EscGpMmioLastError();
    if (!handle) return nullptr;
    const uint32_t set = EscGpMmioSetHeader(handle, &header, 1116, nullptr, 0, 0);
    EXPECT_EQ(set, 0u) << EscGpMmioLastError();
    if (set != 0) {
        // The caller only gets null on this path, so the handle has to be closed here.
        EscGpMmioClose(handle, 0);
        return nullptr;
    }
    return handle;
}

// Writes the first count rows, one write each; false (with a failed expectation) when a
// write is refused.
bool WriteRows(HMMIO handle, const MMIMAGEHEADER& header, const uint8_t* pixels, uint32_t count) {
    const uint64_t stride = EscGpRowStride(&header);
    for (uint32_t y = 0; y < count; ++y) {
        const int64_t written = EscGpMmioWrite(handle, pixels + stride * y, static_cast<int64_t>(stride));
        EXPECT_EQ(written, static_cast<int64_t>(stride)) << "row " << y;
        if (written != static_cast<int64_t>(stride)) return false;
    }
    return true;
}

}  // namespace

void ExpectRowsMakeTheWholeFile(FOURCC procedure, const MMIMAGEHEADER& header, const uint8_t* pixels,
                                const std::string& extension) {
    const uint16_t bits = header.bmiHeader.cBitCount;
    const uint32_t height = header.bmiHeader.cy;
    SCOPED_TRACE(std::to_string(bits) + " bits");
    TempDir dir;
    const std::string whole = dir / ("whole" + extension), rows = dir / ("rows" + extension),
                      shortPath = dir / ("short" + extension);
    ASSERT_EQ(EscGpWriteImageMmio(pixels, &header, whole.c_str(), procedure), 0u) << EscGpMmioLastError();

    HMMIO handle = OpenForWriting(rows, procedure, header);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(WriteRows(handle, header, pixels, height));
    // The rows before this byte were complete, so the close can only fail if the refusal is
    // remembered.
    EXPECT_EQ(EscGpMmioWrite(handle, pixels, 1), -1) << "a byte past the picture";
    EXPECT_NE(EscGpMmioClose(handle, 0), 0) << "the refused byte fails the file";

    // Again without the extra byte.
    handle = OpenForWriting(rows, procedure, header);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(WriteRows(handle, header, pixels, height));
    // The close has to come before the comparison, which needs the finished file. Reusing the path
    // also shows that the failed attempt does not block a new one.
    EXPECT_EQ(EscGpMmioClose(handle, 0), 0) << EscGpMmioLastError();
    EXPECT_EQ(ReadFile(rows), ReadFile(whole));

    handle = OpenForWriting(shortPath, procedure, header);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(WriteRows(handle, header, pixels, height - 1));
    EXPECT_NE(EscGpMmioClose(handle, 0), 0) << "one row short";
    EXPECT_FALSE(std::filesystem::exists(shortPath));
}

}  // namespace escgp::test
