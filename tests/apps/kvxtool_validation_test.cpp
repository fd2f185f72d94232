// kvxtool's honest validation: pictures cut short are incomplete to info and refused by
// convert and batch (unless --allow-incomplete); KVX files whose picture the format's own
// rules fill are valid with notes; info, convert and kvxconv agree on every file; info's
// JSON is valid whatever the file names and has the same fields in every entry; alpha and
// further GIF frames left out are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "escgp/formats.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "fixtures/gif_edit.h"
#include "fixtures/kvx_builder.h"
#include "fixtures/png_builder.h"
#include "fixtures/sgi_builder.h"
#include "fixtures/tiff_layout.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;
using escgp::test::DescribeRun;
using escgp::test::ProcessResult;
using escgp::test::ReadFile;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;

ProcessResult Tool(const std::vector<std::string>& args) { return escgp::test::RunProgram(KVXTOOL_PATH, args); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps no state, so the same x, y and c give the same byte in every run. The products wrap in 32
// bits, which is defined for unsigned types, and the top byte is returned because after the
// multiplication it depends on the most input bits. Noise(0, 0, 0) is 0.
uint8_t Noise(uint32_t x, uint32_t y, uint32_t c) {
    uint32_t v = x * 73856093u ^ y * 19349663u ^ c * 83492791u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    return static_cast<uint8_t>(v >> 24);
}

// A 96 x 64 picture of noise (nothing an encoder folds away) in format, by the library's
// writer.
Bytes Written(FOURCC format, uint16_t bits) {
    // The callers pass 8 or 24 bits, which gives one or three bytes a pixel: at 24 bits pixel x =
    // 2 fills bytes 6 to 8 of its row, at 8 bits only byte 2, and that byte is an index into the
    // colour table.
    TestImage image(96, 64, bits);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 96; ++x)
            for (uint32_t c = 0; c < bits / 8u; ++c) image.row(y)[x * (bits / 8u) + c] = Noise(x, y, c);
    for (int i = 0; i < 256; ++i) image.header.bmiColors[i] = RGB2{uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), 0};
    TempDir dir;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so do
    // not compile in a function that returns one. The writer gives 0 on success.
    EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "p").c_str(), format), 0u);
    return ReadFile(dir / "p");
}

// SGI files as archives and other programs write them: verbatim scanlines.
Bytes VerbatimSgi() {
    // Scanlines go in channel by channel, each with its 64 rows, so row y of channel c is
    // scanlines[c * 64 + y]; row 2 of channel 1 is number 66. A cut through the middle therefore
    // leaves the first channel whole and ends inside the second.
    escgp::fixtures::SgiBuilder b;
    b.xsize = 96;
    b.ysize = 64;
    b.zsize = 3;
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t y = 0; y < 64; ++y) {
            Bytes line;
            for (uint32_t x = 0; x < 96; ++x) line.push_back(Noise(x, y, c));
            b.scanlines.push_back(line);
        }
    return b.Build();
}

Bytes Half(Bytes file) {
    file.resize(file.size() / 2);
    return file;
}

// Pixel values run from 16 to 215 and repeat after 200 pixels: pixel 199 is 215, pixel 200 is 16
// again. The width is widened before the multiplication, since two uint16_t values would be
// multiplied as int and can overflow it. Only two colours are given; the tests that use these
// files look at status, rows and size, not at colours.
Bytes SmallKvx(uint16_t w, uint16_t h) {
    Bytes pixels;
    for (uint32_t i = 0; i < uint32_t{w} * h; ++i) pixels.push_back(static_cast<uint8_t>(16 + i % 200));
    return KvxBuilder{}.PaletteEntries({{1, 2, 3}, {200, 100, 50}}).Bitmap(w, h, LiteralStream(pixels)).Build();
}

struct HalfFile {
    const char* name;
    // A function and not the bytes, because kHalves is a global: the picture is made when a test
    // asks for it, so a failed EXPECT in Written is reported against that running test.
    std::function<Bytes()> whole;
};

// Both KvxtoolIncomplete tests run over this table, and the batch totals are worked out from its
// size. A new entry needs 64 rows or a height of its own in the first test, where kvx-cut.kvx with
// 30 rows is the one exception.
const HalfFile kHalves[] = {
    {"jpeg-cut.jpg", [] { return Written(ESCGP_FORMAT_JPEG, 24); }},
    {"gif-cut.gif", [] { return Written(ESCGP_FORMAT_GIF, 8); }},
    {"bmp-cut.bmp", [] { return Written(ESCGP_FORMAT_BMP, 24); }},
    {"sgi-cut.sgi", VerbatimSgi},
    {"kvx-cut.kvx", [] { return SmallKvx(40, 30); }},
    {"pnm-cut.ppm", [] { return Written(ESCGP_FORMAT_PNM, 24); }},
    // Laid out as scanners write TIFF files, the directory first: a cut takes pixel data.
    {"tiff-cut.tif", [] { return escgp::fixtures::PutDirectoryFirst(Written(ESCGP_FORMAT_TIFF, 24)).value().bytes; }},
};

// Cut in half with head -c, these used to be clean to info and converted to pictures with
// a grey or black lower half, exit 0.
TEST(KvxtoolIncomplete, InfoCallsAPictureCutInHalfIncompleteWithItsRows) {
    TempDir dir;
    for (const HalfFile& f : kHalves) {
        SCOPED_TRACE(f.name);
        const Bytes whole = f.whole();
        WriteFile(dir / (std::string{"whole-"} + f.name), whole);
        WriteFile(dir / f.name, Half(whole));
        const ProcessResult good = Tool({"info", dir / (std::string{"whole-"} + f.name)});
        EXPECT_EQ(good.exitCode, 0) << DescribeRun(good);
        // The line break right after "complete" is part of the check: "valid: complete, with
        // notes" would not match, so the whole file must be free of notes too.
        EXPECT_TRUE(Has(good.output, "status       valid: complete\n")) << good.output;

        const ProcessResult r = Tool({"info", dir / f.name});
        EXPECT_EQ(r.exitCode, 1) << DescribeRun(r);
        EXPECT_TRUE(Has(r.output, "status       broken: incomplete, ")) << r.output;
        EXPECT_TRUE(Has(r.errors, f.name + std::string{": incomplete, "})) << r.errors;
        // How many rows survive depends on the format and on how the data packs, so only the total
        // is pinned, as in " of 64 rows: ".
        const uint32_t height = std::string{f.name} == "kvx-cut.kvx" ? 30 : 64;
        const std::string ofRows = " of " + std::to_string(height) + " rows: ";
        EXPECT_TRUE(Has(r.errors, ofRows)) << r.errors << " want \"" << ofRows << "\"";
    }
}

TEST(KvxtoolIncomplete, ConvertAndBatchRefuseItUnlessAllowed) {
    TempDir dir;
    // The cut files get a folder of their own, because batch later takes all of it and its totals
    // must count nothing else.
    fs::create_directories(dir.path() / "in");
    for (const HalfFile& f : kHalves) WriteFile(dir / ("in/" + std::string{f.name}), Half(f.whole()));
    for (const HalfFile& f : kHalves) {
        SCOPED_TRACE(f.name);
        const std::string in = dir / ("in/" + std::string{f.name});
        const std::string out = dir / (std::string{f.name} + ".png");
        // The refusal comes before the run with --allow-incomplete. Both write to the same name,
        // so in the other order the file would already be there and the check that none exists
        // could not hold.
        const ProcessResult refused = Tool({"convert", in, out});
        EXPECT_EQ(refused.exitCode, 1) << DescribeRun(refused);
        EXPECT_TRUE(Has(refused.errors, "incomplete, ")) << refused.errors;
        EXPECT_TRUE(Has(refused.errors, "--allow-incomplete")) << refused.errors;
        EXPECT_FALSE(fs::exists(out)) << "an incomplete picture was written";

        const ProcessResult taken = Tool({"convert", "--allow-incomplete", in, out});
        EXPECT_EQ(taken.exitCode, 0) << DescribeRun(taken);
        EXPECT_TRUE(fs::exists(out));
        EXPECT_TRUE(Has(taken.errors, "warning: incomplete, ")) << taken.errors;
    }
    const ProcessResult batch = Tool({"batch", "-j", "2", "--out", dir / "out", dir / "in"});
    EXPECT_EQ(batch.exitCode, 1) << DescribeRun(batch);
    const std::string failed = "0 converted, " + std::to_string(std::size(kHalves)) + " failed";
    EXPECT_TRUE(Has(batch.output, failed)) << batch.output << " want \"" << failed << "\"";
    EXPECT_TRUE(Has(batch.errors, "incomplete, ")) << batch.errors;
    const ProcessResult allowed =
        Tool({"batch", "-j", "2", "--allow-incomplete", "--out", dir / "all", dir / "in"});
    EXPECT_EQ(allowed.exitCode, 0) << DescribeRun(allowed);
    const std::string converted = std::to_string(std::size(kHalves)) + " converted, 0 failed";
    EXPECT_TRUE(Has(allowed.output, converted)) << allowed.output << " want \"" << converted << "\"";
}

// The decoder defines every pixel of these by the format's own rules; info used to call
// several of them "decodes: no" with exit 1.
TEST(KvxtoolKvxLevels, FilesTheFormatFillsAreValidWithNotes) {
    struct Case {
        const char* name;
        Bytes file;
        const char* note;
    };
    // The mask has one bit for each of the 256 palette entries, in 32 bytes. A first byte of 0xFF
    // calls for 8 * 3 = 24 bytes of colour; short-palette.kvx gives six, so 18 are taken from what
    // follows.
    Bytes mask(32, 0);
    mask[0] = 0xFF;  // eight colours called for, two given: the rest come from the next bytes
    const Case cases[] = {
        {"early-end.kvx", KvxBuilder{}.Bitmap(4, 4, {32, 33, 15}).Build(), "before its end code; the rest stays 0"},
        {"padding-passed.kvx", KvxBuilder{}.Bitmap(5, 2, {0, 8, 7, 15}).Build(), "before its end code"},
        {"overfull.kvx", KvxBuilder{}.Bitmap(2, 2, {0, 9, 7, 15}).Build(), "the decoder stops when it is full"},
        {"trailing.kvx", KvxBuilder{}.Bitmap(1, 1, {32, 15}).Chunk("anim", {1, 2}).ChunkWithLength("xtra", 99, {}).Build(),
         "states 99 bytes, past the end of the file"},
        {"riff-size.kvx", KvxBuilder{}.RiffSize(7).Bitmap(1, 1, {32, 15}).Build(), "the RIFF size is not the file size"},
        {"short-palette.kvx", KvxBuilder{}.Palette(mask, {1, 2, 3, 4, 5, 6}).Bitmap(1, 1, {32}).Build(),
         "read from the bytes after it"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / c.name, c.file);
        const ProcessResult r = Tool({"info", dir / c.name});
        EXPECT_EQ(r.exitCode, 0) << DescribeRun(r);
        EXPECT_TRUE(Has(r.output, "status       valid: complete, with notes")) << r.output;
        EXPECT_TRUE(Has(r.output, std::string{"note         "})) << r.output;
        EXPECT_TRUE(Has(r.output, c.note)) << r.output;
        EXPECT_EQ(r.errors, "");
        // No --allow-incomplete is given here, so a picture filled by the format's rules has to
        // count as complete for convert as well as for info.
        const ProcessResult converted = Tool({"convert", dir / c.name, dir / (std::string{c.name} + ".bmp")});
        EXPECT_EQ(converted.exitCode, 0) << DescribeRun(converted);
    }
    // A stream stopped by a back-reference before the first pixel is broken.
    WriteFile(dir / "bad-reference.kvx", KvxBuilder{}.Bitmap(4, 4, {32, 16, 5, 0, 15}).Build());
    const ProcessResult bad = Tool({"info", dir / "bad-reference.kvx"});
    EXPECT_EQ(bad.exitCode, 1) << DescribeRun(bad);
    EXPECT_TRUE(Has(bad.output, "problem      a back-reference at stream byte 1")) << bad.output;
}

// A 0 x 5 picture used to be clean to info, "not a readable KVX picture" to convert, and
// exit 6 to kvxconv.
TEST(KvxtoolAgreement, InfoAndConvertSayTheSameAndExplainKvxconv) {
    TempDir dir;
    WriteFile(dir / "empty.kvx", KvxBuilder{}.Bitmap(0, 5, {15}).Build());
    const std::string reason = "the picture is 0 x 5 pixels: it has no pixels, which no format but KVX can hold";
    const ProcessResult info = Tool({"info", dir / "empty.kvx"});
    EXPECT_EQ(info.exitCode, 1) << DescribeRun(info);
    EXPECT_TRUE(Has(info.output, "status       broken: " + reason)) << info.output;
    EXPECT_TRUE(Has(info.output, "exit code 6")) << info.output;
    EXPECT_EQ(info.errors, "kvxtool: " + dir / "empty.kvx" + ": " + reason + "\n");
    const ProcessResult convert = Tool({"convert", dir / "empty.kvx", dir / "empty.png"});
    EXPECT_EQ(convert.exitCode, 1);
    EXPECT_EQ(convert.errors, info.errors) << "convert and info disagree";
    // What info says of kvxconv holds.
    EXPECT_EQ(RunProcess({KVXCONV_PATH, dir / "empty.kvx", dir / "empty.bmp"}).exitCode, 6);
    // The same source succeeds with a KVX destination, which shows that the exit code 6 above
    // comes from what BMP can hold and not from reading the file.
    EXPECT_EQ(RunProcess({KVXCONV_PATH, dir / "empty.kvx", dir / "copy.kvx"}).exitCode, 0);
}

// A broken file is named the same way by both programs.
TEST(KvxtoolAgreement, BrokenFilesGiveTheSameReasonToInfoAndConvert) {
    TempDir dir;
    WriteFile(dir / "zero.kvx", KvxBuilder{}.RiffSize(0).Bitmap(1, 1, {32}).Build());
    Bytes cut = SmallKvx(16, 16);
    // The 256 pixels all have values with one-byte codes, so the stream is longer than the 100
    // bytes removed here and the file ends inside it.
    cut.resize(cut.size() - 100);
    WriteFile(dir / "cut.kvx", cut);
    WriteFile(dir / "cut.bmp", Half(Written(ESCGP_FORMAT_BMP, 24)));
    for (const char* name : {"zero.kvx", "cut.kvx", "cut.bmp"}) {
        SCOPED_TRACE(name);
        const ProcessResult info = Tool({"info", dir / name});
        const ProcessResult convert = Tool({"convert", dir / name, dir / "out.png"});
        EXPECT_EQ(info.exitCode, 1);
        EXPECT_EQ(convert.exitCode, 1);
        // Has to stop the test: with no text the line below would be empty too, an empty string is
        // found at position 0 of anything, and the comparison would pass without checking a thing.
        ASSERT_FALSE(info.errors.empty());
        const std::string line = info.errors.substr(0, info.errors.size() - 1);  // without the newline
        // rfind with position 0 asks whether convert's text begins with info's line. Convert may
        // go on after it, as with its hint at --allow-incomplete.
        EXPECT_EQ(convert.errors.rfind(line, 0), 0u) << "info: " << info.errors << "convert: " << convert.errors;
    }
}

// ---- info --json ----------------------------------------------------------------------------

// Checks the JSON with Python's own parser, strictly as UTF-8, and prints what a test needs.
ProcessResult ReadJson(const std::string& path, const std::string& program) {
    // With -c the path is sys.argv[1]. The fixed lines leave the parsed report in d, and program
    // is appended as further lines that use it. Bytes that are not UTF-8, text that is not JSON
    // and a failed assert all raise an exception, so Python exits with a code other than 0.
    return RunProcess({"/usr/bin/python3", "-c",
                       "import json,sys\n"
                       "d=json.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\n" +
                           program,
                       path});
}

TEST(KvxtoolInfoJson, EveryEntryHasTheSameFieldsWhateverTheFileName) {
    TempDir dir;
    // The bytes 0xFF and 0xFE occur in no UTF-8 text. The space after \xfe also ends that escape
    // in the C++ literal.
    const std::string oddName = dir / "odd\xff\xfe name.kvx";  // not UTF-8
    WriteFile(oddName, SmallKvx(3, 2));
    WriteFile(dir / "cut.bmp", Half(Written(ESCGP_FORMAT_BMP, 24)));
    WriteFile(dir / "text.txt", Bytes{'h', 'i'});
    const ProcessResult r =
        Tool({"info", "--json", oddName, dir / "cut.bmp", dir / "text.txt", dir / "missing.png"});
    EXPECT_EQ(r.exitCode, 1) << DescribeRun(r);
    WriteFile(dir / "report.json", Bytes(r.output.begin(), r.output.end()));
    // Keys are sorted before they are compared, so their order in an entry is free, but a missing
    // or extra one fails. The odd name must come back in two ways: in file with U+FFFD for each
    // bad byte, and in fileHex byte for byte.
    const ProcessResult check = ReadJson(
        dir / "report.json",
        "keys=[sorted(e) for e in d]\n"
        "assert all(k==keys[0] for k in keys), keys\n"
        "a,b,c,m=d\n"
        "print(bytes.fromhex(a['fileHex']).endswith(b'odd\\xff\\xfe name.kvx'), a['file'].endswith('odd\\ufffd\\ufffd name.kvx'),"
        " a['valid'], a['status'], a['width'], a['frames'], a['alpha'], b['fileHex'])\n"
        "print(b['valid'], b['status'], b['rowsComplete'], b['reason'], b['format'])\n"
        "print(c['format'], c['valid'], c['status'], c['reason'], c['kvx'])\n"
        "print(m['format'], m['valid'], m['reason'], m['problems'])\n"
        "print(sorted(keys[0]))\n");
    ASSERT_EQ(check.exitCode, 0) << check.errors << r.output;
    // The 31 follows from the cut: a row takes 96 * 3 = 288 bytes and the file 54 + 64 * 288 =
    // 18486. Half is 9243; less the 54 bytes of headers that leaves 9189, which is 31 whole rows
    // and part of another.
    EXPECT_EQ(check.output,
              "True True True complete 3 1 False None\n"
              "False incomplete 31 the file ends inside the pixel rows BMP\n"
              "None False broken not a picture in any format kvxtool reads None\n"
              "None False no such file ['no such file']\n"
              "['alpha', 'bitsPerPixel', 'coloursUsed', 'file', 'fileHex', 'fileSize', 'format', 'frames', "
              "'height', 'kvx', 'notes', 'problems', 'reason', 'rowsComplete', 'status', 'valid', 'width']\n");
}

// ---- alpha and frames -----------------------------------------------------------------------

TEST(KvxtoolLeftOut, AlphaAndFurtherFramesAreShownAndWarnedAbout) {
    TempDir dir;
    const Bytes gif = Written(ESCGP_FORMAT_GIF, 8);
    WriteFile(dir / "anim.gif", escgp::fixtures::GifWithExtraFrames(gif, 2));
    WriteFile(dir / "clear.gif", escgp::fixtures::GifWithTransparentIndex(gif, 9));
    Bytes rows;
    for (int y = 0; y < 2; ++y) {
        // Each PNG row starts with its filter type, 0 for none, so a row here is 1 + 3 * 4 = 13
        // bytes.
        rows.push_back(0);
        for (int x = 0; x < 3; ++x) rows.insert(rows.end(), {10, 20, 30, 128});
    }
    WriteFile(dir / "rgba.png",
              escgp::fixtures::PngBuilder{escgp::fixtures::PngHeader{3, 2, 8, 6, 0}}.Data(rows).Build());
    struct Case {
        const char* name;
        const char* infoLines;
        const char* warning;
    };
    // Two frames added to the one already there make 3 in info's report, but 2 left out in
    // convert's warning.
    const Case cases[] = {
        {"anim.gif", "  frames       3 (the first is read)\n  alpha        no\n",
         "warning: 2 further frames are left out: only the first is read"},
        {"clear.gif", "  frames       1\n  alpha        yes, left out", "warning: colour 9 is marked transparent"},
        {"rgba.png", "  frames       1\n  alpha        yes, left out", "warning: the alpha channel is left out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult info = Tool({"info", dir / c.name});
        EXPECT_EQ(info.exitCode, 0) << DescribeRun(info);
        EXPECT_TRUE(Has(info.output, c.infoLines)) << info.output;
        EXPECT_TRUE(Has(info.output, "status       valid: complete, with notes")) << info.output;
        const ProcessResult convert = Tool({"convert", dir / c.name, dir / (std::string{c.name} + ".bmp")});
        EXPECT_EQ(convert.exitCode, 0) << DescribeRun(convert);
        EXPECT_TRUE(Has(convert.errors, c.warning)) << convert.errors;
    }
    const ProcessResult batch = Tool({"batch", "--to", "bmp", "--out", dir / "out", dir / "anim.gif", dir / "rgba.png"});
    EXPECT_EQ(batch.exitCode, 0) << DescribeRun(batch);
    EXPECT_TRUE(Has(batch.errors, "anim.gif: warning: 2 further frames")) << batch.errors;
    EXPECT_TRUE(Has(batch.errors, "rgba.png: warning: the alpha channel is left out")) << batch.errors;
    // A picture without either converts without a word.
    WriteFile(dir / "plain.gif", gif);
    // This is the unedited picture from which anim.gif and clear.gif were made, so their warnings
    // can only come from the added frames and the marked colour.
    const ProcessResult plain = Tool({"convert", dir / "plain.gif", dir / "plain.bmp"});
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.errors, "");
}

}  // namespace
