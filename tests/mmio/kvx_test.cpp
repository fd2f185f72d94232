// The "KVX " IO procedure: every file it writes, in both parses, decodes with the library's
// decoder to exactly the picture it was given; the optimal parse is the shortest stream the
// codes allow (checked against an exhaustive search on tiny pictures); palettes are
// renumbered only when a stream would outgrow the decoder's read bound; reading agrees
// with the decoder. Real photographs come from ESCGP_TEST_PHOTOS (tools/fetch-test-photos.sh).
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
#include "support/kvx_builder.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

using kvx::Parse;

constexpr FOURCC kKvxCode = ESCGP_FOURCC('K', 'V', 'X', ' ');
constexpr Parse kParses[] = {Parse::kFast, Parse::kOptimal};

const char* Name(Parse parse) { return parse == Parse::kFast ? "fast" : "optimal"; }

// An 8-bit picture as tests think of it: top row first, no padding.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;                 // width * height indices
    std::vector<std::array<uint8_t, 3>> colours;  // 256 entries: red, green, blue

    uint8_t at(uint32_t x, uint32_t y) const { return pixels[uint64_t{y} * width + x]; }
};

std::vector<std::array<uint8_t, 3>> DistinctColours() {
    std::vector<std::array<uint8_t, 3>> colours(256);
    for (uint32_t i = 0; i < 256; ++i)
        colours[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)};
    return colours;
}

Picture MakePicture(uint32_t width, uint32_t height, const std::function<uint8_t(uint32_t, uint32_t)>& value) {
    Picture p{width, height, std::vector<uint8_t>(uint64_t{width} * height), DistinctColours()};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) p.pixels[uint64_t{y} * width + x] = value(x, y);
    return p;
}

Picture RandomPicture(uint32_t width, uint32_t height, const std::vector<uint8_t>& alphabet, uint32_t seed) {
    std::mt19937 random{seed};
    std::uniform_int_distribution<size_t> pick{0, alphabet.size() - 1};
    return MakePicture(width, height, [&](uint32_t, uint32_t) { return alphabet[pick(random)]; });
}

std::vector<uint8_t> AllValues() {
    std::vector<uint8_t> all(256);
    for (uint32_t i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    return all;
}

// The rows as the encoder takes them: top row first, padded, slack behind.
std::vector<uint8_t> PaddedRows(const Picture& p) {
    const uint32_t stride = p.width + kvx::RowPadding(p.width);
    std::vector<uint8_t> rows(uint64_t{stride} * p.height + kvx::kRowsSlack, 0);
    for (uint32_t y = 0; y < p.height; ++y)
        std::copy_n(p.pixels.begin() + uint64_t{y} * p.width, p.width, rows.begin() + uint64_t{y} * stride);
    return rows;
}

kvx::Codes Encode(const Picture& p, Parse parse) {
    const std::vector<uint8_t> rows = PaddedRows(p);
    return kvx::EncodeCodes({p.width, p.height, p.width + kvx::RowPadding(p.width), rows.data()}, parse);
}

// Writes p through the multimedia layer. Padding bytes in the handed-over buffer hold
// 0xA5, which the file must not carry. True when the layer committed the file.
bool WriteKvx(const std::string& path, const Picture& p, Parse parse) {
    MMIMAGEHEADER header{};
    const OwnedBuffer buffer = AdoptBuffer(EscGpAllocateImage(
        &header, static_cast<uint16_t>(p.width), static_cast<uint16_t>(p.height), 8));
    if (!buffer) return false;
    const uint64_t stride = EscGpRowStride(&header);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t* row = buffer.get() + (p.height - 1 - y) * stride;  // bottom-up
        std::copy_n(p.pixels.begin() + uint64_t{y} * p.width, p.width, row);
        std::fill(row + p.width, row + stride, uint8_t{0xA5});
    }
    for (uint32_t i = 0; i < 256; ++i)
        header.bmiColors[i] = RGB2{p.colours[i][2], p.colours[i][1], p.colours[i][0], 0};

    MMIOINFO info{};
    info.fccIOProc = kKvxCode;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    if (parse == Parse::kOptimal) info.aulInfo[0] = ESCGP_MMIO_KVX_OPTIMAL;
    HMMIO handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_WRITE);
    if (!handle) return false;
    int32_t written = 0;
    if (EscGpMmioSetHeader(handle, &header, sizeof header, &written, 0, 0) != 0) {
        EscGpMmioClose(handle, 0);
        return false;
    }
    // Two writes, split inside a row, as a caller may hand the data over.
    const int64_t size = static_cast<int64_t>(header.bmiHeader.cbImage);
    const int64_t first = size / 2 + 1 < size ? size / 2 + 1 : size;
    EXPECT_EQ(EscGpMmioWrite(handle, buffer.get(), first), first);
    if (size > first) {
        EXPECT_EQ(EscGpMmioWrite(handle, buffer.get() + first, size - first), size - first);
    }
    return EscGpMmioClose(handle, 0) == 0;
}

// Decodes a whole file with the library's decoder, as the converter does.
struct Decoded {
    bool ok = false;
    Picture picture;
};
Decoded DecodeBytes(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> loaded = file;
    loaded.resize(file.size() + ESCGP_LOAD_ZERO_TAIL, 0);  // as LoadSourceFile leaves it
    MMIMAGEHEADER header{};
    const OwnedBuffer buffer = AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(file.size()), &header));
    Decoded d;
    if (!buffer) return d;
    d.ok = true;
    Picture& p = d.picture;
    p.width = header.bmiHeader.cx;
    p.height = header.bmiHeader.cy;
    p.colours.resize(256);
    for (uint32_t i = 0; i < 256; ++i)
        p.colours[i] = {header.bmiColors[i].bRed, header.bmiColors[i].bGreen, header.bmiColors[i].bBlue};
    const uint64_t stride = EscGpRowStride(&header);
    p.pixels.resize(uint64_t{p.width} * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        std::copy_n(buffer.get() + (p.height - 1 - y) * stride, p.width, p.pixels.begin() + uint64_t{y} * p.width);
    return d;
}

// Same sizes, same indices, same palette.
::testing::AssertionResult SamePicture(const Picture& have, const Picture& want) {
    if (have.width != want.width || have.height != want.height)
        return ::testing::AssertionFailure() << "have " << have.width << " x " << have.height << ", want "
                                             << want.width << " x " << want.height;
    for (uint32_t i = 0; i < 256; ++i)
        if (have.colours[i] != want.colours[i])
            return ::testing::AssertionFailure() << "palette entry " << i << " differs";
    for (size_t i = 0; i < want.pixels.size(); ++i)
        if (have.pixels[i] != want.pixels[i])
            return ::testing::AssertionFailure() << "pixel " << i % want.width << "," << i / want.width << ": have "
                                                 << int{have.pixels[i]} << ", want " << int{want.pixels[i]};
    return ::testing::AssertionSuccess();
}

// Same sizes and the same colour at every pixel, through a one-to-one renumbering of the
// indices that are used.
::testing::AssertionResult SameColours(const Picture& have, const Picture& want) {
    if (have.width != want.width || have.height != want.height)
        return ::testing::AssertionFailure() << "sizes differ";
    std::array<int, 256> newIndexOf;
    newIndexOf.fill(-1);
    for (size_t i = 0; i < want.pixels.size(); ++i) {
        const uint8_t was = want.pixels[i], is = have.pixels[i];
        if (have.colours[is] != want.colours[was])
            return ::testing::AssertionFailure() << "pixel " << i << " changed colour";
        if (newIndexOf[was] == -1) newIndexOf[was] = is;
        if (newIndexOf[was] != is)
            return ::testing::AssertionFailure() << "index " << int{was} << " became two indices";
    }
    std::set<int> targets;
    for (const int v : newIndexOf)
        if (v >= 0 && !targets.insert(v).second)
            return ::testing::AssertionFailure() << "two indices became " << v;
    return ::testing::AssertionSuccess();
}

bool FitsWithIndicesKept(const Picture& p) {
    return kvx::FitsReadBound(Encode(p, Parse::kOptimal), uint64_t{p.width} * p.height);
}

// ---- Writing and decoding back ----------------------------------------------------------

struct Pattern {
    const char* name;
    std::function<uint8_t(uint32_t, uint32_t)> value;
};

// Structured pictures, values without one-byte literals included: they come in runs or
// repeat, so the streams fit their bound, with the pictures' own indices where they can.
const std::vector<Pattern>& Patterns() {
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

constexpr uint32_t kWidths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 64, 4097};
constexpr uint32_t kHeights[] = {1, 2, 3, 7};

TEST(KvxWrite, PatternsDecodeToTheSamePictureForEveryWidth) {
    TempDir dir;
    int kept = 0;
    for (const Pattern& pattern : Patterns())
        for (const uint32_t width : kWidths)
            for (const uint32_t height : kHeights)
                for (const Parse parse : kParses) {
                    SCOPED_TRACE(std::string{pattern.name} + " " + std::to_string(width) + " x " +
                                 std::to_string(height) + " " + Name(parse));
                    const Picture want = MakePicture(width, height, pattern.value);
                    const std::string path = dir / "p.kvx";
                    ASSERT_TRUE(WriteKvx(path, want, parse)) << EscGpMmioLastError();
                    const Decoded have = DecodeBytes(ReadFile(path));
                    ASSERT_TRUE(have.ok);
                    if (FitsWithIndicesKept(want)) {
                        EXPECT_TRUE(SamePicture(have.picture, want));
                        ++kept;
                    } else {
                        EXPECT_TRUE(SameColours(have.picture, want));
                    }
                }
    EXPECT_GT(kept, 400);
}

// Random pictures: of values with one-byte literals (they always fit), of few values (long
// codes), and of all 256 values (which may need renumbering, or not fit at all).
TEST(KvxWrite, RandomPicturesDecodeToTheirColours) {
    const std::vector<uint8_t> oneByte = {14, 16, 17, 100, 200, 239};
    const std::vector<uint8_t> few = {0, 15, 20, 240, 255};
    const std::vector<uint8_t> all = AllValues();
    TempDir dir;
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
                    std::filesystem::remove(path);
                    const bool written = WriteKvx(path, want, parse);
                    if (alphabet == &oneByte) {
                        ASSERT_TRUE(written);
                    }
                    if (!written) {
                        EXPECT_FALSE(std::filesystem::exists(path));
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
    EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0}));
}

// ---- Renumbering and pictures that cannot be stored -------------------------------------

TEST(KvxWrite, RenumbersThePaletteWhenTheStreamWouldOutgrowItsBound) {
    // Values 0..13 each take a 3-byte code; 1 x 14 of them needs 42 bytes for a 14-byte bound.
    const Picture want = MakePicture(1, 14, [](uint32_t, uint32_t y) { return static_cast<uint8_t>(y); });
    ASSERT_FALSE(FitsWithIndicesKept(want));
    TempDir dir;
    for (const Parse parse : kParses) {
        ASSERT_TRUE(WriteKvx(dir / "r.kvx", want, parse)) << EscGpMmioLastError();
        const Decoded have = DecodeBytes(ReadFile(dir / "r.kvx"));
        ASSERT_TRUE(have.ok);
        EXPECT_TRUE(SameColours(have.picture, want));
        for (const uint8_t v : have.picture.pixels) EXPECT_TRUE(kvx::HasOneByteCode(v)) << int{v};
    }
}

TEST(KvxWrite, RenumberingGivesTheMostFrequentIndicesOneByteCodes) {
    // 240 distinct values: 0..239; value 0 appears most, then 1, ... so 0..13 and 15
    // must move, and the rarest one-byte values make room for them.
    std::vector<uint8_t> pixels;
    for (uint32_t v = 0; v < 240; ++v)
        for (uint32_t n = 0; n < 300 - v; ++n) pixels.push_back(static_cast<uint8_t>(v));
    const Picture p{static_cast<uint32_t>(pixels.size()), 1, pixels, DistinctColours()};
    const std::vector<uint8_t> rows = PaddedRows(p);
    const std::array<uint8_t, 256> index =
        kvx::FrequencyRenumbering({p.width, 1, p.width + kvx::RowPadding(p.width), rows.data()});
    std::set<uint8_t> images(index.begin(), index.end());
    EXPECT_EQ(images.size(), 256u);  // a permutation
    for (uint32_t v = 0; v < 225; ++v) EXPECT_TRUE(kvx::HasOneByteCode(index[v])) << v;
    for (uint32_t v = 16; v < 225; ++v) EXPECT_EQ(index[v], v);  // already fine: kept
    for (uint32_t v = 225; v < 240; ++v) EXPECT_FALSE(kvx::HasOneByteCode(index[v])) << v;
}

TEST(KvxWrite, APictureNoStreamCanHoldLeavesNoFile) {
    // 256 different values, each once: 31 of them cost 3 bytes whatever their numbers, so
    // 318 bytes are needed where the decoder reads 256.
    std::vector<uint8_t> values = AllValues();
    std::shuffle(values.begin(), values.end(), std::mt19937{7});
    const Picture want = MakePicture(16, 16, [&](uint32_t x, uint32_t y) { return values[y * 16 + x]; });
    TempDir dir;
    const std::string path = dir / "none.kvx";
    WriteFile(path, {1, 2, 3});
    for (const Parse parse : kParses) {
        EXPECT_FALSE(WriteKvx(path, want, parse));
        EXPECT_NE(std::string{EscGpMmioLastError()}.find("cannot be stored as KVX"), std::string::npos)
            << EscGpMmioLastError();
        EXPECT_EQ(ReadFile(path), (std::vector<uint8_t>{1, 2, 3}));  // untouched
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir.path()}, {}), 1);
}

// A source may use codes the encoder never emits: a back-reference of distance 1 and
// length 4 after v copies its group of four before writing it, so it gives v 0 0 0 for
// 3 bytes. 256 units "v v 0 0 0", one per value, take 1086 bytes that way; with the
// encoder's codes they need more than 1280 under any numbering, so the write must fail.
TEST(KvxWrite, TheConverterExitsWith6WhenThePictureCannotBeStored) {
    Bytes stream;
    for (uint32_t v = 0; v < 256; ++v) {
        const auto value = static_cast<uint8_t>(v);
        if (kvx::HasOneByteCode(value))
            stream.push_back(value == 14 ? value : static_cast<uint8_t>(value + 16));
        else
            stream.insert(stream.end(), {0, 0, value});
        stream.insert(stream.end(), {16, 0, 3});
    }
    stream.push_back(15);
    const Bytes source = KvxBuilder{}.Bitmap(1280, 1, stream).Build();
    const Decoded decoded = DecodeBytes(source);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.picture.at(5 * 20, 0), 20);
    EXPECT_EQ(decoded.picture.at(5 * 20 + 1, 0), 20);
    EXPECT_EQ(decoded.picture.at(5 * 20 + 2, 0), 0);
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
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

struct FormCase {
    const char* name;
    const char* form;
};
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
        ASSERT_GE(file.size(), 20u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
        EXPECT_EQ(Le32(file, 4), file.size() - 8);
        EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), c.form);
        // Chunks: exactly one "pal " and then one "bmp " that ends the file.
        size_t at = 20 + Le32(file, 16);
        std::vector<std::string> tags;
        while (at + 8 <= file.size()) {
            tags.emplace_back(file.begin() + static_cast<ptrdiff_t>(at), file.begin() + static_cast<ptrdiff_t>(at) + 4);
            if (tags.back() == "bmp ") {
                EXPECT_EQ(file[at + 8] | file[at + 9] << 8, 5);
                EXPECT_EQ(file[at + 10] | file[at + 11] << 8, 3);
                EXPECT_TRUE(std::all_of(file.begin() + static_cast<ptrdiff_t>(at) + 12,
                                        file.begin() + static_cast<ptrdiff_t>(at) + 32, [](uint8_t b) { return b == 0; }));
            }
            at += 8 + Le32(file, at + 4);
        }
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
        size_t triples;
    };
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
        EXPECT_EQ(Le32(file, pal + 4), 36 + 3 * c.triples);
        const Decoded have = DecodeBytes(file);
        ASSERT_TRUE(have.ok);
        EXPECT_TRUE(SamePicture(have.picture, want));
    }
}

// ---- The header step --------------------------------------------------------------------

uint32_t SetHeaderResult(const MMIMAGEHEADER& header, const std::string& path) {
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
        EXPECT_EQ(SetHeaderResult(header, dir / "h.kvx") == 0, c.accepted)
            << c.cx << " x " << c.cy << " at " << c.bits << " bits";
        if (!c.accepted) {
            EXPECT_FALSE(std::filesystem::exists(dir / "h.kvx"));
        }
    }
}

TEST(KvxWrite, PicturesWithoutPixelsDecodeAsSuch) {
    TempDir dir;
    for (const auto& [width, height] : {std::pair{0u, 0u}, std::pair{0u, 9u}, std::pair{9u, 0u}}) {
        const Picture want = MakePicture(width, height, [](uint32_t, uint32_t) { return uint8_t{1}; });
        ASSERT_TRUE(WriteKvx(dir / "e.kvx", want, Parse::kFast));
        const Decoded have = DecodeBytes(ReadFile(dir / "e.kvx"));
        ASSERT_TRUE(have.ok);
        EXPECT_TRUE(SamePicture(have.picture, want));
    }
}

// ---- The parses -------------------------------------------------------------------------

// The shortest stream under the encoder's rules, by trying every code at every pixel:
// literals, runs of every length, back-references of every distance and length, each
// checked byte by byte against the rows it would copy from.
uint64_t BruteForceShortest(const Picture& p) {
    const uint32_t pad = kvx::RowPadding(p.width);
    const uint32_t stride = p.width + pad;
    const std::vector<uint8_t> rows = PaddedRows(p);
    const uint64_t n = uint64_t{p.width} * p.height;
    auto position = [&](uint64_t i) { return i / p.width * stride + i % p.width; };
    // Codes may cross row ends only when rows have no padding.
    auto left = [&](uint64_t i) { return pad == 0 ? n - i : p.width - i % p.width; };
    std::vector<uint64_t> best(n + 1, UINT64_MAX);
    best[n] = 0;
    for (uint64_t i = n; i-- > 0;) {
        const uint64_t at = position(i);
        const uint8_t v = rows[at];
        if (kvx::HasOneByteCode(v)) best[i] = std::min(best[i], 1 + best[i + 1]);
        for (uint64_t k = 1; k <= std::min<uint64_t>(3584, left(i)) && rows[at + k - 1] == v; ++k)
            best[i] = std::min(best[i], 3 + best[i + k]);
        for (uint64_t d = 1; d <= std::min<uint64_t>(4096, at); ++d) {
            const uint64_t longest = std::min<uint64_t>({256, left(i), d <= 3 ? uint64_t{3} : uint64_t{256}});
            for (uint64_t k = 1; k <= longest && rows[at + k - 1 - d] == rows[at + k - 1]; ++k)
                best[i] = std::min(best[i], 3 + best[i + k]);
        }
    }
    return best[0];
}

TEST(KvxParse, OptimalEqualsExhaustiveSearchOnTinyPictures) {
    // Alphabets that make runs and repeats likely, with and without one-byte literals.
    const std::vector<std::vector<uint8_t>> alphabets = {
        {20, 21}, {0, 20}, {0, 5}, {15, 240, 30}, {14, 16, 0, 255}, {20, 21, 22, 23, 24, 0},
    };
    uint32_t seed = 100;
    int checked = 0;
    for (const auto& alphabet : alphabets)
        for (uint32_t width = 1; width <= 9; ++width)
            for (uint32_t height = 1; width * height <= 40; ++height)
                for (int repeat = 0; repeat < 3; ++repeat) {
                    const Picture p = RandomPicture(width, height, alphabet, seed++);
                    const uint64_t want = BruteForceShortest(p);
                    const kvx::Codes optimal = Encode(p, Parse::kOptimal);
                    ASSERT_EQ(optimal.bytes.size(), want)
                        << width << " x " << height << " seed " << seed - 1;
                    EXPECT_LE(optimal.bytes.size(), Encode(p, Parse::kFast).bytes.size());
                    ++checked;
                }
    EXPECT_GT(checked, 500);
}

// Row 1 repeats row 0 moved by `shift` pixels: at 4 the copies lie exactly 4096 bytes back,
// the farthest a back-reference reaches; at 3 they lie 4097 back, out of reach.
TEST(KvxParse, OptimalEqualsExhaustiveSearchAtTheWindowEdge) {
    for (const uint32_t shift : {3u, 4u}) {
        std::vector<uint8_t> oneByte;
        for (uint32_t v = 16; v <= 239; ++v) oneByte.push_back(static_cast<uint8_t>(v));
        const Picture first = RandomPicture(4100, 1, oneByte, shift);
        const Picture p = MakePicture(4100, 2, [&](uint32_t x, uint32_t y) {
            return y == 0 ? first.pixels[x] : first.pixels[std::min(x + shift, 4099u)];
        });
        const size_t optimal = Encode(p, Parse::kOptimal).bytes.size();
        EXPECT_EQ(optimal, BruteForceShortest(p)) << "shift " << shift;
        if (shift == 4) {
            EXPECT_LT(optimal, 4100u + 200u);  // row 1 as copies
        } else {
            EXPECT_GT(optimal, 8000u);  // out of reach: literals
        }
    }
}

TEST(KvxParse, OptimalIsNeverLongerThanFast) {
    uint32_t seed = 5000;
    for (const uint32_t width : {1u, 3u, 4u, 13u, 64u, 100u, 4097u})
        for (const uint32_t height : {1u, 5u, 40u}) {
            const Picture random = RandomPicture(width, height, {0, 16, 17, 18, 240}, seed++);
            const Picture pattern = MakePicture(width, height, [&](uint32_t x, uint32_t y) {
                return static_cast<uint8_t>(((x / 5) ^ (y / 3)) % 6 + (x % 17 == 0 ? 240 : 20));
            });
            for (const Picture* p : {&random, &pattern}) {
                const size_t fast = Encode(*p, Parse::kFast).bytes.size();
                const size_t optimal = Encode(*p, Parse::kOptimal).bytes.size();
                EXPECT_LE(optimal, fast) << width << " x " << height;
            }
        }
}

// Pictures of a million pixels and more take the fast parse in bands of rows on several
// threads, back-references reaching into the band before: the stream decodes exactly, does
// not depend on the number of threads, stays close to the optimal parse, and stops at its
// limit like the one-pass parse. Padded rows are coded row by row, unpadded ones as one
// stretch a band.
TEST(KvxParse, LargePicturesTakeTheFastParseInBands) {
    for (const uint32_t width : {1031u, 1024u}) {
        SCOPED_TRACE(width);
        std::mt19937 random{width};
        // Blocks that repeat along and across rows, runs, and noise in values with and
        // without one-byte literals.
        const Picture p = MakePicture(width, 1030, [&](uint32_t x, uint32_t y) {
            const uint32_t noise = random() % 16;
            if (noise == 0) return static_cast<uint8_t>(random() % 256);
            if ((x / 37 + y / 29) % 3 == 0) return static_cast<uint8_t>(240 + (y / 29) % 16);
            return static_cast<uint8_t>(((x / 7) * 31 + (y / 5) * 17) % 200 + 20);
        });
        const std::vector<uint8_t> rows = PaddedRows(p);
        const kvx::Rows r{width, 1030, width + kvx::RowPadding(width), rows.data()};
        EscGpMmioSetCoderThreads(1);
        const kvx::Codes one = kvx::EncodeCodes(r, Parse::kFast);
        EscGpMmioSetCoderThreads(3);
        const kvx::Codes three = kvx::EncodeCodes(r, Parse::kFast);
        EscGpMmioSetCoderThreads(0);
        ASSERT_TRUE(three.complete);
        EXPECT_TRUE(one.bytes == three.bytes);
        EXPECT_EQ(one.lastCodeStart, three.lastCodeStart);

        TempDir dir;
        ASSERT_TRUE(WriteKvx(dir / "big.kvx", p, Parse::kFast)) << EscGpMmioLastError();
        const Decoded have = DecodeBytes(ReadFile(dir / "big.kvx"));
        ASSERT_TRUE(have.ok);
        EXPECT_TRUE(SamePicture(have.picture, p));

        const size_t optimal = kvx::EncodeCodes(r, Parse::kOptimal).bytes.size();
        EXPECT_LE(three.bytes.size(), optimal * 115 / 100);
        EXPECT_FALSE(kvx::EncodeCodes(r, Parse::kFast, three.bytes.size() - 1).complete);
        EXPECT_TRUE(kvx::EncodeCodes(r, Parse::kFast, three.bytes.size()).complete);
    }
}

TEST(KvxParse, StopsAtItsLimit) {
    const Picture p = RandomPicture(40, 40, AllValues(), 9);
    for (const Parse parse : kParses) {
        const kvx::Codes whole = Encode(p, parse);
        ASSERT_TRUE(whole.complete);
        const std::vector<uint8_t> rows = PaddedRows(p);
        const kvx::Rows r{40, 40, 40, rows.data()};
        EXPECT_FALSE(kvx::EncodeCodes(r, parse, whole.bytes.size() - 1).complete) << Name(parse);
        EXPECT_TRUE(kvx::EncodeCodes(r, parse, whole.bytes.size()).complete) << Name(parse);
    }
}

// ---- Reading ----------------------------------------------------------------------------

// Reading through the layer gives what the decoder gives, for every file the decoder takes
// (except pictures without pixels), and refuses the rest.
void ExpectReadAgreesWithDecoder(const std::vector<uint8_t>& file, const std::string& path) {
    WriteFile(path, file);
    std::vector<uint8_t> loaded = file;
    loaded.resize(file.size() + ESCGP_LOAD_ZERO_TAIL, 0);
    MMIMAGEHEADER want{};
    const OwnedBuffer decoded = AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(file.size()), &want));
    const bool readable = decoded && want.bmiHeader.cx != 0 && want.bmiHeader.cy != 0;
    const LayerRead have = ReadThroughLayer(path, ReadBy::kWhole, kKvxCode);
    ASSERT_EQ(have.headerRead, readable) << have.error;
    if (!readable) return;
    EXPECT_EQ(have.code, kKvxCode);
    ASSERT_TRUE(have.ok) << have.error;
    EXPECT_EQ(std::memcmp(&have.header, &want, sizeof want), 0);
    EXPECT_EQ(have.data, std::vector<uint8_t>(decoded.get(), decoded.get() + want.bmiHeader.cbImage));
}

TEST(KvxRead, AgreesWithTheDecoderOnBuiltContainers) {
    const Bytes stream = LiteralStream({20, 0, 30, 40, 255, 14});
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
    Picture picture = MakePicture(7, 3, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * y + 1); });
    for (uint32_t i = 0; i < 256; ++i) picture.colours[i] = {static_cast<uint8_t>(i / 64 * 80), 40, 7};
    TempDir dir;
    ASSERT_TRUE(WriteKvx(dir / "w.kvx", picture, Parse::kOptimal));
    const std::vector<uint8_t> file = ReadFile(dir / "w.kvx");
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
    WriteFile(dir / "big.kvx", KvxBuilder{}.Bitmap(60000, 60000, {15}).Build());
    MMIOINFO info{};
    info.fccIOProc = kKvxCode;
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
    in.get();
    EXPECT_EQ(magic, "IDX8") << path;
    p.colours.resize(256);
    for (auto& c : p.colours) in.read(reinterpret_cast<char*>(c.data()), 3);
    p.pixels.resize(uint64_t{p.width} * p.height);
    in.read(reinterpret_cast<char*>(p.pixels.data()), static_cast<std::streamsize>(p.pixels.size()));
    EXPECT_TRUE(in) << path << " is cut short";
    return p;
}

Picture Crop(const Picture& p, uint32_t x0, uint32_t y0, uint32_t width, uint32_t height) {
    Picture c{width, height, {}, p.colours};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) c.pixels.push_back(p.at(x0 + x, y0 + y));
    return c;
}

std::vector<std::filesystem::path> PhotoFiles() {
    const char* folder = std::getenv("ESCGP_TEST_PHOTOS");
    std::vector<std::filesystem::path> files;
    if (!folder || !*folder) return files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator{folder, ec})
        if (entry.path().extension() == ".idx8") files.push_back(entry.path());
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
            sizes[parse == Parse::kOptimal] = file.size();
            const Decoded have = DecodeBytes(file);
            ASSERT_TRUE(have.ok);
            // A photograph's stream stays well inside its bound: its indices are kept.
            EXPECT_TRUE(SamePicture(have.picture, photo));
        }
        EXPECT_LE(sizes[1], sizes[0]);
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
                    const Picture want = Crop(photo, photo.width / 3, photo.height / 2, width, height);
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
