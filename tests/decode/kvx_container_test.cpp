/*
 * Builds small KVX and KVZ files in memory, decodes them and checks the header, palette and
 * pixels, or the null result of a file that must fail. KvxBuilder makes the content, Loaded adds
 * the zero tail the decoder may read, and Decode joins both and hands back a Decoded that owns its
 * pixels. The tests go through the container's parts: the form, the format chunk, palettes, the
 * chunk walk and the bitmap. The two tag helpers are tested directly, and a last test decodes
 * damaged copies of one valid file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "escgp/decode.h"
#include "internal/owned.h"
#include "fixtures/kvx_builder.h"

namespace {

using escgp::AdoptBuffer;
using escgp::OwnedBuffer;
using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;

// A file as loading leaves it: content, then 2000 zero bytes.
struct Loaded {
    Bytes bytes;
    uint32_t count;
    // The count is taken from the content, not from the lengthened buffer, so the decoder is told
    // the file's own size while 2000 more bytes stay readable behind it.
    explicit Loaded(const Bytes& content) : bytes(content), count(static_cast<uint32_t>(content.size())) {
        bytes.resize(bytes.size() + 2000, 0);
    }
};

struct Decoded {
    MMIMAGEHEADER header{};
    OwnedBuffer pixels;
};

// The loaded file is gone once this returns, so a test can look only at the header and the pixels,
// which the result owns.
Decoded Decode(const Bytes& content) {
    const Loaded file{content};
    Decoded d;
    d.pixels = AdoptBuffer(EscGpDecodeKvxImage(file.bytes.data(), file.count, &d.header));
    return d;
}

const Bytes kPixels2x2 = {16, 17, 18, 19};  // top row 16 17, bottom row 18 19

// Each call gives a fresh builder, so a case can change one thing without affecting the others.
KvxBuilder Good() { return KvxBuilder{}.Bitmap(2, 2, LiteralStream(kPixels2x2)); }

TEST(DecodeKvxImage, DecodesRowsBottomUpWithGreyRamp) {
    const Decoded d = Decode(Good().Build());
    ASSERT_NE(d.pixels, nullptr);
    EXPECT_EQ(d.header.bmiHeader.cx, 2u);
    EXPECT_EQ(d.header.bmiHeader.cy, 2u);
    EXPECT_EQ(d.header.bmiHeader.cBitCount, 8u);
    // Rows are padded to a multiple of 4 bytes: 2 pixels and 2 zero bytes, times 2 rows, make 8.
    EXPECT_EQ(d.header.bmiHeader.cbImage, 8u);
    const uint8_t* p = d.pixels.get();
    EXPECT_EQ((Bytes{p, p + 8}), (Bytes{18, 19, 0, 0, 16, 17, 0, 0}));
    // Without a palette chunk, entry i is the grey (i, i, i).
    EXPECT_EQ(d.header.bmiColors[200].bBlue, 200);
    EXPECT_EQ(d.header.bmiColors[200].bGreen, 200);
    EXPECT_EQ(d.header.bmiColors[200].bRed, 200);
    EXPECT_EQ(d.header.bmiColors[200].fcOptions, 0);
}

TEST(DecodeKvxImage, KvzDecodesExactlyLikeKvx) {
    // All 256 mask bits are set, so the palette needs 256 triples. Their three channels follow
    // different formulas, so a form that swapped channels would show up in the header comparison.
    const Bytes mask(32, 0xFF);
    Bytes triples;
    for (int i = 0; i < 256; ++i) triples.insert(triples.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    const auto make = [&](const char* form) {
        return KvxBuilder{}.Form(form).Palette(mask, triples).Bitmap(5, 3, LiteralStream(Bytes(15, 40))).Build();
    };
    const Decoded kvx = Decode(make("KVX fmt "));
    const Decoded kvz = Decode(make("KVZ fmt "));
    ASSERT_NE(kvx.pixels, nullptr);
    ASSERT_NE(kvz.pixels, nullptr);
    EXPECT_EQ(std::memcmp(&kvx.header, &kvz.header, sizeof kvx.header), 0);
    // The comparison runs 64 bytes past the image, here 24 + 64 bytes, so the pixel buffer must be
    // at least that long and its extra bytes must match for both forms too.
    EXPECT_EQ(std::memcmp(kvx.pixels.get(), kvz.pixels.get(), kvx.header.bmiHeader.cbImage + 64), 0);
}

// Files that must fail, each built from the good one with one thing wrong.
struct BrokenCase {
    const char* what;
    Bytes content;
};

// Keeps the name of each fault beside its bytes, so that a failing case can be told from the
// others in the loop that decodes them.
std::vector<BrokenCase> BrokenCases() {
    std::vector<BrokenCase> cases;
    Bytes lower = Good().Build();
    lower[0] = 'r';
    cases.push_back({"riff in lower case", lower});
    cases.push_back({"form name right, fmt tag wrong", Good().Form("KVX fmtX").Build()});
    cases.push_back({"unknown form", Good().Form("AVI fmt ").Build()});
    cases.push_back({"RIFF size 0", Good().RiffSize(0).Build()});
    cases.push_back({"no bmp chunk", KvxBuilder{}.Chunk("anim", {1, 2}).Build()});
    cases.push_back({"empty file", {}});
    cases.push_back({"chunk length past the end",
                     KvxBuilder{}.ChunkWithLength("anim", 0xFFFFFFF0u, {}).Bitmap(1, 1, {32}).Build()});
    cases.push_back({"format length past the end",
                     KvxBuilder{}.FormatBody({}).Build()});
    // A palette whose mask asks for more triples than the readable bytes hold: 256 triples
    // are 768 bytes, and the readable bytes end 2000 bytes after a file that stops here.
    Bytes hugeMask(32, 0xFF);
    Bytes palOnly = KvxBuilder{}.Palette(hugeMask, {}).Build();
    cases.push_back({"palette without its triples, then nothing", palOnly});
    return cases;
}

TEST(DecodeKvxImage, BrokenFilesGiveNull) {
    for (const BrokenCase& c : BrokenCases()) {
        const Decoded d = Decode(c.content);
        EXPECT_EQ(d.pixels, nullptr) << c.what;
    }
}

TEST(DecodeKvxImage, FormatLengthDecidesWhereChunksBeginWithoutPadding) {
    // An odd format-chunk length of 5 puts the first chunk at offset 25.
    Bytes content = KvxBuilder{}.FormatBody({1, 2, 3, 4, 5}).Bitmap(2, 2, LiteralStream(kPixels2x2)).Build();
    // The format body starts at offset 20, after 8 bytes of RIFF tag and size, 8 of form and fmt
    // tag, and 4 of length. Its 5 bytes end at 25, where the next tag must stand at once.
    EXPECT_EQ(std::string(content.begin() + 25, content.begin() + 29), "bmp ");
    EXPECT_NE(Decode(content).pixels, nullptr);
    // Odd chunk bodies are not padded either.
    content = KvxBuilder{}.Chunk("anim", {9, 9, 9}).Bitmap(2, 2, LiteralStream(kPixels2x2)).Build();
    EXPECT_NE(Decode(content).pixels, nullptr);
}

// Mask bits are read from the highest bit of each byte. A set bit takes the next triple, and a
// clear bit repeats the colour before it, or black when none came yet. With 0x40, entry 0 stays
// black, entry 1 takes (10, 20, 30), and the remaining entries repeat that.
TEST(DecodeKvxImage, PaletteMaskBitOrderAndRepeatedColours) {
    struct PaletteCase {
        const char* what;
        Bytes mask;
        Bytes triples;
        std::vector<std::array<uint8_t, 3>> want;  // (red, green, blue) of entries 0, 1, 2, 255
    };
    Bytes onlyFirst(32, 0);
    onlyFirst[0] = 0x80;
    Bytes zeroOneZero(32, 0);
    zeroOneZero[0] = 0x40;  // bits 0, 1, 0 for entries 0, 1, 2
    const PaletteCase cases[] = {
        {"all zero", Bytes(32, 0), {}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"only entry 0", onlyFirst, {10, 20, 30},
         {{10, 20, 30}, {10, 20, 30}, {10, 20, 30}, {10, 20, 30}}},
        {"bits 0, 1, 0", zeroOneZero, {10, 20, 30},
         {{0, 0, 0}, {10, 20, 30}, {10, 20, 30}, {10, 20, 30}}},
    };
    for (const PaletteCase& c : cases) {
        const Decoded d = Decode(KvxBuilder{}.Palette(c.mask, c.triples).Bitmap(1, 1, {32}).Build());
        ASSERT_NE(d.pixels, nullptr) << c.what;
        // These indices pair with the four colours of want; 255 shows that the repeated colour
        // carries through to the last entry.
        const int entries[] = {0, 1, 2, 255};
        for (int i = 0; i < 4; ++i) {
            const RGB2& e = d.header.bmiColors[entries[i]];
            EXPECT_EQ(e.bRed, c.want[i][0]) << c.what << " entry " << entries[i];
            EXPECT_EQ(e.bGreen, c.want[i][1]) << c.what << " entry " << entries[i];
            EXPECT_EQ(e.bBlue, c.want[i][2]) << c.what << " entry " << entries[i];
        }
    }
}

TEST(DecodeKvxImage, LastPaletteBeforeTheBitmapWins) {
    Bytes first(32, 0);
    first[0] = 0x80;
    const Decoded d = Decode(KvxBuilder{}
                                 .Palette(first, {1, 2, 3})
                                 .Palette(first, {4, 5, 6})
                                 .Bitmap(1, 1, {32})
                                 .Palette(first, {7, 8, 9})
                                 .Build());
    ASSERT_NE(d.pixels, nullptr);
    // Entry 9 has a clear bit and so repeats entry 0 of the palette in force. 4 is the red of the
    // second palette; the first would give 1, and the one behind the bitmap 7.
    EXPECT_EQ(d.header.bmiColors[9].bRed, 4);
    EXPECT_EQ(d.header.bmiColors[9].bBlue, 6);
}

TEST(DecodeKvxImage, OnlyTheFirstBitmapCountsAndOtherTagsArePassedOver) {
    const Decoded d = Decode(KvxBuilder{}
                                 .Chunk("anim", {1, 2, 3, 4})
                                 .Chunk("BMP ", {5, 0, 5, 0})
                                 .Bitmap(1, 1, {40})
                                 .Bitmap(1, 1, {50})
                                 .Build());
    ASSERT_NE(d.pixels, nullptr);
    // A literal code is the pixel value plus 16, so 40 gives 24. The second bitmap would have
    // given 34, and the chunk tagged in capitals is not taken for a bitmap.
    EXPECT_EQ(d.pixels.get()[0], 24);
}

TEST(DecodeKvxImage, ChunkLimitIs2000) {
    const auto withSkipped = [](int skipped) {
        KvxBuilder b;
        for (int i = 0; i < skipped; ++i) b.Chunk("anim", {});
        return b.Bitmap(1, 1, {32}).Build();
    };
    // The bitmap is the 2000th chunk here and is still found; one more skipped chunk makes it the
    // 2001st, out of reach.
    EXPECT_NE(Decode(withSkipped(1999)).pixels, nullptr);
    EXPECT_EQ(Decode(withSkipped(2000)).pixels, nullptr);
}

TEST(DecodeKvxImage, BitmapChunkLengthIsIgnoredAndSizesMayBeZero) {
    // Width 2 and height 1 as 16-bit little-endian values, then zeros up to 24 bytes; the pixel
    // stream follows that head.
    Bytes body = {2, 0, 1, 0};
    body.resize(24, 0);
    body.insert(body.end(), {48, 49, 15});
    EXPECT_NE(Decode(KvxBuilder{}.ChunkWithLength("bmp ", 0xFFFFFFFFu, body).Build()).pixels, nullptr);
    const Decoded empty = Decode(KvxBuilder{}.Bitmap(0, 7, {}).Build());
    // A picture of width 0 still gets a buffer, so null means failure and not an empty picture.
    ASSERT_NE(empty.pixels, nullptr);
    EXPECT_EQ(empty.header.bmiHeader.cbImage, 0u);
}

TEST(DecodeKvxImage, PaletteTriplesMayComeFromTheZeroTail) {
    // The mask calls for 256 triples; the file ends after the mask, and the 2000 zero bytes
    // behind it supply black triples, so the palette is all black... and the chunk walk then
    // finds no bitmap inside the readable bytes.
    Bytes mask(32, 0xFF);
    EXPECT_EQ(Decode(KvxBuilder{}.Palette(mask, {}).Build()).pixels, nullptr);
}

// The lengths are compared as well as the bytes: "pal" agrees with the first three bytes and still
// fails, and the printed line ends with both lengths, 4 and 3.
TEST(MatchTag, DiffersInLengthPrintsTheDiagnosticAndFails) {
    const uint8_t bytes[] = {'p', 'a', 'l', ' '};
    EXPECT_EQ(EscGpMatchTag(bytes, 4, "pal ", 4), 1u);
    EXPECT_EQ(EscGpMatchTag(bytes, 4, "PAL ", 4), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(EscGpMatchTag(bytes, 4, "pal", 3), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\x83\x54\x83\x43\x83\x59\x82\xaa\x88\xe1\x82\xa4 4 - 3\n");
}

TEST(FindTag, ReturnsTheFirstMatchingIndexFromOne) {
    const char* const list[] = {"", "aaaa", "bbbb", "aaaa", nullptr};
    const uint8_t a[] = {'a', 'a', 'a', 'a'};
    const uint8_t c[] = {'c', 'c', 'c', 'c'};
    // Entries 1 and 3 both match and the lower index is returned. 0 means no match, which is why a
    // match can't be reported for entry 0; the null pointer ends the list.
    EXPECT_EQ(EscGpFindTag(a, 4, list), 1u);
    EXPECT_EQ(EscGpFindTag(c, 4, list), 0u);
    const char* const emptyFirst[] = {"cccc", nullptr};  // entry 0 is never compared
    EXPECT_EQ(EscGpFindTag(c, 4, emptyFirst), 0u);
}

// Every truncation and every single-byte change of a valid file decodes or fails cleanly;
// the sanitizers catch any access outside the buffers.
TEST(DecodeKvxImage, SurvivesEveryTruncationAndByteChange) {
    Bytes mask(32, 0);
    // 0xC0 sets the bits of entries 0 and 1, which call for the two triples given below.
    mask[0] = 0xC0;
    const Bytes good = KvxBuilder{}
                           .Chunk("anim", {1, 2, 3})
                           .Palette(mask, {1, 2, 3, 4, 5, 6})
                           .Bitmap(7, 5, {0, 3, 200, 48, 16, 2, 9, 33, 13, 255, 1, 15})
                           .Build();
    // The results are dropped because a cut file may decode or fail. The bound includes the full
    // size, so the lengths run from the empty file to the whole one.
    for (size_t n = 0; n <= good.size(); ++n) Decode(Bytes(good.begin(), good.begin() + static_cast<long>(n)));
    for (size_t i = 0; i < good.size(); ++i) {
        for (const uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
            Bytes changed = good;
            changed[i] = v;
            Decode(changed);
        }
    }
    // Shows that the unchanged file decodes, so the loops above did start from a valid one.
    EXPECT_NE(Decode(good).pixels, nullptr);
}

}  // namespace
