// The "OS13" procedure: bitmap files written through the layer open in independent
// readers with exactly our pixels, files written by independent programs read back with
// exactly their pixels, hand-built files pin down every header variant and run-length
// escape, and damaged files go through the reader without incident.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "escgp/image.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "internal/byte_view.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "fixtures/bmp_builder.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace {

using escgp::PutLe16;
using escgp::PutLe32;
using escgp::test::kPython;
using escgp::test::LayerRead;
using escgp::test::ParsePnm;
using escgp::test::Pnm;
using escgp::test::ProcessResult;
using escgp::test::ReadBy;
using escgp::test::ReadFile;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr FOURCC kOs13 = ESCGP_FOURCC('O', 'S', '1', '3');

// ---- Pictures as compared: top row first, no padding ---------------------------------

struct Picture {
    bool ok = false;
    std::string error;
    MMIMAGEHEADER header{};
    Bytes indices;  // 8-bit pictures: one index per pixel
    Bytes rgb;      // red, green, blue per pixel (8-bit pictures through their palette)
};

// Turns the platform form (bottom-up padded rows of 8 or 24 bits) into a Picture.
Picture FromPlatform(const MMIMAGEHEADER& header, std::span<const uint8_t> data) {
    Picture p;
    p.header = header;
    p.rgb = escgp::test::TopDownRgb(header, data);
    if (header.bmiHeader.cBitCount == 8) {
        const uint32_t w = header.bmiHeader.cx;
        const uint32_t h = header.bmiHeader.cy;
        const uint64_t stride = EscGpRowStride(&header);
        for (uint32_t top = 0; top < h; ++top) {
            const uint8_t* row = data.data() + stride * (h - 1 - top);
            p.indices.insert(p.indices.end(), row, row + w);
        }
    }
    p.ok = true;
    return p;
}

// Reads a file through the layer as an application does: identify, open, header, one
// read per row, close.
Picture ReadThroughLayer(const std::string& path) {
    const LayerRead r = escgp::test::ReadThroughLayer(path, ReadBy::kRow);
    Picture p;
    if (r.code != kOs13 || r.format.ulMediaType != ESCGP_MMIO_MEDIATYPE_IMAGE ||
        !(r.format.ulFlags & ESCGP_MMIO_CANREADTRANSLATED)) {
        p.error = r.code == 0 ? r.error : "not identified as a readable OS13 file";
        return p;
    }
    if (!r.ok) {
        p.error = r.error;
        return p;
    }
    return FromPlatform(r.header, r.data);
}

// Runs the procedure's reader directly on file bytes held as the layer holds them: the
// content followed by 2000 zero bytes.
Picture ReadBytes(const Bytes& file, uint64_t maxDataSize = uint64_t{1} << 26) {
    const escgp::test::ProcedureRead r =
        escgp::test::ReadWithProcedure(escgp::mmio::kBmpProcedure, file, UINT64_MAX, maxDataSize);
    Picture p;
    if (!r.header) {
        p.error = "header refused";
    } else if (r.data.empty()) {
        p.error = "larger than this test decodes";
    } else if (!r.pixels) {
        p.error = "pixels refused";
    } else {
        return FromPlatform(r.h, r.data);
    }
    return p;
}

// ---- Independent readers -------------------------------------------------------------

struct ToolPicture {
    bool ok = false;
    std::string error;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string mode;  // PIL only
    Bytes rgb;
    Bytes indices;     // PIL, mode "P" only
    Bytes palette;     // PIL, mode "P" only: red, green, blue per entry
};

// A binary PPM of 8-bit samples, as ImageMagick writes its decode.
ToolPicture ParsePpm(const std::string& ppm) {
    ToolPicture t;
    const Pnm pnm = ParsePnm(ppm);
    if (pnm.channels != 3) {
        t.error = "no 8-bit PPM from ImageMagick";
        return t;
    }
    t.width = pnm.width;
    t.height = pnm.height;
    t.rgb = pnm.samples;
    t.ok = true;
    return t;
}

ToolPicture DecodeWithMagick(const std::string& path) {
    const ProcessResult r = RunProcess({"convert", path, "-depth", "8", "ppm:-"});
    if (r.exitCode != 0) {
        ToolPicture t;
        t.error = "convert failed: " + r.errors;
        return t;
    }
    return ParsePpm(r.output);
}

// PIL decodes every named file and leaves beside each "<file>.pil": a line "W H MODE N",
// then the RGB samples, then for mode P the indices and N palette entries.
constexpr const char* kPilDecodeScript = R"(
import sys
from PIL import Image
for path in sys.argv[1:]:
    im = Image.open(path)
    im.load()
    rgb = im.convert('RGB').tobytes()
    idx, pal = b'', b''
    if im.mode == 'P':
        idx = im.tobytes()
        pal = bytes(im.getpalette() or [])
    with open(path + '.pil', 'wb') as f:
        f.write(b'%d %d %s %d\n' % (im.width, im.height, im.mode.encode(), len(pal) // 3))
        f.write(rgb + idx + pal)
)";

void DecodeWithPil(const std::vector<std::string>& paths) {
    std::vector<std::string> args{kPython, "-c", kPilDecodeScript};
    args.insert(args.end(), paths.begin(), paths.end());
    const ProcessResult r = RunProcess(args);
    ASSERT_EQ(r.exitCode, 0) << r.errors;
}

ToolPicture LoadPilResult(const std::string& path) {
    ToolPicture t;
    const Bytes bytes = ReadFile(path + ".pil");
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    if (newline == bytes.end()) {
        t.error = "no PIL result";
        return t;
    }
    std::istringstream line{std::string(bytes.begin(), newline)};
    uint32_t entries = 0;
    line >> t.width >> t.height >> t.mode >> entries;
    const uint64_t pixels = uint64_t{t.width} * t.height;
    const Bytes body(newline + 1, bytes.end());
    const bool palettised = t.mode == "P";
    if (body.size() != pixels * 3 + (palettised ? pixels + uint64_t{entries} * 3 : 0)) {
        t.error = "PIL result has the wrong size";
        return t;
    }
    const auto b = body.begin();
    t.rgb.assign(b, b + static_cast<ptrdiff_t>(pixels * 3));
    if (palettised) {
        t.indices.assign(b + static_cast<ptrdiff_t>(pixels * 3),
                         b + static_cast<ptrdiff_t>(pixels * 4));
        t.palette.assign(b + static_cast<ptrdiff_t>(pixels * 4), body.end());
    }
    t.ok = true;
    return t;
}

// "have X, want Y" for the first differing pixel.
::testing::AssertionResult SamePixels(const Bytes& have, const Bytes& want, uint32_t width,
                                      uint32_t channels) {
    if (have.size() != want.size())
        return ::testing::AssertionFailure()
               << "have " << have.size() << " bytes, want " << want.size();
    const auto diff = std::mismatch(have.begin(), have.end(), want.begin());
    if (diff.first == have.end()) return ::testing::AssertionSuccess();
    const auto at = static_cast<uint64_t>(diff.first - have.begin());
    const uint64_t pixel = at / channels;
    auto hex = [&](const Bytes& v) {
        std::string s;
        char part[4];
        for (uint32_t c = 0; c < channels; ++c) {
            std::snprintf(part, sizeof part, "%02X", v[pixel * channels + c]);
            s += part;
        }
        return s;
    };
    return ::testing::AssertionFailure()
           << "pixel (" << pixel % width << ", " << pixel / width << ") from the top: have "
           << hex(have) << ", want " << hex(want);
}

// ---- Our files in independent readers --------------------------------------------

// Packs index into a row of the image form: below 8 bits from the row's first byte, high
// bits first.
void PutIndex(uint8_t* row, uint32_t x, uint16_t bits, uint8_t index) {
    const uint32_t bit = x * bits;
    row[bit / 8] |= static_cast<uint8_t>(index << (8 - bits - bit % 8));
}

struct WriteCase {
    uint16_t width, height, bits;
};
constexpr WriteCase kWriteCases[] = {
    {13, 5, 1}, {1, 1, 1},  {7, 3, 4},  {5, 4, 4}, {9, 6, 8},
    {1, 3, 8},  {11, 4, 24}, {3, 2, 24}, {7, 5, 32}, {1, 1, 32},
};

std::string WriteCaseName(const ::testing::TestParamInfo<WriteCase>& info) {
    const WriteCase& c = info.param;
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.bits);
}

class WrittenBmp : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WrittenBmp, OpensInPilAndMagickWithOurPixelsAndPalette) {
    const WriteCase& c = GetParam();
    std::mt19937 random{static_cast<uint32_t>(c.width * 1000 + c.height * 10 + c.bits)};
    TestImage image{c.width, c.height, c.bits};
    const uint32_t colours = c.bits <= 8 ? 1u << c.bits : 0;
    for (uint32_t i = 0; i < colours; ++i)
        image.header.bmiColors[i] = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                     static_cast<uint8_t>(random()), 0};
    // The picture, top row first: indices or (red, green, blue).
    Bytes wantIndices;
    Bytes wantRgb;
    for (uint32_t top = 0; top < c.height; ++top) {
        uint8_t* row = image.row(c.height - 1 - top);
        for (uint32_t x = 0; x < c.width; ++x) {
            if (c.bits <= 8) {
                const auto index = static_cast<uint8_t>(random() % colours);
                PutIndex(row, x, c.bits, index);
                const RGB2& e = image.header.bmiColors[index];
                wantIndices.push_back(index);
                wantRgb.insert(wantRgb.end(), {e.bRed, e.bGreen, e.bBlue});
            } else {
                uint8_t* p = row + x * (c.bits / 8);
                for (uint32_t b = 0; b < c.bits / 8u; ++b) p[b] = static_cast<uint8_t>(random());
                wantRgb.insert(wantRgb.end(), {p[2], p[1], p[0]});
            }
        }
    }
    TempDir dir;
    const std::string path = dir / "ours.bmp";
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kOs13), 0u)
        << EscGpMmioLastError();

    // The file is exactly as long as its header says: the image form's pixel data size can
    // exceed the rows below 8 bits, and those bytes are no part of the file.
    const Bytes file = ReadFile(path);
    EXPECT_EQ(file.size(), escgp::ByteView{file}.Le32(2));

    DecodeWithPil({path});
    const ToolPicture pil = LoadPilResult(path);
    ASSERT_TRUE(pil.ok) << pil.error;
    EXPECT_EQ(pil.width, c.width);
    EXPECT_EQ(pil.height, c.height);
    EXPECT_TRUE(SamePixels(pil.rgb, wantRgb, c.width, 3)) << "PIL";
    if (pil.mode == "P") {  // PIL keeps the indices and palette of a palette it cannot simplify
        EXPECT_TRUE(SamePixels(pil.indices, wantIndices, c.width, 1)) << "PIL indices";
        ASSERT_EQ(pil.palette.size(), colours * 3);
        for (uint32_t i = 0; i < colours; ++i) {
            const RGB2& e = image.header.bmiColors[i];
            EXPECT_EQ(Bytes(pil.palette.begin() + 3 * i, pil.palette.begin() + 3 * i + 3),
                      Bytes({e.bRed, e.bGreen, e.bBlue}))
                << "palette entry " << i;
        }
    } else {
        EXPECT_GT(c.bits, 8) << "PIL mode " << pil.mode << " for a random palette";
    }

    const ToolPicture magick = DecodeWithMagick(path);
    ASSERT_TRUE(magick.ok) << magick.error;
    EXPECT_EQ(magick.width, c.width);
    EXPECT_EQ(magick.height, c.height);
    EXPECT_TRUE(SamePixels(magick.rgb, wantRgb, c.width, 3)) << "ImageMagick";

    // And our own reader gives the picture back, indices and palette included.
    const Picture ours = ReadThroughLayer(path);
    ASSERT_TRUE(ours.ok) << ours.error;
    EXPECT_EQ(ours.header.bmiHeader.cBitCount, c.bits <= 8 ? 8 : 24);
    EXPECT_TRUE(SamePixels(ours.rgb, wantRgb, c.width, 3));
    if (c.bits <= 8) {
        EXPECT_TRUE(SamePixels(ours.indices, wantIndices, c.width, 1));
        EXPECT_EQ(std::memcmp(ours.header.bmiColors, image.header.bmiColors, colours * 4), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, WrittenBmp, ::testing::ValuesIn(kWriteCases), WriteCaseName);

// ---- Independent programs' files through our reader ------------------------------

// Which independent decodes a file's pixels must equal.
enum Reference : unsigned { kMagick = 1, kPil = 2, kBoth = 3 };

// What a case's tool starts from. ImageMagick takes 0.5 s of processor time to reduce a
// picture to a palette of its own, so palettised cases start from pictures that already
// have one (written by our writer; only the tool's output is under test).
enum class Source { kTrueColour, kPalette8, kPalette4, kPalette1 };

struct ToolCase {
    const char* name;
    Source source;
    bool pilWrites;                 // PIL writes it (args[0] is the mode); else ImageMagick
    std::vector<std::string> args;  // ImageMagick options (mogrify: before the files)
    unsigned reference;
};

// PIL scales 5- and 6-bit channels by truncating v * 255 / max; ImageMagick (and this
// reader) repeat the channel's bits, so 16-bit files are held against ImageMagick only.
const ToolCase kToolCases[] = {
    {"magick_bmp3_24", Source::kTrueColour, false, {"-type", "TrueColor", "-define", "bmp:format=bmp3"}, kBoth},
    {"magick_bmp2_24", Source::kTrueColour, false, {"-type", "TrueColor", "-define", "bmp:format=bmp2"}, kBoth},
    {"magick_bmp4_24", Source::kTrueColour, false, {"-type", "TrueColor", "-define", "bmp:format=bmp4"}, kBoth},
    {"magick_v4_24", Source::kTrueColour, false, {"-intent", "Undefined", "-type", "TrueColor"}, kBoth},
    {"magick_bmp3_8", Source::kPalette8, false, {"-type", "Palette", "-compress", "None", "-define", "bmp:format=bmp3"}, kBoth},
    {"magick_bmp2_8", Source::kPalette8, false, {"-type", "Palette", "-compress", "None", "-define", "bmp:format=bmp2"}, kBoth},
    {"magick_bmp4_8", Source::kPalette8, false, {"-type", "Palette", "-compress", "None", "-define", "bmp:format=bmp4"}, kBoth},
    {"magick_bmp3_4", Source::kPalette4, false, {"-type", "Palette", "-compress", "None", "-define", "bmp:format=bmp3"}, kBoth},
    {"magick_bmp2_4", Source::kPalette4, false, {"-type", "Palette", "-compress", "None", "-define", "bmp:format=bmp2"}, kBoth},
    {"magick_bmp4_4", Source::kPalette4, false, {"-type", "Palette", "-compress", "None", "-define", "bmp:format=bmp4"}, kBoth},
    {"magick_bmp3_1", Source::kPalette1, false, {"-type", "Palette", "-compress", "None", "-define", "bmp:format=bmp3"}, kBoth},
    {"magick_bmp2_1", Source::kPalette1, false, {"-type", "Palette", "-compress", "None", "-define", "bmp:format=bmp2"}, kBoth},
    {"magick_bmp4_1", Source::kPalette1, false, {"-type", "Palette", "-compress", "None", "-define", "bmp:format=bmp4"}, kBoth},
    {"magick_grey_8", Source::kTrueColour, false, {"-colorspace", "Gray", "-type", "Grayscale", "-define", "bmp:format=bmp3"}, kBoth},
    {"magick_rle8_bmp3", Source::kPalette8, false, {"-type", "Palette", "-compress", "RLE", "-define", "bmp:format=bmp3"}, kBoth},
    {"magick_rle8_bmp4", Source::kPalette8, false, {"-type", "Palette", "-compress", "RLE", "-define", "bmp:format=bmp4"}, kBoth},
    {"magick_rle8_few_colours", Source::kPalette4, false, {"-type", "Palette", "-compress", "RLE", "-define", "bmp:format=bmp3"}, kBoth},
    {"magick_565", Source::kTrueColour, false, {"-type", "TrueColor", "-define", "bmp:subtype=RGB565"}, kMagick},
    {"magick_555", Source::kTrueColour, false, {"-type", "TrueColor", "-define", "bmp:subtype=RGB555"}, kMagick},
    {"magick_32_alpha", Source::kTrueColour, false, {"-alpha", "set", "-channel", "A", "-fx", "(i+j)%2?0.5:1", "+channel", "-type", "TrueColorAlpha"}, kBoth},
    {"pil_1", Source::kTrueColour, true, {"1"}, kBoth},
    {"pil_L", Source::kTrueColour, true, {"L"}, kBoth},
    {"pil_P", Source::kTrueColour, true, {"P"}, kBoth},
    {"pil_RGB", Source::kTrueColour, true, {"RGB"}, kBoth},
    {"pil_RGBA", Source::kTrueColour, true, {"RGBA"}, kBoth},
};

struct ToolSize {
    uint16_t width, height;
};
constexpr ToolSize kToolSizes[] = {{13, 7}, {30, 9}, {1, 1}};

// PIL writes each (source, mode, destination) triple named.
constexpr const char* kPilWriteScript = R"(
import sys
from PIL import Image
a = sys.argv[1:]
for src, mode, dst in zip(a[0::3], a[1::3], a[2::3]):
    im = Image.open(src)
    if mode == 'P':
        im = im.convert('P', palette=Image.ADAPTIVE, colors=100)
    elif mode == 'RGBA':
        im = im.convert('RGBA')
        im.putalpha(Image.linear_gradient('L').resize(im.size))
    else:
        im = im.convert(mode)
    im.save(dst)
)";

// A picture with a flat third (runs for RLE) and noise (many colours), as a binary PPM.
Bytes SourcePpm(uint32_t width, uint32_t height) {
    Bytes rgb;
    std::mt19937 random{width * 31 + height};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const bool flat = x < width / 3;
            rgb.push_back(static_cast<uint8_t>(flat ? 40 : x * 255 / width));
            rgb.push_back(static_cast<uint8_t>(flat ? 200 : y * 255 / height));
            rgb.push_back(static_cast<uint8_t>(flat ? 90 : random()));
        }
    return escgp::test::MakePnm(width, height, 3, rgb);
}

// The same layout with a palette of 1 << bits colours, the flat third in colour 1.
void WritePaletteSource(const std::string& path, uint16_t width, uint16_t height, uint16_t bits) {
    const uint32_t colours = 1u << bits;
    std::mt19937 random{width * 7u + height + bits};
    TestImage image{width, height, bits};
    for (uint32_t i = 0; i < colours; ++i)
        image.header.bmiColors[i] = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                     static_cast<uint8_t>(random()), 0};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            PutIndex(image.row(y), x, bits, static_cast<uint8_t>(x < width / 3u ? 1 : random() % colours));
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kOs13), 0u);
}

// The same file with its rows in top-down order (a negative height), for an uncompressed
// file with a Windows information header; nullopt for other files.
std::optional<Bytes> TopDownCopy(const Bytes& file) {
    const escgp::ByteView view{file};
    if (!view.Has(0, 54)) return std::nullopt;
    const uint32_t infoSize = view.Le32(14);
    const auto height = static_cast<int32_t>(view.Le32(22));
    const uint32_t compression = view.Le32(30);
    if (infoSize < 40 || height <= 0 || (compression != 0 && compression != 3)) return std::nullopt;
    const uint64_t stride = (uint64_t{view.Le32(18)} * view.Le16(28) + 31) / 32 * 4;
    const uint32_t offset = view.Le32(10);
    if (!view.Has(offset, stride * uint32_t(height))) return std::nullopt;
    Bytes flipped(file);
    for (int32_t y = 0; y < height; ++y)
        std::copy_n(file.begin() + static_cast<ptrdiff_t>(offset + stride * y), stride,
                    flipped.begin() + static_cast<ptrdiff_t>(offset + stride * (height - 1 - y)));
    PutLe32(flipped.data() + 22, static_cast<uint32_t>(-height));
    return flipped;
}

struct ToolFile {
    std::string path;
    unsigned reference;
};

// Every tool-written file (and its top-down copy), made and decoded by the tools once:
// one ImageMagick run per case for all sizes, one PIL run for all its files, and one run
// of each for all decodes (ImageMagick's land in magick/<name>.ppm).
class ToolFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        const std::string sources = *dir_ / "sources";
        std::filesystem::create_directory(sources);
        std::vector<std::string> pilWrites;
        for (const ToolCase& c : kToolCases) {
            const std::string caseDir = *dir_ / c.name;
            std::filesystem::create_directory(caseDir);
            std::vector<std::string> args{"mogrify", "-path", caseDir, "-format", "bmp"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            for (const ToolSize& s : kToolSizes) {
                const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
                const uint16_t bits = c.source == Source::kPalette8   ? 8
                                      : c.source == Source::kPalette4 ? 4
                                      : c.source == Source::kPalette1 ? 1
                                                                      : 0;
                const std::string source =
                    sources + "/" + size + (bits ? "_" + std::to_string(bits) + ".bmp" : ".ppm");
                if (!std::filesystem::exists(source)) {
                    if (bits)
                        WritePaletteSource(source, s.width, s.height, bits);
                    else
                        WriteFile(source, SourcePpm(s.width, s.height));
                }
                // mogrify keeps the source's name, with the new extension
                const std::string out =
                    caseDir + "/" + std::filesystem::path{source}.stem().string() + ".bmp";
                files_.push_back({out, c.reference});
                if (c.pilWrites)
                    pilWrites.insert(pilWrites.end(), {source, c.args[0], out});
                else
                    args.push_back(source);
            }
            if (c.pilWrites) continue;
            const ProcessResult r = RunProcess(args);
            ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.errors;
        }
        std::vector<std::string> args{kPython, "-c", kPilWriteScript};
        args.insert(args.end(), pilWrites.begin(), pilWrites.end());
        const ProcessResult r = RunProcess(args);
        ASSERT_EQ(r.exitCode, 0) << r.errors;

        for (size_t i = 0, n = files_.size(); i < n; ++i) {
            const auto flipped = TopDownCopy(ReadFile(files_[i].path));
            if (!flipped) continue;
            const std::string path = files_[i].path.substr(0, files_[i].path.size() - 4) + "_topdown.bmp";
            WriteFile(path, *flipped);
            files_.push_back({path, files_[i].reference});
        }
        // Flat, unique names for the decodes.
        std::vector<std::string> paths;
        for (ToolFile& f : files_) {
            const std::filesystem::path p{f.path};
            const std::string flat = *dir_ / (p.parent_path().filename().string() + "_" + p.filename().string());
            std::filesystem::rename(f.path, flat);
            f.path = flat;
            paths.push_back(flat);
        }
        DecodeWithPil(paths);
        const std::string magickDir = *dir_ / "magick";
        std::filesystem::create_directory(magickDir);
        std::vector<std::string> decode{"mogrify", "-path", magickDir, "-format", "ppm", "-depth", "8"};
        decode.insert(decode.end(), paths.begin(), paths.end());
        const ProcessResult d = RunProcess(decode);
        ASSERT_EQ(d.exitCode, 0) << d.errors;
    }
    static ToolPicture MagickResult(const std::string& path) {
        const std::filesystem::path p{path};
        const Bytes ppm = ReadFile(*dir_ / ("magick/" + p.stem().string() + ".ppm"));
        return ParsePpm(std::string(ppm.begin(), ppm.end()));
    }
    static void TearDownTestSuite() {
        files_.clear();
        dir_.reset();
    }
    static std::unique_ptr<TempDir> dir_;
    static std::vector<ToolFile> files_;
};
std::unique_ptr<TempDir> ToolFiles::dir_;
std::vector<ToolFile> ToolFiles::files_;

TEST_F(ToolFiles, ReadBackWithExactlyThePixelsTheToolsDecode) {
    size_t topDown = 0;
    std::map<uint32_t, int> headerSizes;
    std::map<uint32_t, int> depths;
    std::map<uint32_t, int> compressions;
    for (const ToolFile& f : files_) {
        SCOPED_TRACE(f.path);
        const Bytes bytes = ReadFile(f.path);
        ++headerSizes[escgp::ByteView{bytes}.Le32(14)];
        const bool core = escgp::ByteView{bytes}.Le32(14) == 12;
        ++depths[escgp::ByteView{bytes}.Le16(core ? 24 : 28)];
        if (!core) ++compressions[escgp::ByteView{bytes}.Le32(30)];
        topDown += f.path.find("_topdown") != std::string::npos;

        const Picture ours = ReadThroughLayer(f.path);
        ASSERT_TRUE(ours.ok) << ours.error;
        const uint32_t width = ours.header.bmiHeader.cx;
        if (f.reference & kMagick) {
            const ToolPicture magick = MagickResult(f.path);
            ASSERT_TRUE(magick.ok) << magick.error;
            EXPECT_EQ(width, magick.width);
            EXPECT_EQ(ours.header.bmiHeader.cy, magick.height);
            EXPECT_TRUE(SamePixels(ours.rgb, magick.rgb, width, 3)) << "against ImageMagick";
        }
        if (f.reference & kPil) {
            const ToolPicture pil = LoadPilResult(f.path);
            ASSERT_TRUE(pil.ok) << pil.error;
            EXPECT_EQ(width, pil.width);
            EXPECT_EQ(ours.header.bmiHeader.cy, pil.height);
            EXPECT_TRUE(SamePixels(ours.rgb, pil.rgb, width, 3)) << "against PIL";
            if (pil.mode == "P") {
                EXPECT_EQ(ours.header.bmiHeader.cBitCount, 8);
                EXPECT_TRUE(SamePixels(ours.indices, pil.indices, width, 1)) << "PIL indices";
            }
        }
    }
    // The tools really made every variant this test is meant to cover.
    for (uint32_t size : {12u, 40u, 108u, 124u}) EXPECT_GT(headerSizes[size], 0) << "header " << size;
    for (uint32_t bits : {1u, 4u, 8u, 16u, 24u, 32u}) EXPECT_GT(depths[bits], 0) << bits << " bits";
    for (uint32_t code : {0u, 1u, 3u}) EXPECT_GT(compressions[code], 0) << "compression " << code;
    EXPECT_GT(topDown, 20u);
}

// ---- Hand-built files ------------------------------------------------------------

using BmpFile = escgp::fixtures::BmpBuilder;

const std::vector<uint32_t> kGreys = {0x000000, 0x111111, 0x222222, 0x333333, 0x444444, 0x555555,
                                      0x666666, 0x777777, 0x888888, 0x999999, 0xAAAAAA, 0xBBBBBB,
                                      0xCCCCCC, 0xDDDDDD, 0xEEEEEE, 0xFFFFFF};

struct HandCase {
    const char* name;
    BmpFile file;
    uint16_t wantBits;       // 8 or 24; 0: the header is refused
    Bytes want;              // indices (8) or red, green, blue (24), top row first
    std::vector<uint32_t> wantPalette = {};  // when given: these entries, the rest 0
};

BmpFile Rle8(int32_t width, int32_t height, Bytes stream) {
    BmpFile f;
    f.width = width;
    f.height = height;
    f.compression = 1;
    f.palette = kGreys;
    f.pixels = std::move(stream);
    return f;
}
BmpFile Rle4(int32_t width, int32_t height, Bytes stream) {
    BmpFile f = Rle8(width, height, std::move(stream));
    f.bits = 4;
    f.compression = 2;
    return f;
}
BmpFile Plain(uint32_t infoSize, int32_t width, int32_t height, uint16_t bits, Bytes pixels,
              std::vector<uint32_t> palette = {}) {
    BmpFile f;
    f.infoSize = infoSize;
    f.width = width;
    f.height = height;
    f.bits = bits;
    f.pixels = std::move(pixels);
    f.palette = std::move(palette);
    return f;
}
BmpFile WithMasks(BmpFile f, std::vector<uint32_t> masks) {
    f.compression = 3;
    f.masks = std::move(masks);
    return f;
}
BmpFile WithColorsUsed(BmpFile f, uint32_t count) {
    f.colorsUsed = count;
    return f;
}
BmpFile WithCompression(BmpFile f, uint32_t compression) {
    f.compression = compression;
    return f;
}
BmpFile WithOffset(BmpFile f, uint32_t offBits) {
    f.offBits = offBits;
    return f;
}

const HandCase kHandCases[] = {
    // RLE8, 4 x 3; the stream's first row is the bottom one.
    {"Rle8RunsEndOfLineEndOfBitmap", Rle8(4, 3, {3, 7, 1, 8, 0, 0, 2, 5, 0, 0, 0, 1}), 8,
     {0, 0, 0, 0,  5, 5, 0, 0,  7, 7, 7, 8}},
    {"Rle8AbsoluteOddCountIsPadded", Rle8(4, 1, {0, 3, 1, 2, 3, 0, 1, 9, 0, 1}), 8, {1, 2, 3, 9}},
    {"Rle8AbsoluteEvenCountHasNoPad", Rle8(4, 1, {0, 4, 1, 2, 3, 4, 0, 1}), 8, {1, 2, 3, 4}},
    {"Rle8DeltaMovesRightAndUp", Rle8(4, 3, {1, 4, 0, 2, 2, 1, 1, 6, 0, 1}), 8,
     {0, 0, 0, 0,  0, 0, 0, 6,  4, 0, 0, 0}},
    {"Rle8RunIsCutAtTheRowEnd", Rle8(4, 2, {6, 3, 0, 0, 1, 1, 0, 1}), 8, {1, 0, 0, 0,  3, 3, 3, 3}},
    {"Rle8AbsoluteIsCutAtTheRowEnd", Rle8(4, 2, {0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 1, 7}), 8,
     {7, 0, 0, 0,  1, 2, 3, 4}},
    {"Rle8DeltaOutsideThePictureWritesNothing", Rle8(4, 2, {0, 2, 200, 0, 4, 9, 0, 2, 0, 200, 4, 9}), 8,
     {0, 0, 0, 0,  0, 0, 0, 0}},
    {"Rle8RowsPastTheTopAreDropped", Rle8(2, 2, {2, 1, 0, 0, 2, 2, 0, 0, 2, 3, 0, 0, 2, 4}), 8,
     {2, 2,  1, 1}},
    {"Rle8CutInsideAnAbsoluteRun", Rle8(4, 1, {2, 7, 0, 5, 1, 2}), 8, {7, 7, 1, 2}},
    {"Rle8CutInsideADelta", Rle8(4, 1, {1, 5, 0, 2, 1}), 8, {5, 0, 0, 0}},
    {"Rle8WithoutEndOfBitmap", Rle8(3, 1, {3, 6}), 8, {6, 6, 6}},
    {"Rle8TopDown", Rle8(2, -3, {2, 1, 0, 0, 2, 2, 0, 1}), 8, {1, 1,  2, 2,  0, 0}},
    // RLE4, 5 x 2: runs alternate the value's two nibbles.
    {"Rle4RunsAlternateNibbles", Rle4(5, 2, {5, 0x12, 0, 0, 3, 0x34, 0, 1}), 8,
     {3, 4, 3, 0, 0,  1, 2, 1, 2, 1}},
    {"Rle4AbsoluteOddPixelsEvenBytes", Rle4(5, 1, {0, 3, 0x56, 0x70, 2, 0x89, 0, 1}), 8,
     {5, 6, 7, 8, 9}},
    {"Rle4AbsoluteOddBytesArePadded", Rle4(5, 2, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 1, 0xA0, 0, 1}), 8,
     {10, 0, 0, 0, 0,  1, 2, 3, 4, 5}},
    {"Rle4DeltaAndCutRun", Rle4(5, 2, {0, 2, 3, 1, 4, 0xCD, 0, 1}), 8,
     {0, 0, 0, 12, 13,  0, 0, 0, 0, 0}},
    // OS/2 1.x: 12-byte header, 3-byte palette entries (as many as fit before the pixels).
    {"Os2CoreEightBits", Plain(12, 3, 2, 8, {2, 1, 0, 0, 0, 1, 2, 0}, {0xFF0000, 0x00FF00, 0x0000FF}), 8,
     {0, 1, 2,  2, 1, 0}, {0xFF0000, 0x00FF00, 0x0000FF}},
    {"Os2CoreOneBit", Plain(12, 9, 1, 1, {0xA5, 0x80, 0, 0}, {0x000000, 0xFFFFFF}), 8,
     {1, 0, 1, 0, 0, 1, 0, 1, 1}, {0x000000, 0xFFFFFF}},
    {"Os2CoreTwentyFourBits", Plain(12, 1, 2, 24, {1, 2, 3, 0, 4, 5, 6, 0}), 24, {6, 5, 4,  3, 2, 1}},
    // OS/2 2.x: 16 to 64 bytes, 4-byte palette entries, missing fields 0.
    {"Os2ShortHeaderFourBits", Plain(16, 3, 1, 4, {0x01, 0xF0, 0, 0}, kGreys), 8, {0, 1, 15}, kGreys},
    {"Os2FullHeaderColoursUsed", WithColorsUsed(Plain(64, 2, 1, 8, {1, 0, 0, 0}, {0x102030, 0x405060}), 2), 8,
     {1, 0}, {0x102030, 0x405060}},
    {"Os2HuffmanIsRefused", WithCompression(Plain(64, 8, 1, 1, {0, 0, 0, 0}, {0, 0xFFFFFF}), 3), 0, {}},
    {"Os2Rle24IsRefused", WithCompression(Plain(64, 1, 1, 24, {0, 0, 0, 0}), 4), 0, {}},
    // Bit fields and the 16- and 32-bit defaults; narrow channels repeat their bits.
    {"Bitfields565AfterHeader", WithMasks(Plain(40, 3, 1, 16, {0x00, 0xF8, 0xE0, 0x07, 0x10, 0x84, 0, 0}),
                                          {0xF800, 0x07E0, 0x001F}), 24,
     {255, 0, 0,  0, 255, 0,  132, 130, 132}},
    {"Bitfields565InsideV2Header", WithMasks(Plain(52, 1, 1, 16, {0x1F, 0x00, 0, 0}), {0xF800, 0x07E0, 0x001F}), 24,
     {0, 0, 255}},
    {"Sixteen555Default", Plain(40, 3, 1, 16, {0xFF, 0x7F, 0x00, 0x80, 0x21, 0x04, 0, 0}), 24,
     {255, 255, 255,  0, 0, 0,  8, 8, 8}},
    {"TenBitFieldsInV4Header", WithMasks(Plain(108, 1, 1, 32, {0x04, 0x00, 0xF8, 0x3F}),
                                         {0x3FF00000, 0x000FFC00, 0x000003FF}), 24, {255, 128, 1}},
    {"ThirtyTwoDefaultIgnoresFourthByte", Plain(124, 2, 1, 32, {1, 2, 3, 0xFF, 4, 5, 6, 0}), 24,
     {3, 2, 1,  6, 5, 4}},
    {"MaskOfZeroReadsAsZero", WithMasks(Plain(40, 1, 1, 32, {0x11, 0x22, 0x33, 0x44}), {0xFF000000, 0x00FF0000, 0}),
     24, {0x44, 0x33, 0}},
    {"BitfieldsWithoutRoomForMasks", WithOffset(WithMasks(Plain(40, 1, 1, 16, {}), {}), 40), 0, {}},
    {"BitfieldsOnTwentyFourBitsIsRefused", WithMasks(Plain(40, 1, 1, 24, {1, 2, 3, 0}), {0xFF0000, 0xFF00, 0xFF}), 0, {}},
    // Row order, packing, palettes, offsets.
    {"TopDownEightBits", Plain(40, 3, -2, 8, {1, 2, 3, 0, 4, 5, 6, 0}, kGreys), 8, {1, 2, 3,  4, 5, 6}},
    {"FourBitsOddWidth", Plain(40, 3, 2, 4, {0x12, 0x30, 0, 0, 0x45, 0x60, 0, 0}, kGreys), 8,
     {4, 5, 6,  1, 2, 3}},
    {"ColoursUsedBoundsThePalette", WithColorsUsed(Plain(40, 1, 1, 8, {1, 0, 0, 0}, {0x010203, 0x040506}), 2), 8,
     {1}, {0x010203, 0x040506}},
    {"ColoursUsedAboveTheDepthIsCapped", WithColorsUsed(Plain(40, 1, 1, 1, {0x80, 0, 0, 0}, {0xAAAAAA, 0xBBBBBB, 0xCCCCCC}), 1000), 8,
     {1}, {0xAAAAAA, 0xBBBBBB}},
    // The offset leaves room for 2 entries: the second is read from what sits there, and
    // the bytes after it are pixels, not palette.
    {"PaletteEndsWhereThePixelsStart", WithOffset(Plain(40, 1, 1, 8, {9, 9, 9, 9, 7, 0, 0, 0}, {0x123456}), 14 + 40 + 4 + 4), 8,
     {7}, {0x123456, 0x090909}},
    {"OffsetZeroMeansAfterThePalette", WithOffset(WithColorsUsed(Plain(40, 2, 1, 8, {1, 0, 0, 0}, {0x0000FF, 0x00FF00}), 2), 0), 8,
     {1, 0}, {0x0000FF, 0x00FF00}},
    {"CutPixelDataLeavesTheRestZero", Plain(40, 2, 3, 24, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8}), 24,
     {0, 0, 0, 0, 0, 0,  0, 8, 7, 0, 0, 0,  3, 2, 1, 6, 5, 4}},
    {"Width65535IsAccepted", Plain(40, 65535, 1, 8, {1}), 8, {}},
    {"Height65535IsAccepted", Plain(40, 1, 65535, 8, {1}), 8, {}},
    // Refusals, all at the header step.
    {"WidthZero", Plain(40, 0, 1, 8, {0, 0, 0, 0}), 0, {}},
    {"HeightZero", Plain(40, 1, 0, 8, {0, 0, 0, 0}), 0, {}},
    {"NegativeWidth", Plain(40, -1, 1, 8, {0, 0, 0, 0}), 0, {}},
    {"Width65536", Plain(40, 65536, 1, 8, {0, 0, 0, 0}), 0, {}},
    {"Height65536TopDown", Plain(40, 1, -65536, 8, {0, 0, 0, 0}), 0, {}},
    {"MostNegativeHeight", Plain(40, 1, INT32_MIN, 8, {0, 0, 0, 0}), 0, {}},
    {"TooLargeForTheImageForm", Plain(40, 65535, 65535, 24, {0, 0, 0, 0}), 0, {}},
    {"TwoBits", Plain(40, 1, 1, 2, {0, 0, 0, 0}), 0, {}},
    {"ZeroBits", Plain(40, 1, 1, 0, {0, 0, 0, 0}), 0, {}},
    {"Rle8OnFourBits", WithCompression(Plain(40, 1, 1, 4, {0, 1}), 1), 0, {}},
    {"Rle4OnEightBits", WithCompression(Plain(40, 1, 1, 8, {0, 1}), 2), 0, {}},
    {"UnknownCompression", WithCompression(Plain(40, 1, 1, 24, {0, 0, 0, 0}), 5), 0, {}},
    {"OffsetAtTheFileEnd", WithOffset(Plain(40, 1, 1, 24, {0, 0, 0, 0}), 14 + 40 + 4), 0, {}},
    {"OffsetFarOutside", WithOffset(Plain(40, 1, 1, 24, {0, 0, 0, 0}), 0xFFFFFFF0u), 0, {}},
    {"UnknownHeaderSize", Plain(100, 1, 1, 24, {0, 0, 0, 0}), 0, {}},
};

std::string HandCaseName(const ::testing::TestParamInfo<HandCase>& info) { return info.param.name; }

class HandBuilt : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandBuilt, ReadsAsTheFormatSays) {
    const HandCase& c = GetParam();
    const Picture p = ReadBytes(c.file.Build());
    if (c.wantBits == 0) {
        EXPECT_FALSE(p.ok) << "have a picture, want the header refused";
        return;
    }
    ASSERT_TRUE(p.ok) << p.error;
    const BITMAPINFOHEADER2& h = p.header.bmiHeader;
    EXPECT_EQ(h.cBitCount, c.wantBits);
    EXPECT_EQ(h.cx, static_cast<uint32_t>(c.file.width));
    EXPECT_EQ(h.cy, static_cast<uint32_t>(c.file.height < 0 ? -int64_t{c.file.height} : c.file.height));
    EXPECT_EQ(h.cbImage, EscGpImageDataSize(&p.header));
    EXPECT_EQ(p.header.ulHeaderLength, ESCGP_IMAGE_HEADER_LENGTH);
    EXPECT_EQ(h.cbFix, 64u);
    if (!c.want.empty()) {
        EXPECT_TRUE(SamePixels(c.wantBits == 8 ? p.indices : p.rgb, c.want, h.cx, c.wantBits / 8));
    }
    if (!c.wantPalette.empty()) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t want = i < c.wantPalette.size() ? c.wantPalette[i] : 0;
            const RGB2& e = p.header.bmiColors[i];
            const uint32_t have = uint32_t{e.bRed} << 16 | uint32_t{e.bGreen} << 8 | e.bBlue;
            EXPECT_EQ(have, want) << "palette entry " << i;
            EXPECT_EQ(e.fcOptions, 0) << "palette entry " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandBuilt, ::testing::ValuesIn(kHandCases), HandCaseName);

TEST(BmpIdentify, NeedsTheSignatureAndAPlausibleHeaderSize) {
    const auto identify = escgp::mmio::kBmpProcedure.identify;
    Bytes file = Plain(40, 1, 1, 24, {0, 0, 0, 0}).Build();
    EXPECT_TRUE(identify(file));
    for (uint32_t size : {12u, 16u, 52u, 56u, 64u, 108u, 124u}) {
        PutLe32(file.data() + 14, size);
        EXPECT_TRUE(identify(file)) << size;
    }
    for (uint32_t size : {0u, 11u, 13u, 65u, 100u, 0xFFFFFFFFu}) {
        PutLe32(file.data() + 14, size);
        EXPECT_FALSE(identify(file)) << size;
    }
    PutLe32(file.data() + 14, 40);
    EXPECT_FALSE(identify(std::span<const uint8_t>{file}.first(17)));
    file[1] = 'A';
    EXPECT_FALSE(identify(file));
}

TEST(BmpLayer, LimitsAndRefusalsComeBeforeAnyPixelMemory) {
    TempDir dir;
    // 65535 x 65535 at 8 bits describes almost 4 GiB from a 60-byte file: the open's limit
    // refuses it at the header step, and a 24-bit one cannot be described at all.
    const std::string big = dir / "big.bmp";
    WriteFile(big, Plain(40, 65535, 65535, 8, {0, 0, 0, 0}).Build());
    MMIOINFO info{};
    info.fccIOProc = kOs13;
    info.aulInfo[1] = 1u << 20;
    HMMIO handle = EscGpMmioOpen(big.c_str(), &info, ESCGP_MMIO_OPEN_READ);
    ASSERT_NE(handle, nullptr);
    MMIMAGEHEADER header{};
    int32_t got = 0;
    EXPECT_NE(EscGpMmioGetHeader(handle, &header, 1116, &got, 0, 0), 0u);
    EXPECT_EQ(EscGpMmioClose(handle, 0), 0);

    const std::string wide = dir / "wide.bmp";
    WriteFile(wide, Plain(40, 65536, 1, 8, {0, 0, 0, 0}).Build());
    const Picture p = ReadThroughLayer(wide);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find("header refused"), std::string::npos) << p.error;
}

// ---- Damaged files ---------------------------------------------------------------

// Valid files that together reach every branch of the reader.
std::vector<Bytes> SweepFiles() {
    return {
        Rle8(5, 4, {3, 7, 0, 3, 1, 2, 3, 0, 0, 0, 0, 2, 1, 1, 2, 9, 0, 0, 9, 4, 0, 1}).Build(),
        Rle4(6, 3, {5, 0x12, 0, 0, 0, 5, 0x12, 0x34, 0x50, 0, 0, 2, 2, 0, 2, 0xAB, 0, 1}).Build(),
        Plain(40, 5, -3, 4, Bytes(12, 0x5A), kGreys).Build(),
        Plain(12, 9, 2, 1, {0xA5, 0x80, 0, 0, 0x5A, 0x7F, 0, 0}, {0x000000, 0xFFFFFF}).Build(),
        WithColorsUsed(Plain(36, 3, 2, 8, {1, 2, 3, 0, 3, 2, 1, 0}, {1, 2, 3, 4}), 4).Build(),
        WithMasks(Plain(40, 3, 2, 16, Bytes(16, 0xC3)), {0xF800, 0x07E0, 0x001F}).Build(),
        WithMasks(Plain(124, 2, 2, 32, Bytes(16, 0x96)), {0x3FF00000, 0x000FFC00, 0x000003FF}).Build(),
        Plain(40, 3, 2, 24, Bytes(24, 0x3C)).Build(),
    };
}

// What every outcome must satisfy: a refusal, or a well-formed picture of 8 or 24 bits.
void CheckOutcome(const Bytes& file, const std::string& what) {
    const Picture p = ReadBytes(file);
    if (!p.ok) return;
    const BITMAPINFOHEADER2& h = p.header.bmiHeader;
    EXPECT_TRUE(h.cBitCount == 8 || h.cBitCount == 24) << what;
    EXPECT_TRUE(h.cx >= 1 && h.cx <= 65535 && h.cy >= 1 && h.cy <= 65535) << what;
    EXPECT_EQ(h.cbImage, EscGpImageDataSize(&p.header)) << what;
}

TEST(BmpDamage, EveryTruncationReadsUpToTheCutOrIsRefused) {
    for (const Bytes& file : SweepFiles()) {
        const uint32_t offset = escgp::ByteView{file}.Le32(10);
        const Picture whole = ReadBytes(file);
        ASSERT_TRUE(whole.ok) << whole.error;
        for (size_t n = 0; n < file.size(); ++n) {
            const Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(n));
            const Picture p = ReadBytes(cut);
            // Cut before the pixels the file is not a picture; after, the missing part is 0.
            EXPECT_EQ(p.ok, n > offset) << "cut at " << n << " of " << file.size();
            if (!p.ok) continue;
            EXPECT_EQ(p.header.bmiHeader.cx, whole.header.bmiHeader.cx);
            EXPECT_EQ(p.header.bmiHeader.cy, whole.header.bmiHeader.cy);
            CheckOutcome(cut, "cut at " + std::to_string(n));
        }
    }
}

TEST(BmpDamage, EveryOneByteChangeGoesThroughWithoutIncident) {
    for (const Bytes& file : SweepFiles()) {
        for (size_t i = 0; i < file.size(); ++i) {
            for (int variant = 0; variant < 4; ++variant) {
                Bytes changed(file);
                const uint8_t b = file[i];
                changed[i] = static_cast<uint8_t>(variant == 0   ? 0x00
                                                  : variant == 1 ? 0xFF
                                                  : variant == 2 ? b ^ 0x01
                                                                 : b ^ 0x80);
                CheckOutcome(changed, "byte " + std::to_string(i) + " variant " + std::to_string(variant));
            }
        }
    }
}

// ---- Rows top row first ----------------------------------------------------------

// A handle for path with the header set, as EscGpWriteImageMmio opens it; null when refused.
HMMIO OpenForWriting(const std::string& path, const MMIMAGEHEADER& header, FOURCC code = kOs13) {
    MMIOINFO info{};
    info.fccIOProc = code;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    HMMIO handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_WRITE);
    if (!handle) return nullptr;
    int32_t taken = 0;
    if (EscGpMmioSetHeader(handle, &header, static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH), &taken, 0, 0) != 0) {
        EscGpMmioClose(handle, 0);
        return nullptr;
    }
    return handle;
}

// The rows of a bottom-up image, top row first.
Bytes TopDownRows(const TestImage& image) {
    Bytes rows;
    for (uint32_t top = 0; top < image.header.bmiHeader.cy; ++top) {
        const uint8_t* row = image.row(image.header.bmiHeader.cy - 1 - top);
        rows.insert(rows.end(), row, row + image.stride());
    }
    return rows;
}

struct Size {
    uint16_t width, height, bits;
};

struct TopDownCase {
    uint16_t width, height, bits;
    std::vector<uint32_t> groups;  // rows per EscGpMmioWriteTopDown call, in order
};

const TopDownCase kTopDownCases[] = {
    {5, 3, 8, {1, 1, 1}},           // padding 3
    {1, 1, 8, {1}},                 // the smallest picture
    {7, 9, 8, {9}},                 // all in one call
    {13, 20, 8, {3, 0, 17}},        // an empty call between
    {300, 200, 8, {64, 64, 64, 8}}, // groups as kvxconv makes them
    {5, 4, 24, {2, 2}},
    {3, 5, 32, {1, 4}},
    {8, 3, 4, {1, 2}},              // 4 bytes a row in the buffer and in the file
};

// The file made from rows top row first is the file made from the whole picture.
TEST(BmpTopDown, SameFileAsTheWholePictureBottomUp) {
    for (const TopDownCase& c : kTopDownCases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.bits));
        std::mt19937 random{static_cast<uint32_t>(c.width * 7 + c.height)};
        TestImage image{c.width, c.height, c.bits};
        for (auto& e : image.header.bmiColors) e = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                                    static_cast<uint8_t>(random()), 0};
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint64_t x = 0; x < uint64_t{c.width} * c.bits / 8; ++x) image.row(y)[x] = static_cast<uint8_t>(random());
        TempDir dir;
        ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "whole.bmp").c_str(), kOs13), 0u);

        HMMIO handle = OpenForWriting(dir / "rows.bmp", image.header);
        ASSERT_NE(handle, nullptr) << EscGpMmioLastError();
        ASSERT_EQ(EscGpMmioCanWriteTopDown(handle), 1u);
        const Bytes rows = TopDownRows(image);
        uint64_t done = 0;
        for (const uint32_t n : c.groups) {
            EXPECT_EQ(EscGpMmioWriteTopDown(handle, rows.data() + done * image.stride(), n), int64_t{n});
            done += n;
        }
        ASSERT_EQ(EscGpMmioClose(handle, 0), 0u) << EscGpMmioLastError();
        EXPECT_EQ(ReadFile(dir / "rows.bmp"), ReadFile(dir / "whole.bmp"));
    }
}

// Whatever goes wrong, the close leaves no file, and a file that was there stays as it was.
TEST(BmpTopDown, RefusalsLeaveNoFile) {
    TestImage image{6, 4, 8};
    const Bytes rows = TopDownRows(image);
    const Bytes before = {'o', 'l', 'd'};
    struct Refusal {
        const char* what;
        bool (*act)(HMMIO handle, const Bytes& rows);
    };
    const Refusal refusals[] = {
        {"a row short", [](HMMIO h, const Bytes& r) { return EscGpMmioWriteTopDown(h, r.data(), 3) == 3; }},
        {"a row too many", [](HMMIO h, const Bytes& r) { return EscGpMmioWriteTopDown(h, r.data(), 5) == -1; }},
        {"both kinds of write",
         [](HMMIO h, const Bytes& r) {
             return EscGpMmioWriteTopDown(h, r.data(), 1) == 1 && EscGpMmioWrite(h, r.data(), 24) == -1;
         }},
        {"no rows given", [](HMMIO h, const Bytes&) { return EscGpMmioWriteTopDown(h, nullptr, 2) == -1; }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        TempDir dir;
        WriteFile(dir / "out.bmp", before);
        HMMIO handle = OpenForWriting(dir / "out.bmp", image.header);
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(r.act(handle, rows));
        EXPECT_NE(EscGpMmioClose(handle, 0), 0u);
        EXPECT_EQ(ReadFile(dir / "out.bmp"), before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir.path()}, {}), 1) << "a temporary file was left";
    }
}

// Rows below 8 bits can lie differently in the buffer and the file (a row of 40 pixels of
// 1 bit is 5 bytes in one, 8 in the other), and their pixel data can be more than the rows
// (13 x 3 of 1 bit: 13 bytes for three rows of 4): those pictures, and handles without an
// accepted header, take rows bottom row first only.
TEST(BmpTopDown, OnlyWhereTheRowsLieAsInTheFile) {
    for (const Size& size : {Size{40, 2, 1}, Size{13, 3, 1}, Size{12, 2, 4}}) {
        TestImage image{size.width, size.height, size.bits};
        TempDir dir;
        HMMIO handle = OpenForWriting(dir / "out.bmp", image.header);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(EscGpMmioCanWriteTopDown(handle), 0u);
        EXPECT_EQ(EscGpMmioWriteTopDown(handle, image.pixels, 1), -1);
        EXPECT_NE(std::string{EscGpMmioLastError()}, "");
        EXPECT_NE(EscGpMmioClose(handle, 0), 0u);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bmp"));
    }
    TempDir dir;
    MMIOINFO info{};
    info.fccIOProc = kOs13;
    HMMIO handle = EscGpMmioOpen((dir / "out.bmp").c_str(), &info, ESCGP_MMIO_OPEN_WRITE);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(EscGpMmioCanWriteTopDown(handle), 0u) << "no header yet";
    EscGpMmioClose(handle, 0);
    EXPECT_EQ(EscGpMmioCanWriteTopDown(nullptr), 0u);
    EXPECT_EQ(EscGpMmioWriteTopDown(nullptr, nullptr, 0), -1);
}

}  // namespace
