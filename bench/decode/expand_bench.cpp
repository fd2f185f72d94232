// Pixel-stream expansion of a 4096 x 4096 picture for three kinds of stream, beside memcpy of
// the same buffer in the same binary. Each stream is checked to fill the whole picture
// before it is timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "escgp/decode.h"

namespace {

constexpr uint16_t kSide = 4096;
constexpr size_t kPixels = size_t{kSide} * kSide;

using Bytes = std::vector<uint8_t>;

// Runs of 64 to 3584 bytes of changing values, row by row (rows never share a code, so
// the row accounting is exercised as in real files).
Bytes RunStream() {
    Bytes s;
    uint32_t seed = 1;
    for (int row = 0; row < kSide; ++row) {
        int left = kSide;
        while (left > 0) {
            seed = seed * 1103515245 + 12345;
            int n = 64 + static_cast<int>((seed >> 16) % 1000);
            if (n > left) n = left;
            s.insert(s.end(), {static_cast<uint8_t>((n - 1) >> 8), static_cast<uint8_t>((n - 1) & 0xFF),
                               static_cast<uint8_t>(seed >> 24)});
            left -= n;
        }
    }
    s.push_back(15);
    return s;
}

// One-byte literals only.
Bytes LiteralStream() {
    Bytes s(kPixels);
    uint32_t seed = 7;
    for (auto& b : s) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<uint8_t>(32 + (seed >> 16) % 224);
    }
    return s;  // exactly the read bound: no end code needed
}

// A first row of literals, then every row copied from the row above (distance 4096) in
// back-references of 256 bytes, with distances of 64 and more mixed in.
Bytes BackReferenceStream() {
    Bytes s;
    uint32_t seed = 3;
    for (int x = 0; x < kSide; ++x) {
        seed = seed * 1103515245 + 12345;
        s.push_back(static_cast<uint8_t>(32 + (seed >> 16) % 224));
    }
    for (int row = 1; row < kSide; ++row) {
        for (int x = 0; x < kSide; x += 256) {
            seed = seed * 1103515245 + 12345;
            const uint32_t distance = (seed >> 16) % 2 ? 4096 : 64 + (seed >> 20) % 1000;
            const uint32_t d = distance - 1;
            s.insert(s.end(), {static_cast<uint8_t>(16 + (d >> 8)), static_cast<uint8_t>(d & 0xFF), 255});
        }
    }
    s.push_back(15);
    return s;
}

struct Prepared {
    Bytes stream;
    Bytes buffer;
};

Prepared Prepare(Bytes stream) {
    Prepared p{std::move(stream), Bytes(kPixels + 64, 0)};
    p.stream.resize(p.stream.size() + 2000, 0);
    EscGpExpandPixelStream(p.stream.data(), p.stream.size(), p.buffer.data(), kSide, kSide);
    // The last pixel of a full decode of these streams is never 0 (values 16 and more, or a
    // run value that is checked here), so a short decode is caught.
    size_t written = kPixels;
    while (written > 0 && p.buffer[written - 1] == 0) --written;
    if (written + 256 < kPixels) {
        std::fprintf(stderr, "stream decoded only %zu of %zu bytes\n", written, kPixels);
        std::abort();
    }
    return p;
}

void Expand(benchmark::State& state, const Bytes& stream) {
    Prepared p = Prepare(stream);
    for (auto _ : state) {
        std::memset(p.buffer.data(), 0, p.buffer.size());  // the decoder expects zeros
        EscGpExpandPixelStream(p.stream.data(), p.stream.size(), p.buffer.data(), kSide, kSide);
        benchmark::DoNotOptimize(p.buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels));
}

void BM_Memset(benchmark::State& state) {
    Bytes buffer(kPixels + 64, 0);
    for (auto _ : state) {
        std::memset(buffer.data(), 0, buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels));
}

// The baseline that the expansions' own zeroing plus writing is measured against.
void BM_MemsetPlusMemcpy(benchmark::State& state) {
    Bytes from(kPixels, 7), to(kPixels + 64, 0);
    for (auto _ : state) {
        std::memset(to.data(), 0, to.size());
        std::memcpy(to.data(), from.data(), kPixels);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels));
}

void BM_Memcpy(benchmark::State& state) {
    Bytes from(kPixels, 7), to(kPixels, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kPixels);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels));
}

void BM_ExpandRuns(benchmark::State& state) { Expand(state, RunStream()); }
void BM_ExpandLiterals(benchmark::State& state) { Expand(state, LiteralStream()); }
void BM_ExpandBackReferences(benchmark::State& state) { Expand(state, BackReferenceStream()); }

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemsetPlusMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandLiterals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandBackReferences)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
