// The "KVX " IO procedure: every file it writes, in both parses, decodes with the library's
// decoder to exactly the picture it was given; palettes are renumbered only when a stream
// would outgrow the decoder's read bound; reading agrees with the decoder. The encoder's own
// tests are in tests/encode. Real photographs come from ESCGP_TEST_PHOTOS
// (tools/fetch-test-photos.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "escgp/decode.h"
#include "escgp/mmio.h"
#include "internal/owned.h"
#include "encode/kvx_encoder.h"
#include "fixtures/kvx_builder.h"
#include "support/kvx_pictures.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

using fixtures::KvxBuilder;
using fixtures::LiteralStream;
using kvx::Parse;

// Serves as the oracle for the tests below: where the optimal parse of the unchanged picture fits
// the bound, exact indices are expected, and otherwise only equal colours. It uses the optimal
// parse even when the fast one is being tested, so a fast write must also keep the indices
// whenever the optimal stream would fit. Widening the width first does the multiplication in 64
// bits; two large 32-bit sides would otherwise wrap and give a bound that is far too small.
bool FitsWithIndicesKept(const Picture& p) {
    return kvx::FitsReadBound(Encode(p, Parse::kOptimal), uint64_t{p.width} * p.height);
}

// ---- Writing and decoding back ----------------------------------------------------------

struct Pattern {
    const char* name;
    // Maps a column and a row to a palette index, so one entry serves pictures of any size.
    std::function<uint8_t(uint32_t, uint32_t)> value;
};

// Structured pictures, values without one-byte literals included: they come in runs or
// repeat, so the streams fit their bound, with the pictures' own indices where they can.
const std::vector<Pattern>& Patterns() {
    // Built on the first call and shared by later ones, which is why a reference can be returned.
    static const std::vector<Pattern> patterns = {
        {"flat zero", [](uint32_t, uint32_t) { return uint8_t{0}; }},
        {"flat 255", [](uint32_t, uint32_t) { return uint8_t{255}; }},
        {"horizontal ramp", [](uint32_t x, uint32_t) { return static_cast<uint8_t>(16 + x % 200); }},
        {"vertical ramp", [](uint32_t, uint32_t y) { return static_cast<uint8_t>(y * 37); }},
        {"stripes of 3", [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x / 3 + y) % 2 ? 240 : 14); }},
        {"checker", [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x + y) % 2 ? 15 : 100); }},
        {"period 2 and 3", [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(20 + x % 2 + (y % 3) * 2); }},
        {"diagonal", [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x + 3 * y) % 7 + 30); }},
    };
    return patterns;
}

// Combined with the heights, these run from a single pixel to 4097 x 7 = 28679 pixels. Narrow
// pictures leave a tight bound, for example 3 bytes for 1 x 3.
constexpr uint32_t kWidths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 64, 4097};
constexpr uint32_t kHeights[] = {1, 2, 3, 7};

TEST(KvxWrite, PatternsDecodeToTheSamePictureForEveryWidth) {
    TempDir dir;
    // Counts the writes that went through the exact comparison, so that the test cannot pass by
    // taking the weaker branch throughout.
    int kept = 0;
    for (const Pattern& pattern : Patterns())
        for (const uint32_t width : kWidths)
            for (const uint32_t height : kHeights)
                for (const Parse parse : kParses) {
                    SCOPED_TRACE(std::string{pattern.name} + " " + std::to_string(width) + " x " +
                                 std::to_string(height) + " " + Name(parse));
                    const Picture want = MakePicture(width, height, pattern.value);
                    const std::string path = dir / "p.kvx";
                    // Each pattern must be storable, whether or not its palette has to be
                    // renumbered; a refusal ends the test here.
                    ASSERT_TRUE(WriteKvx(path, want, parse)) << EscGpMmioLastError();
                    const Decoded have = DecodeBytes(ReadFile(path));
                    ASSERT_TRUE(have.ok);
                    // Decided from the source picture and not from the result, so a writer that
                    // renumbers without need fails the exact comparison.
                    if (FitsWithIndicesKept(want)) {
                        EXPECT_TRUE(SamePicture(have.picture, want));
                        ++kept;
                    } else {
                        EXPECT_TRUE(SameColours(have.picture, want));
                    }
                }
    // 8 patterns x 13 widths x 4 heights make 416 pictures, each written once per parse. If a
    // change to the patterns or sizes pushes many of them over their bound, this limit shows it.
    EXPECT_GT(kept, 400);
}

// Random pictures: of values with one-byte literals (they always fit), of few values (long
// codes), and of all 256 values (which may need renumbering, or not fit at all).
TEST(KvxWrite, RandomPicturesDecodeToTheirColours) {
    const std::vector<uint8_t> oneByte = {14, 16, 17, 100, 200, 239};
    // Of these only 20 has a one-byte literal. The values without one are 0 to 13, 15 and 240 to
    // 255, 31 in all. Five values leave plenty of free one-byte indices to renumber to.
    const std::vector<uint8_t> few = {0, 15, 20, 240, 255};
    const std::vector<uint8_t> all = AllValues();
    TempDir dir;
    // Raised for each picture, so the two parses of one size get different pictures. The trace is
    // built before the increment and therefore shows the seed that made the failing picture.
    uint32_t seed = 1;
    int renumbered = 0, refused = 0, kept = 0;
    for (const auto* alphabet : {&oneByte, &few, &all})
        for (const uint32_t width : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 16u, 33u, 64u})
            for (const uint32_t height : {1u, 3u, 8u, 64u})
                for (const Parse parse : kParses) {
                    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + " " + Name(parse) +
                                 " seed " + std::to_string(seed));
                    const Picture want = RandomPicture(width, height, *alphabet, seed++);
                    const std::string path = dir / "r.kvx";
                    // The path is reused, so a file from an earlier round would make the check
                    // that a refused write leaves nothing behind fail.
                    std::filesystem::remove(path);
                    const bool written = WriteKvx(path, want, parse);
                    // With one byte per pixel at worst, the stream is no longer than width x
                    // height, which is exactly the bound. Refusing such a picture is therefore an
                    // error.
                    if (alphabet == &oneByte) {
                        ASSERT_TRUE(written);
                    }
                    if (!written) {
                        EXPECT_FALSE(std::filesystem::exists(path));
                        // A refusal is right only if the unchanged indices do not fit either. The
                        // reverse does not hold: a picture that misses its bound may still be
                        // saved by renumbering, which the last branch counts.
                        EXPECT_FALSE(FitsWithIndicesKept(want));
                        ++refused;
                        continue;
                    }
                    const Decoded have = DecodeBytes(ReadFile(path));
                    ASSERT_TRUE(have.ok);
                    if (FitsWithIndicesKept(want)) {
                        EXPECT_TRUE(SamePicture(have.picture, want));
                        ++kept;
                    } else {
                        EXPECT_TRUE(SameColours(have.picture, want));
                        ++renumbered;
                    }
                }
    // The table reaches every outcome.
    EXPECT_GT(kept, 0);
    EXPECT_GT(renumbered, 0);
    EXPECT_GT(refused, 0);
}

TEST(KvxWrite, EveryValueSurvivesInRunsAndRepeats) {
    // 256 x 4: row 0 every value once, rows 1 to 3 copies of row 0 (back-references of
    // distance 256), and a run of each value down a column of a second picture.
    const Picture repeated = MakePicture(256, 4, [](uint32_t x, uint32_t) { return static_cast<uint8_t>(x); });
    const Picture columns = MakePicture(256, 20, [](uint32_t x, uint32_t) { return static_cast<uint8_t>(255 - x); });
    TempDir dir;
    for (const Picture* want : {&repeated, &columns})
        for (const Parse parse : kParses) {
            // One pass over the 256 values costs 225 x 1 + 31 x 3 = 318 bytes as single codes,
            // while the bounds are 1024 and 5120 bytes. The rest has to come from cheap repeats,
            // and this check confirms that it does, so the exact comparison below is justified.
            ASSERT_TRUE(FitsWithIndicesKept(*want));
            ASSERT_TRUE(WriteKvx(dir / "all.kvx", *want, parse));
            const Decoded have = DecodeBytes(ReadFile(dir / "all.kvx"));
            ASSERT_TRUE(have.ok);
            EXPECT_TRUE(SamePicture(have.picture, *want));
        }
}

// A 3-byte code that starts just below the read bound is read whole: one pixel of value 0
// fits its 1-byte bound with a 3-byte run.
TEST(KvxWrite, UsesTheWholeLastCodeBelowTheReadBound) {
    const Picture one = MakePicture(1, 1, [](uint32_t, uint32_t) { return uint8_t{0}; });
    TempDir dir;
    ASSERT_TRUE(WriteKvx(dir / "one.kvx", one, Parse::kFast));
    const std::vector<uint8_t> file = ReadFile(dir / "one.kvx");
    const Decoded have = DecodeBytes(file);
    ASSERT_TRUE(have.ok);
    EXPECT_TRUE(SamePicture(have.picture, one));
    // The stream is the run alone: no end code behind a stream as long as its bound.
    const std::vector<uint8_t> tail(file.end() - 3, file.end());
    // The bitmap chunk is the last one, so the file's last bytes are the stream's. An appended end
    // code would make the final byte 15.
    EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0}));
}

// ---- Renumbering and pictures that cannot be stored -------------------------------------

TEST(KvxWrite, RenumbersThePaletteWhenTheStreamWouldOutgrowItsBound) {
    // Values 0..13 each take a 3-byte code; 1 x 14 of them needs 42 bytes for a 14-byte bound.
    const Picture want = MakePicture(1, 14, [](uint32_t, uint32_t y) { return static_cast<uint8_t>(y); });
    // Guards the premise: if the picture fitted as it is, the loop below would say nothing about
    // renumbering.
    ASSERT_FALSE(FitsWithIndicesKept(want));
    TempDir dir;
    for (const Parse parse : kParses) {
        ASSERT_TRUE(WriteKvx(dir / "r.kvx", want, parse)) << EscGpMmioLastError();
        const Decoded have = DecodeBytes(ReadFile(dir / "r.kvx"));
        ASSERT_TRUE(have.ok);
        EXPECT_TRUE(SameColours(have.picture, want));
        // All 14 pixels differ, so there is nothing to repeat and each needs a code of its own.
        // The writer is expected to move each of them to one of the 225 indices with a one-byte
        // code, which brings the stream down to 14 bytes.
        for (const uint8_t v : have.picture.pixels) EXPECT_TRUE(kvx::HasOneByteCode(v)) << int{v};
    }
}

TEST(KvxWrite, APictureNoStreamCanHoldLeavesNoFile) {
    // 256 different values, each once: 31 of them cost 3 bytes whatever their numbers, so
    // 318 bytes are needed where the decoder reads 256.
    std::vector<uint8_t> values = AllValues();
    // The constant seed gives the same order on each run. Since y * 16 + x covers 0 to 255 once,
    // the picture holds each value exactly once, and renumbering can only swap which colours get
    // the 31 long codes.
    std::shuffle(values.begin(), values.end(), std::mt19937{7});
    const Picture want = MakePicture(16, 16, [&](uint32_t x, uint32_t y) { return values[y * 16 + x]; });
    TempDir dir;
    const std::string path = dir / "none.kvx";
    // A file that already exists shows whether a failing write truncates or replaces it, which a
    // missing file could not.
    WriteFile(path, {1, 2, 3});
    for (const Parse parse : kParses) {
        EXPECT_FALSE(WriteKvx(path, want, parse));
        EXPECT_NE(std::string{EscGpMmioLastError()}.find("cannot be stored as KVX"), std::string::npos)
            << EscGpMmioLastError();
        EXPECT_EQ(ReadFile(path), (std::vector<uint8_t>{1, 2, 3}));  // untouched
    }
    // The one entry is the file written above, so the failed writes left no temporary file beside
    // it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir.path()}, {}), 1);
}

// A source may use codes the encoder never emits: a back-reference of distance 1 and
// length 4 after v copies its group of four before writing it, so it gives v 0 0 0 for
// 3 bytes. 256 units "v v 0 0 0", one per value, take 1086 bytes that way; with the
// encoder's codes they need more than 1280 under any numbering, so the write must fail.
TEST(KvxWrite, TheConverterExitsWith6WhenThePictureCannotBeStored) {
    // Assembled by hand because the encoder does not emit the back-reference this test depends on.
    Bytes stream;
    for (uint32_t v = 0; v < 256; ++v) {
        const auto value = static_cast<uint8_t>(v);
        // One-byte literals are stored as value + 16, except 14, which stands for itself. So 16
        // becomes 32 and 239 becomes 255, while 240 would no longer fit a byte. The other 31
        // values use the three-byte form with the value last.
        if (kvx::HasOneByteCode(value))
            stream.push_back(value == 14 ? value : static_cast<uint8_t>(value + 16));
        else
            stream.insert(stream.end(), {0, 0, value});
        stream.insert(stream.end(), {16, 0, 3});
    }
    // The end code. Before it there are 225 units of 1 + 3 bytes and 31 of 3 + 3, so 900 + 186 =
    // 1086 bytes, inside the 1280-byte bound of 1280 x 1 pixels.
    stream.push_back(15);
    const Bytes source = KvxBuilder{}.Bitmap(1280, 1, stream).Build();
    const Decoded decoded = DecodeBytes(source);
    ASSERT_TRUE(decoded.ok);
    // Unit 20 starts at pixel 100 only if the 20 units before it gave five pixels each. 15 of
    // those, for 0 to 13 and 15, begin with the three-byte form, so both kinds of unit are checked
    // by position.
    EXPECT_EQ(decoded.picture.at(5 * 20, 0), 20);
    EXPECT_EQ(decoded.picture.at(5 * 20 + 1, 0), 20);
    EXPECT_EQ(decoded.picture.at(5 * 20 + 2, 0), 0);
    // With all 256 values in use no index is free, so any renumbering still leaves 31 values
    // without a one-byte code.
    EXPECT_EQ(std::set<uint8_t>(decoded.picture.pixels.begin(), decoded.picture.pixels.end()).size(), 256u);

    TempDir dir;
    WriteFile(dir / "in.kvx", source);
    const ProcessResult result = RunProcess({KVXCONV_PATH, dir / "in.kvx", dir / "out.KVX"});
    EXPECT_EQ(result.exitCode, 6) << result.output;
    EXPECT_NE(result.output.find("Error: File cannot save."), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.KVX"));
}

// ---- The container ----------------------------------------------------------------------

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    // Each byte is widened before its shift: a plain uint8_t would promote to int, and a top byte
    // of 128 or more shifted by 24 would reach the sign bit. Bytes 24 03 00 00 (hex) give 0x324 =
    // 804, the length of a palette chunk with all 256 triples. The caller must make sure that at +
    // 3 lies inside the vector.
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// A file name and the eight characters expected at offset 8: the form type followed by the tag of
// the format chunk.
struct FormCase {
    const char* name;
    const char* form;
};
// Only the extension .kvz, in any mix of upper and lower case, selects the KVZ form. A longer
// extension (.kvzz), a foreign one (.bmp) and a bare name without a dot (kvz) fall back to KVX.
constexpr FormCase kFormCases[] = {
    {"a.kvx", "KVX fmt "}, {"a.KVX", "KVX fmt "}, {"a.kvz", "KVZ fmt "}, {"a.KvZ", "KVZ fmt "},
    {"a.KVZ", "KVZ fmt "}, {"a.bmp", "KVX fmt "}, {"a.kvzz", "KVX fmt "}, {"kvz", "KVX fmt "},
};

TEST(KvxWrite, ContainerHoldsFormPaletteAndBitmapChunks) {
    const Picture want = MakePicture(5, 3, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(16 + x * 3 + y); });
    TempDir dir;
    for (const FormCase& c : kFormCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteKvx(dir / c.name, want, Parse::kFast));
        const std::vector<uint8_t> file = ReadFile(dir / c.name);
        // The fields read next end at byte 20: "RIFF", its size, the eight form characters and the
        // length of the format chunk at offset 16.
        ASSERT_GE(file.size(), 20u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
        // The RIFF size leaves out its own tag and length field, hence the 8.
        EXPECT_EQ(Le32(file, 4), file.size() - 8);
        EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), c.form);
        // Chunks: exactly one "pal " and then one "bmp " that ends the file.
        size_t at = 20 + Le32(file, 16);
        std::vector<std::string> tags;
        while (at + 8 <= file.size()) {
            tags.emplace_back(file.begin() + static_cast<ptrdiff_t>(at), file.begin() + static_cast<ptrdiff_t>(at) + 4);
            if (tags.back() == "bmp ") {
                // The bitmap body opens with width and height as 16-bit little-endian numbers,
                // followed by 20 bytes that must be zero. The added 8 skips the chunk's tag and
                // length.
                EXPECT_EQ(file[at + 8] | file[at + 9] << 8, 5);
                EXPECT_EQ(file[at + 10] | file[at + 11] << 8, 3);
                EXPECT_TRUE(std::all_of(file.begin() + static_cast<ptrdiff_t>(at) + 12,
                                        file.begin() + static_cast<ptrdiff_t>(at) + 32, [](uint8_t b) { return b == 0; }));
            }
            // Steps over tag, length and body, with no padding byte after an odd length.
            at += 8 + Le32(file, at + 4);
        }
        // Ending exactly at the file size shows that the chunk lengths add up and that no stray
        // bytes follow the bitmap. Lengths that are too large overshoot, and leftovers of under 8
        // bytes stop the loop early.
        EXPECT_EQ(at, file.size());
        EXPECT_EQ(tags, (std::vector<std::string>{"pal ", "bmp "}));
        const Decoded have = DecodeBytes(file);
        ASSERT_TRUE(have.ok);
        EXPECT_TRUE(SamePicture(have.picture, want));
    }
}

// The mask sets the bit of an entry only where its colour differs from the entry before
// (black before the first), so the palette takes as few triples as it can.
TEST(KvxWrite, PaletteStoresOnlyColoursThatChange) {
    struct PaletteCase {
        const char* name;
        std::function<std::array<uint8_t, 3>(uint32_t)> colour;
        // The number of colour triples the chunk should hold, which follows from how often the
        // palette changes from one entry to the next.
        size_t triples;
    };
    // In "16 then black" the first 16 entries each differ from the one before, and entry 16
    // changes back to black, which makes 17; the remaining black entries cost nothing. In "pairs"
    // only even entries change, so 256 / 2 = 128. Both "all different" and "pairs" start with a
    // colour other than black, so entry 0 counts too.
    const PaletteCase cases[] = {
        {"all black", [](uint32_t) { return std::array<uint8_t, 3>{0, 0, 0}; }, 0},
        {"all white", [](uint32_t) { return std::array<uint8_t, 3>{255, 255, 255}; }, 1},
        {"16 then black", [](uint32_t i) { return i < 16 ? std::array<uint8_t, 3>{uint8_t(i + 1), 2, 3} : std::array<uint8_t, 3>{0, 0, 0}; }, 17},
        {"all different", [](uint32_t i) { return std::array<uint8_t, 3>{uint8_t(i), 1, 1}; }, 256},
        {"pairs", [](uint32_t i) { return std::array<uint8_t, 3>{uint8_t(i / 2), 9, 9}; }, 128},
    };
    TempDir dir;
    for (const PaletteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Picture want = MakePicture(4, 2, [](uint32_t x, uint32_t) { return static_cast<uint8_t>(x * 60); });
        for (uint32_t i = 0; i < 256; ++i) want.colours[i] = c.colour(i);
        ASSERT_TRUE(WriteKvx(dir / "p.kvx", want, Parse::kFast));
        const std::vector<uint8_t> file = ReadFile(dir / "p.kvx");
        const size_t pal = 20 + Le32(file, 16);
        ASSERT_EQ(std::string(file.begin() + static_cast<ptrdiff_t>(pal), file.begin() + static_cast<ptrdiff_t>(pal) + 4), "pal ");
        // The fixed 36 bytes include the 32-byte mask, one bit for each of the 256 entries.
        // "pairs" gives 36 + 3 x 128 = 420.
        EXPECT_EQ(Le32(file, pal + 4), 36 + 3 * c.triples);
        const Decoded have = DecodeBytes(file);
        ASSERT_TRUE(have.ok);
        EXPECT_TRUE(SamePicture(have.picture, want));
    }
}

// ---- The header step --------------------------------------------------------------------

uint32_t SetHeaderResult(const MMIMAGEHEADER& header, const std::string& path) {
    // Runs the header step alone: it opens for writing, sets the header, writes no pixels and
    // closes. The result is taken before the close, so it reflects only the header call. EXPECT is
    // used for the handle because ASSERT cannot be used in a function that returns a value.
    MMIOINFO info{};
    info.fccIOProc = kKvxCode;
    HMMIO handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_WRITE);
    EXPECT_NE(handle, nullptr);
    const uint32_t result = EscGpMmioSetHeader(handle, &header, sizeof header, nullptr, 0, 0);
    EscGpMmioClose(handle, 0);
    return result;
}

TEST(KvxWrite, RefusesHeadersOtherThan8BitsAndSidesAbove65535) {
    struct HeaderCase {
        uint32_t cx, cy;
        uint16_t bits;
        bool accepted;
    };
    // 65535 is the largest side that fits the 16-bit width and height fields of the bitmap chunk;
    // 65536 needs a 17th bit. A side of 0 is accepted.
    const HeaderCase cases[] = {
        {4, 4, 8, true},    {4, 4, 24, false}, {4, 4, 4, false},    {4, 4, 1, false},
        {4, 4, 32, false},  {4, 4, 0, false},  {65535, 1, 8, true}, {65536, 1, 8, false},
        {1, 65536, 8, false}, {0, 5, 8, true},   {5, 0, 8, true},
    };
    TempDir dir;
    for (const HeaderCase& c : cases) {
        MMIMAGEHEADER header{};
        header.bmiHeader.cbFix = 64;
        header.bmiHeader.cx = c.cx;
        header.bmiHeader.cy = c.cy;
        header.bmiHeader.cPlanes = 1;
        header.bmiHeader.cBitCount = c.bits;
        // A result of 0 means the header was taken.
        EXPECT_EQ(SetHeaderResult(header, dir / "h.kvx") == 0, c.accepted)
            << c.cx << " x " << c.cy << " at " << c.bits << " bits";
        if (!c.accepted) {
            // All cases share this path and nothing removes it in between. The first refused case,
            // 4 x 4 at 24 bits, therefore also fails if the accepted 4 x 4 at 8 bits before it
            // left a file there without any pixels.
            EXPECT_FALSE(std::filesystem::exists(dir / "h.kvx"));
        }
    }
}

TEST(KvxWrite, PicturesWithoutPixelsDecodeAsSuch) {
    TempDir dir;
    // Both sides zero, then each side alone. These go straight to the decoder, because reading
    // through the layer refuses pictures without pixels.
    for (const auto& [width, height] : {std::pair{0u, 0u}, std::pair{0u, 9u}, std::pair{9u, 0u}}) {
        const Picture want = MakePicture(width, height, [](uint32_t, uint32_t) { return uint8_t{1}; });
        ASSERT_TRUE(WriteKvx(dir / "e.kvx", want, Parse::kFast));
        const Decoded have = DecodeBytes(ReadFile(dir / "e.kvx"));
        ASSERT_TRUE(have.ok);
        EXPECT_TRUE(SamePicture(have.picture, want));
    }
}

// ---- Reading ----------------------------------------------------------------------------

// Reading through the layer gives what the decoder gives, for every file the decoder takes
// (except pictures without pixels), and refuses the rest.
void ExpectReadAgreesWithDecoder(const std::vector<uint8_t>& file, const std::string& path) {
    WriteFile(path, file);
    std::vector<uint8_t> loaded = file;
    // The decoder gets a buffer with a tail of zero bytes behind the file, but is told only the
    // file's own length.
    loaded.resize(file.size() + ESCGP_LOAD_ZERO_TAIL, 0);
    MMIMAGEHEADER want{};
    const OwnedBuffer decoded = AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(file.size()), &want));
    // The decoder accepts a picture with a zero side while the layer does not, so such files count
    // as unreadable here.
    const bool readable = decoded && want.bmiHeader.cx != 0 && want.bmiHeader.cy != 0;
    const LayerRead have = ReadThroughLayer(path, ReadBy::kWhole, kKvxCode);
    // Works in both directions: the layer must neither refuse a file the decoder takes nor accept
    // one it rejects.
    ASSERT_EQ(have.headerRead, readable) << have.error;
    if (!readable) return;
    EXPECT_EQ(have.code, kKvxCode);
    ASSERT_TRUE(have.ok) << have.error;
    EXPECT_EQ(std::memcmp(&have.header, &want, sizeof want), 0);
    EXPECT_EQ(have.data, std::vector<uint8_t>(decoded.get(), decoded.get() + want.bmiHeader.cbImage));
}

TEST(KvxRead, AgreesWithTheDecoderOnBuiltContainers) {
    const Bytes stream = LiteralStream({20, 0, 30, 40, 255, 14});
    // Mixes well-formed and odd containers: an unknown form, a RIFF size of 0, missing sides, a
    // palette cut short, unknown chunks, a chunk length near the 32-bit limit that would wrap when
    // added to an offset, and a file with a palette but no bitmap.
    std::vector<Bytes> files = {
        KvxBuilder{}.Bitmap(3, 2, stream).Build(),
        KvxBuilder{}.Form("KVZ fmt ").FormatBody({1, 2, 3, 4, 5}).PaletteEntries({{1, 2, 3}, {4, 5, 6}}).Bitmap(3, 2, stream).Build(),
        KvxBuilder{}.Form("KVQ fmt ").Bitmap(3, 2, stream).Build(),
        KvxBuilder{}.RiffSize(0).Bitmap(3, 2, stream).Build(),
        KvxBuilder{}.Bitmap(0, 2, stream).Build(),
        KvxBuilder{}.Bitmap(3, 0, stream).Build(),
        KvxBuilder{}.Palette(Bytes(32, 0xFF), {1, 2, 3}).Bitmap(3, 2, stream).Build(),  // triples cut short
        KvxBuilder{}.Chunk("anim", {1, 2}).Chunk("BMP ", {}).Bitmap(3, 2, stream).Build(),
        KvxBuilder{}.ChunkWithLength("junk", 0xFFFFFFF0u, {}).Bitmap(3, 2, stream).Build(),
        KvxBuilder{}.Chunk("pal ", Bytes(10, 0)).Build(),
    };
    // 1999 and 2000 extra chunks are added ahead of the bitmap, so the two files differ by a
    // single chunk. The layer has to follow the decoder on both.
    KvxBuilder many, tooMany;
    for (int i = 0; i < 1999; ++i) many.Chunk("anim", {});
    for (int i = 0; i < 2000; ++i) tooMany.Chunk("anim", {});
    files.push_back(many.Bitmap(3, 2, stream).Build());
    files.push_back(tooMany.Bitmap(3, 2, stream).Build());
    TempDir dir;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        ExpectReadAgreesWithDecoder(files[i], dir / "f.kvx");
    }
}

TEST(KvxRead, AgreesWithTheDecoderOnEveryTruncationAndByteChange) {
    // x * y + 1 gives ten different values between 1 and 13, none with a one-byte code. At 3 bytes
    // each they would need at least 30 bytes for 21 pixels, so the file under test has a
    // renumbered palette.
    Picture picture = MakePicture(7, 3, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * y + 1); });
    // Four colours in blocks of 64 entries, with red at 0, 80, 160 and 240. Few changes mean few
    // stored triples, which keeps the file short for loops that run over each of its bytes.
    for (uint32_t i = 0; i < 256; ++i) picture.colours[i] = {static_cast<uint8_t>(i / 64 * 80), 40, 7};
    TempDir dir;
    ASSERT_TRUE(WriteKvx(dir / "w.kvx", picture, Parse::kOptimal));
    const std::vector<uint8_t> file = ReadFile(dir / "w.kvx");
    // Includes both ends: size 0 is an empty file and the last round is the whole one.
    for (size_t size = 0; size <= file.size(); ++size) {
        SCOPED_TRACE("cut at " + std::to_string(size));
        ExpectReadAgreesWithDecoder({file.begin(), file.begin() + static_cast<ptrdiff_t>(size)}, dir / "t.kvx");
    }
    for (size_t at = 0; at < file.size(); ++at)
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
            std::vector<uint8_t> changed = file;
            changed[at] ^= flip;
            ExpectReadAgreesWithDecoder(changed, dir / "t.kvx");
        }
}

TEST(KvxRead, PictureLargerThanTheOpenAllowsFailsAtTheHeader) {
    TempDir dir;
    // Claims 3.6 billion pixels, yet the stream is just an end code, so the file itself stays
    // tiny.
    WriteFile(dir / "big.kvx", KvxBuilder{}.Bitmap(60000, 60000, {15}).Build());
    MMIOINFO info{};
    info.fccIOProc = kKvxCode;
    // Sets the limit for this open. Opening still succeeds; the refusal comes when the header is
    // queried.
    info.aulInfo[1] = 1000000;
    HMMIO handle = EscGpMmioOpen((dir / "big.kvx").c_str(), &info, ESCGP_MMIO_OPEN_READ);
    ASSERT_NE(handle, nullptr);
    int32_t length = 0;
    EXPECT_NE(EscGpMmioQueryHeaderLength(handle, &length, 0, 0), 0u);
    EscGpMmioClose(handle, 0);
}

// ---- Photographs --------------------------------------------------------------------------

// A photograph quantised to 256 colours as tools/fetch-test-photos.sh stores it: the line
// "IDX8 <width> <height>", 768 palette bytes, then the indices, top row first.
Picture LoadPhoto(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::string magic;
    Picture p;
    in >> magic >> p.width >> p.height;
    // Extraction stops in front of the newline after the height. Without this call the newline
    // would be taken as the first palette byte and shift all that follows by one.
    in.get();
    EXPECT_EQ(magic, "IDX8") << path;
    p.colours.resize(256);
    for (auto& c : p.colours) in.read(reinterpret_cast<char*>(c.data()), 3);
    p.pixels.resize(uint64_t{p.width} * p.height);
    in.read(reinterpret_cast<char*>(p.pixels.data()), static_cast<std::streamsize>(p.pixels.size()));
    // Checked once after the last read, since an earlier failure stays set in the stream. Extra
    // bytes after the indices go unnoticed.
    EXPECT_TRUE(in) << path << " is cut short";
    return p;
}

// Copies the indices row by row and keeps the full palette, so they retain their meaning. The
// rectangle has to lie inside p.
Picture Crop(const Picture& p, uint32_t x0, uint32_t y0, uint32_t width, uint32_t height) {
    Picture c{width, height, {}, p.colours};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) c.pixels.push_back(p.at(x0 + x, y0 + y));
    return c;
}

std::vector<std::filesystem::path> PhotoFiles() {
    const char* folder = std::getenv("ESCGP_TEST_PHOTOS");
    std::vector<std::filesystem::path> files;
    // An unset or empty variable gives an empty list, which the photo tests report as a failure
    // and not as a skip.
    if (!folder || !*folder) return files;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range and no exception,
    // so it ends in the same empty list.
    for (const auto& entry : std::filesystem::directory_iterator{folder, ec})
        if (entry.path().extension() == ".idx8") files.push_back(entry.path());
    // Directory order is unspecified; sorting keeps the order of the tests the same from run to
    // run.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(KvxPhotos, RoundTripInBothParsesWithFastWithin15PercentOfOptimal) {
    const std::vector<std::filesystem::path> photos = PhotoFiles();
    ASSERT_FALSE(photos.empty()) << "set ESCGP_TEST_PHOTOS to a folder filled by tools/fetch-test-photos.sh";
    TempDir dir;
    for (const auto& path : photos) {
        SCOPED_TRACE(path.filename().string());
        const Picture photo = LoadPhoto(path);
        ASSERT_GT(photo.width, 40u);
        ASSERT_GT(photo.height, 40u);
        size_t sizes[2] = {};
        for (const Parse parse : kParses) {
            ASSERT_TRUE(WriteKvx(dir / "photo.kvx", photo, parse)) << EscGpMmioLastError();
            const std::vector<uint8_t> file = ReadFile(dir / "photo.kvx");
            // The comparison serves as the index: 0 holds the fast size and 1 the optimal one.
            sizes[parse == Parse::kOptimal] = file.size();
            const Decoded have = DecodeBytes(file);
            ASSERT_TRUE(have.ok);
            // A photograph's stream stays well inside its bound: its indices are kept.
            EXPECT_TRUE(SamePicture(have.picture, photo));
        }
        EXPECT_LE(sizes[1], sizes[0]);
        // Multiplying before dividing keeps the percentage in whole numbers: an optimal file of
        // 1001 bytes allows 1151 for the fast one. These are file sizes, so the container counts
        // on both sides.
        EXPECT_LE(sizes[0], sizes[1] * 115 / 100) << "fast " << sizes[0] << ", optimal " << sizes[1];
    }
}

TEST(KvxPhotos, CropsOfEveryNarrowWidthRoundTrip) {
    const std::vector<std::filesystem::path> photos = PhotoFiles();
    ASSERT_FALSE(photos.empty()) << "set ESCGP_TEST_PHOTOS to a folder filled by tools/fetch-test-photos.sh";
    TempDir dir;
    for (const auto& path : photos) {
        const Picture photo = LoadPhoto(path);
        for (const uint32_t width : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 16u, 32u})
            for (const uint32_t height : {1u, 2u, 5u, 40u})
                for (const Parse parse : kParses) {
                    SCOPED_TRACE(path.filename().string() + " " + std::to_string(width) + " x " +
                                 std::to_string(height) + " " + Name(parse));
                    // Starts a third across and halfway down, so a 600 x 400 photo is cropped from
                    // (200, 200).
                    const Picture want = Crop(photo, photo.width / 3, photo.height / 2, width, height);
                    // Each crop must be storable, though a narrow one may need its palette
                    // renumbered, hence the two comparisons below. The .kvz name puts these files
                    // in the KVZ form.
                    ASSERT_TRUE(WriteKvx(dir / "crop.kvz", want, parse)) << EscGpMmioLastError();
                    const Decoded have = DecodeBytes(ReadFile(dir / "crop.kvz"));
                    ASSERT_TRUE(have.ok);
                    if (FitsWithIndicesKept(want))
                        EXPECT_TRUE(SamePicture(have.picture, want));
                    else
                        EXPECT_TRUE(SameColours(have.picture, want));
                }
    }
}

}  // namespace
}  // namespace escgp::test
