// The "JPEG" procedure against independent programs: what it writes opens in djpeg, Python's
// imaging library and ImageMagick close to the picture it was given (and is baseline JPEG,
// full-resolution chroma, quality 90); what cjpeg and Python write, it reads exactly as
// djpeg decodes it; broken files fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "escgp/image.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "mmio/procedures.h"
#include "support/layer_write.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace {

using escgp::test::kConvert;
using escgp::test::kPython;
using escgp::test::LayerRead;
using escgp::test::MagickRgb;
using escgp::test::ParsePnm;
using escgp::test::PillowRgb;
using escgp::test::Pnm;
using escgp::test::ReadFile;
using escgp::test::ReadThroughLayer;
using escgp::test::TopDownRgb;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr FOURCC kJpeg = ESCGP_FOURCC('J', 'P', 'E', 'G');

// ---------------------------------------------------------------------------------------
// Pictures built in code, with the colours each pixel should show (top row first, RGB).

struct Picture {
    std::unique_ptr<TestImage> image;
    Bytes rgb;
    uint32_t width = 0, height = 0;
};

// What palettised pictures hold: smooth shading through a ramp of neighbouring colours,
// with a few flat shapes of strong colours and hard edges on top.
constexpr RGB2 kStrong[] = {{20, 20, 220, 0}, {30, 200, 40, 0}, {240, 240, 250, 0}, {10, 10, 10, 0}};

// The palette of a picture of 2^bits colours: the last four (or two) are strong colours,
// the rest a ramp from dark blue through green to light orange.
RGB2 PaletteColour(int i, int levels) {
    const int strong = levels >= 16 ? 4 : 2;
    if (i >= levels - strong) return kStrong[i - (levels - strong) + (4 - strong)];
    // Few colours: a shorter ramp, so that neighbouring bands stay close.
    const int t = i * (levels >= 256 ? 255 : 120) / std::max(1, levels - strong - 1);
    return RGB2{static_cast<uint8_t>(160 - t / 2), static_cast<uint8_t>(40 + t * 3 / 4),
                static_cast<uint8_t>(30 + t * 7 / 10), 0};
}

// Which strong colour (0 to 3) covers the pixel, or -1 for the shaded background.
int Shape(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const int64_t dx = int64_t{x} * 4 - int64_t{w} * 3, dy = int64_t{y} * 4 - int64_t{h};
    if (dx * dx + dy * dy < int64_t{w} * h / 2) return 0;                          // a disc
    if (x >= w / 8 && x < w / 3 && y >= h / 2 && y < h * 7 / 8) return 1;           // a box
    if (y >= h * 3 / 4 && x >= w / 2 && x < w * 3 / 4) return 2;                 // a band
    return -1;
}

// The background's place along the ramp, 0 to 1.
double Shade(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return (double(x) / std::max(1u, w) * 2 + double(y) / std::max(1u, h)) / 3;
}

Picture MakePicture(uint16_t width, uint16_t height, uint16_t bits) {
    Picture p;
    p.width = width;
    p.height = height;
    p.image = std::make_unique<TestImage>(width, height, bits);
    MMIMAGEHEADER& h = p.image->header;
    const int levels = bits == 24 ? 256 : 1 << bits;
    const int strong = levels >= 16 ? 4 : 2;
    for (int i = 0; i < levels && bits != 24; ++i) h.bmiColors[i] = PaletteColour(i, levels);
    p.rgb.resize(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = p.image->row(height - 1 - y);  // bottom row first in the buffer
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* want = &p.rgb[(size_t{y} * width + x) * 3];
            const int shape = Shape(x, y, width, height);
            if (bits == 24) {
                const RGB2 c = shape >= 0 ? kStrong[shape]
                                          : RGB2{static_cast<uint8_t>(y * 255 / std::max(1u, height - 1u)),
                                                 static_cast<uint8_t>(Shade(x, y, width, height) * 255),
                                                 static_cast<uint8_t>(x * 255 / std::max(1u, width - 1u)), 0};
                row[3 * x] = c.bBlue;
                row[3 * x + 1] = c.bGreen;
                row[3 * x + 2] = c.bRed;
                want[0] = c.bRed;
                want[1] = c.bGreen;
                want[2] = c.bBlue;
                continue;
            }
            const int ramp = levels - strong;
            int index = ramp > 0 ? std::min(ramp - 1, static_cast<int>(Shade(x, y, width, height) * ramp)) : 0;
            if (shape >= 0) index = levels - strong + (strong == 4 ? shape : 1 - shape % 2);
            const uint32_t bit = x * bits;
            row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | index << (8 - bits - bit % 8));
            want[0] = h.bmiColors[index].bRed;
            want[1] = h.bmiColors[index].bGreen;
            want[2] = h.bmiColors[index].bBlue;
        }
    }
    return p;
}

// ---------------------------------------------------------------------------------------
// Reading through the layer, and what other programs decode.

Pnm Djpeg(const std::string& path) {
    const auto run = RunProcess({"djpeg", "-pnm", path});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    return ParsePnm(run.output);
}

double Psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

void WritePpm(const std::string& path, const Picture& p) {
    WriteFile(path, escgp::test::MakePnm(p.width, p.height, 3, p.rgb));
}

// ---------------------------------------------------------------------------------------
// The markers of a JPEG file up to its first scan.

struct JpegMarkers {
    std::vector<uint8_t> frames;                   // the SOFn marker codes
    std::vector<uint8_t> sampling;                 // one byte a component: H << 4 | V
    std::map<int, std::vector<uint16_t>> tables;   // quantisation tables by slot
};

JpegMarkers ParseMarkers(const Bytes& f) {
    JpegMarkers m;
    size_t pos = 2;
    while (pos + 4 <= f.size() && f[pos] == 0xFF) {
        const uint8_t code = f[pos + 1];
        const size_t length = size_t{f[pos + 2]} << 8 | f[pos + 3];
        const size_t body = pos + 4, end = pos + 2 + length;
        if (end > f.size() || code == 0xDA) break;  // the first scan
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            m.frames.push_back(code);
            const int components = f[body + 5];
            for (int c = 0; c < components; ++c) m.sampling.push_back(f[body + 6 + 3 * c + 1]);
        }
        if (code == 0xDB) {
            for (size_t p = body; p < end;) {
                const bool wide = f[p] >> 4;
                std::vector<uint16_t>& table = m.tables[f[p] & 15];
                table.clear();
                ++p;
                for (int i = 0; i < 64; ++i, p += wide ? 2 : 1)
                    table.push_back(static_cast<uint16_t>(wide ? f[p] << 8 | f[p + 1] : f[p]));
            }
        }
        pos = end;
    }
    return m;
}

uint32_t WriteJpeg(const Picture& p, const std::string& path, uint32_t quality = 0) {
    const uint32_t options[4] = {quality, 0, 0, 0};
    return EscGpWriteImageMmioOptions(p.image->pixels, &p.image->header, path.c_str(), kJpeg, options);
}

// ---------------------------------------------------------------------------------------
// Writing

struct WriteCase {
    uint16_t width, height, bits;
};
constexpr WriteCase kWriteCases[] = {
    {197, 121, 8},  // rows padded by 3
    {128, 96, 8},   // no padding, whole blocks
    {1, 1, 8},      // one pixel
    {163, 89, 24},  // 489 bytes + 3 padding
    {181, 117, 4},  // odd width: the last pixel sits in the padding's first byte
    {114, 66, 1},   // 114 bits: the row ends inside its fifteenth byte
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height << ", " << c.bits << " bits";
}

class JpegWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JpegWrite, OpensInOtherProgramsCloseToThePicture) {
    const WriteCase& c = GetParam();
    const Picture p = MakePicture(c.width, c.height, c.bits);
    TempDir dir;
    const std::string path = dir / "OUT.JPG";
    ASSERT_EQ(WriteJpeg(p, path), 0u) << EscGpMmioLastError();

    const Pnm d = Djpeg(path);
    ASSERT_EQ(d.channels, 3);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_GE(Psnr(d.samples, p.rgb), 40.0) << "djpeg";
    EXPECT_GE(Psnr(PillowRgb(path), p.rgb), 40.0) << "Python";
    EXPECT_GE(Psnr(MagickRgb(path), p.rgb), 40.0) << "ImageMagick";
}

INSTANTIATE_TEST_SUITE_P(Depths, JpegWrite, ::testing::ValuesIn(kWriteCases));

// Baseline, every component at full resolution, and the library's quality-90 tables: the
// same file cjpeg makes with -quality 90 -sample 1x1 from the same pixels, decoded alike.
TEST(JpegWriteFormat, IsBaselineFullResolutionAtTheAskedQuality) {
    const Picture p = MakePicture(45, 31, 8);
    TempDir dir;
    WritePpm(dir / "in.ppm", p);
    for (const uint32_t quality : {0u, 90u, 50u, 100u}) {
        const std::string q = std::to_string(quality == 0 ? 90 : quality);
        const std::string ours = dir / ("ours" + q + ".jpg");
        const std::string theirs = dir / ("theirs" + q + ".jpg");
        ASSERT_EQ(WriteJpeg(p, ours, quality), 0u) << EscGpMmioLastError();
        const auto run = RunProcess({"cjpeg", "-quality", q, "-sample", "1x1", "-baseline",
                                     "-outfile", theirs, dir / "in.ppm"});
        ASSERT_EQ(run.exitCode, 0) << run.errors;

        const JpegMarkers m = ParseMarkers(ReadFile(ours));
        const JpegMarkers want = ParseMarkers(ReadFile(theirs));
        EXPECT_EQ(m.frames, std::vector<uint8_t>{0xC0}) << "quality " << q << ": one baseline frame";
        EXPECT_EQ(m.sampling, (std::vector<uint8_t>{0x11, 0x11, 0x11})) << "quality " << q;
        EXPECT_EQ(m.tables, want.tables) << "quality " << q;
        EXPECT_EQ(Djpeg(ours).samples, Djpeg(theirs).samples) << "quality " << q;
    }
}

// A palettised picture of every colour the palette can hold, among them the extremes of
// each channel (every mix of 0, 128 and 255), each pixel's index drawn at random, so that
// every entry meets every position in a block.
Picture MakeNoisePicture(uint16_t width, uint16_t height) {
    Picture p;
    p.width = width;
    p.height = height;
    p.image = std::make_unique<TestImage>(width, height, 8);
    MMIMAGEHEADER& h = p.image->header;
    uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    };
    constexpr uint8_t kLevels[] = {0, 128, 255};
    for (int i = 0; i < 256; ++i) {
        if (i < 27)
            h.bmiColors[i] = RGB2{kLevels[i / 9], kLevels[i / 3 % 3], kLevels[i % 3], 0};
        else
            h.bmiColors[i] = RGB2{next(), next(), next(), 0};
    }
    p.rgb.resize(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = p.image->row(height - 1 - y);
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t index = next();
            row[x] = index;
            uint8_t* want = &p.rgb[(size_t{y} * width + x) * 3];
            want[0] = h.bmiColors[index].bRed;
            want[1] = h.bmiColors[index].bGreen;
            want[2] = h.bmiColors[index].bBlue;
        }
    }
    return p;
}

// The same colours as 24-bit pixels.
Picture AsColours(const Picture& p) {
    Picture c;
    c.width = p.width;
    c.height = p.height;
    c.rgb = p.rgb;
    c.image = std::make_unique<TestImage>(p.width, p.height, 24);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t* row = c.image->row(p.height - 1 - y);
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* rgb = &p.rgb[(size_t{y} * p.width + x) * 3];
            row[3 * x] = rgb[2];
            row[3 * x + 1] = rgb[1];
            row[3 * x + 2] = rgb[0];
        }
    }
    return c;
}

// Palettised pixels go to the library as the planes its colour converter makes from their
// colours, converted once per palette entry: the file is byte for byte the one the library
// makes from the same colours given as 24-bit pixels, for every palette entry and quality,
// with partial blocks at the right and the bottom (whose edges the library fills), for
// pixels below 8 bits, and for pictures coded in bands, on one thread and on several.
TEST(JpegWriteFormat, PalettisedPicturesMakeTheFileOfTheirColours) {
    struct Case {
        uint16_t width, height, bits;
        uint32_t quality;
        bool noise;  // MakeNoisePicture, else MakePicture
    };
    for (const Case c : {Case{67, 45, 8, 90, true}, Case{64, 64, 8, 100, true}, Case{61, 9, 8, 50, true},
                         Case{1, 1, 8, 90, true}, Case{181, 117, 4, 90, false}, Case{114, 66, 1, 75, false},
                         Case{163, 89, 8, 0, false}, Case{1031, 1019, 8, 90, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                     std::to_string(c.bits) + " bits, quality " + std::to_string(c.quality));
        const Picture p = c.noise ? MakeNoisePicture(c.width, c.height) : MakePicture(c.width, c.height, c.bits);
        const Picture colours = AsColours(p);
        TempDir dir;
        ASSERT_EQ(WriteJpeg(colours, dir / "colours.jpg", c.quality), 0u) << EscGpMmioLastError();
        const Bytes want = ReadFile(dir / "colours.jpg");
        for (const uint32_t threads : {1u, 2u}) {
            EscGpMmioSetCoderThreads(threads);
            const std::string path = dir / ("indices" + std::to_string(threads) + ".jpg");
            const uint32_t written = WriteJpeg(p, path, c.quality);
            EscGpMmioSetCoderThreads(0);
            ASSERT_EQ(written, 0u) << EscGpMmioLastError();
            EXPECT_TRUE(ReadFile(path) == want) << threads << " thread(s)";
        }
    }
}

// Pictures of a million pixels and more are coded in bands on several threads and joined
// with restart markers: they decode exactly as cjpeg's one-pass file from the same pixels,
// and the file is the same whatever the number of threads. The sizes leave partial blocks
// at the right and the bottom; the widest one gets a band per row of blocks, as a restart
// interval counts at most 65535 blocks.
TEST(JpegWriteBands, LargePicturesDecodeAsOnePassAndDoNotDependOnThreads) {
    struct Case {
        uint16_t width, height, bits;
        int restarts;  // the restart markers between the bands
    };
    for (const Case c : {Case{1031, 1019, 8, 7}, Case{1024, 1024, 24, 7}, Case{1101, 960, 4, 7},
                         Case{65500, 17, 8, 2}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const Picture p = MakePicture(c.width, c.height, c.bits);
        TempDir dir;
        WritePpm(dir / "in.ppm", p);
        const auto run = RunProcess({"cjpeg", "-quality", "90", "-sample", "1x1", "-outfile",
                                     dir / "theirs.jpg", dir / "in.ppm"});
        ASSERT_EQ(run.exitCode, 0) << run.errors;

        EscGpMmioSetCoderThreads(1);
        ASSERT_EQ(WriteJpeg(p, dir / "one.jpg"), 0u) << EscGpMmioLastError();
        EscGpMmioSetCoderThreads(3);
        ASSERT_EQ(WriteJpeg(p, dir / "three.jpg"), 0u) << EscGpMmioLastError();
        EscGpMmioSetCoderThreads(0);
        const Bytes file = ReadFile(dir / "three.jpg");
        EXPECT_EQ(ReadFile(dir / "one.jpg"), file);

        int restarts = 0;
        for (size_t i = 0; i + 1 < file.size(); ++i)
            restarts += file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7;
        EXPECT_EQ(restarts, c.restarts);
        const Pnm ours = Djpeg(dir / "three.jpg");
        EXPECT_EQ(ours.width, c.width);
        EXPECT_EQ(ours.height, c.height);
        EXPECT_TRUE(ours.samples == Djpeg(dir / "theirs.jpg").samples);
        EXPECT_GE(Psnr(PillowRgb(dir / "three.jpg"), p.rgb), 38.0) << "Python";
    }
}

// A banded picture whose file cannot be written whole leaves no file.
TEST(JpegWriteBands, AShortWriteFailsAndLeavesNoFile) {
    const Picture p = MakePicture(1024, 1024, 8);
    TempDir dir;
    const std::string path = dir / "OUT.JPG";
    EXPECT_EXIT(std::_Exit(escgp::test::SaveWithFileLimit([&] { return WriteJpeg(p, path); }, 50000)),
                ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Pixel data handed over in pieces (a row at a time, as a caller streaming rows would) makes
// the same file as the whole buffer at once; too little data leaves no file, and more than
// the picture holds is refused.
TEST(JpegWritePieces, RowByRowGivesTheSameFileAndShortDataNone) {
    for (const uint16_t bits : {uint16_t{8}, uint16_t{24}}) {
        const Picture p = MakePicture(37, 23, bits);
        escgp::test::ExpectRowsMakeTheWholeFile(kJpeg, p.image->header, p.image->pixels, ".jpg");
    }
}

struct RefuseCase {
    const char* name;
    uint16_t width, height, bits;
    uint32_t quality;
};
constexpr RefuseCase kRefuseCases[] = {
    {"16 bits", 8, 8, 16, 0},
    {"32 bits", 8, 8, 32, 0},
    {"2 bits", 8, 8, 2, 0},
    {"wider than 65500", 65501, 1, 8, 0},
    {"higher than 65500", 1, 65501, 8, 0},
    {"no rows", 8, 0, 8, 0},
    {"quality 101", 8, 8, 8, 101},
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class JpegRefuse : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(JpegRefuse, RefusesTheHeaderAndLeavesNoFile) {
    const RefuseCase& c = GetParam();
    TestImage image(c.width, c.height, c.bits);
    TempDir dir;
    const std::string path = dir / "OUT.JPG";
    const uint32_t options[4] = {c.quality, 0, 0, 0};
    EXPECT_EQ(EscGpWriteImageMmioOptions(image.pixels, &image.header, path.c_str(), kJpeg, options), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(std::string{EscGpMmioLastError()}, "");

    // An existing file of that name stays as it was.
    WriteFile(path, {1, 2, 3});
    EXPECT_EQ(EscGpWriteImageMmioOptions(image.pixels, &image.header, path.c_str(), kJpeg, options), 1u);
    EXPECT_EQ(ReadFile(path), (Bytes{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Headers, JpegRefuse, ::testing::ValuesIn(kRefuseCases),
                         [](const auto& param) {
                             std::string n = param.param.name;
                             std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                             return n;
                         });

// ---------------------------------------------------------------------------------------
// Reading

struct ReadCase {
    const char* name;
    std::vector<std::string> maker;  // a command; IN is the source picture, OUT the JPEG
    bool grey;
};

std::vector<std::string> Substitute(std::vector<std::string> command, const std::string& in,
                                    const std::string& out) {
    for (auto& a : command) {
        if (a == "IN") a = in;
        if (a == "OUT") a = out;
    }
    return command;
}

const std::string kPythonSave =
    "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert(sys.argv[3])\n"
    "im.save(sys.argv[2], quality=int(sys.argv[4]), progressive=sys.argv[5] == '1')";

const ReadCase kReadCases[] = {
    {"cjpeg_420", {"cjpeg", "-outfile", "OUT", "IN"}, false},
    {"cjpeg_422", {"cjpeg", "-sample", "2x1", "-outfile", "OUT", "IN"}, false},
    {"cjpeg_444", {"cjpeg", "-sample", "1x1", "-quality", "75", "-outfile", "OUT", "IN"}, false},
    {"cjpeg_grey", {"cjpeg", "-grayscale", "-outfile", "OUT", "IN"}, true},
    {"cjpeg_progressive", {"cjpeg", "-progressive", "-outfile", "OUT", "IN"}, false},
    {"cjpeg_grey_progressive", {"cjpeg", "-grayscale", "-progressive", "-outfile", "OUT", "IN"}, true},
    {"cjpeg_arithmetic", {"cjpeg", "-arithmetic", "-outfile", "OUT", "IN"}, false},
    {"cjpeg_restarts_optimised", {"cjpeg", "-restart", "1", "-optimize", "-outfile", "OUT", "IN"}, false},
    {"cjpeg_rgb", {"cjpeg", "-rgb", "-outfile", "OUT", "IN"}, false},
    {"python_colour", {kPython, "-c", kPythonSave, "IN", "OUT", "RGB", "85", "0"}, false},
    {"python_progressive", {kPython, "-c", kPythonSave, "IN", "OUT", "RGB", "60", "1"}, false},
    {"python_grey", {kPython, "-c", kPythonSave, "IN", "OUT", "L", "90", "0"}, true},
    {"python_cmyk", {kPython, "-c", kPythonSave, "IN", "OUT", "CMYK", "90", "0"}, false},
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class JpegRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JpegRead, GivesWhatDjpegDecodes) {
    const ReadCase& c = GetParam();
    const Picture p = MakePicture(41, 27, 24);  // odd sizes: partial blocks at both edges
    TempDir dir;
    WritePpm(dir / "in.ppm", p);
    const std::string path = dir / "in.jpg";
    const auto made = RunProcess(Substitute(c.maker, dir / "in.ppm", path));
    ASSERT_EQ(made.exitCode, 0) << made.errors;

    const LayerRead d = ReadThroughLayer(path);
    ASSERT_TRUE(d.ok) << EscGpMmioLastError();
    EXPECT_EQ(d.code, kJpeg);
    const Pnm want = Djpeg(path);
    ASSERT_EQ(want.channels, c.grey ? 1 : 3);
    EXPECT_EQ(d.header.bmiHeader.cx, want.width);
    EXPECT_EQ(d.header.bmiHeader.cy, want.height);
    EXPECT_EQ(d.header.bmiHeader.cBitCount, c.grey ? 8 : 24);
    EXPECT_EQ(d.header.bmiHeader.cbImage, EscGpImageDataSize(&d.header));
    if (c.grey) {
        for (int i = 0; i < 256; ++i) {
            const RGB2& e = d.header.bmiColors[i];
            ASSERT_TRUE(e.bRed == i && e.bGreen == i && e.bBlue == i) << "palette entry " << i;
        }
        Bytes grey;
        const Bytes rgb = TopDownRgb(d.header, d.data);
        for (size_t i = 0; i < rgb.size(); i += 3) grey.push_back(rgb[i]);
        EXPECT_EQ(grey, want.samples);
    } else {
        EXPECT_EQ(TopDownRgb(d.header, d.data), want.samples);
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, JpegRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& param) { return std::string{param.param.name}; });

TEST(JpegRoundTrip, OurOwnFilesReadAsDjpegDecodesThem) {
    for (const uint16_t bits : {uint16_t{8}, uint16_t{24}}) {
        const Picture p = MakePicture(29, 19, bits);
        TempDir dir;
        const std::string path = dir / "OUT.JPG";
        ASSERT_EQ(WriteJpeg(p, path), 0u);
        const LayerRead d = ReadThroughLayer(path);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.header.bmiHeader.cBitCount, 24);
        EXPECT_EQ(TopDownRgb(d.header, d.data), Djpeg(path).samples) << bits << " bits";
    }
}

TEST(JpegIdentify, ClaimsJpegFilesOnly) {
    const auto& proc = escgp::mmio::kJpegProcedure;
    EXPECT_TRUE(proc.identify(Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
    EXPECT_FALSE(proc.identify(Bytes{0xFF, 0xD8}));
    EXPECT_FALSE(proc.identify(Bytes{0xFF, 0xD9, 0xFF, 0xE0}));
    EXPECT_FALSE(proc.identify(Bytes{'B', 'M', 0, 0}));

    const Picture p = MakePicture(8, 8, 8);
    TempDir dir;
    ASSERT_EQ(WriteJpeg(p, dir / "a.jpg"), 0u);
    MMFORMATINFO info{};
    ASSERT_EQ(EscGpMmioIdentifyFile((dir / "a.jpg").c_str(), nullptr, &info, nullptr, 0, 0), 0);
    EXPECT_EQ(info.fccIOProc, kJpeg);
    EXPECT_EQ(info.ulMediaType, ESCGP_MMIO_MEDIATYPE_IMAGE);
    EXPECT_EQ(info.ulFlags, ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED);
    EXPECT_STREQ(info.szDefaultFormatExt, "JPG");
    EXPECT_STREQ(info.szFormatName, "JPEG");
}

// ---------------------------------------------------------------------------------------
// Broken files, straight through the procedure.

using Outcome = escgp::test::ProcedureRead;

// Reads like the layer, but refuses pictures of more than a million pixels before taking
// their memory, as a caller that limits pictures would.
Outcome ReadBytes(const Bytes& file) {
    return escgp::test::ReadWithProcedure(escgp::mmio::kJpegProcedure, file, 1'000'000);
}

// A small JPEG file made by cjpeg with these options, or (with the one option "cmyk") by
// Python's imaging library in CMYK.
Bytes MakeJpeg(const std::vector<std::string>& cjpegOptions) {
    const Picture p = MakePicture(21, 13, 24);
    TempDir dir;
    WritePpm(dir / "in.ppm", p);
    std::vector<std::string> command{"cjpeg"};
    if (cjpegOptions == std::vector<std::string>{"cmyk"})
        command = {kPython, "-c", kPythonSave, dir / "in.ppm", dir / "out.jpg", "CMYK", "80", "0"};
    else
        command.insert(command.end(), cjpegOptions.begin(), cjpegOptions.end());
    if (command[0] == "cjpeg") command.insert(command.end(), {"-outfile", dir / "out.jpg", dir / "in.ppm"});
    const auto run = RunProcess(command);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    return ReadFile(dir / "out.jpg");
}

// Every cut of a file fails cleanly or decodes partly. Where the answer changes, and at
// evenly spaced cuts between, it matches djpeg: a picture with the same pixels where djpeg
// decodes one, a failure where djpeg fails (a cut inside a marker segment between scans).
TEST(JpegBroken, EveryTruncationFailsOrDecodesAsDjpegDoes) {
    TempDir dir;
    const std::string path = dir / "cut.jpg";
    for (const auto& options : {std::vector<std::string>{}, {"-progressive"}}) {
        const Bytes file = MakeJpeg(options);
        std::vector<Outcome> outcomes;
        for (size_t n = 0; n <= file.size(); ++n)
            outcomes.push_back(ReadBytes({file.begin(), file.begin() + static_cast<ptrdiff_t>(n)}));
        ASSERT_TRUE(outcomes.back().pixels);
        int partial = 0;
        for (size_t n = 0; n < file.size(); ++n) {
            const bool changes = n > 0 && outcomes[n].pixels != outcomes[n - 1].pixels;
            if (!changes && n % 32 != 0) continue;  // each djpeg run costs a process
            WriteFile(path, {file.begin(), file.begin() + static_cast<ptrdiff_t>(n)});
            const auto djpeg = RunProcess({"djpeg", "-pnm", path});
            const bool djpegDecodes = djpeg.exitCode == 0 || djpeg.exitCode == 2;  // 2: warnings
            ASSERT_EQ(outcomes[n].pixels, djpegDecodes)
                << "cut at " << n << " of " << file.size() << ": " << djpeg.errors;
            if (!outcomes[n].pixels) continue;
            ++partial;
            EXPECT_EQ(TopDownRgb(outcomes[n].h, outcomes[n].data), ParsePnm(djpeg.output).samples)
                << "cut at " << n;
        }
        EXPECT_GT(partial, 0) << "some cuts leave a partial picture";
    }
}

TEST(JpegBroken, EveryByteChangeFailsCleanlyOrDecodes) {
    for (const auto& options : {std::vector<std::string>{}, {"-progressive"}, {"-arithmetic"},
                                {"-grayscale", "-sample", "2x2", "-restart", "1"}, {"cmyk"}}) {
        const Bytes file = MakeJpeg(options);
        int decoded = 0;
        for (size_t i = 0; i < file.size(); ++i)
            for (const int x : {0x01, 0x80, 0xFF}) {
                Bytes changed = file;
                changed[i] = static_cast<uint8_t>(changed[i] ^ x);
                decoded += ReadBytes(changed).pixels;
            }
        // Most changes land in entropy-coded data, which decodes to some picture.
        EXPECT_GT(decoded, static_cast<int>(file.size()));
    }
}

TEST(JpegBroken, RefusesAPictureWithNoWidthOrHeight) {
    const Bytes file = MakeJpeg({});
    ASSERT_TRUE(ReadBytes(file).pixels);
    size_t sof = 2;
    while (!(file[sof] == 0xFF && file[sof + 1] == 0xC0)) ++sof;
    for (const size_t field : {sof + 5, sof + 7}) {  // height, then width
        Bytes changed = file;
        changed[field] = 0;
        changed[field + 1] = 0;
        EXPECT_FALSE(ReadBytes(changed).header) << "field at " << field;
    }
}

// A progressive file whose scans never end is stopped, not decoded for hours.
TEST(JpegBroken, StopsAFileOfEndlessScans) {
    const Bytes file = MakeJpeg({"-progressive"});
    size_t last = 0;
    for (size_t i = 2; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xDA) last = i;
    const Bytes scan(file.begin() + static_cast<ptrdiff_t>(last), file.end() - 2);  // without EOI
    auto repeat = [&](int times) {
        Bytes f(file.begin(), file.end() - 2);
        for (int i = 0; i < times; ++i) f.insert(f.end(), scan.begin(), scan.end());
        f.insert(f.end(), {0xFF, 0xD9});
        return f;
    };
    EXPECT_TRUE(ReadBytes(repeat(100)).pixels) << "a repeated scan is only a warning";
    const Outcome endless = ReadBytes(repeat(1200));
    EXPECT_TRUE(endless.header);
    EXPECT_FALSE(endless.pixels);
}

}  // namespace
