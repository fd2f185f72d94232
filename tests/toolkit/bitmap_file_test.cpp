/*
 * Checks what EscGpSaveBitmapFile and EscGpSaveBuffer put on disk and what they leave there when
 * they fail. The bitmap tests save a TestImage into a TempDir and judge the file in two ways: by
 * reading bytes at fixed offsets, and by having Python's PIL decode it and comparing that text
 * with text worked out from the same buffer. The saves give 0 for success and 1 for the failures
 * tried here. Failure tests also look at the directory afterwards, so a stray temporary file fails
 * them too.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <filesystem>
#include <sstream>

#include "escgp/toolkit.h"
#include "internal/byte_view.h"
#include "support/test_files.h"
#include "toolkit/toolkit_test_util.h"

namespace {

using escgp::ByteView;
using escgp::test::ReadFile;
using escgp::test::TempDir;
using escgp::test::TestImage;

// Bare entry names, without descending into subdirectories. The iterator's order is unspecified,
// so the result suits comparison with an empty list or one name; a test expecting two files would
// have to sort first.
std::vector<std::string> FilesIn(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    return names;
}

// A header whose every field the writer either copies or zeroes holds a distinct value.
void FillInfoFields(MMIMAGEHEADER& header) {
    // The layout test expects cxResolution through usReserved to reach the file as 0, and cPlanes
    // and the run from usRecording to ulIdentifier to arrive unchanged. None of these values is 0
    // and they all differ, so a field wrongly cleared, copied or swapped shows up.
    BITMAPINFOHEADER2& h = header.bmiHeader;
    h.cPlanes = 3;  // copied as it stands, even when it is not 1
    h.cxResolution = 11;
    h.cyResolution = 12;
    h.cclrUsed = 13;
    h.cclrImportant = 14;
    h.usUnits = 15;
    h.usReserved = 16;
    h.usRecording = 17;
    h.usRendering = 18;
    h.cSize1 = 19;
    h.cSize2 = 20;
    h.ulColorEncoding = 21;
    h.ulIdentifier = 22;
    h.cbImage = 999;  // the caller's own value; the file gets the real size
    for (int i = 0; i < 256; ++i)
        header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i ^ 0x55),
                                   static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i / 2)};
}

// One picture form with the sizes its file must have: offBits = 14 + 64 + paletteSize (file
// header, info header, palette) and fileSize = offBits + dataSize. For 3x2 at 8 bits that is 78 +
// 256 * 4 = 1102, then 2 rows of 4 bytes, giving 1110.
struct LayoutCase {
    uint16_t width, height, bitCount;
    uint32_t paletteSize, dataSize, offBits, fileSize;
};
constexpr LayoutCase kLayouts[] = {
    {2, 2, 24, 0, 16, 78, 94},          // pad 2, no palette
    {3, 2, 8, 1024, 8, 1102, 1110},     // 256 entries, pad 1
    {5, 3, 4, 64, 16, 142, 158},        // 16 entries; 2 data bytes + 3 padding per row
    {10, 2, 1, 8, 6, 86, 92},           // 2 entries
    {3, 1, 32, 0, 12, 78, 90},
    {0, 4, 8, 1024, 0, 1102, 1102},     // no pixels at all
};

class SaveBitmapLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SaveBitmapLayout, WritesHeadersPaletteAndRowsToTheByte) {
    const LayoutCase& c = GetParam();
    TestImage image{c.width, c.height, c.bitCount};
    escgp::test::FillPattern(image);  // padding bytes included: they are written as they stand
    FillInfoFields(image.header);     // after the fill, which goes by cbImage
    const MMIMAGEHEADER before = image.header;
    TempDir dir;
    const std::string path = dir / "out.bmp";

    ASSERT_EQ(EscGpSaveBitmapFile(path.c_str(), image.pixels, &image.header), 0u);

    const std::vector<uint8_t> file = ReadFile(path);
    const ByteView v{file};
    // Must stop the test on failure: the checks below read at fixed offsets that a shorter file
    // would not have.
    ASSERT_EQ(file.size(), c.fileSize);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(v.Le32(2), c.fileSize) << "cbSize";
    EXPECT_EQ(v.Le16(6), 0u) << "xHotspot";
    EXPECT_EQ(v.Le16(8), 0u) << "yHotspot";
    EXPECT_EQ(v.Le32(10), c.offBits) << "offBits";

    // The table covers the 64-byte info header without gaps: it starts at 14, behind the file
    // header, and its last entry ends at 74 + 4 = 78, where the palette begins.
    struct Field { uint32_t offset, size, want; const char* name; };
    const Field fields[] = {
        {14, 4, 64, "cbFix"},          {18, 4, c.width, "cx"},
        {22, 4, c.height, "cy"},       {26, 2, 3, "cPlanes"},
        {28, 2, c.bitCount, "cBitCount"}, {30, 4, 0, "ulCompression"},
        {34, 4, c.dataSize, "cbImage"}, {38, 4, 0, "cxResolution"},
        {42, 4, 0, "cyResolution"},    {46, 4, 0, "cclrUsed"},
        {50, 4, 0, "cclrImportant"},   {54, 2, 0, "usUnits"},
        {56, 2, 0, "usReserved"},      {58, 2, 17, "usRecording"},
        {60, 2, 18, "usRendering"},    {62, 4, 19, "cSize1"},
        {66, 4, 20, "cSize2"},         {70, 4, 21, "ulColorEncoding"},
        {74, 4, 22, "ulIdentifier"},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.size == 2 ? v.Le16(f.offset) : v.Le32(f.offset), f.want) << f.name;

    EXPECT_EQ(std::memcmp(file.data() + 78, image.header.bmiColors, c.paletteSize), 0)
        << "palette: the first 2^bits entries, fcOptions included";
    EXPECT_EQ(std::memcmp(file.data() + c.offBits, image.pixels, c.dataSize), 0) << "rows";
    // FillInfoFields set cbImage to 999 while the file holds the real size, so a writer that
    // corrected the caller's header in place would be caught here.
    EXPECT_EQ(std::memcmp(&before, &image.header, sizeof before), 0) << "caller's header changed";
}

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << "x" << c.bitCount;
}

INSTANTIATE_TEST_SUITE_P(Depths, SaveBitmapLayout, ::testing::ValuesIn(kLayouts));

TEST(SaveBitmapFile, ReplacesAnExistingFile) {
    TempDir dir;
    const std::string path = dir / "out.bmp";
    // The old content is far longer than the new 94 bytes, so writing over it without cutting the
    // file off would leave 5000.
    escgp::test::WriteFile(path, std::vector<uint8_t>(5000, 0xAA));
    TestImage image{2, 2, 24};
    ASSERT_EQ(EscGpSaveBitmapFile(path.c_str(), image.pixels, &image.header), 0u);
    EXPECT_EQ(ReadFile(path).size(), 94u);
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"out.bmp"});
}

TEST(SaveBitmapFile, AFileThatCannotBeCreatedGivesOneAndNothingIsWritten) {
    TempDir dir;
    TestImage image{2, 2, 24};
    const std::string path = dir / "missing/out.bmp";
    EXPECT_EQ(EscGpSaveBitmapFile(path.c_str(), image.pixels, &image.header), 1u);
    EXPECT_EQ(EscGpSaveBitmapFile(dir.path().c_str(), image.pixels, &image.header), 1u)
        << "a directory is no file";
    EXPECT_TRUE(FilesIn(dir).empty());
    EXPECT_EQ(EscGpSaveBitmapFile(nullptr, image.pixels, &image.header), 1u);
    EXPECT_EQ(EscGpSaveBitmapFile((dir / "a.bmp").c_str(), nullptr, &image.header), 1u);
    EXPECT_EQ(EscGpSaveBitmapFile((dir / "a.bmp").c_str(), image.pixels, nullptr), 1u);
    // A copy, so that image.header stays valid. 65536 is one more than a 16-bit width can hold,
    // and the refusal must leave no a.bmp behind.
    MMIMAGEHEADER huge = image.header;
    huge.bmiHeader.cx = 65536;  // describes no buffer of the image form
    EXPECT_EQ(EscGpSaveBitmapFile((dir / "a.bmp").c_str(), image.pixels, &huge), 1u);
    EXPECT_TRUE(FilesIn(dir).empty());
}

// The save, run in a child process so that the limit stays there, must give 1.
template <typename Save>
void ExpectShortWriteFails(Save save, rlim_t limit) {
    // EXPECT_EXIT runs its statement in a child process, so the save's return value travels back
    // as the exit code. _Exit ends the child without running destructors or exit handlers; the
    // child's copy of the test's TempDir is therefore not destroyed, and the parent can still
    // inspect the directory.
    EXPECT_EXIT(std::_Exit(escgp::test::SaveWithFileLimit(save, limit)), ::testing::ExitedWithCode(1), "");
}

TEST(SaveBitmapFile, AShortWriteGivesOneAndLeavesNoFileBehind) {
    TempDir dir;
    const std::string path = dir / "out.bmp";
    const std::vector<uint8_t> old(100, 0x5A);
    escgp::test::WriteFile(path, old);
    TestImage image{64, 64, 24};  // 12366 bytes of file; only 1000 may be written
    // The limit lies beyond the 78 header bytes but inside the rows (64 * 192 = 12288 bytes), so
    // writing starts well and breaks off midway. The old 100 bytes survive only if the target is
    // left alone until the new content is complete.
    ExpectShortWriteFails([&] { return EscGpSaveBitmapFile(path.c_str(), image.pixels, &image.header); },
                          1000);
    EXPECT_EQ(ReadFile(path), old) << "the existing file must stay as it was";
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"out.bmp"}) << "no temporary file left";

    const std::string fresh = dir / "fresh.bmp";
    ExpectShortWriteFails([&] { return EscGpSaveBitmapFile(fresh.c_str(), image.pixels, &image.header); },
                          1000);
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST(SaveBuffer, WritesTheBlockWhole) {
    TempDir dir;
    const std::string path = dir / "block.bin";
    const std::vector<uint8_t> data{1, 2, 3, 0, 255};
    ASSERT_EQ(EscGpSaveBuffer(path.c_str(), data.data(), 5), 0u);
    EXPECT_EQ(ReadFile(path), data);
    ASSERT_EQ(EscGpSaveBuffer(path.c_str(), data.data(), 2), 0u);
    EXPECT_EQ(ReadFile(path), (std::vector<uint8_t>{1, 2})) << "an existing file is replaced";
    // A null pointer is accepted with length 0 and gives an empty file; with length 10, in the
    // next test, it is a failure.
    ASSERT_EQ(EscGpSaveBuffer(path.c_str(), nullptr, 0), 0u);
    EXPECT_TRUE(ReadFile(path).empty());
}

TEST(SaveBuffer, FailuresGiveOneAndLeaveNoFile) {
    TempDir dir;
    const std::vector<uint8_t> data(4096, 7);
    EXPECT_EQ(EscGpSaveBuffer((dir / "missing/x").c_str(), data.data(), 10), 1u);
    EXPECT_EQ(EscGpSaveBuffer(nullptr, data.data(), 10), 1u);
    EXPECT_EQ(EscGpSaveBuffer((dir / "x").c_str(), nullptr, 10), 1u);
    const std::string path = dir / "short.bin";
    ExpectShortWriteFails([&] { return EscGpSaveBuffer(path.c_str(), data.data(), 4096); }, 100);
    EXPECT_TRUE(FilesIn(dir).empty());
}

// An independent reader opens the file: python3-pil prints the size, the mode and every
// pixel's red, green and blue, top row first.
std::string ReadWithPil(const std::string& path) {
    // The path goes in as sys.argv[1] rather than into the script text, so it needs no quoting.
    // convert('RGB') turns palette indexes into colours, while the mode printed before it still
    // tells P from RGB.
    const auto result = escgp::test::RunProcess(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from PIL import Image\n"
         "im = Image.open(sys.argv[1])\n"
         "print(im.size[0], im.size[1], im.mode)\n"
         "rgb = im.convert('RGB')\n"
         "print(' '.join('%d,%d,%d' % rgb.getpixel((x, y)) for y in range(im.size[1]) "
         "for x in range(im.size[0])))\n",
         path});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return result.output;
}

// What the reader must see: buffer row 0 is the picture's bottom row.
std::string Expected(const TestImage& image, const char* mode, uint32_t (*rgb)(const TestImage&, uint32_t, uint32_t)) {
    const uint32_t w = image.header.bmiHeader.cx, h = image.header.bmiHeader.cy;
    std::ostringstream out;
    out << w << ' ' << h << ' ' << mode << '\n';
    // Runs from h - 1 down to 0. The test comes before the decrement, so the body never sees a
    // wrapped unsigned value, and h = 0 gives no rows.
    for (uint32_t y = h; y-- > 0;) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t c = rgb(image, x, y);
            out << (c >> 16) << ',' << (c >> 8 & 0xFF) << ',' << (c & 0xFF);
            if (y != 0 || x + 1 != w) out << ' ';
        }
    }
    out << '\n';
    return out.str();
}

uint32_t PaletteRgb(const TestImage& image, uint32_t index) {
    const RGB2& e = image.header.bmiColors[index];
    return uint32_t{e.bRed} << 16 | uint32_t{e.bGreen} << 8 | e.bBlue;
}

TEST(SaveBitmapFile, OpensInAnIndependentReaderWithTheRightPixels) {
    TempDir dir;
    {
        TestImage image{5, 3, 24};  // padded rows: 15 bytes + 1
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 5; ++x) {
                // Each channel has its own formula, so swapped channels or flipped rows change the
                // text. Pixel (4, 2) holds blue 40, green 180 and red 206, and must come out as
                // the fifth triple, 206,180,40, because row 2 is the top row.
                uint8_t* p = image.row(y) + 3 * x;
                p[0] = static_cast<uint8_t>(10 * x);        // blue
                p[1] = static_cast<uint8_t>(100 + 40 * y);  // green
                p[2] = static_cast<uint8_t>(200 + x + y);   // red
            }
        const std::string path = dir / "rgb.bmp";
        ASSERT_EQ(EscGpSaveBitmapFile(path.c_str(), image.pixels, &image.header), 0u);
        EXPECT_EQ(ReadWithPil(path), Expected(image, "RGB", [](const TestImage& i, uint32_t x, uint32_t y) {
                      const uint8_t* p = i.row(y) + 3 * x;
                      return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                  }));
    }
    {
        TestImage image{7, 4, 8};  // padded rows: 7 bytes + 1
        for (int i = 0; i < 256; ++i)
            image.header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(3 * i),
                                             static_cast<uint8_t>(255 - i), 0};
        // Gives 28 different indexes from 0 to 195, since y adds at most 15 to a multiple of 30; a
        // misplaced pixel cannot match by chance.
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 7; ++x) image.row(y)[x] = static_cast<uint8_t>(x * 30 + y * 5);
        const std::string path = dir / "indexed.bmp";
        ASSERT_EQ(EscGpSaveBitmapFile(path.c_str(), image.pixels, &image.header), 0u);
        EXPECT_EQ(ReadWithPil(path), Expected(image, "P", [](const TestImage& i, uint32_t x, uint32_t y) {
                      return PaletteRgb(i, i.row(y)[x]);
                  }));
    }
    {
        TestImage image{8, 2, 4};  // widths that are multiples of 8 give the usual 4-bit rows
        for (int i = 0; i < 16; ++i)
            image.header.bmiColors[i] = RGB2{static_cast<uint8_t>(16 * i), 0, static_cast<uint8_t>(i), 0};
        // Row 1 settles the nibble order: its bytes are 0x40, 0x51, 0x62 and 0x73, whose halves
        // differ. Row 0 holds 0x00, 0x11, 0x22 and 0x33, which read the same either way.
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t b = 0; b < 4; ++b) image.row(y)[b] = static_cast<uint8_t>(0x10 * (b + 4 * y) + b);
        const std::string path = dir / "nibbles.bmp";
        ASSERT_EQ(EscGpSaveBitmapFile(path.c_str(), image.pixels, &image.header), 0u);
        EXPECT_EQ(ReadWithPil(path), Expected(image, "P", [](const TestImage& i, uint32_t x, uint32_t y) {
                      // Even columns sit in the high nibble: in row 1, column 5 reads byte 2,
                      // which is 0x62, and gets index 2.
                      const uint8_t byte = i.row(y)[x / 2];
                      return PaletteRgb(i, x % 2 == 0 ? byte >> 4 : byte & 0x0F);
                  }));
    }
}

}  // namespace
