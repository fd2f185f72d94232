// The "GIFC" procedure: GIF files we write open in independent programs with exactly our
// indices and colours; GIF files they write read back through the layer exactly as they
// decode them; hostile files fail cleanly.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "escgp/mmio.h"
#include "escgp/output.h"
#include "mmio/gif_lzw.h"
#include "mmio/procedures.h"
#include "fixtures/gif_edit.h"
#include "support/image_dump.h"
#include "support/layer_write.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

constexpr FOURCC kGif = ESCGP_FOURCC('G', 'I', 'F', 'C');

using Rgb = std::array<uint8_t, 3>;

// A palettised picture as files and tools see it: indices top row first.
struct Indexed {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> indices;
    std::vector<Rgb> palette = std::vector<Rgb>(256, Rgb{0, 0, 0});

    std::vector<uint8_t> Expanded() const {
        std::vector<uint8_t> rgb;
        for (const uint8_t i : indices) rgb.insert(rgb.end(), palette[i].begin(), palette[i].end());
        return rgb;
    }
};

// Indices from a cheap deterministic mix, all at most highest, with some flat stretches
// so that the coder meets repeats as well as noise; colours that are not a grey ramp.
Indexed MakeIndexed(uint32_t width, uint32_t height, uint8_t highest, uint32_t seed = 1) {
    Indexed p;
    p.width = width;
    p.height = height;
    uint32_t state = seed * 2654435761u + 12345u;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            const uint32_t value = (x / 5 + y) % 7 == 0 ? y : state >> 16;
            p.indices.push_back(static_cast<uint8_t>(value % (uint32_t{highest} + 1)));
        }
    }
    for (uint32_t i = 0; i < 256; ++i)
        p.palette[i] = Rgb{static_cast<uint8_t>(i * 7 + 3), static_cast<uint8_t>(255 - i),
                           static_cast<uint8_t>(i * 13 + 5)};
    return p;
}

// The picture in the library's form: bottom-up rows of 1, 4 or 8 bits.
void Store(const Indexed& p, TestImage& image) {
    const uint16_t bits = image.header.bmiHeader.cBitCount;
    for (uint32_t i = 0; i < 256; ++i)
        image.header.bmiColors[i] = RGB2{p.palette[i][2], p.palette[i][1], p.palette[i][0], 0};
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t* row = image.row(p.height - 1 - y);
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t v = p.indices[uint64_t{y} * p.width + x];
            if (bits == 8) {
                row[x] = v;
            } else if (bits == 4) {
                row[x / 2] |= static_cast<uint8_t>((x & 1) ? v : v << 4);
            } else {
                row[x / 8] |= static_cast<uint8_t>(v << (7 - x % 8));
            }
        }
    }
}

// An 8-bit picture read through the layer, as indices top row first.
Indexed ToIndexed(const LayerRead& r) {
    Indexed p;
    p.width = r.header.bmiHeader.cx;
    p.height = r.header.bmiHeader.cy;
    const uint64_t stride = EscGpRowStride(&r.header);
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint8_t* row = r.data.data() + stride * (p.height - 1 - y);
        p.indices.insert(p.indices.end(), row, row + p.width);
    }
    EXPECT_TRUE(PaddingIsZero(r.header, r.data));
    for (uint32_t i = 0; i < 256; ++i)
        p.palette[i] = Rgb{r.header.bmiColors[i].bRed, r.header.bmiColors[i].bGreen,
                           r.header.bmiColors[i].bBlue};
    return p;
}

// PIL's decoding of the first frame: indices and the 256-entry palette (a grey picture
// as the grey ramp it is).
DumpedImage DecodeWithPil(const std::string& file) {
    std::string errors;
    DumpedImage d = DumpWithPillow(file, &errors);
    EXPECT_TRUE(d.mode == "P" || d.mode == "L") << "not palettised: " << d.mode << " " << errors;
    if (d.mode == "L")
        for (int i = 0; i < 256; ++i) d.palette.insert(d.palette.end(), 3, static_cast<uint8_t>(i));
    return d;
}

std::vector<uint8_t> PaletteBytes(const Indexed& p, size_t entries) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < entries; ++i) bytes.insert(bytes.end(), p.palette[i].begin(), p.palette[i].end());
    return bytes;
}

// ImageMagick's or giflib's own decoding of a GIF to RGB triples, top row first.
std::vector<uint8_t> DecodeWithConvert(const std::string& file) { return MagickRgb(file + "[0]"); }

std::vector<uint8_t> DecodeWithGif2Rgb(const TempDir& dir, const std::string& file) {
    const std::string out = dir / "gif2rgb.rgb";
    const ProcessResult run = RunProcess({"gif2rgb", "-1", "-o", out, file});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    return run.exitCode == 0 ? ReadFile(out) : std::vector<uint8_t>{};
}

uint32_t WriteGif(const Indexed& p, uint16_t bits, const std::string& path) {
    TestImage image(static_cast<uint16_t>(p.width), static_cast<uint16_t>(p.height), bits);
    Store(p, image);
    return EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kGif);
}

size_t MapEntries(uint8_t highest) {
    size_t entries = 2;
    while (entries <= highest) entries *= 2;
    return entries;
}

// ---------------------------------------------------------------------------------------
// Writing

struct WriteCase {
    uint32_t width, height;
    uint8_t highest;  // largest index in the picture
};
constexpr WriteCase kWriteCases[] = {
    {1, 1, 0},      // one pixel, the smallest colour map
    {5, 3, 3},      // row padding, a 4-entry map
    {17, 9, 255},   // every index possible
    {64, 33, 16},   // a 32-entry map
    {3, 70, 200},   // narrow and tall
    {301, 257, 7},  // long enough for table resets and wide codes
};

class GifWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(GifWrite, IndependentReadersSeeOurIndicesAndColours) {
    const WriteCase& c = GetParam();
    const TempDir dir;
    const std::string path = dir / "out.gif";
    const Indexed picture = MakeIndexed(c.width, c.height, c.highest);
    ASSERT_EQ(WriteGif(picture, 8, path), 0u) << EscGpMmioLastError();

    const DumpedImage pil = DecodeWithPil(path);
    EXPECT_EQ(pil.width, c.width);
    EXPECT_EQ(pil.height, c.height);
    EXPECT_EQ(pil.pixels, picture.indices) << "PIL's indices differ from ours";
    const size_t entries = MapEntries(c.highest);
    EXPECT_EQ(std::vector<uint8_t>(pil.palette.begin(), pil.palette.begin() + 3 * entries),
              PaletteBytes(picture, entries))
        << "PIL's palette differs from ours";

    EXPECT_EQ(DecodeWithConvert(path), picture.Expanded()) << "ImageMagick's colours";
    EXPECT_EQ(DecodeWithGif2Rgb(dir, path), picture.Expanded()) << "gif2rgb's colours";

    const LayerRead back = ReadThroughLayer(path, ReadBy::kRow);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.code, kGif);
    EXPECT_EQ(back.header.bmiHeader.cBitCount, 8);
    const Indexed ours = ToIndexed(back);
    EXPECT_EQ(ours.indices, picture.indices);
    EXPECT_EQ(PaletteBytes(ours, entries), PaletteBytes(picture, entries));
}

INSTANTIATE_TEST_SUITE_P(Pictures, GifWrite, ::testing::ValuesIn(kWriteCases));

TEST(GifWrite, WidensOneAndFourBitPixelsToIndices) {
    struct Narrow { uint16_t bits; uint32_t width, height; };
    for (const Narrow n : {Narrow{4, 5, 3}, Narrow{4, 8, 2}, Narrow{1, 13, 4}, Narrow{1, 9, 1}}) {
        const TempDir dir;
        const std::string path = dir / "narrow.gif";
        const Indexed picture = MakeIndexed(n.width, n.height, static_cast<uint8_t>((1u << n.bits) - 1));
        ASSERT_EQ(WriteGif(picture, n.bits, path), 0u) << EscGpMmioLastError();
        const DumpedImage pil = DecodeWithPil(path);
        EXPECT_EQ(pil.pixels, picture.indices) << n.bits << "-bit, width " << n.width;
        EXPECT_EQ(DecodeWithConvert(path), picture.Expanded()) << n.bits << "-bit";
    }
}

// Pixel data handed over a row at a time makes the same file as the whole buffer at once;
// too little data leaves no file, and more than the picture holds is refused.
TEST(GifWrite, RowByRowGivesTheSameFileAndShortDataNone) {
    const Indexed picture = MakeIndexed(37, 23, 200);
    TestImage image(37, 23, 8);
    Store(picture, image);
    ExpectRowsMakeTheWholeFile(kGif, image.header, image.pixels, ".gif");
}

// Pictures of a million pixels and more are coded in bands on several threads, joined at
// whatever bit each band ends: independent decoders see exactly our indices, and the file is
// the same whatever the number of threads. Two colours give the shortest codes; the wide
// picture gives bands of two rows, the tall one bands of thousands of short rows.
TEST(GifWrite, LargePicturesCodedInBandsDecodeExactly) {
    for (const WriteCase c : {WriteCase{1031, 1019, 255}, WriteCase{1024, 1024, 1},
                              WriteCase{65535, 17, 40}, WriteCase{17, 65535, 3}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const TempDir dir;
        const Indexed picture = MakeIndexed(c.width, c.height, c.highest);
        EscGpMmioSetCoderThreads(1);
        ASSERT_EQ(WriteGif(picture, 8, dir / "one.gif"), 0u) << EscGpMmioLastError();
        EscGpMmioSetCoderThreads(3);
        ASSERT_EQ(WriteGif(picture, 8, dir / "three.gif"), 0u) << EscGpMmioLastError();
        EscGpMmioSetCoderThreads(0);
        EXPECT_TRUE(ReadFile(dir / "one.gif") == ReadFile(dir / "three.gif"));

        EXPECT_TRUE(DecodeWithPil(dir / "three.gif").pixels == picture.indices) << "PIL";
        EXPECT_TRUE(DecodeWithGif2Rgb(dir, dir / "three.gif") == picture.Expanded()) << "gif2rgb";
    }
}

TEST(GifWrite, ABandedPictureThatCannotBeWrittenWholeLeavesNoFile) {
    const TempDir dir;
    const std::string path = dir / "out.gif";
    const Indexed picture = MakeIndexed(1024, 1024, 255);
    EXPECT_EXIT(std::_Exit(SaveWithFileLimit([&] { return WriteGif(picture, 8, path); }, 50000)),
                ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(GifWrite, RefusesOtherDepthsAndEmptyPicturesAtTheHeader) {
    struct Refused { uint16_t width, height, bits; };
    for (const Refused r : {Refused{4, 4, 24}, Refused{4, 4, 16}, Refused{4, 4, 32},
                            Refused{4, 4, 2}, Refused{0, 4, 8}, Refused{4, 0, 8}}) {
        const TempDir dir;
        const std::string path = dir / "refused.gif";
        TestImage image(r.width, r.height, r.bits);
        EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kGif), 1u)
            << r.width << " x " << r.height << " x " << r.bits;
        EXPECT_FALSE(std::filesystem::exists(path)) << r.bits << " bits left a file";
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a temporary file stayed";
    }
}

// ---------------------------------------------------------------------------------------
// The LZW coder

// giflib's own coding of a picture's rows: the data sub-blocks of its image, the closing
// empty block included, and the minimum code size it chose.
struct GiflibData {
    int minCodeSize = 0;
    std::vector<uint8_t> blocks;
};

int AppendToVector(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + count);
    return count;
}

GiflibData CodeWithGiflib(const Indexed& p, int mapBits) {
    std::vector<uint8_t> file;
    int error = 0;
    GifFileType* gif = EGifOpen(&file, AppendToVector, &error);
    EXPECT_NE(gif, nullptr) << GifErrorString(error);
    if (!gif) return {};
    std::vector<GifColorType> colours(size_t{1} << mapBits, GifColorType{0, 0, 0});
    ColorMapObject* map = GifMakeMapObject(1 << mapBits, colours.data());
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    bool ok = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
    std::vector<GifPixelType> row(p.width);
    for (uint32_t y = 0; ok && y < p.height; ++y) {
        std::copy_n(p.indices.begin() + static_cast<ptrdiff_t>(uint64_t{y} * p.width), p.width, row.begin());
        ok = EGifPutLine(gif, row.data(), w) == GIF_OK;
    }
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    GifFreeMapObject(map);
    EXPECT_TRUE(ok) << GifErrorString(error);
    // Header (6), screen descriptor (7), global map, image descriptor (10), code size,
    // then the sub-blocks up to and with the empty one; the trailer (';') closes the file.
    const size_t at = 6 + 7 + 3 * (size_t{1} << mapBits) + 10;
    if (!ok || file.size() < at + 2 || file.back() != ';') return {};
    return {file[at], std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(at + 1), file.end() - 1)};
}

struct LzwCase {
    const char* name;
    uint32_t width, height;
    uint8_t highest;  // largest index; 0 gives a picture of one colour
};
constexpr LzwCase kLzwCases[] = {
    {"OnePixel", 1, 1, 0},
    {"TwoColoursShortestCodes", 512, 300, 1},
    {"FourColours", 256, 256, 3},
    {"OneColourLongRuns", 4000, 300, 0},
    {"SixteenColours", 333, 555, 15},
    {"EveryIndexManyTableClears", 1031, 1019, 255},
};

class GifLzw : public ::testing::TestWithParam<LzwCase> {};

// Coded in one pass, rows handed over one at a time, the coder's data sub-blocks are giflib's
// to the byte, through every widening of the codes and every clear of the table.
TEST_P(GifLzw, CodesTheBytesGiflibCodes) {
    const LzwCase& c = GetParam();
    const Indexed picture = MakeIndexed(c.width, c.height, c.highest, 7);
    int mapBits = 1;
    while ((1 << mapBits) <= c.highest) ++mapBits;
    const GiflibData theirs = CodeWithGiflib(picture, mapBits);
    ASSERT_FALSE(theirs.blocks.empty());
    ASSERT_EQ(theirs.minCodeSize, std::max(2, mapBits));

    std::vector<uint8_t> ours;
    mmio::gif::SubBlocks blocks{[&](std::span<const uint8_t> batch) {
        ours.insert(ours.end(), batch.begin(), batch.end());
        return true;
    }};
    mmio::gif::StringTable table;
    mmio::gif::LzwEncoder lzw{theirs.minCodeSize, table,
                              [&](std::span<const uint8_t> bytes) { return blocks.Add(bytes); }};
    for (uint32_t y = 0; y < c.height; ++y)
        lzw.Add({picture.indices.data() + uint64_t{y} * c.width, c.width});
    ASSERT_TRUE(lzw.Finish());
    ASSERT_TRUE(blocks.Finish());
    ours.push_back(0);  // the empty block that ends the data
    ASSERT_EQ(ours.size(), theirs.blocks.size()) << "have " << ours.size() << " bytes, want " << theirs.blocks.size();
    const auto differ = std::mismatch(ours.begin(), ours.end(), theirs.blocks.begin());
    EXPECT_TRUE(differ.first == ours.end()) << "first difference at byte " << (differ.first - ours.begin());
}

INSTANTIATE_TEST_SUITE_P(Pictures, GifLzw, ::testing::ValuesIn(kLzwCases),
                         [](const ::testing::TestParamInfo<LzwCase>& param) { return std::string{param.param.name}; });

// ---------------------------------------------------------------------------------------
// Reading files that other programs wrote

// A picture saved by PIL with the given save arguments, checked against PIL's decoding.
void ExpectReadMatchesPil(const std::string& pythonSave, uint32_t width, uint32_t height) {
    const TempDir dir;
    const std::string path = dir / "theirs.gif";
    const std::string script = dir / "make.py";
    const std::string text =
        "import sys\nfrom PIL import Image\n"
        "w, h = " + std::to_string(width) + ", " + std::to_string(height) + "\n"
        "def frame(seed):\n"
        "    im = Image.new('P', (w, h))\n"
        "    im.putpalette([(i * (5 + seed) + 3 * c) % 256 for i in range(256) for c in range(3)])\n"
        "    im.putdata([(x * x + 3 * y + seed * 17 + (x * y) // 3) % 200 for y in range(h) for x in range(w)])\n"
        "    return im\n" +
        pythonSave + "\n";
    WriteFile(script, std::vector<uint8_t>(text.begin(), text.end()));
    const ProcessResult made = RunProcess({kPython, script, path});
    ASSERT_EQ(made.exitCode, 0) << made.errors;

    const DumpedImage pil = DecodeWithPil(path);
    const LayerRead ours = ReadThroughLayer(path, ReadBy::kRow);
    ASSERT_TRUE(ours.ok) << EscGpMmioLastError();
    EXPECT_EQ(ours.code, kGif);
    const Indexed picture = ToIndexed(ours);
    EXPECT_EQ(picture.width, pil.width);
    EXPECT_EQ(picture.height, pil.height);
    EXPECT_EQ(picture.indices, pil.pixels) << pythonSave;
    // PIL lists only the entries the file stores; those must agree.
    const std::vector<uint8_t> ourPalette = PaletteBytes(picture, 256);
    for (size_t i = 0; i < 768; ++i) {
        if (pil.palette[i] != 0 || ourPalette[i] != 0) {
            EXPECT_EQ(ourPalette[i], pil.palette[i]) << "palette byte " << i << ": " << pythonSave;
        }
    }
}

TEST(GifRead, PilPlainPicture) {
    ExpectReadMatchesPil("frame(1).save(sys.argv[1], interlace=0)", 37, 23);
}

TEST(GifRead, PilInterlacedPicture) {
    // Heights that end in every interlacing pass.
    for (const uint32_t height : {16u, 19u, 21u, 30u})
        ExpectReadMatchesPil("frame(2).save(sys.argv[1], interlace=1)", 17, height);
}

TEST(GifRead, PilTransparentIndexStaysAnIndex) {
    ExpectReadMatchesPil("frame(3).save(sys.argv[1], transparency=7)", 20, 20);
}

TEST(GifRead, PilAnimationGivesItsFirstFrame) {
    ExpectReadMatchesPil(
        "frame(4).save(sys.argv[1], save_all=True, append_images=[frame(5), frame(6)], "
        "duration=100, loop=0)",
        31, 18);
}

TEST(GifRead, ImageMagickPictures) {
    for (const std::string interlace : {"None", "GIF"}) {
        const TempDir dir;
        const std::string source = dir / "source.ppm";
        const std::string path = dir / "theirs.gif";
        std::vector<uint8_t> rgb;
        for (int i = 0; i < 29 * 19; ++i) {
            const int x = i % 29, y = i / 29;
            rgb.push_back(static_cast<uint8_t>((x * 9) % 64 * 4));
            rgb.push_back(static_cast<uint8_t>((y * 13) % 32 * 8));
            rgb.push_back(static_cast<uint8_t>(((x + y) % 4) * 80));
        }
        WriteFile(source, MakePnm(29, 19, 3, rgb));
        const ProcessResult made =
            RunProcess({kConvert, source, "-interlace", interlace, path});
        ASSERT_EQ(made.exitCode, 0) << made.errors;

        const LayerRead ours = ReadThroughLayer(path, ReadBy::kRow);
        ASSERT_TRUE(ours.ok) << EscGpMmioLastError();
        const Indexed picture = ToIndexed(ours);
        EXPECT_EQ(picture.Expanded(), DecodeWithConvert(path)) << "interlace " << interlace;
        const DumpedImage pil = DecodeWithPil(path);
        EXPECT_EQ(picture.indices, pil.pixels) << "interlace " << interlace;
    }
}

// gifbuild (giflib-tools) compiles a text description, so a test can ask for a local
// colour map, a frame offset and interlacing directly.
std::string BuildWithGifbuild(const TempDir& dir, const std::string& description) {
    const std::string text = dir / "picture.txt";
    WriteFile(text, std::vector<uint8_t>(description.begin(), description.end()));
    const ProcessResult made = RunProcess({"gifbuild", text});
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    const std::string path = dir / "built.gif";
    WriteFile(path, std::vector<uint8_t>(made.output.begin(), made.output.end()));
    return path;
}

constexpr const char* kScreen = R"(screen width 6
screen height 4
screen colors 4
screen background 1
screen map
	rgb 010 020 030 is a
	rgb 040 050 060 is b
	rgb 070 080 090 is c
	rgb 100 110 120 is d
end
)";

TEST(GifRead, LocalColourMapAndFrameOnTheBackground) {
    const TempDir dir;
    const std::string path = BuildWithGifbuild(dir, std::string{kScreen} + R"(
image
image left 1
image top 1
image interlaced
image map
	rgb 200 000 000 is x
	rgb 000 200 000 is y
	rgb 000 000 200 is z
	rgb 200 200 000 is w
end
image bits 3 by 2
xyz
wzy
)");
    const LayerRead ours = ReadThroughLayer(path, ReadBy::kRow);
    ASSERT_TRUE(ours.ok) << EscGpMmioLastError();
    const Indexed picture = ToIndexed(ours);
    ASSERT_EQ(picture.width, 6u);
    ASSERT_EQ(picture.height, 4u);
    // Background index 1 around the frame at (1, 1).
    const std::vector<uint8_t> want = {1, 1, 1, 1, 1, 1,  //
                                       1, 0, 1, 2, 1, 1,  //
                                       1, 3, 2, 1, 1, 1,  //
                                       1, 1, 1, 1, 1, 1};
    EXPECT_EQ(picture.indices, want);
    const std::vector<Rgb> local = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {200, 200, 0}};
    EXPECT_EQ(std::vector<Rgb>(picture.palette.begin(), picture.palette.begin() + 4), local);
    // Where the frame lies, PIL agrees (it leaves the rest at 0 rather than the background).
    const DumpedImage pil = DecodeWithPil(path);
    for (const uint32_t at : {7u, 8u, 9u, 13u, 14u, 15u})
        EXPECT_EQ(picture.indices[at], pil.pixels[at]) << "pixel " << at;
}

TEST(GifRead, FrameReachingPastTheScreenIsClipped) {
    const TempDir dir;
    // A screen 8 wide has no row padding, so a pixel past the right edge would land in
    // the next row of the buffer.
    std::string screen = kScreen;
    screen.replace(screen.find("width 6"), 7, "width 8");
    const std::string path = BuildWithGifbuild(dir, screen + R"(
image
image left 6
image top 2
image bits 3 by 3
abc
dcb
bbd
)");
    const LayerRead ours = ReadThroughLayer(path, ReadBy::kRow);
    ASSERT_TRUE(ours.ok) << EscGpMmioLastError();
    const Indexed picture = ToIndexed(ours);
    ASSERT_EQ(picture.width, 8u);
    ASSERT_EQ(picture.height, 4u);
    const std::vector<uint8_t> want = {1, 1, 1, 1, 1, 1, 1, 1,  //
                                       1, 1, 1, 1, 1, 1, 1, 1,  //
                                       1, 1, 1, 1, 1, 1, 0, 1,  //
                                       1, 1, 1, 1, 1, 1, 3, 2};
    EXPECT_EQ(picture.indices, want);
    const std::vector<Rgb> global = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}};
    EXPECT_EQ(std::vector<Rgb>(picture.palette.begin(), picture.palette.begin() + 4), global);
}

// ---------------------------------------------------------------------------------------
// Files altered byte by byte

std::vector<uint8_t> OurGif(const Indexed& picture) {
    const TempDir dir;
    const std::string path = dir / "ours.gif";
    EXPECT_EQ(WriteGif(picture, 8, path), 0u);
    return ReadFile(path);
}

TEST(GifRead, WithoutAnyColourMapGivesAGreyRamp) {
    const Indexed picture = MakeIndexed(8, 3, 3);
    std::vector<uint8_t> file = OurGif(picture);
    ASSERT_EQ(file[10] & 0x80, 0x80) << "our file should carry a global colour map";
    ASSERT_TRUE(fixtures::IsPlainGif(file));
    file = fixtures::GifWithoutGlobalMap(file);
    const TempDir dir;
    WriteFile(dir / "nomap.gif", file);
    const LayerRead ours = ReadThroughLayer(dir / "nomap.gif", ReadBy::kRow);
    ASSERT_TRUE(ours.ok) << EscGpMmioLastError();
    const Indexed back = ToIndexed(ours);
    EXPECT_EQ(back.indices, picture.indices);
    for (uint32_t i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        EXPECT_EQ(back.palette[i], (Rgb{v, v, v})) << "entry " << i;
    }
}

TEST(GifRead, RefusesEmptyScreensAndFramesAndFilesWithoutAnImage) {
    const std::vector<uint8_t> good = OurGif(MakeIndexed(8, 3, 3));
    const size_t imageDesc = fixtures::GifImageDescriptorAt(good);  // ',' then left, top, width, height
    ASSERT_EQ(good[imageDesc], ',');
    struct Broken { const char* what; std::vector<uint8_t> bytes; };
    std::vector<Broken> cases;
    auto with = [&](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> file = good;
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<ptrdiff_t>(at));
        return file;
    };
    cases.push_back({"screen width 0", with(6, {0, 0})});
    cases.push_back({"screen height 0", with(8, {0, 0})});
    cases.push_back({"frame width 0", with(imageDesc + 5, {0, 0})});
    cases.push_back({"frame height 0", with(imageDesc + 7, {0, 0})});
    std::vector<uint8_t> noImage(good.begin(), good.begin() + static_cast<ptrdiff_t>(imageDesc));
    noImage.push_back(';');
    cases.push_back({"trailer only", noImage});
    cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 13)});
    for (const Broken& b : cases) {
        const TempDir dir;
        WriteFile(dir / "broken.gif", b.bytes);
        const LayerRead r = ReadThroughLayer(dir / "broken.gif", ReadBy::kRow);
        EXPECT_EQ(r.code, kGif) << b.what;
        EXPECT_FALSE(r.ok) << b.what << " was read";
    }
}

TEST(GifRead, OtherFilesAreNotClaimed) {
    for (const std::string head : {"GIF87", "GIF90a", "gif89a", "BM"}) {
        std::vector<uint8_t> bytes(head.begin(), head.end());
        bytes.resize(64, 0);
        EXPECT_FALSE(mmio::kGifProcedure.identify(bytes)) << head;
    }
    const std::vector<uint8_t> gif89 = {'G', 'I', 'F', '8', '9', 'a'};
    EXPECT_TRUE(mmio::kGifProcedure.identify(gif89));
}

// Every cut and every single-byte change of a small interlaced file with a local map and
// an extension goes through the reader: each either fails or gives a whole picture.
void ReadAnyway(const std::vector<uint8_t>& bytes) {
    // A changed size byte may ask for a huge screen: those are not decoded.
    const ProcedureRead r = ReadWithProcedure(mmio::kGifProcedure, bytes, UINT64_MAX, uint64_t{1} << 26);
    if (r.header) {
        EXPECT_EQ(r.h.bmiHeader.cBitCount, 8);
    }
}

TEST(GifRead, SurvivesEveryTruncationAndByteChange) {
    const TempDir dir;
    const std::string path = BuildWithGifbuild(dir, std::string{kScreen} + R"(
graphics control
	disposal mode 0
	user input flag off
	delay 0
	transparent index 2
end
image
image left 0
image top 0
image interlaced
image map
	rgb 200 000 000 is x
	rgb 000 200 000 is y
	rgb 000 000 200 is z
	rgb 200 200 000 is w
end
image bits 6 by 4
xyzwxy
wzyxzz
xxxyyy
zwzwzw
)");
    const std::vector<uint8_t> file = ReadFile(path);
    ASSERT_GT(file.size(), 40u);
    for (size_t n = 0; n < file.size(); ++n)
        ReadAnyway(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<ptrdiff_t>(n)));
    for (size_t at = 0; at < file.size(); ++at) {
        for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(file[at] ^ 0x01)}) {
            std::vector<uint8_t> changed = file;
            changed[at] = value;
            ReadAnyway(changed);
        }
    }
    // A file cut inside the image data keeps the rows that arrived.
    const Indexed whole = MakeIndexed(200, 100, 255);
    std::vector<uint8_t> cut = OurGif(whole);
    cut.resize(cut.size() / 2);
    WriteFile(dir / "cut.gif", cut);
    const LayerRead r = ReadThroughLayer(dir / "cut.gif", ReadBy::kRow);
    ASSERT_TRUE(r.ok) << EscGpMmioLastError();
    const Indexed part = ToIndexed(r);
    const auto rows = [](const Indexed& p, uint32_t count) {
        return std::vector<uint8_t>(p.indices.begin(), p.indices.begin() + p.width * count);
    };
    EXPECT_EQ(rows(part, 10), rows(whole, 10)) << "the first rows arrived whole";
}

}  // namespace
}  // namespace escgp::test
