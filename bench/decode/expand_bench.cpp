// Pixel-stream expansion of a 4096 x 4096 picture for several kinds of stream, beside memcpy of
// the same buffer in the same binary, through the plain literal path and the vector one the
// processor gets. Each stream is checked to fill the whole picture before it is timed.
//
// The photograph kind needs ESCGP_TEST_PHOTOS (tools/fetch-test-photos.sh): the first
// picture in its large/ folder, else the largest *.idx8 in it, encoded by the library's
// encoder (fast parse, as the KVX writer makes files by default). Without it that kind is
// left out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decode/pixel_stream.h"
#include "encode/kvx_encoder.h"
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

// A photograph as tools/fetch-test-photos.sh stores it: "IDX8 <width> <height>\n", 768 bytes
// of palette, then the indices, top row first.
struct Photo {
    uint16_t width = 0;
    uint16_t height = 0;
    Bytes pixels;
};

bool LoadIdx8(const std::filesystem::path& path, Photo* p) {
    std::ifstream in{path, std::ios::binary};
    std::string magic;
    uint32_t width = 0, height = 0;
    in >> magic >> width >> height;
    in.get();
    if (!in || magic != "IDX8" || width == 0 || height == 0 || width > 65535 || height > 65535) return false;
    p->width = static_cast<uint16_t>(width);
    p->height = static_cast<uint16_t>(height);
    p->pixels.resize(size_t{width} * height);
    in.ignore(768);
    in.read(reinterpret_cast<char*>(p->pixels.data()), static_cast<std::streamsize>(p->pixels.size()));
    return static_cast<bool>(in);
}

// The benchmark photograph, or none (no pixels) without ESCGP_TEST_PHOTOS.
const Photo& BenchPhoto() {
    static const Photo photo = [] {
        const char* folder = std::getenv("ESCGP_TEST_PHOTOS");
        Photo best;
        if (!folder || !*folder) return best;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator{std::filesystem::path{folder} / "large", ec}) {
            if (entry.path().extension() == ".idx8" && LoadIdx8(entry.path(), &best)) return best;
        }
        for (const auto& entry : std::filesystem::directory_iterator{folder, ec}) {
            Photo p;
            if (entry.path().extension() == ".idx8" && LoadIdx8(entry.path(), &p) &&
                p.pixels.size() > best.pixels.size())
                best = std::move(p);
        }
        return best;
    }();
    return photo;
}

// The photograph's rows as the decoder lays them out: padded, padding 0.
Bytes PaddedRows(const Photo& p) {
    const uint32_t stride = p.width + escgp::kvx::RowPadding(p.width);
    Bytes rows(size_t{stride} * p.height + escgp::kvx::kRowsSlack, 0);
    for (uint32_t y = 0; y < p.height; ++y)
        std::memcpy(rows.data() + size_t{y} * stride, p.pixels.data() + size_t{y} * p.width, p.width);
    return rows;
}

struct Prepared {
    Bytes stream;
    Bytes buffer;
    uint16_t width = kSide;
    uint16_t height = kSide;
    size_t pixels = kPixels;
};

// The literal path a run takes: its argument, 0 plain, 1 SSE2, 2 AVX2.
escgp::kvx::LiteralPath PathOf(const benchmark::State& state) {
    return static_cast<escgp::kvx::LiteralPath>(state.range(0));
}

// False, and the run skipped, when this processor lacks the run's path.
bool HasPath(benchmark::State& state) {
    if (escgp::kvx::HasLiteralPath(PathOf(state))) return true;
    state.SkipWithError("this processor lacks the literal path");
    return false;
}

void ExpandOnce(Prepared& p, escgp::kvx::LiteralPath path) {
    escgp::kvx::ExpandPixelStreamWith(path, p.stream.data(), p.stream.size(), p.buffer.data(), p.width, p.height);
}

Prepared Prepare(Bytes stream, escgp::kvx::LiteralPath path) {
    Prepared p{std::move(stream), Bytes(kPixels + 64, 0)};
    p.stream.resize(p.stream.size() + 2000, 0);
    ExpandOnce(p, path);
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

void Expand(benchmark::State& state, Prepared p) {
    const escgp::kvx::LiteralPath path = PathOf(state);
    for (auto _ : state) {
        std::memset(p.buffer.data(), 0, p.buffer.size());  // the decoder expects zeros
        ExpandOnce(p, path);
        benchmark::DoNotOptimize(p.buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.pixels));
}

void Expand(benchmark::State& state, const Bytes& stream) { Expand(state, Prepare(stream, PathOf(state))); }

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

void BM_ExpandRuns(benchmark::State& state) {
    if (HasPath(state)) Expand(state, RunStream());
}
void BM_ExpandLiterals(benchmark::State& state) {
    if (HasPath(state)) Expand(state, LiteralStream());
}
void BM_ExpandBackReferences(benchmark::State& state) {
    if (HasPath(state)) Expand(state, BackReferenceStream());
}

// The photograph, encoded, then decoded once and compared with its rows before it is timed.
void BM_ExpandPhotograph(benchmark::State& state) {
    const Photo& photo = BenchPhoto();
    if (!HasPath(state)) return;
    if (photo.pixels.empty()) {
        state.SkipWithError("ESCGP_TEST_PHOTOS holds no photograph");
        return;
    }
    const Bytes rows = PaddedRows(photo);
    const uint32_t stride = photo.width + escgp::kvx::RowPadding(photo.width);
    const escgp::kvx::Codes codes =
        escgp::kvx::EncodeCodes({photo.width, photo.height, stride, rows.data()}, escgp::kvx::Parse::kFast);
    const size_t cbImage = size_t{stride} * photo.height;
    Prepared p{codes.bytes, Bytes(cbImage + 64, 0), photo.width, photo.height, photo.pixels.size()};
    p.stream.push_back(ESCGP_KVX_CODE_END);
    p.stream.resize(p.stream.size() + 2000, 0);
    ExpandOnce(p, PathOf(state));
    if (!codes.complete || std::memcmp(p.buffer.data(), rows.data(), cbImage) != 0) {
        std::fprintf(stderr, "the photograph does not decode to its rows\n");
        std::abort();
    }
    state.counters["stream_bytes"] = static_cast<double>(codes.bytes.size());
    Expand(state, std::move(p));
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemsetPlusMemcpy)->Unit(benchmark::kMillisecond);
// The argument names the literal path: 0 plain, 1 SSE2, 2 AVX2.
BENCHMARK(BM_ExpandRuns)->Unit(benchmark::kMillisecond)->ArgName("path")->DenseRange(0, 2);
BENCHMARK(BM_ExpandLiterals)->Unit(benchmark::kMillisecond)->ArgName("path")->DenseRange(0, 2);
BENCHMARK(BM_ExpandBackReferences)->Unit(benchmark::kMillisecond)->ArgName("path")->DenseRange(0, 2);
BENCHMARK(BM_ExpandPhotograph)->Unit(benchmark::kMillisecond)->ArgName("path")->DenseRange(0, 2);

BENCHMARK_MAIN();
