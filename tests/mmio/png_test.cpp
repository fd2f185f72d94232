// The "PNG " procedure against independent programs: what it writes opens in Python's imaging
// library and ImageMagick with exactly its pixels; PNG files of every colour type, bit depth
// and interlacing that ImageMagick and Python write read through the layer exactly as
// ImageMagick decodes them (16-bit samples rounded to 8 bits, alpha dropped); broken files
// fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "escgp/image.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "mmio/procedures.h"
#include "fixtures/png_builder.h"
#include "support/layer_write.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace {

using escgp::test::kConvert;
using escgp::test::kPython;
using escgp::test::LayerRead;
using escgp::test::MagickRgb;
using escgp::test::PillowRgb;
using escgp::test::ReadFile;
using escgp::test::ReadThroughLayer;
using escgp::test::TopDownRgb;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr FOURCC kPng = ESCGP_FOURCC('P', 'N', 'G', ' ');

// ---------------------------------------------------------------------------------------
// PNG bytes: chunks, checksums and the header fields.

using escgp::fixtures::PngCrc32;

uint32_t Be32(const Bytes& b, size_t pos) {
    return uint32_t{b[pos]} << 24 | uint32_t{b[pos + 1]} << 16 | uint32_t{b[pos + 2]} << 8 | b[pos + 3];
}

struct Chunk {
    std::string type;
    size_t offset;  // of its length field
    Bytes body;
};

std::vector<Chunk> Chunks(const Bytes& f) {
    std::vector<Chunk> chunks;
    for (size_t pos = 8; pos + 12 <= f.size();) {
        const uint32_t length = Be32(f, pos);
        if (length > f.size() - pos - 12) break;
        chunks.push_back({std::string(f.begin() + static_cast<ptrdiff_t>(pos + 4),
                                      f.begin() + static_cast<ptrdiff_t>(pos + 8)),
                          pos,
                          Bytes(f.begin() + static_cast<ptrdiff_t>(pos + 8),
                                f.begin() + static_cast<ptrdiff_t>(pos + 8 + length))});
        pos += 12 + length;
    }
    return chunks;
}

using Ihdr = escgp::fixtures::PngHeader;

Ihdr ReadIhdr(const Bytes& f) {
    if (f.size() < 29) return {};
    return {Be32(f, 16), Be32(f, 20), f[24], f[25], f[28]};
}

// A PNG of one IDAT chunk, after a PLTE chunk when plte is given.
Bytes BuildPng(const Ihdr& h, const Bytes& scanlines, const Bytes& plte = {}) {
    escgp::fixtures::PngBuilder png{h};
    if (!plte.empty()) png.Chunk("PLTE", plte);
    return png.Data(scanlines).Build();
}

// ---------------------------------------------------------------------------------------
// Reading through the layer, and what other programs decode.

// ImageMagick's decoding at 16 bits a sample, alpha left out, rounded to the nearest 8-bit
// value: the 16-bit value v becomes v / 257 rounded, and an 8-bit sample stays itself.
Bytes MagickRgbRounded(const std::string& path) {
    const auto run = RunProcess({kConvert, path, "-alpha", "off", "-depth", "16", "-endian", "MSB", "rgb:-"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    Bytes rgb;
    for (size_t i = 0; i + 1 < run.output.size(); i += 2) {
        const unsigned v = static_cast<uint8_t>(run.output[i]) << 8 | static_cast<uint8_t>(run.output[i + 1]);
        rgb.push_back(static_cast<uint8_t>((2 * v + 257) / 514));
    }
    return rgb;
}

// ---------------------------------------------------------------------------------------
// Writing

struct Picture {
    std::unique_ptr<TestImage> image;
    Bytes rgb;  // the colours, top row first
    int highest = 0;  // the highest index in use
};

RGB2 PaletteColour(int i) {
    return RGB2{static_cast<uint8_t>(i * 53 + 100), static_cast<uint8_t>(i * 91 + 40),
                static_cast<uint8_t>(i * 37), 0};
}

// An 8-bit picture using indexes 0 to colours - 1, or a 24-bit one.
Picture MakePicture(uint16_t width, uint16_t height, uint16_t bits, int colours) {
    Picture p;
    p.image = std::make_unique<TestImage>(width, height, bits);
    MMIMAGEHEADER& h = p.image->header;
    for (int i = 0; i < 256; ++i) h.bmiColors[i] = PaletteColour(i);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = p.image->row(height - 1 - y);
        for (uint32_t x = 0; x < width; ++x) {
            if (bits == 24) {
                const uint8_t c[3] = {static_cast<uint8_t>(x * 13 + y), static_cast<uint8_t>(y * 29),
                                      static_cast<uint8_t>(x * y + 7)};
                std::copy(c, c + 3, row + 3 * x);  // blue, green, red
                p.rgb.insert(p.rgb.end(), {c[2], c[1], c[0]});
                continue;
            }
            // The last pixel takes the highest index, so the palette must reach it.
            const bool last = x == width - 1u && y == height - 1u;
            const int index = last ? colours - 1 : static_cast<int>((x * 7 + y * 13) % static_cast<uint32_t>(colours));
            row[x] = static_cast<uint8_t>(index);
            p.highest = std::max(p.highest, index);
            const RGB2& c = h.bmiColors[index];
            p.rgb.insert(p.rgb.end(), {c.bRed, c.bGreen, c.bBlue});
        }
    }
    return p;
}

struct WriteCase {
    uint16_t width, height, bits;
    int colours;
};
constexpr WriteCase kWriteCases[] = {
    {37, 23, 8, 200},  // rows padded by 3; entries 200 to 255 unused
    {64, 2, 8, 256},   // every entry
    {5, 3, 8, 3},
    {1, 1, 8, 1},      // a palette of one entry
    {33, 17, 24, 0},   // 99 bytes + 1 padding
    {1, 1, 24, 0},
    {4, 5, 24, 0},     // no padding
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height << ", " << c.bits << " bits";
}

class PngWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PngWrite, OpensInOtherProgramsWithExactlyItsPixels) {
    const WriteCase& c = GetParam();
    const Picture p = MakePicture(c.width, c.height, c.bits, c.colours);
    TempDir dir;
    const std::string path = dir / "OUT.PNG";
    ASSERT_EQ(EscGpWriteImageMmio(p.image->pixels, &p.image->header, path.c_str(), kPng), 0u)
        << EscGpMmioLastError();

    const Bytes file = ReadFile(path);
    EXPECT_EQ(ReadIhdr(file), (Ihdr{c.width, c.height, 8, c.bits == 8 ? 3 : 2, 0}));
    EXPECT_EQ(PillowRgb(path), p.rgb);
    EXPECT_EQ(MagickRgb(path), p.rgb);
    if (c.bits == 8) {
        Bytes plte;
        for (const Chunk& chunk : Chunks(file))
            if (chunk.type == "PLTE") plte = chunk.body;
        Bytes want;
        for (int i = 0; i <= p.highest; ++i) {
            const RGB2& e = p.image->header.bmiColors[i];
            want.insert(want.end(), {e.bRed, e.bGreen, e.bBlue});
        }
        EXPECT_EQ(plte, want) << "the palette up to the highest index in use";
    }
    const LayerRead back = ReadThroughLayer(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.code, kPng);
    EXPECT_EQ(back.header.bmiHeader.cBitCount, c.bits);
    const uint64_t stride = EscGpRowStride(&back.header);
    for (uint32_t y = 0; y < c.height; ++y)
        ASSERT_TRUE(std::equal(back.data.begin() + static_cast<ptrdiff_t>(y * stride),
                               back.data.begin() + static_cast<ptrdiff_t>(y * stride + stride),
                               p.image->row(y)))
            << "row " << y << " comes back as it went out";
}

INSTANTIATE_TEST_SUITE_P(Pictures, PngWrite, ::testing::ValuesIn(kWriteCases));

// Pixel data handed over in pieces (a row at a time, as a caller streaming rows would) makes
// the same file as the whole buffer at once; too little data leaves no file, and more than
// the picture holds is refused.
TEST(PngWritePieces, RowByRowGivesTheSameFileAndShortDataNone) {
    for (const uint16_t bits : {uint16_t{8}, uint16_t{24}}) {
        const Picture p = MakePicture(37, 23, bits, 200);
        escgp::test::ExpectRowsMakeTheWholeFile(kPng, p.image->header, p.image->pixels, ".png");
    }
}

struct RefuseCase {
    uint16_t width, height, bits;
};
constexpr RefuseCase kRefuseCases[] = {{8, 8, 1}, {8, 8, 4}, {8, 8, 16}, {8, 8, 32}, {8, 0, 8}, {0, 8, 24}};

void PrintTo(const RefuseCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height << ", " << c.bits << " bits";
}

class PngRefuse : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(PngRefuse, RefusesTheHeaderAndLeavesNoFile) {
    const RefuseCase& c = GetParam();
    TestImage image(c.width, c.height, c.bits);
    TempDir dir;
    const std::string path = dir / "OUT.PNG";
    EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kPng), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
    WriteFile(path, {1, 2, 3});
    EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kPng), 1u);
    EXPECT_EQ(ReadFile(path), (Bytes{1, 2, 3})) << "an existing file stays as it was";
}

INSTANTIATE_TEST_SUITE_P(Headers, PngRefuse, ::testing::ValuesIn(kRefuseCases));

// ---------------------------------------------------------------------------------------
// Reading files ImageMagick writes from PAM sources made here, in every colour type and
// depth, interlaced or not.

struct MagickCase {
    const char* name;
    int channels;    // of the source: 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha
    unsigned maxval; // of the source's samples
    int colours;     // a colour source limited to this many colours (0: no limit)
    int type, depth, interlace;  // what the PNG file must hold
    uint16_t width, height;
};

const MagickCase kMagickCases[] = {
    {"grey1", 1, 1, 0, 0, 1, 0, 23, 17},
    {"grey2", 1, 3, 0, 0, 2, 0, 23, 17},
    {"grey4", 1, 15, 0, 0, 4, 0, 23, 17},
    {"grey8", 1, 255, 0, 0, 8, 0, 23, 17},
    {"grey16", 1, 65535, 0, 0, 16, 0, 23, 17},
    {"grey1_interlaced", 1, 1, 0, 0, 1, 1, 23, 17},
    {"grey4_interlaced", 1, 15, 0, 0, 4, 1, 23, 17},
    {"grey16_interlaced", 1, 65535, 0, 0, 16, 1, 23, 17},
    {"grey_alpha8", 2, 255, 0, 4, 8, 0, 23, 17},
    {"grey_alpha16", 2, 65535, 0, 4, 16, 0, 23, 17},
    {"grey_alpha16_interlaced", 2, 65535, 0, 4, 16, 1, 23, 17},
    {"rgb8", 3, 255, 0, 2, 8, 0, 23, 17},
    {"rgb16", 3, 65535, 0, 2, 16, 0, 23, 17},
    {"rgb8_interlaced", 3, 255, 0, 2, 8, 1, 23, 17},
    {"rgb16_interlaced_tiny", 3, 65535, 0, 2, 16, 1, 3, 2},  // most passes are empty
    {"rgba8", 4, 255, 0, 6, 8, 0, 23, 17},
    {"rgba16", 4, 65535, 0, 6, 16, 0, 23, 17},
    {"rgba16_interlaced", 4, 65535, 0, 6, 16, 1, 23, 17},
    {"palette1", 3, 255, 2, 3, 1, 0, 23, 17},
    {"palette2", 3, 255, 4, 3, 2, 0, 23, 17},
    {"palette4", 3, 255, 11, 3, 4, 0, 23, 17},
    {"palette8", 3, 255, 200, 3, 8, 0, 23, 17},
    {"palette2_interlaced", 3, 255, 4, 3, 2, 1, 23, 17},
    {"palette8_interlaced", 3, 255, 200, 3, 8, 1, 9, 9},
};

// A PAM picture: samples vary across the whole range; a colour-limited one repeats
// `colours` distinct colours.
Bytes MakePam(const MagickCase& c) {
    static const char* const kTuples[] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    const std::string head = "P7\nWIDTH " + std::to_string(c.width) + "\nHEIGHT " + std::to_string(c.height) +
                             "\nDEPTH " + std::to_string(c.channels) + "\nMAXVAL " + std::to_string(c.maxval) +
                             "\nTUPLTYPE " + kTuples[c.channels] + "\nENDHDR\n";
    Bytes pam(head.begin(), head.end());
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x)
            for (int ch = 0; ch < c.channels; ++ch) {
                uint32_t v;
                if (c.colours > 0) {
                    const uint32_t colour = (x * 3 + y * 5) % static_cast<uint32_t>(c.colours);
                    v = (colour * (37u + 40u * static_cast<uint32_t>(ch)) + 11u * static_cast<uint32_t>(ch)) % 256u;
                } else {
                    v = (x * 7919u + y * 104729u + static_cast<uint32_t>(ch) * 3001u) % (c.maxval + 1);
                }
                if (c.maxval > 255) pam.push_back(static_cast<uint8_t>(v >> 8));
                pam.push_back(static_cast<uint8_t>(v));
            }
    return pam;
}

void PrintTo(const MagickCase& c, std::ostream* os) { *os << c.name; }

// ImageMagick's command for a PNG of the case's kind. Its palettised writer ("png8:") is
// the one that honours a bit depth below 8.
std::vector<std::string> MagickPngCommand(const MagickCase& c, const std::string& in, const std::string& out) {
    std::vector<std::string> command{kConvert, in, "-define", "png:bit-depth=" + std::to_string(c.depth),
                                     "-interlace", c.interlace ? "PNG" : "none"};
    if (c.type == 3) {
        command.push_back("png8:" + out);
    } else {
        command.insert(command.end(), {"-define", "png:color-type=" + std::to_string(c.type), out});
    }
    return command;
}

class PngReadMagick : public ::testing::TestWithParam<MagickCase> {};

TEST_P(PngReadMagick, GivesWhatImageMagickDecodes) {
    const MagickCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "in.pam", MakePam(c));
    const std::string path = dir / "in.png";
    const auto made = RunProcess(MagickPngCommand(c, dir / "in.pam", path));
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    const Bytes file = ReadFile(path);
    ASSERT_EQ(ReadIhdr(file), (Ihdr{c.width, c.height, c.depth, c.type, c.interlace}))
        << "ImageMagick wrote another kind of PNG than asked for";

    const LayerRead d = ReadThroughLayer(path);
    ASSERT_TRUE(d.ok) << EscGpMmioLastError();
    EXPECT_EQ(d.code, kPng);
    EXPECT_EQ(d.header.bmiHeader.cx, c.width);
    EXPECT_EQ(d.header.bmiHeader.cy, c.height);
    EXPECT_EQ(d.header.bmiHeader.cBitCount, (c.type == 2 || c.type == 6) ? 24 : 8);
    EXPECT_EQ(d.header.bmiHeader.cbImage, EscGpImageDataSize(&d.header));
    EXPECT_EQ(TopDownRgb(d.header, d.data), MagickRgbRounded(path));
    if (c.type == 3) {
        // The file's palette, entry for entry; indexes stay as the file has them.
        for (const Chunk& chunk : Chunks(file))
            if (chunk.type == "PLTE")
                for (size_t i = 0; i < chunk.body.size() / 3; ++i) {
                    const RGB2& e = d.header.bmiColors[i];
                    ASSERT_EQ((Bytes{e.bRed, e.bGreen, e.bBlue}),
                              (Bytes{chunk.body[3 * i], chunk.body[3 * i + 1], chunk.body[3 * i + 2]}))
                        << "palette entry " << i;
                }
    }
    if (c.type == 0 || c.type == 4) {
        // Grey comes out as levels of a grey palette.
        const int levels = c.depth < 8 ? 1 << c.depth : 256;
        for (int i = 0; i < levels; ++i) {
            const RGB2& e = d.header.bmiColors[i];
            const int v = i * 255 / (levels - 1);
            ASSERT_TRUE(e.bRed == v && e.bGreen == v && e.bBlue == v) << "grey entry " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngReadMagick, ::testing::ValuesIn(kMagickCases),
                         [](const auto& param) { return std::string{param.param.name}; });

// Files Python's imaging library writes, with its own choices: tRNS chunks, packed palettes,
// one-bit and 16-bit grey.
struct PythonCase {
    const char* name;
    const char* script;  // makes `im` and saves it to sys.argv[1]
    int type, depth;
};

const PythonCase kPythonCases[] = {
    {"palette4_trns",
     "im = Image.new('P', (19, 7)); im.putpalette([v for i in range(16) for v in (i * 16, 255 - i * 9, i * 5)])\n"
     "im.putdata([(x * 3 + y) % 16 for y in range(7) for x in range(19)])\n"
     "im.save(sys.argv[1], bits=4, transparency=5)",
     3, 4},
    {"palette8_trns",
     "im = Image.new('P', (19, 7)); im.putpalette([v for i in range(256) for v in (i, 255 - i, i * 7 % 256)])\n"
     "im.putdata([(x * 31 + y * 7) % 256 for y in range(7) for x in range(19)])\n"
     "im.save(sys.argv[1], transparency=bytes(range(0, 256, 4)))",
     3, 8},
    {"bilevel",
     "im = Image.new('1', (21, 5)); im.putdata([255 * ((x + y) % 3 == 0) for y in range(5) for x in range(21)])\n"
     "im.save(sys.argv[1])",
     0, 1},
    {"grey16",
     "im = Image.new('I;16', (21, 5)); im.putdata([(x * 3001 + y * 12007) % 65536 for y in range(5) for x in range(21)])\n"
     "im.save(sys.argv[1])",
     0, 16},
    {"rgb_trns",
     "im = Image.new('RGB', (13, 6)); im.putdata([(x * 19, y * 40, x * y) for y in range(6) for x in range(13)])\n"
     "im.save(sys.argv[1], transparency=(19, 40, 1))",
     2, 8},
    {"grey_alpha",
     "im = Image.new('LA', (13, 6)); im.putdata([(x * 19, y * 40) for y in range(6) for x in range(13)])\n"
     "im.save(sys.argv[1])",
     4, 8},
};

void PrintTo(const PythonCase& c, std::ostream* os) { *os << c.name; }

class PngReadPython : public ::testing::TestWithParam<PythonCase> {};

TEST_P(PngReadPython, GivesWhatImageMagickDecodes) {
    const PythonCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / "in.png";
    const auto made = RunProcess({kPython, "-c", std::string{"import sys\nfrom PIL import Image\n"} + c.script, path});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    const Ihdr ihdr = ReadIhdr(ReadFile(path));
    ASSERT_EQ(ihdr.type, c.type);
    ASSERT_EQ(ihdr.depth, c.depth);
    const LayerRead d = ReadThroughLayer(path);
    ASSERT_TRUE(d.ok) << EscGpMmioLastError();
    EXPECT_EQ(TopDownRgb(d.header, d.data), MagickRgbRounded(path));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngReadPython, ::testing::ValuesIn(kPythonCases),
                         [](const auto& param) { return std::string{param.param.name}; });

TEST(PngIdentify, ClaimsPngFilesOnly) {
    const auto& proc = escgp::mmio::kPngProcedure;
    EXPECT_TRUE(proc.identify(Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    EXPECT_FALSE(proc.identify(Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}));
    EXPECT_FALSE(proc.identify(Bytes{0x89, 'P', 'N', 'G', '\n', '\n', 0x1A, '\n'}));
    EXPECT_FALSE(proc.identify(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0}));

    const Picture p = MakePicture(4, 4, 8, 4);
    TempDir dir;
    ASSERT_EQ(EscGpWriteImageMmio(p.image->pixels, &p.image->header, (dir / "a.png").c_str(), kPng), 0u);
    MMFORMATINFO info{};
    ASSERT_EQ(EscGpMmioIdentifyFile((dir / "a.png").c_str(), nullptr, &info, nullptr, 0, 0), 0);
    EXPECT_EQ(info.fccIOProc, kPng);
    EXPECT_EQ(info.ulMediaType, ESCGP_MMIO_MEDIATYPE_IMAGE);
    EXPECT_EQ(info.ulFlags, ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED);
    EXPECT_STREQ(info.szDefaultFormatExt, "PNG");
    EXPECT_STREQ(info.szFormatName, "PNG");
}

// ---------------------------------------------------------------------------------------
// Sizes and broken files, straight through the procedure.

using Outcome = escgp::test::ProcedureRead;

// Reads like the layer, but refuses pictures of more than a million pixels before taking
// their memory, as a caller that limits pictures would.
Outcome ReadBytes(const Bytes& file) {
    return escgp::test::ReadWithProcedure(escgp::mmio::kPngProcedure, file, 1'000'000);
}

// Grey 8-bit scanlines of zeros, filter byte included.
Bytes GreyRows(uint32_t width, uint32_t height) { return Bytes(size_t{height} * (width + 1), 0); }

TEST(PngSize, RefusesEmptyAndOversizedPicturesInTheHeader) {
    struct Case {
        uint32_t width, height;
        bool readable;
    };
    const Case cases[] = {
        {0, 5, false}, {5, 0, false}, {65536, 1, false}, {1, 65536, false}, {70000, 70000, false},
        {0x7FFFFFFF, 1, false}, {65535, 1, true}, {1, 65535, true}, {3, 2, true},
    };
    for (const Case& c : cases) {
        // The data is the right amount for the readable ones, and a token for the rest.
        const bool small = uint64_t{c.width} * c.height <= 70000;
        const Bytes file = BuildPng({c.width, c.height, 8, 0, 0}, small ? GreyRows(c.width, c.height) : Bytes(10, 0));
        const Outcome o = ReadBytes(file);
        EXPECT_EQ(o.header, c.readable) << c.width << " x " << c.height;
        EXPECT_EQ(o.pixels, c.readable) << c.width << " x " << c.height;
        if (o.pixels) {
            EXPECT_TRUE(std::all_of(o.data.begin(), o.data.end(), [](uint8_t b) { return b == 0; }));
        }
    }
}

TEST(PngSize, PaletteIndexesPastThePaletteShowEntriesOfZero) {
    // Two palette entries, pixels 0, 1 and 7 (4-bit).
    const Bytes file = BuildPng({3, 1, 4, 3, 0}, {0, 0x01, 0x70}, {10, 20, 30, 40, 50, 60});
    const Outcome o = ReadBytes(file);
    ASSERT_TRUE(o.pixels);
    EXPECT_EQ((Bytes(o.data.begin(), o.data.begin() + 3)), (Bytes{0, 1, 7}));
    EXPECT_EQ(TopDownRgb(o.h, o.data), (Bytes{10, 20, 30, 40, 50, 60, 0, 0, 0}));
}

// Small files of the kinds with the most reader paths: interlaced palettised, 16-bit colour
// with alpha, low-depth grey.
std::vector<Bytes> SweepFiles() {
    TempDir dir;
    std::vector<Bytes> files;
    for (const MagickCase& c : {MagickCase{"p", 3, 255, 4, 3, 2, 1, 11, 9},
                                MagickCase{"rgba", 4, 65535, 0, 6, 16, 0, 7, 5},
                                MagickCase{"g", 1, 15, 0, 0, 4, 1, 9, 7}}) {
        WriteFile(dir / "in.pam", MakePam(c));
        const auto made = RunProcess(MagickPngCommand(c, dir / "in.pam", dir / "out.png"));
        EXPECT_EQ(made.exitCode, 0) << made.errors;
        files.push_back(ReadFile(dir / "out.png"));
    }
    return files;
}

TEST(PngBroken, EveryTruncationFailsCleanlyOrGivesTheWholePicture) {
    for (const Bytes& file : SweepFiles()) {
        const Outcome whole = ReadBytes(file);
        ASSERT_TRUE(whole.pixels);
        size_t iend = 0, idatEnd = 0;
        for (const Chunk& c : Chunks(file)) {
            if (c.type == "IEND") iend = c.offset;
            if (c.type == "IDAT") idatEnd = c.offset + 12 + c.body.size();
        }
        for (size_t n = 0; n < file.size(); ++n) {
            const Outcome o = ReadBytes({file.begin(), file.begin() + static_cast<ptrdiff_t>(n)});
            if (n < 33) {
                EXPECT_FALSE(o.header) << "cut at " << n << ", inside the signature or IHDR";
            }
            if (n < idatEnd) {
                EXPECT_FALSE(o.pixels) << "cut at " << n << ", inside the image data";
            }
            if (n >= iend) {
                // Everything the pixels need is there; the end marker is not read.
                ASSERT_TRUE(o.pixels) << "cut at " << n;
                EXPECT_EQ(o.data, whole.data);
            }
        }
    }
}

// Each byte changed in turn, with the chunk's checksum made right again so that the change
// reaches the decoder rather than stopping at the checksum.
TEST(PngBroken, EveryByteChangeFailsCleanlyOrDecodes) {
    for (const Bytes& file : SweepFiles()) {
        const std::vector<Chunk> chunks = Chunks(file);
        int decoded = 0, refused = 0;
        for (size_t i = 8; i < file.size(); ++i)
            for (const int x : {0x01, 0x80, 0xFF}) {
                Bytes changed = file;
                changed[i] = static_cast<uint8_t>(changed[i] ^ x);
                for (const Chunk& c : chunks)
                    if (i >= c.offset + 4 && i < c.offset + 8 + c.body.size()) {
                        const size_t crcAt = c.offset + 8 + c.body.size();
                        const uint32_t crc = PngCrc32(changed.data() + c.offset + 4, c.body.size() + 4);
                        for (int k = 0; k < 4; ++k) changed[crcAt + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
                    }
                const Outcome o = ReadBytes(changed);
                decoded += o.pixels;
                refused += !o.header;
            }
        EXPECT_GT(decoded, 0);
        EXPECT_GT(refused, 0);
    }
}

}  // namespace
