// The "TIFF" procedure: files we write (palette and RGB, uncompressed, LZW and Deflate) carry
// the compression and photometric interpretation asked for, keep a palettised picture's
// palette and indices, and read the same in netpbm and ImageMagick; files those programs
// write (grey of 1, 8 and 16 bits, palette, RGB, tiled) read to their colours; hostile
// files fail cleanly.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "escgp/formats.h"
#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "fixtures/tiff_layout.h"
#include "mmio/procedures.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

// Compression and photometric interpretation as libtiff reads them from a file.
struct Tags {
    // A file that libtiff can't open leaves these zeros. A compression of 0 and 0 samples match no
    // row of the write table, so such a file fails the comparisons.
    uint16_t compression = 0, photometric = 0, bits = 0, samples = 0;
};
Tags ReadTags(const std::string& path) {
    Tags t;
    // libtiff is called directly here, so the tags are checked without the reader under test.
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) return t;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &t.compression);
    // Photometric interpretation has no default in libtiff, so it is asked for plainly and stays 0
    // when the tag is absent. The other three fall back to the standard's defaults.
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFClose(tiff);
    return t;
}

// Turns a TIFF file into top-down RGB through netpbm. ppmtoppm makes PPM of grey or bilevel output
// too, so the result has three channels whatever the file's kind. The path stands between single
// quotes in the shell command and so must not contain one itself.
Bytes NetpbmRgb(const std::string& file) {
    const ProcessResult run = RunProcess({"/bin/sh", "-c", "tifftopnm -quiet '" + file + "' | ppmtoppm"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    const Pnm pnm = ParsePnm(run.output);
    EXPECT_EQ(pnm.channels, 3) << "no 8-bit PPM from tifftopnm";
    return pnm.samples;
}

// Repeatable noise: the multiplication wraps at 32 bits and bits 11 to 18 are kept, so i = 0, 1, 2
// give 0, 239, 222. The same index gives the same byte on every run, which lets tests build
// expected data again.
uint8_t Sample(uint32_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 11); }

struct WriteCase {
    // Depth of the picture written: 8 means palette indices, 24 means RGB.
    uint16_t bits;
    uint32_t option;        // aulInfo[0]
    uint16_t compression;   // what the file must say
};
// Option 0 stands for the default, which must come out as Deflate at both depths.
// ESCGP_MMIO_TIFF_NONE is a separate request for no compression.
constexpr WriteCase kWriteCases[] = {
    {8, 0, COMPRESSION_ADOBE_DEFLATE}, {8, ESCGP_MMIO_TIFF_NONE, COMPRESSION_NONE},
    {8, ESCGP_MMIO_TIFF_LZW, COMPRESSION_LZW}, {8, ESCGP_MMIO_TIFF_DEFLATE, COMPRESSION_ADOBE_DEFLATE},
    {24, 0, COMPRESSION_ADOBE_DEFLATE}, {24, ESCGP_MMIO_TIFF_NONE, COMPRESSION_NONE},
    {24, ESCGP_MMIO_TIFF_LZW, COMPRESSION_LZW},
};

class TiffWrite : public ::testing::TestWithParam<WriteCase> {};

// Writes one picture with the given option, then checks it in three ways: the tags through
// libtiff, the data through the library's own reader, and the colours through netpbm and
// ImageMagick. The outside programs matter because a mistake made alike in writer and reader would
// cancel out in the round trip.
TEST_P(TiffWrite, KeepsPaletteOrColoursInEveryCompression) {
    const WriteCase& c = GetParam();
    // Rows hold 37 or 111 bytes, neither a multiple of four, so a mix-up between row length and
    // padded row length shows.
    TestImage image(37, 21, c.bits);
    // The third byte equals i, so no two entries are alike and a swapped or shifted palette is
    // noticed. Entry 100 is 44, 155, 100, since 300 wraps to 44. The table is filled at 24 bits as
    // well but compared only at 8.
    for (uint32_t i = 0; i < 256; ++i)
        image.header.bmiColors[i] = RGB2{static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i),
                                         static_cast<uint8_t>(i), 0};
    // Only the bytes that hold pixels are set. Runs of five bytes of 77 lie between noise, so the
    // compressors meet both repeats and data that hardly shrinks. In row 0, bytes 0 to 4 are 77
    // and bytes 5 to 14 are noise.
    for (uint32_t y = 0; y < 21; ++y)
        for (uint32_t x = 0; x < 37u * c.bits / 8; ++x)
            image.row(y)[x] = (x / 5 + y) % 3 == 0 ? 77 : Sample(x + 101 * y);
    const TempDir dir;
    const std::string path = dir / "picture.tif";
    const uint32_t options[4] = {c.option, 0, 0, 0};
    ASSERT_EQ(EscGpWriteImageMmioOptions(image.pixels, &image.header, path.c_str(), ESCGP_FORMAT_TIFF, options), 0u)
        << EscGpMmioLastError();

    // The tags are read before the pixels: a writer that ignored the option would still give the
    // right colours.
    const Tags tags = ReadTags(path);
    EXPECT_EQ(tags.compression, c.compression);
    EXPECT_EQ(tags.photometric, c.bits == 8 ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB);
    EXPECT_EQ(tags.samples, c.bits == 8 ? 1 : 3);

    const LayerRead back = ReadThroughLayer(path, ReadBy::kRow);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.code, ESCGP_FORMAT_TIFF);
    ASSERT_EQ(back.header.bmiHeader.cBitCount, c.bits);
    // The copy spans all cbImage bytes, so the comparison below covers whatever padding the rows
    // have, not just the pixels.
    const Bytes original{image.pixels, image.pixels + image.header.bmiHeader.cbImage};
    EXPECT_EQ(back.data, original) << "indices or colours changed";
    if (c.bits == 8) {
        // Matching indices mean little if the palette changed, so the entries are compared too.
        // The fourth byte of an entry is not a colour and is left out.
        for (uint32_t i = 0; i < 256; ++i) {
            const RGB2 &have = back.header.bmiColors[i], &want = image.header.bmiColors[i];
            ASSERT_TRUE(have.bRed == want.bRed && have.bGreen == want.bGreen && have.bBlue == want.bBlue)
                << "palette entry " << i;
        }
    }
    // One expected picture, made from the source pixels and not from what was read back, serves
    // both outside programs.
    const Bytes rgb = TopDownRgb(image.header, original);
    EXPECT_EQ(NetpbmRgb(path), rgb);
    EXPECT_EQ(MagickRgb(path), rgb);
}
INSTANTIATE_TEST_SUITE_P(Compressions, TiffWrite, ::testing::ValuesIn(kWriteCases));

// The call must fail with a message that names the compression, so that a caller can tell which
// option was wrong.
TEST(TiffWrite, RefusesAnUnknownCompression) {
    TestImage image(2, 2, 24);
    const TempDir dir;
    const uint32_t options[4] = {9, 0, 0, 0};
    EXPECT_NE(EscGpWriteImageMmioOptions(image.pixels, &image.header, (dir / "a.tif").c_str(), ESCGP_FORMAT_TIFF,
                                         options), 0u);
    EXPECT_NE(std::string{EscGpMmioLastError()}.find("compression"), std::string::npos) << EscGpMmioLastError();
}

// ---------------------------------------------------------------------------------------
// Files other programs write

struct ForeignCase {
    // Shown in failure messages, to tell which program's file went wrong.
    const char* what;
    const char* command;  // makes out.tif from in.ppm (a 24-bit picture of few colours) in the folder
    uint16_t bits;        // the depth we read it as
    int tolerance;        // ImageMagick truncates 16-bit samples where we round
};
// Commands use relative names because they run inside the test's own folder. Bilevel and 16-bit
// grey files are expected as 8-bit pictures, and the alpha file as 24-bit without its fourth
// channel.
const ForeignCase kForeignCases[] = {
    {"netpbm grey", "ppmtopgm in.ppm | pnmtotiff > out.tif", 8, 0},
    {"netpbm bilevel", "ppmtopgm in.ppm | pgmtopbm -threshold | pnmtotiff > out.tif", 8, 0},
    {"netpbm palette", "pnmtotiff -lzw in.ppm > out.tif", 8, 0},
    {"netpbm RGB", "pnmtotiff -truecolor -lzw in.ppm > out.tif", 24, 0},
    {"ImageMagick palette", "convert in.ppm -type Palette out.tif", 8, 0},
    {"ImageMagick 16-bit grey", "convert in.ppm -colorspace Gray -depth 16 out.tif", 8, 1},
    {"ImageMagick min-is-white", "convert in.ppm -colorspace Gray -define quantum:polarity=min-is-white out.tif", 8, 0},
    {"ImageMagick RGB with alpha", "convert in.ppm -alpha set out.tif", 24, 0},
};

class TiffReadForeign : public ::testing::TestWithParam<ForeignCase> {};

// Makes a picture, lets the outside program turn it into TIFF, and compares our reading with
// ImageMagick's reading of the same file. Comparing with in.ppm would not do, as several commands
// change the colours on the way.
TEST_P(TiffReadForeign, GivesTheColoursImageMagickSees) {
    const ForeignCase& c = GetParam();
    const TempDir dir;
    Bytes samples;
    for (uint32_t i = 0; i < 40u * 30; ++i) {
        // The level is 0, 60, 120, 180 or 240 by column, and the third channel is the row times 8,
        // at most 232. Five stripes in 30 rows make 150 colours, which fit a palette of 256
        // without loss.
        const uint8_t level = static_cast<uint8_t>((i % 40 / 8) * 60);  // five stripes
        samples.insert(samples.end(), {level, static_cast<uint8_t>(255 - level), static_cast<uint8_t>(i / 40 * 8)});
    }
    WriteFile(dir / "in.ppm", MakePnm(40, 30, 3, samples));
    const ProcessResult made = RunProcess({"/bin/sh", "-c", c.command}, dir.path().string());
    // A missing or failing tool ends the test here, before its absent output could be taken for a
    // reader's error.
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    const LayerRead ours = ReadThroughLayer(dir / "out.tif");
    ASSERT_TRUE(ours.ok) << c.what << ": " << ours.error;
    EXPECT_EQ(ours.header.bmiHeader.cBitCount, c.bits) << c.what;
    const Bytes have = TopDownRgb(ours.header, ours.data), want = MagickRgb(dir / "out.tif");
    // Equal sizes must be sure first, since the loop below indexes both arrays by the length of
    // one.
    ASSERT_EQ(have.size(), want.size()) << c.what;
    // The bytes are promoted to int before the subtraction, so a difference below zero doesn't
    // wrap before abs sees it.
    for (size_t i = 0; i < have.size(); ++i)
        ASSERT_LE(std::abs(have[i] - want[i]), c.tolerance) << c.what << ": sample " << i << " is " << int{have[i]}
                                                            << ", ImageMagick's " << int{want[i]};
}
INSTANTIATE_TEST_SUITE_P(Programs, TiffReadForeign, ::testing::ValuesIn(kForeignCases));

// Tiled files, written here with libtiff itself: RGB and palette (which comes out 24-bit),
// tiles running past the picture's right and bottom edges.
TEST(TiffReadTiled, GivesEveryPixelsColour) {
    // 16-pixel tiles cover 40 x 30 with three across and two down, 48 x 32 in all, so the last
    // column of tiles has 8 spare columns and the bottom row 2 spare rows.
    constexpr uint32_t kWidth = 40, kHeight = 30, kTile = 16;
    for (const bool palette : {false, true}) {
        const TempDir dir;
        const std::string path = dir / "tiled.tif";
        const uint32_t channels = palette ? 1 : 3;
        // Gives the sample at a place, wrapping at 256. At x = 39, y = 29, c = 2 the sum 195 + 87
        // + 140 = 422 becomes 166. It serves both to fill the tiles and to work out the expected
        // picture.
        const auto value = [&](uint32_t x, uint32_t y, uint32_t c) { return static_cast<uint8_t>(x * 5 + y * 3 + c * 70); };
        std::vector<uint16_t> red(256), green(256), blue(256);
        for (uint32_t i = 0; i < 256; ++i) {
            // A TIFF colour map holds 16-bit values. Multiplying by 257 spreads 0 to 255 over the
            // full range, 255 becoming 65535, and dividing by 257 later gives back exactly the
            // 8-bit value.
            red[i] = static_cast<uint16_t>(i * 257);
            green[i] = static_cast<uint16_t>((255 - i) * 257);
            // 7 is odd, so i * 7 mod 256 takes each value once and the blue entries stay distinct.
            // For i = 100 it is 188.
            blue[i] = static_cast<uint16_t>((i * 7 % 256) * 257);
        }
        TIFF* tiff = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        // All tags have to be set before the first tile is written, as libtiff settles the layout
        // and the codec at that point.
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, palette ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTile);
        // libtiff takes the length of the three tables from the bits per sample, so that tag must
        // already be 8 here, which makes 256 entries each.
        if (palette) TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
        std::vector<uint8_t> tile(kTile * kTile * channels);
        for (uint32_t ty = 0; ty < kHeight; ty += kTile)
            for (uint32_t tx = 0; tx < kWidth; tx += kTile) {
                // Tiles are always stored at full size, so places past the picture's edge are
                // filled too. They go on with the same formula, and a reader that let them into
                // the picture would give wrong colours.
                for (uint32_t y = 0; y < kTile; ++y)
                    for (uint32_t x = 0; x < kTile; ++x)
                        for (uint32_t c = 0; c < channels; ++c)
                            tile[(y * kTile + x) * channels + c] = value(tx + x, ty + y, c);
                ASSERT_GE(TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0), 0);
            }
        // Closing writes the directory. Before that the file can't be read.
        TIFFClose(tiff);

        const LayerRead ours = ReadThroughLayer(path);
        ASSERT_TRUE(ours.ok) << ours.error;
        // A tiled palette file comes out as RGB, unlike the palette files in strips above, which
        // keep 8 bits.
        EXPECT_EQ(ours.header.bmiHeader.cBitCount, 24);
        Bytes want;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                if (palette) {
                    // The sample is an index here, looked up in the tables and brought back to 8
                    // bits.
                    const uint8_t i = value(x, y, 0);
                    want.insert(want.end(), {static_cast<uint8_t>(red[i] / 257), static_cast<uint8_t>(green[i] / 257),
                                             static_cast<uint8_t>(blue[i] / 257)});
                } else {
                    want.insert(want.end(), {value(x, y, 0), value(x, y, 1), value(x, y, 2)});
                }
            }
        EXPECT_EQ(TopDownRgb(ours.header, ours.data), want) << (palette ? "palette" : "RGB");
    }
}

// ---------------------------------------------------------------------------------------
// What the reader reports. A file cut with head -c used to read as complete, its missing
// rows black; now it is incomplete with the rows whose strips or tiles came whole. The files
// have their directory first (as scanners write them), so that a cut takes pixel data.

struct Reported : escgp::test::LoadReport {
    LayerRead read;  // the picture as the layer gives it
};
// Puts the bytes in a file of their own and reads it twice: once for the report by LoadBothWays,
// once through the layer for the pixels. The two results travel together, so a test can compare
// what is claimed with what is delivered.
Reported ReportOf(const Bytes& file) {
    const TempDir dir;
    const std::string path = dir / "picture.tif";
    WriteFile(path, file);
    // The first initialiser fills the LoadReport base, the empty one the read member, which is set
    // on the next line.
    Reported r{escgp::test::LoadBothWays(path), {}};
    r.read = ReadThroughLayer(path);
    return r;
}

// Puts the whole report in one line. It is the failure message, and tests also search it for words
// that may stand in the reason or in a note.
std::string Said(const EscGpReadReport& r) {
    std::string all = "level " + std::to_string(r.ulLevel) + ", " + std::to_string(r.cRowsComplete) + " of " +
                      std::to_string(r.cy) + " rows, reason \"" + r.szReason + "\"";
    // cNotes says how many entries of aNotes are filled. Those beyond it are not looked at.
    for (uint32_t i = 0; i < r.cNotes; ++i) all += std::string{", note \""} + r.aNotes[i].szText + "\"";
    return all;
}

// A 600 x 40 picture of noise by the library's writer: a palette picture of 4 strips (13
// rows each) or an RGB picture of 10 strips (4 rows each).
Bytes WrittenStrips(uint16_t bits, uint32_t option) {
    // Rows take 600 or 1800 bytes, so 13 palette rows make 7800 bytes and 4 RGB rows 7200. With 40
    // rows the fourth palette strip holds a single row, as 3 x 13 = 39.
    TestImage image(600, 40, bits);
    // Noise hardly compresses, so the strips stay long enough for a cut in the middle of one to be
    // meaningful. Both row lengths are multiples of four.
    for (uint32_t i = 0; i < image.header.bmiHeader.cbImage; ++i) image.pixels[i] = Sample(i * 7 + 3);
    for (uint32_t i = 0; i < 256; ++i)
        image.header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 5), static_cast<uint8_t>(255 - i), 0};
    const TempDir dir;
    const uint32_t options[4] = {option, 0, 0, 0};
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't stand in a function
    // that returns one.
    EXPECT_EQ(EscGpWriteImageMmioOptions(image.pixels, &image.header, (dir / "s.tif").c_str(), ESCGP_FORMAT_TIFF, options),
              0u);
    return ReadFile(dir / "s.tif");
}

// A 40 x 30 RGB picture in 16 x 16 tiles (3 across, 2 down), written with libtiff.
Bytes WrittenTiles(uint16_t compression) {
    const TempDir dir;
    const std::string path = dir / "t.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    // ASSERT is not possible in a function with a result, so the failure is recorded above and an
    // empty file goes back.
    if (!tiff) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 40);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 30);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
    std::vector<uint8_t> tile(16 * 16 * 3);
    for (uint32_t ty = 0; ty < 30; ty += 16)
        for (uint32_t tx = 0; tx < 40; tx += 16) {
            // Each tile starts its noise elsewhere: tx + 3 * ty gives 0, 16, 32, 48, 64 and 80,
            // and the factor 977 sets the starts 15632 apart, far more than a tile's 768 bytes.
            // Tiles put in the wrong place therefore show.
            for (size_t i = 0; i < tile.size(); ++i) tile[i] = Sample(static_cast<uint32_t>(i + 977 * (tx + 3 * ty)));
            EXPECT_GE(TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0), 0);
        }
    // The directory reaches the file on closing, so the file is read back only afterwards.
    TIFFClose(tiff);
    return ReadFile(path);
}

// Places to cut are named and not given as byte counts, since the offsets depend on compression
// and layout. The test works them out from the finished file.
enum class TiffCut {
    kInDirectory,   // 20 bytes: the directory is cut
    kBeforeData,    // every byte but the pixel data
    kInsideSecond,  // half way into the second strip or tile
    kAfterSecond,   // right after the second strip or tile
    kLastByteGone,
    kWhole,
};
struct TiffCutCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    // A function and not the bytes themselves: the table is built before any test runs, and a
    // failure while writing should belong to the test that needs the file.
    std::function<Bytes()> make;
    TiffCut cut;
};
// Strips and tiles differ in what a cut costs. With the data in order, a cut after the second
// palette strip leaves 26 rows and after the second RGB strip 8, while a cut after the second of
// three tiles across leaves no whole row.
const TiffCutCase kTiffCuts[] = {
    {"PaletteUncompressedInDirectory", [] { return WrittenStrips(8, ESCGP_MMIO_TIFF_NONE); }, TiffCut::kInDirectory},
    {"PaletteUncompressedBeforeData", [] { return WrittenStrips(8, ESCGP_MMIO_TIFF_NONE); }, TiffCut::kBeforeData},
    {"PaletteUncompressedInsideSecond", [] { return WrittenStrips(8, ESCGP_MMIO_TIFF_NONE); }, TiffCut::kInsideSecond},
    {"PaletteLzwAfterSecond", [] { return WrittenStrips(8, ESCGP_MMIO_TIFF_LZW); }, TiffCut::kAfterSecond},
    {"PaletteLzwLastByteGone", [] { return WrittenStrips(8, ESCGP_MMIO_TIFF_LZW); }, TiffCut::kLastByteGone},
    {"PaletteDeflateInsideSecond", [] { return WrittenStrips(8, ESCGP_MMIO_TIFF_DEFLATE); }, TiffCut::kInsideSecond},
    {"PaletteDeflateWhole", [] { return WrittenStrips(8, ESCGP_MMIO_TIFF_DEFLATE); }, TiffCut::kWhole},
    {"RgbUncompressedBeforeData", [] { return WrittenStrips(24, ESCGP_MMIO_TIFF_NONE); }, TiffCut::kBeforeData},
    {"RgbUncompressedLastByteGone", [] { return WrittenStrips(24, ESCGP_MMIO_TIFF_NONE); }, TiffCut::kLastByteGone},
    {"RgbLzwInsideSecond", [] { return WrittenStrips(24, ESCGP_MMIO_TIFF_LZW); }, TiffCut::kInsideSecond},
    {"RgbLzwWhole", [] { return WrittenStrips(24, ESCGP_MMIO_TIFF_LZW); }, TiffCut::kWhole},
    {"RgbDeflateAfterSecond", [] { return WrittenStrips(24, ESCGP_MMIO_TIFF_DEFLATE); }, TiffCut::kAfterSecond},
    {"RgbDeflateInDirectory", [] { return WrittenStrips(24, ESCGP_MMIO_TIFF_DEFLATE); }, TiffCut::kInDirectory},
    {"TilesUncompressedInsideSecond", [] { return WrittenTiles(COMPRESSION_NONE); }, TiffCut::kInsideSecond},
    {"TilesLzwBeforeData", [] { return WrittenTiles(COMPRESSION_LZW); }, TiffCut::kBeforeData},
    {"TilesLzwLastByteGone", [] { return WrittenTiles(COMPRESSION_LZW); }, TiffCut::kLastByteGone},
    {"TilesDeflateAfterSecond", [] { return WrittenTiles(COMPRESSION_ADOBE_DEFLATE); }, TiffCut::kAfterSecond},
    {"TilesDeflateWhole", [] { return WrittenTiles(COMPRESSION_ADOBE_DEFLATE); }, TiffCut::kWhole},
};

class TiffCutShort : public ::testing::TestWithParam<TiffCutCase> {};

// Makes a file, moves its directory to the front, cuts it at the chosen place, and checks the
// report and then the pixels against the layout.
TEST_P(TiffCutShort, ReportsTheRowsWhoseDataCameWhole) {
    const TiffCutCase& c = GetParam();
    const auto laid = fixtures::PutDirectoryFirst(c.make());
    ASSERT_TRUE(laid.has_value());
    // At least three are needed, so that a cut right after the second still takes data away.
    ASSERT_GE(laid->striles.size(), 3u);
    const Bytes& whole = laid->bytes;
    size_t size = whole.size();
    switch (c.cut) {
        // The header takes 8 bytes and the directory's entry count 2, and the first entry needs 12
        // more, up to byte 22. A cut at 20 therefore falls inside the first entry of a directory
        // that follows the header.
        case TiffCut::kInDirectory: size = 20; break;
        case TiffCut::kBeforeData: size = laid->dataStart; break;
        // For a second strip of 7800 bytes this keeps its first 3900, so it begins but can't be
        // counted as whole.
        case TiffCut::kInsideSecond: size = laid->striles[1].offset + laid->striles[1].length / 2; break;
        case TiffCut::kAfterSecond: size = laid->striles[1].offset + laid->striles[1].length; break;
        case TiffCut::kLastByteGone: size = whole.size() - 1; break;
        case TiffCut::kWhole: break;
    }
    const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size));
    const Reported r = ReportOf(cut);
    const std::string said = Said(r.report);
    // Without a directory neither size nor strips are known, so there is no picture, only a
    // reason. The row checks below don't apply.
    if (c.cut == TiffCut::kInDirectory) {
        EXPECT_EQ(r.report.ulLevel, ESCGP_READ_BROKEN) << said;
        EXPECT_FALSE(r.picture);
        EXPECT_STRNE(r.report.szReason, "") << said;
        return;
    }
    // The expected count comes from the layout and the cut, independently of the reader.
    const uint32_t rows = fixtures::WholeRowsWithin(*laid, size);
    EXPECT_EQ(r.report.ulLevel, c.cut == TiffCut::kWhole ? ESCGP_READ_COMPLETE : ESCGP_READ_INCOMPLETE) << said;
    EXPECT_EQ(r.report.cRowsComplete, rows) << said;
    EXPECT_EQ(r.report.cy, laid->height);
    EXPECT_TRUE(r.picture) << said;
    // A cut file must set refused and still give its picture: of the two ways of loading, one
    // turns it down and the other hands over what there is.
    EXPECT_EQ(r.refused, c.cut != TiffCut::kWhole) << said;
    if (c.cut != TiffCut::kWhole) {
        EXPECT_NE(said.find("the file ends "), std::string::npos) << said;
    }

    // The whole rows are the file's own pixels, the rest black.
    const TempDir dir;
    WriteFile(dir / "whole.tif", whole);
    // The reference for the pixels is the uncut file read the same way.
    const LayerRead want = ReadThroughLayer(dir / "whole.tif");
    ASSERT_TRUE(r.read.ok && want.ok) << r.read.error << want.error;
    const Bytes have = TopDownRgb(r.read.header, r.read.data), all = TopDownRgb(want.header, want.data);
    // TopDownRgb gives three bytes a pixel without padding, whatever the depth of the picture.
    const size_t rowRgb = size_t{laid->width} * 3;
    for (uint32_t y = 0; y < laid->height; ++y) {
        const auto row = have.begin() + static_cast<ptrdiff_t>(rowRgb * y);
        if (y < rows) {
            EXPECT_TRUE(std::equal(row, row + static_cast<ptrdiff_t>(rowRgb), all.begin() + static_cast<ptrdiff_t>(rowRgb * y)))
                << "row " << y;
        } else if (r.read.header.bmiHeader.cBitCount == 24) {
            // Checked at 24 bits only. A palette picture shows missing rows through its palette,
            // and entry 0 of the one made by WrittenStrips is not black.
            EXPECT_TRUE(std::all_of(row, row + static_cast<ptrdiff_t>(rowRgb), [](uint8_t v) { return v == 0; }))
                << "row " << y << " is not black";
        }
    }
}
// The generator replaces gtest's running numbers by the names in the table, so a single cut can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cuts, TiffCutShort, ::testing::ValuesIn(kTiffCuts),
                         [](const auto& param) { return std::string{param.param.name}; });

// libtiff writes the directory last: a file of ours cut short has none, and says so.
TEST(TiffReport, AFileCutBeforeItsDirectoryIsNamedAsSuch) {
    Bytes file = WrittenStrips(24, ESCGP_MMIO_TIFF_DEFLATE);
    // Half the file keeps the header, whose offset now points past the end.
    file.resize(file.size() / 2);
    const Reported r = ReportOf(file);
    EXPECT_EQ(r.report.ulLevel, ESCGP_READ_BROKEN) << Said(r.report);
    // The message has to give the directory's byte position, which sets a shortened file apart
    // from one that was never TIFF.
    EXPECT_NE(std::string{r.report.szReason}.find("TIFF file cut short: its directory at byte "), std::string::npos)
        << Said(r.report);
    // A file that is no TIFF file still says that.
    EXPECT_NE(std::string{ReportOf(Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}).report.szReason}.find("not a TIFF file"),
              std::string::npos);
}

// A picture of several directories notes the further ones; an alpha channel is noted too.
TEST(TiffReport, NotesFurtherPicturesAndAlpha) {
    const TempDir dir;
    const std::string path = dir / "two.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    // The first picture has four samples and the second three. The tags are set in each pass
    // because libtiff starts every directory afresh.
    for (const uint16_t samples : {uint16_t{4}, uint16_t{3}}) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
        if (samples == 4) {
            // Declares the fourth sample as alpha that is not multiplied into the colours. The
            // photometric interpretation accounts for only three.
            const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        std::vector<uint8_t> line(4u * samples, 200);
        for (uint32_t y = 0; y < 2; ++y) ASSERT_GE(TIFFWriteScanline(tiff, line.data(), y, 0), 0);
        // Ends this directory and begins the next, so each pass makes one picture.
        ASSERT_TRUE(TIFFWriteDirectory(tiff));
    }
    TIFFClose(tiff);
    const Reported r = ReportOf(ReadFile(path));
    const std::string said = Said(r.report);
    // All rows are present, so the level is not incomplete, but what was left out keeps it from
    // being plainly complete.
    EXPECT_EQ(r.report.ulLevel, ESCGP_READ_COMPLETE_WITH_NOTES) << said;
    // Counts both directories, though only the first is read. The alpha flag below belongs to that
    // first one.
    EXPECT_EQ(r.report.cFrames, 2u) << said;
    EXPECT_EQ(r.report.fAlpha, 1u) << said;
    EXPECT_NE(said.find("1 further picture is left out"), std::string::npos) << said;
    EXPECT_NE(said.find("the alpha channel is left out"), std::string::npos) << said;
}

// ---------------------------------------------------------------------------------------
// Hostile files

// Every cut and a sample of single-byte changes of small files (palette Deflate, RGB LZW)
// go through the reader: each either fails or gives a whole picture.
TEST(TiffReadHostile, SurvivesEveryTruncationAndByteChange) {
    const TempDir dir;
    for (const auto& [bits, option] : {std::pair<uint16_t, uint32_t>{8, 0}, {24, ESCGP_MMIO_TIFF_LZW}}) {
        // 9 x 5 pixels keep the file small enough to try every length and every byte position.
        TestImage image(9, 5, bits);
        for (uint32_t i = 0; i < image.header.bmiHeader.cbImage; ++i) image.pixels[i] = Sample(i);
        const uint32_t options[4] = {option, 0, 0, 0};
        const std::string path = dir / "small.tif";
        ASSERT_EQ(EscGpWriteImageMmioOptions(image.pixels, &image.header, path.c_str(), ESCGP_FORMAT_TIFF, options), 0u);
        const Bytes file = ReadFile(path);
        // Lengths run from 0, the empty file, to one byte short of whole.
        for (size_t n = 0; n < file.size(); ++n)
            ReadWithProcedure(mmio::kTiffProcedure, Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(n)),
                              uint64_t{1} << 20);
        for (size_t at = 0; at < file.size(); ++at) {
            // Each byte is set to 0, set to 255, and has its lowest bit flipped. The flip always
            // changes the byte, while the other two may find their value already there.
            for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(file[at] ^ 0x01)}) {
                Bytes changed = file;
                changed[at] = value;
                ReadWithProcedure(mmio::kTiffProcedure, changed, uint64_t{1} << 20);
            }
        }
    }
}

TEST(TiffReadHostile, NotTiffIsRefused) {
    using namespace std::string_literals;
    // In turn: nothing, a header cut after three bytes, a little-endian header with directory
    // offset 0, a big-endian one with the largest offset, and plain text. The s suffix keeps the
    // zero bytes, at which a plain C string would end.
    for (const std::string& text : {""s, "II*"s, "II*\0\0\0\0\0"s, "MM\0*\xff\xff\xff\xff"s, "hello, world"s}) {
        const ProcedureRead r = ReadWithProcedure(mmio::kTiffProcedure, Bytes(text.begin(), text.end()));
        EXPECT_FALSE(r.header) << text;
    }
}

}  // namespace
}  // namespace escgp::test
