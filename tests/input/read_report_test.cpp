// What the readers report about the files they read (EscGpLoadImageFileReport and
// EscGpMmioQueryReadReport): complete pictures, notes of what the format's rules fill in
// or the image form leaves out (alpha, further frames), pictures whose data ends early
// (how many rows are really there), and broken files. A picture cut short used to read as
// a clean one; with ESCGP_LOAD_REFUSE_INCOMPLETE it is refused, and without it the call
// still gives exactly what EscGpLoadImageFileLimited gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "escgp/formats.h"
#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "fixtures/bmp_builder.h"
#include "fixtures/gif_edit.h"
#include "fixtures/kvx_builder.h"
#include "fixtures/png_builder.h"
#include "fixtures/sgi_builder.h"
#include "fixtures/tiff_layout.h"
#include "internal/owned.h"
#include "support/test_files.h"

namespace {

using escgp::fixtures::BmpBuilder;
using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;
using escgp::fixtures::PngBuilder;
using escgp::fixtures::PngHeader;
using escgp::fixtures::SgiBuilder;
using escgp::test::ReadFile;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;

// Keeps the library's "Open Image File" messages off the test's output.
class QuietNotices {
public:
    QuietNotices() { previous_ = EscGpSetNotifyHook([](const EscGpNotice*, void*) {}, nullptr); }
    ~QuietNotices() { EscGpSetNotifyHook(previous_, nullptr); }

private:
    EscGpNotifyHook previous_;
};

// Pixels with no pattern an encoder could fold away, so that half of a file is half of its
// picture's data.
uint8_t Noise(uint32_t x, uint32_t y, uint32_t c) {
    uint32_t v = x * 73856093u ^ y * 19349663u ^ c * 83492791u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    return static_cast<uint8_t>(v >> 24);
}

// The picture written by the library's own writer for format, as bytes.
Bytes Written(FOURCC format, uint16_t bits, uint16_t width = 64, uint16_t height = 48) {
    TestImage image(width, height, bits);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < bits / 8u; ++c) image.row(y)[x * (bits / 8u) + c] = Noise(x, y, c);
    for (int i = 0; i < 256; ++i) image.header.bmiColors[i] = RGB2{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0};
    TempDir dir;
    const std::string path = dir / "picture";
    EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), format), 0u) << EscGpMmioLastError();
    return ReadFile(path);
}

Bytes Cut(Bytes file, size_t size) {
    file.resize(size);
    return file;
}

Bytes Half(const Bytes& file) { return Cut(file, file.size() / 2); }

Bytes PaletteKvx(uint16_t w, uint16_t h) {
    Bytes pixels;
    for (uint32_t i = 0; i < uint32_t{w} * h; ++i) pixels.push_back(static_cast<uint8_t>(16 + i % 200));
    return KvxBuilder{}.Bitmap(w, h, LiteralStream(pixels)).Build();
}

Bytes VerbatimSgi(uint16_t channels) {
    SgiBuilder b;
    b.xsize = 16;
    b.ysize = 10;
    b.zsize = channels;
    b.dimension = channels == 1 ? 2 : 3;
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t y = 0; y < 10; ++y) {
            Bytes line;
            for (uint32_t x = 0; x < 16; ++x) line.push_back(Noise(x, y, c));
            b.scanlines.push_back(line);
        }
    return b.Build();
}

// RLE8 rows of a 4 x 3 picture: a run of 4, end of line; a run of 4, end of line; then tail.
Bytes Rle8(const Bytes& tail) {
    BmpBuilder b;
    b.width = 4;
    b.height = 3;
    b.compression = 1;
    b.palette = {0x000000, 0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x808080, 0x404040};
    b.pixels = {4, 5, 0, 0, 4, 6, 0, 0};
    b.pixels.insert(b.pixels.end(), tail.begin(), tail.end());
    return b.Build();
}

Bytes AlphaBmp() {
    BmpBuilder b;
    b.infoSize = 124;
    b.width = 2;
    b.height = 2;
    b.bits = 32;
    b.compression = 3;
    b.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    b.pixels = Bytes(16, 0x80);
    return b.Build();
}

Bytes RgbaPng() {
    Bytes rows;
    for (int y = 0; y < 2; ++y) {
        rows.push_back(0);  // no filter
        for (int x = 0; x < 2; ++x) rows.insert(rows.end(), {10, 20, 30, 128});
    }
    return PngBuilder{PngHeader{2, 2, 8, 6, 0}}.Data(rows).Build();
}

Bytes PaletteGif() { return Written(ESCGP_FORMAT_GIF, 8); }

struct ReportCase {
    const char* name;
    std::function<Bytes()> make;
    uint32_t level;
    uint32_t rowsLow, rowsHigh;  // cRowsComplete lies in [rowsLow, rowsHigh]
    uint32_t frames;
    uint32_t alpha;
    std::string says;            // a part of the reason or of some note ("" for none)
};

constexpr uint32_t kAll = 0xFFFFFFFFu;  // rowsHigh: the picture's height

std::vector<ReportCase> Cases() {
    constexpr uint32_t C = ESCGP_READ_COMPLETE, N = ESCGP_READ_COMPLETE_WITH_NOTES, I = ESCGP_READ_INCOMPLETE,
                       B = ESCGP_READ_BROKEN;
    return {
        {"BmpWhole", [] { return Written(ESCGP_FORMAT_BMP, 24); }, C, 48, 48, 1, 0, ""},
        // 54 header bytes, then rows of 192 bytes: 20 whole rows and a part.
        {"BmpCut", [] { return Cut(Written(ESCGP_FORMAT_BMP, 24), 54 + 192 * 20 + 100); }, I, 20, 20, 1, 0,
         "the file ends inside the pixel rows"},
        {"BmpHalf", [] { return Half(Written(ESCGP_FORMAT_BMP, 24)); }, I, 23, 24, 1, 0, "the file ends inside the pixel rows"},
        {"BmpAlphaMask", AlphaBmp, N, 2, 2, 1, 1, "alpha channel is left out"},
        {"Rle8EndOfBitmapEarly", [] { return Rle8({0, 1}); }, N, 3, 3, 1, 0, "ends the picture after 2 of 3 rows"},
        {"Rle8Cut", [] { return Rle8({4}); }, I, 2, 2, 1, 0, "the file ends inside the run-length data"},
        {"Rle8Whole", [] { return Rle8({4, 4, 0, 1}); }, C, 3, 3, 1, 0, ""},
        {"JpegWhole", [] { return Written(ESCGP_FORMAT_JPEG, 24); }, C, 48, 48, 1, 0, ""},
        {"JpegHalf", [] { return Half(Written(ESCGP_FORMAT_JPEG, 24)); }, I, 1, 40, 1, 0, "the file ends early"},
        {"GifWhole", PaletteGif, C, 48, 48, 1, 0, ""},
        {"GifHalf", [] { return Half(PaletteGif()); }, I, 1, 40, 1, 0, "the file ends inside the image"},
        {"GifTransparent", [] { return escgp::fixtures::GifWithTransparentIndex(PaletteGif(), 7); }, N, 48, 48, 1, 1,
         "colour 7 is marked transparent"},
        {"GifAnimated", [] { return escgp::fixtures::GifWithExtraFrames(PaletteGif(), 2); }, N, 48, 48, 3, 0,
         "2 further frames are left out"},
        {"GifSecondFrameCut",
         [] {
             const Bytes two = escgp::fixtures::GifWithExtraFrames(PaletteGif(), 1);
             return Cut(two, two.size() - 40);
         },
         N, 48, 48, 2, 0, "the file ends inside a block after the first image"},
        {"GifOnALargerScreen", [] { return escgp::fixtures::GifOnScreen(PaletteGif(), 70, 50, 3, 2); }, N, 50, 50,
         1, 0, "does not cover the whole screen"},
        {"PngWhole", [] { return Written(ESCGP_FORMAT_PNG, 24); }, C, 48, 48, 1, 0, ""},
        {"PngAlpha", RgbaPng, N, 2, 2, 1, 1, "the alpha channel is left out"},
        {"PngWithoutIend", [] { const Bytes p = Written(ESCGP_FORMAT_PNG, 24); return Cut(p, p.size() - 12); }, N,
         48, 48, 1, 0, "after the image data"},
        {"PngHalf", [] { return Half(Written(ESCGP_FORMAT_PNG, 24)); }, B, 0, 0, 1, 0, "the file ends early"},
        {"SgiWhole", [] { return VerbatimSgi(3); }, C, 10, 10, 1, 0, ""},
        // Red and green whole (512 + 320 bytes), then 3 rows of blue and 2 bytes more.
        {"SgiCutInBlue", [] { return Cut(VerbatimSgi(3), 512 + 320 + 48 + 2); }, I, 3, 3, 1, 0,
         "the file ends inside the blue channel"},
        // Blue is missing entirely: no row has all three channels.
        {"SgiCutInGreen", [] { return Cut(VerbatimSgi(3), 512 + 160 + 48 + 2); }, I, 0, 0, 1, 0,
         "the file ends inside the green channel; the blue channel is missing"},
        {"SgiCutInRed", [] { return Cut(VerbatimSgi(3), 512 + 20); }, I, 0, 0, 1, 0,
         "the file ends inside the red channel; the channels after it are missing"},
        {"SgiGreyCut", [] { return Cut(VerbatimSgi(1), 512 + 16 * 4 + 5); }, I, 4, 4, 1, 0, "grey channel"},
        {"SgiAlpha", [] { return VerbatimSgi(4); }, N, 10, 10, 1, 1, "alpha channel is left out"},
        {"SgiAlphaCut", [] { return Cut(VerbatimSgi(4), 512 + 480 + 30); }, N, 10, 10, 1, 1,
         "ends inside the alpha channel"},
        {"RleSgiHalf", [] { return Half(Written(ESCGP_FORMAT_SGI, 24)); }, B, 0, 0, 1, 0,
         "the file ends before SGI scanline"},
        {"PnmWhole", [] { return Written(ESCGP_FORMAT_PNM, 24); }, C, 48, 48, 1, 0, ""},
        // "P6\n64 48\n255\n" and rows of 192 bytes: 23 whole rows and a part.
        {"PnmHalf", [] { return Half(Written(ESCGP_FORMAT_PNM, 24)); }, I, 23, 23, 1, 0, "the file ends in row 24 of 48"},
        {"TiffWhole", [] { return Written(ESCGP_FORMAT_TIFF, 24); }, C, 48, 48, 1, 0, ""},
        // libtiff writes the directory last: half of the file has none.
        {"TiffHalf", [] { return Half(Written(ESCGP_FORMAT_TIFF, 24)); }, B, 0, 0, 0, 0, ""},
        // With the directory first, the cut falls in the first of two strips (42 rows and 6).
        {"TiffDirectoryFirstHalf",
         [] { return Half(escgp::fixtures::PutDirectoryFirst(Written(ESCGP_FORMAT_TIFF, 24)).value().bytes); }, I, 0, 0,
         1, 0, "the file ends inside strip 1 of 2"},
        {"KvxWhole", [] { return PaletteKvx(8, 8); }, C, 8, 8, 1, 0, ""},
        {"KvxEarlyEndCode", [] { return KvxBuilder{}.Bitmap(4, 4, {32, 33, 15}).Build(); }, N, 4, 4, 1, 0,
         "before its end code"},
        // 64 literals and the end code; 19 literals and the end code cut off: 45 pixels.
        {"KvxCut", [] { const Bytes k = PaletteKvx(8, 8); return Cut(k, k.size() - 20); }, I, 5, 5, 1, 0,
         "the stream runs past the end of the file"},
        {"KvxNoPixels", [] { return KvxBuilder{}.Bitmap(0, 5, {15}).Build(); }, B, 0, 0, 0, 0,
         "0 x 5 pixels: it has no pixels"},
        {"NotAPicture", [] { return Bytes{'h', 'e', 'l', 'l', 'o'}; }, B, 0, 0, 0, 0, "not a picture"},
    };
}

std::string Said(const EscGpReadReport& r) {
    std::string all = std::string{"reason: "} + r.szReason;
    for (uint32_t i = 0; i < r.cNotes; ++i) all += std::string{"; note: "} + r.aNotes[i].szText;
    return all;
}

class ReadReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReadReports, SayWhatTheReaderMet) {
    const ReportCase& c = GetParam();
    const QuietNotices quiet;
    TempDir dir;
    const std::string path = dir / "file";
    WriteFile(path, c.make());

    EscGpReadReport report;
    std::memset(&report, 0xAB, sizeof report);  // every field is overwritten
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels{escgp::AdoptBuffer(EscGpLoadImageFileReport(path.c_str(), &header, 0, 0, &report))};
    EXPECT_EQ(report.cbStruct, sizeof report);
    EXPECT_EQ(report.ulLevel, c.level) << "have level " << report.ulLevel << ", want " << c.level << "; " << Said(report);
    EXPECT_EQ(pixels != nullptr, c.level != ESCGP_READ_BROKEN) << Said(report);
    const uint32_t rowsHigh = c.rowsHigh == kAll ? report.cy : c.rowsHigh;
    EXPECT_GE(report.cRowsComplete, c.rowsLow) << Said(report);
    EXPECT_LE(report.cRowsComplete, rowsHigh) << Said(report);
    EXPECT_EQ(report.cFrames, c.frames);
    EXPECT_EQ(report.fAlpha, c.alpha);
    EXPECT_LE(report.cNotes, ESCGP_READ_MAX_NOTES);
    EXPECT_GE(report.cNotesMet, report.cNotes);
    if (c.level == ESCGP_READ_COMPLETE_WITH_NOTES) {
        EXPECT_GT(report.cNotes, 0u) << Said(report);
    }
    if (c.level == ESCGP_READ_COMPLETE) {
        EXPECT_EQ(report.cNotesMet, 0u) << Said(report);
        EXPECT_STREQ(report.szReason, "");
    }
    if (!c.says.empty()) {
        EXPECT_NE(Said(report).find(c.says), std::string::npos) << "have " << Said(report) << "; want \"" << c.says << "\"";
    }
    if (pixels) {
        EXPECT_EQ(report.fPixelsRead, 1u);
        EXPECT_EQ(report.cx, header.bmiHeader.cx);
        EXPECT_EQ(report.cy, header.bmiHeader.cy);
        // Without flags the picture is the one the plain call gives.
        MMIMAGEHEADER plainHeader{};
        const escgp::OwnedBuffer plain{escgp::AdoptBuffer(EscGpLoadImageFileLimited(path.c_str(), &plainHeader, 0))};
        ASSERT_NE(plain, nullptr);
        ASSERT_EQ(std::memcmp(&plainHeader, &header, sizeof header), 0);
        EXPECT_EQ(std::memcmp(plain.get(), pixels.get(), header.bmiHeader.cbImage), 0);
    }

    // Refusing incomplete pictures changes nothing but the incomplete ones, which come back
    // as none with the same level and rows.
    EscGpReadReport strict{};
    MMIMAGEHEADER strictHeader{};
    const escgp::OwnedBuffer refused{escgp::AdoptBuffer(
        EscGpLoadImageFileReport(path.c_str(), &strictHeader, 0, ESCGP_LOAD_REFUSE_INCOMPLETE, &strict))};
    EXPECT_EQ(refused != nullptr, c.level < ESCGP_READ_INCOMPLETE) << Said(strict);
    EXPECT_EQ(strict.ulLevel, c.level) << Said(strict);
    if (c.level == ESCGP_READ_INCOMPLETE) {
        EXPECT_EQ(strict.cRowsComplete, report.cRowsComplete);
        EXPECT_STREQ(strict.szReason, report.szReason);
    }
}
INSTANTIATE_TEST_SUITE_P(Files, ReadReports, ::testing::ValuesIn(Cases()),
                         [](const auto& param) { return std::string{param.param.name}; });

TEST(ReadReport, MissingFileAndNullArgumentsAreBroken) {
    EscGpReadReport report{};
    MMIMAGEHEADER header{};
    EXPECT_EQ(EscGpLoadImageFileReport("/nonexistent/picture.bmp", &header, 0, 0, &report), nullptr);
    EXPECT_EQ(report.ulLevel, ESCGP_READ_BROKEN);
    EXPECT_NE(std::string{report.szReason}.find("cannot read"), std::string::npos) << report.szReason;
    EXPECT_EQ(EscGpLoadImageFileReport(nullptr, &header, 0, 0, &report), nullptr);
    EXPECT_EQ(report.ulLevel, ESCGP_READ_BROKEN);
    EXPECT_EQ(EscGpLoadImageFileReport("/nonexistent", &header, 0, 0, nullptr), nullptr);  // no report wanted
    EXPECT_NE(EscGpMmioQueryReadReport(nullptr, &report), 0u);
}

TEST(ReadReport, TooLargeForTheLimitIsBrokenBeforeAnyPixel) {
    TempDir dir;
    WriteFile(dir / "big.kvx", PaletteKvx(8, 8));
    EscGpReadReport report{};
    MMIMAGEHEADER header{};
    EXPECT_EQ(EscGpLoadImageFileReport((dir / "big.kvx").c_str(), &header, 63, 0, &report), nullptr);
    EXPECT_EQ(report.ulLevel, ESCGP_READ_BROKEN);
    EXPECT_NE(std::string{report.szReason}.find("larger than allowed"), std::string::npos) << report.szReason;
}

// Through the layer's own calls: the header step already knows what the headers and the
// file's length tell, the pixel step the rest; a refusing open delivers no pixel.
TEST(ReadReport, TheLayerReportsAfterEachStep) {
    TempDir dir;
    const std::string path = dir / "cut.bmp";
    WriteFile(path, Cut(Written(ESCGP_FORMAT_BMP, 24), 54 + 192 * 10));
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refusing" : "taking");
        MMIOINFO info{};
        info.fccIOProc = ESCGP_FORMAT_BMP;
        info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
        if (refuse) info.aulInfo[0] = ESCGP_MMIO_READ_REFUSE_INCOMPLETE;
        HMMIO handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_READ);
        ASSERT_NE(handle, nullptr);
        EscGpReadReport report{};
        ASSERT_EQ(EscGpMmioQueryReadReport(handle, &report), 0u);
        EXPECT_EQ(report.fPixelsRead, 0u);
        EXPECT_EQ(report.ulLevel, ESCGP_READ_INCOMPLETE);
        EXPECT_EQ(report.cRowsComplete, 10u);
        std::vector<uint8_t> row(192);
        const int64_t got = EscGpMmioRead(handle, row.data(), static_cast<int64_t>(row.size()));
        EXPECT_EQ(got, refuse ? 0 : 192);
        ASSERT_EQ(EscGpMmioQueryReadReport(handle, &report), 0u);
        EXPECT_EQ(report.fPixelsRead, 1u);
        EXPECT_EQ(report.ulLevel, ESCGP_READ_INCOMPLETE);
        if (refuse) {
            EXPECT_NE(std::string{EscGpMmioLastError()}.find("incomplete BMP picture"), std::string::npos);
        }
        EXPECT_EQ(EscGpMmioClose(handle, 0), 0u);
    }
}

}  // namespace
