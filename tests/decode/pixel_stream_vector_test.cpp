// The vector literal paths of the stream expansion against the plain one: every byte of the
// buffer, spare bytes included, must come out the same on streams built to put a stretch's
// end everywhere it can be, and on random streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "decode/pixel_stream.h"
#include "escgp/decode.h"
#include "fixtures/kvx_builder.h"

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using escgp::fixtures::Bytes;
using escgp::kvx::ExpandPixelStreamWith;
using escgp::kvx::HasLiteralPath;
using escgp::kvx::LiteralPath;

constexpr LiteralPath kVectorPaths[] = {LiteralPath::kSse2, LiteralPath::kAvx2};

const char* Name(LiteralPath path) {
    switch (path) {
        case LiteralPath::kPlain: return "plain";
        case LiteralPath::kSse2: return "SSE2";
        case LiteralPath::kAvx2: return "AVX2";
    }
    return "?";
}

// A stream held so that reading past its readable bytes faults at once: they end where a
// page that cannot be read begins (where pages can be mapped; elsewhere in an allocation of
// exactly their size, which the address sanitizer guards).
class Held {
public:
    Held(const Bytes& stream, uint64_t readable) : readable_(std::min<uint64_t>(readable, stream.size())) {
#if defined(__unix__)
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (readable_ + page - 1) / page * page + page;
        void* map = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc{};
        base_ = static_cast<uint8_t*>(map);
        mprotect(base_ + mapped_ - page, page, PROT_NONE);
        data_ = base_ + mapped_ - page - readable_;
#else
        copy_.reset(new uint8_t[readable_ + 1]);  // + 1: a real pointer when nothing is readable
        data_ = copy_.get();
#endif
        std::copy_n(stream.begin(), readable_, data_);
    }
#if defined(__unix__)
    ~Held() { munmap(base_, mapped_); }
#endif
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    const uint8_t* data() const { return data_; }
    uint64_t readable() const { return readable_; }

private:
    uint64_t readable_;
    uint8_t* data_ = nullptr;
#if defined(__unix__)
    uint8_t* base_ = nullptr;
    size_t mapped_ = 0;
#else
    std::unique_ptr<uint8_t[]> copy_;
#endif
};

// The buffer as allocation makes it: zero-filled rows and 64 spare bytes.
Bytes ExpandWith(LiteralPath path, const Held& held, uint16_t width, uint16_t height) {
    const size_t rows = size_t{height} * (width + (4 - width % 4) % 4);
    Bytes buffer(rows + 64, 0);
    EXPECT_TRUE(ExpandPixelStreamWith(path, held.data(), held.readable(), buffer.data(), width, height));
    return buffer;
}

// Every available vector path gives the plain path's buffer, byte for byte. `what` names
// the case in failure messages.
void ExpectSameAsPlain(const Bytes& stream, uint64_t readable, uint16_t width, uint16_t height,
                       const std::string& what) {
    const Held held{stream, readable};
    const Bytes plain = ExpandWith(LiteralPath::kPlain, held, width, height);
    for (const LiteralPath path : kVectorPaths) {
        if (!HasLiteralPath(path)) continue;
        const Bytes vector = ExpandWith(path, held, width, height);
        ASSERT_EQ(vector.size(), plain.size());
        const auto diff = std::mismatch(vector.begin(), vector.end(), plain.begin());
        ASSERT_TRUE(diff.first == vector.end())
            << Name(path) << " differs at byte " << (diff.first - vector.begin()) << " of "
            << vector.size() << " (" << what << ", width " << width << ", height " << height
            << ", readable " << held.readable() << ")";
    }
}

void ExpectSameAsPlain(const Bytes& stream, uint16_t width, uint16_t height, const std::string& what) {
    ExpectSameAsPlain(stream, stream.size(), width, height, what);
}

// Literal codes of every kind: 14, 32 and 255 at the edges, the rest drawn at random.
Bytes Literals(size_t count, std::mt19937& random) {
    std::uniform_int_distribution<int> pick{0, 255};
    Bytes codes(count);
    for (auto& c : codes) {
        const int r = pick(random);
        c = r < 16 ? uint8_t{14} : r < 24 ? uint8_t{32} : r < 32 ? uint8_t{255} : static_cast<uint8_t>(32 + r % 224);
    }
    return codes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(LiteralPaths, PlainIsAlwaysThereAndSse2OnEveryX8664) {
    EXPECT_TRUE(HasLiteralPath(LiteralPath::kPlain));
#if defined(__x86_64__)
    EXPECT_TRUE(HasLiteralPath(LiteralPath::kSse2));
#endif
    EXPECT_TRUE(HasLiteralPath(escgp::kvx::BestLiteralPath()));
}

TEST(LiteralPaths, KnownRowsFromEveryPath) {
    // Width 37 (padding 3), two rows, 74 literal codes in one stretch: code c gives c - 16,
    // 14 gives 14; each row is followed by three zeros.
    Bytes stream;
    Bytes want;
    for (int row = 0; row < 2; ++row) {
        for (int x = 0; x < 37; ++x) {
            const uint8_t code = x % 9 == 4 ? uint8_t{14} : static_cast<uint8_t>(40 + x + row);
            stream.push_back(code);
            want.push_back(code == 14 ? uint8_t{14} : static_cast<uint8_t>(code - 16));
        }
        want.insert(want.end(), {0, 0, 0});
    }
    want.resize(want.size() + 64, 0);
    const Held held{stream, stream.size()};
    for (const LiteralPath path : {LiteralPath::kPlain, LiteralPath::kSse2, LiteralPath::kAvx2}) {
        if (!HasLiteralPath(path)) continue;
        EXPECT_EQ(ExpandWith(path, held, 37, 2), want) << Name(path);
    }
}

TEST(LiteralPaths, LiteralStretchesCrossingRowEnds) {
    std::mt19937 random{11};
    for (uint16_t width = 1; width <= 70; ++width) {
        const uint16_t height = 5;
        // Exactly the read bound, then with an end code, then one picture's worth too many.
        const Bytes codes = Literals(size_t{width} * height, random);
        ExpectSameAsPlain(codes, width, height, "literals to the read bound");
        ExpectSameAsPlain(Concat({codes, {15}}), width, height, "literals, end code");
        ExpectSameAsPlain(Concat({codes, Literals(size_t{width} * height, random)}), width, height,
                          "literals past the read bound");
    }
}

TEST(LiteralPaths, EveryOtherCodeEndsTheStretchAtEveryPosition) {
    std::mt19937 random{12};
    // An end code, a run of 5, a back-reference of 3 from 2 back, and the same codes cut
    // short by the readable end.
    const Bytes stoppers[] = {{15}, {0, 4, 9}, {16, 1, 2}, {13, 255, 7}, {31, 255, 255}};
    for (const uint16_t width : std::initializer_list<uint16_t>{3, 16, 33, 64, 70, 100}) {
        for (size_t at = 0; at < 70; ++at) {
            const Bytes head = Literals(at, random);
            const Bytes tail = Literals(80, random);
            for (const Bytes& stop : stoppers) {
                const Bytes stream = Concat({head, stop, tail});
                const std::string what = "code " + std::to_string(stop[0]) + " after " + std::to_string(at) + " literals";
                ExpectSameAsPlain(stream, width, 4, what);
                // Cut at the code, inside it, and just after it.
                for (size_t cut = at; cut <= at + stop.size(); ++cut)
                    ExpectSameAsPlain(stream, cut, width, 4, what + ", cut at " + std::to_string(cut));
            }
        }
    }
}

TEST(LiteralPaths, StreamsCutAtTheReadableEndAndTheReadBound) {
    std::mt19937 random{13};
    for (const uint16_t width : std::initializer_list<uint16_t>{1, 2, 5, 7, 31, 32, 45, 63}) {
        for (const uint16_t height : std::initializer_list<uint16_t>{1, 2, 3, 9}) {
            const uint64_t bound = uint64_t{width} * height;
            const Bytes stream = Literals(bound + 70, random);
            for (uint64_t readable = 0; readable <= bound + 40; ++readable)
                ExpectSameAsPlain(stream, readable, width, height, "literals cut");
        }
    }
}

TEST(LiteralPaths, LiteralsAfterACodePassingTwoRowEnds) {
    std::mt19937 random{14};
    // A run of 7 or 3584 passes several row ends: the column count stays at or past the
    // width, and the following literals pad one row end after each code.
    for (const uint16_t width : std::initializer_list<uint16_t>{1, 3, 5, 6, 17, 40}) {
        for (const Bytes& run : {Bytes{0, 6, 9}, Bytes{13, 255, 9}, Bytes{0, 200, 3}}) {
            const Bytes stream = Concat({run, Literals(300, random), {16, 0, 40}, Literals(300, random)});
            ExpectSameAsPlain(stream, width, 200, "literals after run " + std::to_string(run[0]));
        }
    }
}

TEST(LiteralPaths, LiteralsMeetTheEndOfThePicture) {
    std::mt19937 random{15};
    // More literals than the picture holds once a back-reference has overrun the rows, and
    // pictures whose last row ends inside a stretch.
    for (const uint16_t width : std::initializer_list<uint16_t>{4, 9, 50}) {
        ExpectSameAsPlain(Concat({Literals(20, random), {0, 255, 1}, Literals(4000, random)}), width, 3,
                          "literals after an overrunning run");
        ExpectSameAsPlain(Concat({{0, 1, 5}, Literals(uint64_t{width} * 3 + 100, random)}), width, 3,
                          "literals past the last row");
    }
}

// Random codes: literal stretches of every length mixed with runs, back-references, 14s and
// the odd end code, in pictures of random sizes.
Bytes RandomCodes(std::mt19937& random, size_t codes) {
    std::uniform_int_distribution<int> kind{0, 99};
    std::uniform_int_distribution<int> byte{0, 255};
    std::uniform_int_distribution<int> stretch{1, 80};
    Bytes stream;
    for (size_t i = 0; i < codes; ++i) {
        const int k = kind(random);
        if (k < 70) {
            const Bytes lit = Literals(static_cast<size_t>(stretch(random)), random);
            stream.insert(stream.end(), lit.begin(), lit.end());
        } else if (k < 80) {
            stream.insert(stream.end(), {static_cast<uint8_t>(byte(random) % 2), static_cast<uint8_t>(byte(random)),
                                         static_cast<uint8_t>(byte(random))});
        } else if (k < 98) {
            stream.insert(stream.end(), {static_cast<uint8_t>(16 + byte(random) % 2), static_cast<uint8_t>(byte(random)),
                                         static_cast<uint8_t>(byte(random) % 64)});
        } else {
            stream.push_back(static_cast<uint8_t>(byte(random)));  // anything, 15 included
        }
    }
    return stream;
}

TEST(LiteralPaths, RandomStreams) {
    std::mt19937 random{16};
    std::uniform_int_distribution<int> side{1, 120};
    std::uniform_int_distribution<int> byte{0, 255};
    for (int i = 0; i < 400; ++i) {
        const auto width = static_cast<uint16_t>(side(random));
        const auto height = static_cast<uint16_t>(side(random) % 40 + 1);
        const Bytes codes = RandomCodes(random, 200);
        ExpectSameAsPlain(codes, width, height, "random codes " + std::to_string(i));
        // Raw bytes: codes of every kind in any order.
        Bytes raw(static_cast<size_t>(byte(random)) * 8);
        for (auto& b : raw) b = static_cast<uint8_t>(byte(random));
        ExpectSameAsPlain(raw, width, height, "random bytes " + std::to_string(i));
    }
}

}  // namespace

// Streams as photographs make them: a few literals (often none), then a run or a
// back-reference, over and over, in rows wide enough for the vector paths' whole-block copies
// of short codes. The codes are drawn to reach every way such a copy can go: runs and
// back-references on both sides of the block size, back-references that overlap their source
// (distance below the length) from near and far, that copy from just before the picture's
// start or from the row above, and the odd end code, so that decoding stops with blocks
// written ahead of the write position.
struct ShortCodeCase {
    uint16_t width;
    uint16_t height;
    int endCodePercent;  // chance of an end code instead of a run or back-reference
};
constexpr ShortCodeCase kShortCodeCases[] = {
    {80, 6, 0},     // the narrowest rows the block copies take
    {81, 5, 0},     // padding 3
    {97, 7, 1},     // padding 3, stops early
    {128, 9, 0},
    {203, 8, 2},    // padding 1
    {1000, 3, 0},
    {4096, 2, 0},   // back-references from the row above at the longest distance
};

Bytes PhotographLikeCodes(std::mt19937& random, uint16_t width, size_t steps, int endCodePercent) {
    std::uniform_int_distribution<int> percent{0, 99};
    std::uniform_int_distribution<int> byte{0, 255};
    const uint32_t stride = width + (4u - width % 4u) % 4u;
    Bytes stream;
    for (size_t i = 0; i < steps; ++i) {
        const int literals = percent(random) < 40 ? 0 : percent(random) % 18;
        const Bytes lit = Literals(static_cast<size_t>(literals), random);
        stream.insert(stream.end(), lit.begin(), lit.end());
        const int kind = percent(random);
        if (kind < endCodePercent) {
            stream.push_back(15);
        } else if (kind < 40) {
            // runs of 1 to 80 (the block size, 64, and a little past it), and now and then
            // up to 256
            const uint32_t n = percent(random) < 85 ? 1 + static_cast<uint32_t>(percent(random)) * 80 / 100
                                                    : 1 + static_cast<uint32_t>(byte(random));
            stream.insert(stream.end(), {static_cast<uint8_t>((n - 1) >> 8), static_cast<uint8_t>((n - 1) & 0xFF),
                                         static_cast<uint8_t>(byte(random))});
        } else {
            uint32_t distance;
            const int near = percent(random);
            if (near < 30) {
                distance = 1 + static_cast<uint32_t>(percent(random)) % 70;  // overlaps or not
            } else if (near < 70) {
                distance = stride - 1 + static_cast<uint32_t>(percent(random)) % 3;  // the row above
            } else {
                distance = 1 + static_cast<uint32_t>(byte(random)) * 16;  // up to 4081
            }
            const uint32_t n = percent(random) < 85 ? 1 + static_cast<uint32_t>(percent(random)) * 80 / 100
                                                    : 1 + static_cast<uint32_t>(byte(random));
            stream.insert(stream.end(), {static_cast<uint8_t>(16 + ((distance - 1) >> 8)),
                                         static_cast<uint8_t>((distance - 1) & 0xFF), static_cast<uint8_t>(n - 1)});
        }
    }
    return stream;
}

class ShortCodes : public ::testing::TestWithParam<ShortCodeCase> {};

TEST_P(ShortCodes, SameAsPlainThroughEveryPath) {
    const ShortCodeCase& c = GetParam();
    std::mt19937 random{static_cast<uint32_t>(c.width) * 7919u + c.height};
    for (int i = 0; i < 40; ++i) {
        const Bytes stream = PhotographLikeCodes(random, c.width, size_t{c.width} * c.height / 8, c.endCodePercent);
        const std::string what = "photograph-like codes " + std::to_string(i);
        ExpectSameAsPlain(stream, c.width, c.height, what);
        // Cut short at a few places, so that decoding stops with blocks written ahead.
        for (const uint64_t cut : {stream.size() / 3, stream.size() / 2 + 1, stream.size() - 2})
            ExpectSameAsPlain(stream, cut, c.width, c.height, what + ", cut at " + std::to_string(cut));
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ShortCodes, ::testing::ValuesIn(kShortCodeCases));

TEST(ShortCodes, KnownBytesOfShortCodesInAWideRow) {
    // Width 100: three literals (values 20 21 22), a run of 5 of 9, a back-reference of 4
    // from 8 back, one of 20 from 3 back (groups of four: the fourth byte of each group reads
    // a byte not yet written, 0), the end code. The rest of the row stays 0.
    const Bytes stream = {36, 37, 38, 0, 4, 9, 16, 7, 3, 16, 2, 19, 15};
    Bytes want = {20, 21, 22, 9, 9, 9, 9, 9, 20, 21, 22, 9};
    const Bytes overlap = {21, 22, 9, 0, 22, 9, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    want.insert(want.end(), overlap.begin(), overlap.end());
    want.resize(100 + 64, 0);
    const Held held{stream, stream.size()};
    for (const LiteralPath path : {LiteralPath::kPlain, LiteralPath::kSse2, LiteralPath::kAvx2}) {
        if (!HasLiteralPath(path)) continue;
        EXPECT_EQ(ExpandWith(path, held, 100, 1), want) << Name(path);
    }
}
