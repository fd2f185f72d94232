// The KVX encoder: the optimal parse is the shortest stream the codes allow (checked against
// an exhaustive search on tiny pictures) and never longer than the fast one; large pictures
// are parsed in bands without depending on the number of threads; both parses stop at their
// limit; renumbering gives the most frequent indices one-byte codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "escgp/mmio.h"
#include "encode/kvx_encoder.h"
#include "support/kvx_pictures.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

using kvx::Parse;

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

// Long runs and repeats, where the optimal parse walks through long codes a position at a
// time and measures only what the position before did not: runs longer than a word, rows
// repeated whole or shifted (the copies from above), short periods (copies of distance 4 and
// more whose nearest candidates lie closer than 4).
TEST(KvxParse, OptimalEqualsExhaustiveSearchThroughLongCodes) {
    struct Case {
        const char* name;
        uint32_t width;
        uint32_t height;
        std::function<uint8_t(uint32_t, uint32_t)> value;
    };
    const Case cases[] = {
        {"runs of 9 to 60", 97, 6, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 7 + y * 3) / (9 + y * 10) % 3 * 100 + 5); }},
        {"runs across unpadded rows", 64, 8, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((y * 64 + x) / 45 % 2 ? 0 : 20); }},
        {"rows repeated", 70, 7, [](uint32_t x, uint32_t) { return static_cast<uint8_t>((x * x) % 11 + 16); }},
        {"rows shifted by one", 61, 9, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(((x + y) * 5) % 13 + 3); }},
        {"period 2", 301, 2, [](uint32_t x, uint32_t) { return static_cast<uint8_t>(x % 2 ? 63 : 0); }},
        {"period 3, one break", 300, 2, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(x == 150 + y ? 9 : x % 3 * 40); }},
        {"runs of one colour between periods", 200, 3, [](uint32_t x, uint32_t) { return static_cast<uint8_t>(x % 50 < 30 ? 192 : x % 5 * 30); }},
    };
    for (const Case& c : cases) {
        const Picture p = MakePicture(c.width, c.height, c.value);
        const kvx::Codes optimal = Encode(p, Parse::kOptimal);
        EXPECT_EQ(optimal.bytes.size(), BruteForceShortest(p)) << c.name;
        EXPECT_LE(optimal.bytes.size(), Encode(p, Parse::kFast).bytes.size()) << c.name;
    }
}

// The parses keep tables between pictures on each thread; what one picture leaves there
// must not change another's stream. Every stream made after pictures of other sizes equals
// the one a thread that never encoded before makes.
TEST(KvxParse, StreamsDoNotDependOnThePicturesBefore) {
    std::vector<Picture> pictures;
    uint32_t seed = 7000;
    for (const uint32_t width : {1u, 5u, 64u, 333u, 4097u})
        for (const uint32_t height : {1u, 3u, 20u}) {
            pictures.push_back(RandomPicture(width, height, {0, 16, 17, 18, 240}, seed++));
            pictures.push_back(MakePicture(width, height, [&](uint32_t x, uint32_t y) {
                return static_cast<uint8_t>((x / 3 + y * 7) % 9 * 20);
            }));
        }
    for (const Parse parse : {Parse::kFast, Parse::kOptimal}) {
        std::vector<std::vector<uint8_t>> fresh(pictures.size());
        for (size_t i = 0; i < pictures.size(); ++i)
            std::thread{[&] { fresh[i] = Encode(pictures[i], parse).bytes; }}.join();
        // In turn from the largest to the smallest and back, all on this thread.
        for (size_t k = 0; k < 2 * pictures.size(); ++k) {
            const size_t i = k < pictures.size() ? pictures.size() - 1 - k : k - pictures.size();
            EXPECT_EQ(Encode(pictures[i], parse).bytes, fresh[i])
                << Name(parse) << " " << pictures[i].width << " x " << pictures[i].height;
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

TEST(KvxRenumbering, GivesTheMostFrequentIndicesOneByteCodes) {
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

}  // namespace
}  // namespace escgp::test
