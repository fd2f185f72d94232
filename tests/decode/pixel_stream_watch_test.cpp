// The watched expansion: the rows it reports final never change afterwards, the reports
// come in order and the last names every row, and the buffer ends up exactly as the
// unwatched expansion leaves it, on every literal path.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "decode/pixel_stream.h"
#include "escgp/decode.h"
#include "fixtures/kvx_builder.h"

namespace {

using escgp::fixtures::Bytes;
using escgp::kvx::ExpandPixelStreamWatchedWith;
using escgp::kvx::ExpandPixelStreamWith;
using escgp::kvx::HasLiteralPath;
using escgp::kvx::LiteralPath;

constexpr LiteralPath kPaths[] = {LiteralPath::kPlain, LiteralPath::kSse2, LiteralPath::kAvx2};
constexpr uint64_t kSpare = 64;  // as the image buffer keeps behind its rows

uint64_t Stride(uint16_t width) { return width + (4u - width % 4u) % 4u; }

// What the watch saw: each report's row count, and the rows it newly named final, copied
// at the moment of the report.
struct Watcher {
    const uint8_t* buffer = nullptr;
    uint64_t stride = 0;
    std::vector<uint32_t> reports;
    std::vector<Bytes> rowsAtReport;
    static void Report(void* context, uint32_t rows) {
        auto* self = static_cast<Watcher*>(context);
        const uint32_t before = self->reports.empty() ? 0 : std::min(self->reports.back(), rows);
        self->rowsAtReport.emplace_back(self->buffer + before * self->stride, self->buffer + rows * self->stride);
        self->reports.push_back(rows);
    }
};

void ExpectWatchedAsPlain(const Bytes& stream, uint16_t width, uint16_t height, uint32_t rowStep,
                          const std::string& what) {
    const uint64_t stride = Stride(width);
    const uint64_t size = stride * height + kSpare;
    // The zero tail loading keeps behind a file, so that streams may run into it.
    Bytes readable = stream;
    readable.resize(stream.size() + 2000, 0);
    Bytes plain(size, 0);
    ExpandPixelStreamWith(LiteralPath::kPlain, readable.data(), readable.size(), plain.data(), width, height);
    for (const LiteralPath path : kPaths) {
        if (!HasLiteralPath(path)) continue;
        SCOPED_TRACE(what + ", path " + std::to_string(static_cast<int>(path)) + ", step " + std::to_string(rowStep));
        Bytes watched(size, 0);
        Watcher watcher;
        watcher.buffer = watched.data();
        watcher.stride = stride;
        ASSERT_TRUE(ExpandPixelStreamWatchedWith(path, readable.data(), readable.size(), watched.data(), width,
                                                 height, rowStep, Watcher::Report, &watcher));
        EXPECT_EQ(watched, plain) << "the watch changed what the expansion produces";
        ASSERT_FALSE(watcher.reports.empty());
        EXPECT_EQ(watcher.reports.back(), height) << "the last report names every row";
        const uint32_t step = std::max<uint32_t>(rowStep, 1);
        uint32_t previous = 0;
        for (size_t i = 0; i < watcher.reports.size(); ++i) {
            const uint32_t rows = watcher.reports[i];
            ASSERT_LE(rows, height);
            if (i + 1 < watcher.reports.size())
                EXPECT_GE(rows, previous + step) << "report " << i << " came before " << step << " more rows";
            else
                EXPECT_GE(rows, previous);
            // The rows this report named final hold their final bytes already.
            const Bytes& seen = watcher.rowsAtReport[i];
            const uint64_t from = std::min(previous, rows) * stride;
            ASSERT_EQ(seen.size(), rows * stride - from);
            EXPECT_TRUE(std::equal(seen.begin(), seen.end(), plain.begin() + static_cast<ptrdiff_t>(from)))
                << "rows " << previous << " to " << rows << " changed after report " << i;
            previous = std::max(previous, rows);
        }
    }
}

// One-byte literal codes for values 16 to 239.
Bytes Literals(const std::vector<int>& values) {
    Bytes s;
    for (const int v : values) s.push_back(static_cast<uint8_t>(v + 16));
    return s;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes s;
    for (const Bytes& p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
}

struct WatchCase {
    const char* name;
    uint16_t width, height;
    Bytes stream;
};

std::vector<WatchCase> Cases() {
    return {
        {"end code alone", 7, 3, {15}},
        {"literals, width 4", 4, 3, Literals({21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32})},
        {"literals, width 5 (padding 3)", 5, 4, Literals(std::vector<int>(20, 97))},
        // A run over two row ends: the padding of the second follows the next code.
        {"run passing two row ends", 5, 4, Concat({{0, 12, 9}, Literals({21, 22, 23}), {0, 6, 4}})},
        // Back-references that reach into the row above, padding included.
        {"back-references across rows", 6, 5,
         Concat({Literals({21, 22, 23, 24, 25, 26}), {16, 7, 7}, {16, 7, 7}, {16, 7, 7}, {16, 0, 5}})},
        // Distances 1 to 3 in groups of four.
        {"short distances", 9, 4, Concat({Literals({31, 42, 53}), {16, 2, 8}, {16, 0, 9}, {16, 1, 12}})},
        // More bytes than the picture holds: the last code is cut.
        {"overrun", 3, 2, {0, 40, 9}},
        // A back-reference before the first byte ends the expansion.
        {"reference before the start", 8, 2, Concat({Literals({21, 22}), {17, 0, 3}, Literals({24, 25})})},
        {"width 1", 1, 9, Literals({21, 22, 23, 24, 25, 26, 27, 28, 29})},
        {"no rows", 5, 0, Literals({21, 22, 23})},
        {"no columns", 0, 5, Literals({21, 22, 23})},
    };
}

TEST(WatchedExpansion, KnownStreamsEveryStep) {
    for (const WatchCase& c : Cases())
        for (const uint32_t step : {0u, 1u, 2u, 3u, 1000u})
            ExpectWatchedAsPlain(c.stream, c.width, c.height, step, c.name);
}

// Literal stretches, runs, back-references to the row above and near it, and raw bytes,
// in pictures of random sizes: photographs' streams and broken ones.
TEST(WatchedExpansion, RandomStreams) {
    std::mt19937 random{11};
    std::uniform_int_distribution<int> byte{0, 255};
    std::uniform_int_distribution<int> side{1, 300};
    for (int i = 0; i < 150; ++i) {
        const auto width = static_cast<uint16_t>(side(random));
        const auto height = static_cast<uint16_t>(side(random) % 60 + 1);
        Bytes stream;
        while (stream.size() < uint64_t{width} * height) {
            const int kind = byte(random) % 10;
            if (kind < 6) {
                for (int n = byte(random) % 40 + 1; n > 0; --n) stream.push_back(static_cast<uint8_t>(32 + byte(random) % 224));
            } else if (kind < 7) {
                stream.insert(stream.end(), {static_cast<uint8_t>(byte(random) % 2), static_cast<uint8_t>(byte(random)),
                                             static_cast<uint8_t>(byte(random))});
            } else if (kind < 9) {
                const uint32_t d = static_cast<uint32_t>(byte(random) % 2 ? Stride(width) - 1 : byte(random) % 8);
                stream.insert(stream.end(), {static_cast<uint8_t>(16 + (d >> 8) % 16), static_cast<uint8_t>(d & 0xFF),
                                             static_cast<uint8_t>(byte(random))});
            } else {
                stream.push_back(static_cast<uint8_t>(byte(random)));  // anything, the end code included
            }
        }
        ExpectWatchedAsPlain(stream, width, height, static_cast<uint32_t>(byte(random) % 5),
                             "random stream " + std::to_string(i));
    }
}

// Through the public entry: a null watch is never called and changes nothing.
TEST(WatchedExpansion, PublicEntryWithoutWatch) {
    const Bytes stream = Literals({21, 22, 23, 24, 25});
    Bytes readable = stream;
    readable.resize(stream.size() + 2000, 0);
    Bytes plain(8 + kSpare, 0);
    Bytes watched(8 + kSpare, 0);
    EscGpExpandPixelStream(readable.data(), readable.size(), plain.data(), 5, 1);
    EscGpExpandPixelStreamWatched(readable.data(), readable.size(), watched.data(), 5, 1, 1, nullptr, nullptr);
    EXPECT_EQ(watched, plain);
    EXPECT_EQ(plain[4], 25);
}

}  // namespace
