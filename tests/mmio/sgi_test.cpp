// The "RGB " procedure: SGI image files we write open in independent programs with
// exactly our colours; files they write (RLE and verbatim, 1, 3 and 4 channels, 8 and 16
// bits) read back through the layer exactly; hostile files fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "escgp/mmio.h"
#include "escgp/output.h"
#include "internal/byte_view.h"
#include "mmio/procedures.h"
#include "fixtures/sgi_builder.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

constexpr FOURCC kSgi = ESCGP_FOURCC('R', 'G', 'B', ' ');

// A colour picture as tools see it: RGB triples, top row first.
struct Rgb {
    uint32_t width = 0, height = 0;
    Bytes pixels;
};

// A deterministic mix of flat stretches (runs for the coder) and noise (literals).
uint8_t Sample(uint32_t x, uint32_t y, uint32_t salt) {
    if ((x / 9 + y + salt) % 3 == 0) return static_cast<uint8_t>(40 * salt + y);
    uint32_t v = (x + 1) * 2654435761u ^ (y + 7) * 40503u ^ salt * 977u;
    v ^= v >> 13;
    return static_cast<uint8_t>(v * 5);
}

Rgb MakeRgb(uint32_t width, uint32_t height) {
    Rgb p{width, height, {}};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c) p.pixels.push_back(Sample(x, y, c + 1));
    return p;
}

// A picture read through the layer as RGB triples top row first: 8-bit through its
// palette, 24-bit from blue, green, red. Row padding must be 0.
Rgb ToRgb(const LayerRead& r) {
    EXPECT_TRUE(PaddingIsZero(r.header, r.data));
    return Rgb{r.header.bmiHeader.cx, r.header.bmiHeader.cy, TopDownRgb(r.header, r.data)};
}

// Independent decodings to RGB triples, top row first.
Bytes ConvertRgb(const std::string& file) { return MagickRgb("sgi:" + file); }

Bytes NetpbmRgb(const std::string& file) {
    const ProcessResult run = RunProcess({"sgitopnm", file});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    const Pnm pnm = ParsePnm(run.output);
    EXPECT_EQ(pnm.channels, 3) << "no 8-bit PPM from sgitopnm";
    return pnm.samples;
}

// ---------------------------------------------------------------------------------------
// Writing

struct WriteCase {
    uint16_t width, height, bits;
};
constexpr WriteCase kWriteCases[] = {
    {1, 1, 8},    {5, 3, 8},   {130, 7, 8},  // literal packets split at 127 samples
    {300, 4, 8},  {1, 9, 24},  {5, 3, 24},  {131, 6, 24},
};

// The picture in the library's form, and the RGB triples it stands for.
struct Source {
    TestImage image;
    Rgb rgb;
    Source(uint16_t width, uint16_t height, uint16_t bits) : image(width, height, bits) {
        rgb = {width, height, {}};
        if (bits == 8) {
            for (uint32_t i = 0; i < 256; ++i)
                image.header.bmiColors[i] = RGB2{static_cast<uint8_t>(i * 3 + 1),
                                                 static_cast<uint8_t>(255 - i),
                                                 static_cast<uint8_t>(i ^ 0x5A), 0};
        }
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* row = image.row(height - 1u - y);
            for (uint32_t x = 0; x < width; ++x) {
                if (bits == 8) {
                    // Indices 10 to 209: the entries around them stay unused.
                    const uint8_t index = static_cast<uint8_t>(10 + Sample(x, y, 0) % 200);
                    row[x] = index;
                    const RGB2& c = image.header.bmiColors[index];
                    rgb.pixels.insert(rgb.pixels.end(), {c.bRed, c.bGreen, c.bBlue});
                } else {
                    const uint8_t r = Sample(x, y, 1), g = Sample(x, y, 2), b = Sample(x, y, 3);
                    row[3 * x] = b;
                    row[3 * x + 1] = g;
                    row[3 * x + 2] = r;
                    rgb.pixels.insert(rgb.pixels.end(), {r, g, b});
                }
            }
        }
    }
};

class SgiWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SgiWrite, IndependentReadersSeeOurColours) {
    const WriteCase& c = GetParam();
    const TempDir dir;
    const std::string path = dir / "out.rgb";
    const Source source(c.width, c.height, c.bits);
    ASSERT_EQ(EscGpWriteImageMmio(source.image.pixels, &source.image.header, path.c_str(), kSgi), 0u)
        << EscGpMmioLastError();

    EXPECT_EQ(PillowRgb(path), source.rgb.pixels) << "PIL";
    EXPECT_EQ(ConvertRgb(path), source.rgb.pixels) << "ImageMagick";
    EXPECT_EQ(NetpbmRgb(path), source.rgb.pixels) << "sgitopnm";

    const LayerRead back = ReadThroughLayer(path, ReadBy::kRow);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.code, kSgi);
    EXPECT_EQ(back.header.bmiHeader.cBitCount, 24);
    EXPECT_EQ(ToRgb(back).pixels, source.rgb.pixels);
}

INSTANTIATE_TEST_SUITE_P(Pictures, SgiWrite, ::testing::ValuesIn(kWriteCases));

// Pictures of a million pixels and more are coded in bands of rows on several threads:
// independent readers see their colours, and the file does not depend on the threads.
TEST(SgiWrite, LargePicturesCodedInBandsReadBackExactly) {
    for (const WriteCase c : {WriteCase{1031, 1019, 8}, WriteCase{1024, 1024, 24}}) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits");
        // The same name in two folders: the header carries the file's name.
        const TempDir one, three;
        const Source source(c.width, c.height, c.bits);
        EscGpMmioSetCoderThreads(1);
        ASSERT_EQ(EscGpWriteImageMmio(source.image.pixels, &source.image.header,
                                      (one / "out.rgb").c_str(), kSgi), 0u)
            << EscGpMmioLastError();
        // Eight threads for eight bands: the first threads take more than their share of
        // bands and move to larger buffers.
        for (const uint32_t threads : {3u, 8u}) {
            EscGpMmioSetCoderThreads(threads);
            ASSERT_EQ(EscGpWriteImageMmio(source.image.pixels, &source.image.header,
                                          (three / "out.rgb").c_str(), kSgi), 0u)
                << EscGpMmioLastError();
            EXPECT_TRUE(ReadFile(one / "out.rgb") == ReadFile(three / "out.rgb")) << threads;
        }
        EscGpMmioSetCoderThreads(0);
        EXPECT_TRUE(PillowRgb(three / "out.rgb") == source.rgb.pixels) << "PIL";
        EXPECT_TRUE(NetpbmRgb(three / "out.rgb") == source.rgb.pixels) << "sgitopnm";
    }
}

// Runs of every length from 1 to 140 (so across the eight-byte words the coder compares and
// past the 127 samples a packet holds), each row starting at another offset.
TEST(SgiWrite, RunsOfEveryLengthReadBackExactly) {
    constexpr uint16_t kWidth = 1000, kHeight = 5;
    TestImage image(kWidth, kHeight, 8);
    for (uint32_t i = 0; i < 256; ++i)
        image.header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7),
                                         static_cast<uint8_t>(255 - i), 0};
    Bytes want;
    for (uint32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = image.row(kHeight - 1u - y);
        uint32_t length = 1 + y * 17, left = length;
        uint8_t index = static_cast<uint8_t>(y);
        for (uint32_t x = 0; x < kWidth; ++x) {
            if (left == 0) {
                length = length % 140 + 1;
                left = length;
                index = static_cast<uint8_t>(index + 1);
            }
            --left;
            row[x] = index;
            const RGB2& c = image.header.bmiColors[index];
            want.insert(want.end(), {c.bRed, c.bGreen, c.bBlue});
        }
    }
    const TempDir dir;
    const std::string path = dir / "runs.rgb";
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kSgi), 0u) << EscGpMmioLastError();
    EXPECT_EQ(PillowRgb(path), want) << "PIL";
    EXPECT_EQ(NetpbmRgb(path), want) << "sgitopnm";
    const LayerRead back = ReadThroughLayer(path, ReadBy::kWhole);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(ToRgb(back).pixels, want);
}

// A run longer than a packet holds is split into runs of 127 and the rest; every channel
// gets the same packets with its own value.
TEST(SgiWrite, LongRunSplitsIntoPacketsOf127) {
    TestImage image(300, 1, 8);
    image.header.bmiColors[7] = RGB2{30, 20, 10, 0};  // blue, green, red
    std::fill_n(image.pixels, 300, uint8_t{7});
    const TempDir dir;
    const std::string path = dir / "run.rgb";
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kSgi), 0u) << EscGpMmioLastError();
    const Bytes file = ReadFile(path);
    const ByteView v{file};
    ASSERT_EQ(file.size(), 512u + 3 * 8 + 3 * 7);
    const uint8_t values[3] = {10, 20, 30};  // red, green, blue
    for (uint32_t channel = 0; channel < 3; ++channel) {
        EXPECT_EQ(v.Be32(512 + 3 * 4 + 4 * channel), 7u) << "length of channel " << channel;
        const uint32_t at = v.Be32(512 + 4 * channel);
        ASSERT_LE(uint64_t{at} + 7, file.size());
        const uint8_t c = values[channel];
        EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + 7), (Bytes{127, c, 127, c, 46, c, 0}))
            << "channel " << channel;
    }
}

TEST(SgiWrite, HeaderAndScanlineTables) {
    const TempDir dir;
    const std::string path = dir / "Picture.CGX";
    const Source source(130, 7, 8);
    ASSERT_EQ(EscGpWriteImageMmio(source.image.pixels, &source.image.header, path.c_str(), kSgi), 0u);
    const Bytes file = ReadFile(path);
    const ByteView v{file};
    ASSERT_GT(file.size(), 512u + 7 * 3 * 8);
    EXPECT_EQ(v.Be16(0), 474);     // magic
    EXPECT_EQ(v.U8(2), 1);         // RLE
    EXPECT_EQ(v.U8(3), 1);         // one byte per channel
    EXPECT_EQ(v.Be16(4), 3);       // dimension
    EXPECT_EQ(v.Be16(6), 130);     // xsize
    EXPECT_EQ(v.Be16(8), 7);       // ysize
    EXPECT_EQ(v.Be16(10), 3);      // zsize
    EXPECT_EQ(v.Be32(12), 0u);     // pixmin and pixmax: the whole 8-bit range
    EXPECT_EQ(v.Be32(16), 255u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[24])), "Picture");
    EXPECT_EQ(v.Be32(104), 0u);    // an ordinary picture
    // Scanlines follow the tables channel by channel, bottom row first, end to end.
    uint64_t next = 512 + 7 * 3 * 8;
    for (uint32_t i = 0; i < 7 * 3; ++i) {
        EXPECT_EQ(v.Be32(512 + 4 * i), next) << "offset of scanline " << i;
        next += v.Be32(512 + 7 * 3 * 4 + 4 * i);
    }
    EXPECT_EQ(next, file.size());
}

TEST(SgiWrite, DataInPiecesMakesTheSameFile) {
    const TempDir dir;
    const Source source(131, 6, 24);
    const std::string whole = dir / "whole.rgb";
    const std::string pieces = dir / "pieces.rgb";
    ASSERT_EQ(EscGpWriteImageMmio(source.image.pixels, &source.image.header, whole.c_str(), kSgi), 0u);
    MMIOINFO info{};
    info.fccIOProc = kSgi;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    HMMIO handle = EscGpMmioOpen(pieces.c_str(), &info, ESCGP_MMIO_OPEN_WRITE);
    ASSERT_NE(handle, nullptr);
    int32_t taken = 0;
    ASSERT_EQ(EscGpMmioSetHeader(handle, &source.image.header, 1116, &taken, 0, 0), 0u);
    const int64_t size = source.image.header.bmiHeader.cbImage;
    for (int64_t at = 0; at < size; at += 500) {
        const int64_t n = std::min<int64_t>(500, size - at);
        ASSERT_EQ(EscGpMmioWrite(handle, source.image.pixels + at, n), n);
    }
    ASSERT_EQ(EscGpMmioClose(handle, 0), 0);
    // The name field differs with the file name; everything else must not.
    Bytes a = ReadFile(whole), b = ReadFile(pieces);
    std::fill(a.begin() + 24, a.begin() + 104, 0);
    std::fill(b.begin() + 24, b.begin() + 104, 0);
    EXPECT_EQ(a, b);
}

TEST(SgiWrite, RefusesOtherDepthsAndEmptyPicturesAtTheHeader) {
    struct Refused { uint16_t width, height, bits; };
    for (const Refused r : {Refused{4, 4, 1}, Refused{4, 4, 4}, Refused{4, 4, 16},
                            Refused{4, 4, 32}, Refused{0, 4, 8}, Refused{4, 0, 24}}) {
        const TempDir dir;
        const std::string path = dir / "refused.rgb";
        TestImage image(r.width, r.height, r.bits);
        EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kSgi), 1u)
            << r.width << " x " << r.height << " x " << r.bits;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << r.bits << " bits left a file";
    }
}

// ---------------------------------------------------------------------------------------
// Reading files that other programs wrote

// The source the tools are given: 131 x 7 (RLE literals split at 127), as a PPM and PGM.
constexpr uint32_t kToolWidth = 131, kToolHeight = 7;

Rgb ToolSource(bool grey) {
    Rgb p = MakeRgb(kToolWidth, kToolHeight);
    if (grey)
        for (size_t i = 0; i < p.pixels.size(); i += 3) p.pixels[i + 1] = p.pixels[i + 2] = p.pixels[i];
    return p;
}

Bytes Netpbm(const Rgb& p, bool grey) {
    Bytes samples;
    for (size_t i = 0; i < p.pixels.size(); i += grey ? 3 : 1) samples.push_back(p.pixels[i]);
    return MakePnm(p.width, p.height, grey ? 1 : 3, samples);
}

struct ToolCase {
    const char* name;
    bool grey;
    // Arguments; "IN" and "OUT" are replaced by paths. A command without OUT writes the
    // SGI file to standard output.
    std::vector<std::string> command;
    uint8_t storage, bpc, channels;  // what the tool is known to produce
};

const ToolCase kToolCases[] = {
    {"ImageMagick RLE RGB", false, {kConvert, "IN", "-compress", "RLE", "sgi:OUT"}, 1, 1, 3},
    {"ImageMagick verbatim RGB", false, {kConvert, "IN", "-compress", "None", "sgi:OUT"}, 0, 1, 3},
    {"ImageMagick RLE grey", true, {kConvert, "IN", "-compress", "RLE", "sgi:OUT"}, 1, 1, 1},
    {"ImageMagick RLE RGBA", false,
     {kConvert, "IN", "-alpha", "set", "-channel", "A", "-evaluate", "set", "60%", "+channel",
      "-compress", "RLE", "sgi:OUT"}, 1, 1, 4},
    {"ImageMagick 16-bit RGB", false, {kConvert, "IN", "-depth", "16", "sgi:OUT"}, 0, 2, 3},
    {"netpbm RLE RGB", false, {"pnmtosgi", "IN"}, 1, 1, 3},
    {"netpbm verbatim RGB", false, {"pnmtosgi", "-verbatim", "IN"}, 0, 1, 3},
    {"netpbm RLE grey", true, {"pnmtosgi", "IN"}, 1, 1, 1},
    {"PIL RGB", false, {kPython, "-c",
     "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2], 'SGI')",
     "IN", "OUT"}, 0, 1, 3},
    {"PIL RGBA", false, {kPython, "-c",
     "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
     "im.putalpha(99)\nim.save(sys.argv[2], 'SGI')", "IN", "OUT"}, 0, 1, 4},
    {"PIL grey", true, {kPython, "-c",
     "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2], 'SGI')",
     "IN", "OUT"}, 0, 1, 1},
    {"PIL 16-bit RGB", false, {kPython, "-c",
     "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2], 'SGI', bpc=2)",
     "IN", "OUT"}, 0, 2, 3},
};

class SgiReadTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(SgiReadTool, GivesThePixelsTheToolWasGiven) {
    const ToolCase& c = GetParam();
    const TempDir dir;
    const Rgb source = ToolSource(c.grey);
    const std::string in = dir / (c.grey ? "source.pgm" : "source.ppm");
    const std::string out = dir / "theirs.sgi";
    WriteFile(in, Netpbm(source, c.grey));
    std::vector<std::string> command;
    bool toStdout = true;
    for (const std::string& a : c.command) {
        std::string arg = a;
        if (arg == "IN") arg = in;
        if (const size_t at = arg.find("OUT"); at != std::string::npos) {
            arg.replace(at, 3, out);
            toStdout = false;
        }
        command.push_back(arg);
    }
    const ProcessResult made = RunProcess(command);
    ASSERT_EQ(made.exitCode, 0) << c.name << ": " << made.errors;
    if (toStdout) WriteFile(out, Bytes(made.output.begin(), made.output.end()));

    const Bytes file = ReadFile(out);
    ASSERT_GT(file.size(), 512u);
    EXPECT_EQ(file[2], c.storage) << c.name << ": storage";
    EXPECT_EQ(file[3], c.bpc) << c.name << ": bytes per channel";
    const uint16_t channels = ByteView{file}.Be16(4) < 3 ? 1 : ByteView{file}.Be16(10);
    EXPECT_EQ(channels, c.channels) << c.name << ": channels";

    const LayerRead ours = ReadThroughLayer(out, ReadBy::kRow);
    ASSERT_TRUE(ours.ok) << c.name << ": " << EscGpMmioLastError();
    EXPECT_EQ(ours.code, kSgi);
    EXPECT_EQ(ours.header.bmiHeader.cBitCount, c.channels == 1 ? 8 : 24) << c.name;
    const Rgb picture = ToRgb(ours);
    EXPECT_EQ(picture.width, kToolWidth);
    EXPECT_EQ(picture.height, kToolHeight);
    EXPECT_EQ(picture.pixels, source.pixels) << c.name;
    EXPECT_EQ(picture.pixels, PillowRgb(out)) << c.name << ": PIL decodes otherwise";
}

INSTANTIATE_TEST_SUITE_P(Tools, SgiReadTool, ::testing::ValuesIn(kToolCases),
                         [](const ::testing::TestParamInfo<ToolCase>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(SgiReadTool, NetpbmSixteenBitRle) {
    // pamdepth scales every sample by 257, so the high byte is the 8-bit value again.
    const TempDir dir;
    const Rgb source = ToolSource(false);
    WriteFile(dir / "source.ppm", Netpbm(source, false));
    const ProcessResult deep = RunProcess({"pamdepth", "65535", dir / "source.ppm"});
    ASSERT_EQ(deep.exitCode, 0) << deep.errors;
    WriteFile(dir / "deep.ppm", Bytes(deep.output.begin(), deep.output.end()));
    const ProcessResult made = RunProcess({"pnmtosgi", dir / "deep.ppm"});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    WriteFile(dir / "deep.sgi", Bytes(made.output.begin(), made.output.end()));
    const Bytes file = ReadFile(dir / "deep.sgi");
    ASSERT_EQ(file[2], 1);  // RLE
    ASSERT_EQ(file[3], 2);  // two bytes per channel
    const LayerRead ours = ReadThroughLayer(dir / "deep.sgi", ReadBy::kRow);
    ASSERT_TRUE(ours.ok) << EscGpMmioLastError();
    EXPECT_EQ(ToRgb(ours).pixels, source.pixels);
    EXPECT_EQ(ToRgb(ours).pixels, PillowRgb(dir / "deep.sgi"));
}

// ---------------------------------------------------------------------------------------
// Files built in code

using fixtures::SgiBuilder;

// Header and pixels through the procedure itself, with the zero tail the layer adds.
using Direct = ProcedureRead;

Direct ReadDirect(const Bytes& bytes) { return ReadWithProcedure(mmio::kSgiProcedure, bytes); }

// 4 x 2, RLE, 3 channels: every scanline one run of its own value.
SgiBuilder RleFourByTwo() {
    SgiBuilder b;
    b.storage = 1;
    b.xsize = 4;
    b.ysize = 2;
    b.zsize = 3;
    for (uint8_t i = 0; i < 6; ++i) b.scanlines.push_back({4, static_cast<uint8_t>(10 * (i + 1)), 0});
    return b;
}

TEST(SgiReadBuilt, RefusedHeaders) {
    struct Case { const char* what; SgiBuilder b; };
    std::vector<Case> cases;
    auto with = [](auto change) {
        SgiBuilder b = RleFourByTwo();
        change(b);
        return b;
    };
    cases.push_back({"3 bytes per channel", with([](SgiBuilder& b) { b.bpc = 3; })});
    cases.push_back({"storage 2", with([](SgiBuilder& b) { b.storage = 2; })});
    cases.push_back({"dimension 4", with([](SgiBuilder& b) { b.dimension = 4; })});
    cases.push_back({"dimension 0", with([](SgiBuilder& b) { b.dimension = 0; })});
    cases.push_back({"5 channels", with([](SgiBuilder& b) { b.zsize = 5; })});
    cases.push_back({"0 channels", with([](SgiBuilder& b) { b.zsize = 0; })});
    cases.push_back({"dithered colormap", with([](SgiBuilder& b) { b.colormap = 1; })});
    cases.push_back({"screen colormap", with([](SgiBuilder& b) { b.colormap = 2; })});
    cases.push_back({"width 0", with([](SgiBuilder& b) { b.xsize = 0; })});
    cases.push_back({"height 0", with([](SgiBuilder& b) { b.ysize = 0; })});
    cases.push_back({"tables cut short", with([](SgiBuilder& b) { b.ysize = 2000; })});
    for (const Case& c : cases) EXPECT_FALSE(ReadDirect(c.b.Build()).header) << c.what;
    const Bytes good = RleFourByTwo().Build();
    EXPECT_FALSE(ReadDirect(Bytes(good.begin(), good.begin() + 511)).header) << "511 bytes";
}

TEST(SgiReadBuilt, BrokenScanlinesFailThePixels) {
    struct Case { const char* what; SgiBuilder b; };
    std::vector<Case> cases;
    auto with = [](auto change) {
        SgiBuilder b = RleFourByTwo();
        change(b);
        return b;
    };
    const uint32_t end = static_cast<uint32_t>(RleFourByTwo().Build().size());
    cases.push_back({"offset past the end", with([&](SgiBuilder& b) { b.tables = {{end, 3}}; })});
    cases.push_back({"length past the end", with([&](SgiBuilder& b) { b.tables = {{end - 3, 4}}; })});
    cases.push_back({"offset and length wrap", with([](SgiBuilder& b) { b.tables = {{0xFFFFFFF0u, 0x20}}; })});
    cases.push_back({"run past the row", with([](SgiBuilder& b) { b.scanlines[1] = {5, 1, 0}; })});
    cases.push_back({"runs adding past the row", with([](SgiBuilder& b) { b.scanlines[2] = {3, 1, 2, 1, 0}; })});
    cases.push_back({"literal past the row", with([](SgiBuilder& b) { b.scanlines[3] = {0x85, 1, 2, 3, 4, 5, 0}; })});
    cases.push_back({"literal past its bytes", with([](SgiBuilder& b) { b.scanlines[5] = {0x84, 1, 2}; })});
    cases.push_back({"run without its value", with([](SgiBuilder& b) { b.scanlines[5] = {0x04}; })});
    for (const Case& c : cases) {
        const Direct d = ReadDirect(c.b.Build());
        EXPECT_TRUE(d.header) << c.what;
        EXPECT_FALSE(d.pixels) << c.what << " was read";
    }
}

TEST(SgiReadBuilt, ShortScanlinesAndFormsOfFewerDimensions) {
    // A scanline that ends early leaves the rest of its row 0.
    SgiBuilder shortRow = RleFourByTwo();
    shortRow.scanlines[0] = {2, 77, 0};
    shortRow.scanlines[3] = {};  // length 0
    Direct d = ReadDirect(shortRow.Build());
    ASSERT_TRUE(d.pixels);
    // Scanline i is row i % 2 of channel i / 2 (red, green, blue); each pixel is blue,
    // green, red; stride 12, bottom row first.
    EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + 12),
              (Bytes{50, 30, 77, 50, 30, 77, 50, 30, 0, 50, 30, 0}));
    EXPECT_EQ(Bytes(d.data.begin() + 12, d.data.begin() + 24),
              (Bytes{60, 0, 20, 60, 0, 20, 60, 0, 20, 60, 0, 20}));

    // Grey with alpha: the first channel, as 8-bit grey.
    SgiBuilder greyAlpha;
    greyAlpha.xsize = 3;
    greyAlpha.ysize = 1;
    greyAlpha.zsize = 2;
    greyAlpha.scanlines = {{5, 6, 7}, {255, 255, 255}};
    d = ReadDirect(greyAlpha.Build());
    ASSERT_TRUE(d.pixels);
    EXPECT_EQ(d.h.bmiHeader.cBitCount, 8);
    EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + 3), (Bytes{5, 6, 7}));
    EXPECT_EQ(d.h.bmiColors[200].bRed, 200);
    EXPECT_EQ(d.h.bmiColors[200].bBlue, 200);

    // Dimension 1 is one scanline and dimension 2 one channel, whatever ysize and zsize say.
    SgiBuilder line;
    line.dimension = 1;
    line.xsize = 2;
    line.ysize = 9;
    line.zsize = 3;
    line.scanlines = {{1, 2}};
    d = ReadDirect(line.Build());
    ASSERT_TRUE(d.pixels);
    EXPECT_EQ(d.h.bmiHeader.cy, 1u);
    EXPECT_EQ(d.h.bmiHeader.cBitCount, 8);
    SgiBuilder plane = line;
    plane.dimension = 2;
    plane.ysize = 2;
    plane.scanlines = {{1, 2}, {3, 4}};
    d = ReadDirect(plane.Build());
    ASSERT_TRUE(d.pixels);
    EXPECT_EQ(d.h.bmiHeader.cy, 2u);
    EXPECT_EQ(d.h.bmiHeader.cBitCount, 8);
    EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + 8), (Bytes{1, 2, 0, 0, 3, 4, 0, 0}));

    // A colour table stored as a picture reads as the picture it is.
    SgiBuilder table = RleFourByTwo();
    table.colormap = 3;
    EXPECT_TRUE(ReadDirect(table.Build()).pixels);

    // A verbatim file cut short leaves the missing samples 0.
    SgiBuilder cut;
    cut.xsize = 2;
    cut.ysize = 1;
    cut.zsize = 3;
    cut.scanlines = {{1, 2}, {3}};
    d = ReadDirect(cut.Build());
    ASSERT_TRUE(d.pixels);
    EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + 6), (Bytes{0, 3, 1, 0, 0, 2}));
}

TEST(SgiReadBuilt, OtherFilesAreNotClaimed) {
    Bytes good = RleFourByTwo().Build();
    EXPECT_TRUE(mmio::kSgiProcedure.identify(good));
    for (const size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
        Bytes changed = good;
        changed[at] = 9;
        EXPECT_FALSE(mmio::kSgiProcedure.identify(changed)) << "byte " << at;
    }
}

// Every cut and every single-byte change of a small RLE file and a 16-bit verbatim file
// goes through the reader: each either fails or gives a whole picture.
TEST(SgiReadBuilt, SurvivesEveryTruncationAndByteChange) {
    const TempDir dir;
    const Source source(9, 4, 8);
    ASSERT_EQ(EscGpWriteImageMmio(source.image.pixels, &source.image.header,
                                  (dir / "small.rgb").c_str(), kSgi), 0u);
    SgiBuilder deep;
    deep.bpc = 2;
    deep.xsize = 3;
    deep.ysize = 2;
    deep.zsize = 4;
    for (uint8_t i = 0; i < 8; ++i) deep.scanlines.push_back({i, 1, i, 2, i, 3});
    for (const Bytes& file : {ReadFile(dir / "small.rgb"), deep.Build()}) {
        for (size_t n = 0; n < file.size(); ++n)
            ReadDirect(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(n)));
        for (size_t at = 0; at < file.size(); ++at) {
            for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(file[at] ^ 0x01)}) {
                Bytes changed = file;
                changed[at] = value;
                const Direct d = ReadDirect(changed);
                if (d.header) {
                    EXPECT_GT(d.h.bmiHeader.cx, 0u);
                    EXPECT_GT(d.h.bmiHeader.cy, 0u);
                }
            }
        }
    }
}

}  // namespace
}  // namespace escgp::test
