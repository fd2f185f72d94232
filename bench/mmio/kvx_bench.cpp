// KVX encoding speed, in MB/s of pixels, of the fast and the optimal parse on a 4096 x 4096
// palettised photograph, beside memcpy of the same bytes; the stream sizes are counters.
// The fast parse is also timed on one thread at 256 x 256, 512 x 512 and 1024 x 1024, on a
// photograph's centre cut out (or the large picture sampled down where no photograph is
// that big), with its size against the optimal parse's as a counter.
//
// The picture: ESCGP_TEST_PHOTOS/large/*.idx8 when present (tools/fetch-test-photos.sh
// makes a 4096 x 4096 one), else the largest ESCGP_TEST_PHOTOS/*.idx8 tiled to 4096 x 4096,
// else a synthetic smooth picture with dither. Every encoding is decoded and compared
// before anything is timed.
//
//   kvx_bench [benchmark flags]     the benchmarks
//   kvx_bench --sizes OUT.idx8      prints the picture's sizes and both streams' lengths and
//                                   writes the picture to OUT.idx8 (bench/mmio/kvx_sizes.sh
//                                   puts the PNG size beside them)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "escgp/decode.h"
#include "escgp/mmio.h"
#include "fixtures/kvx_builder.h"
#include "internal/owned.h"
#include "encode/kvx_encoder.h"

namespace {

using escgp::kvx::Parse;

constexpr uint32_t kSide = 4096;

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> palette;  // 768 bytes: red, green, blue
    std::vector<uint8_t> pixels;   // top row first, no padding
    std::string source;
};

bool LoadIdx8(const std::filesystem::path& path, Picture* p) {
    std::ifstream in{path, std::ios::binary};
    std::string magic;
    in >> magic >> p->width >> p->height;
    in.get();
    if (!in || magic != "IDX8" || p->width == 0 || p->height == 0) return false;
    p->palette.resize(768);
    p->pixels.resize(uint64_t{p->width} * p->height);
    in.read(reinterpret_cast<char*>(p->palette.data()), 768);
    in.read(reinterpret_cast<char*>(p->pixels.data()), static_cast<std::streamsize>(p->pixels.size()));
    p->source = path.string();
    return static_cast<bool>(in);
}

// Tiles mirrored, so that no seam adds edges a photograph would not have.
Picture Tiled(const Picture& tile) {
    Picture p{kSide, kSide, tile.palette, std::vector<uint8_t>(uint64_t{kSide} * kSide), tile.source + " (tiled)"};
    for (uint32_t y = 0; y < kSide; ++y) {
        const uint32_t ty = (y / tile.height) % 2 ? tile.height - 1 - y % tile.height : y % tile.height;
        for (uint32_t x = 0; x < kSide; ++x) {
            const uint32_t tx = (x / tile.width) % 2 ? tile.width - 1 - x % tile.width : x % tile.width;
            p.pixels[uint64_t{y} * kSide + x] = tile.pixels[uint64_t{ty} * tile.width + tx];
        }
    }
    return p;
}

// Smooth colour fields with a pixel-scale dither, as a quantised photograph has.
Picture Synthetic() {
    Picture p{kSide, kSide, std::vector<uint8_t>(768), std::vector<uint8_t>(uint64_t{kSide} * kSide), "synthetic"};
    for (uint32_t i = 0; i < 256; ++i) {
        p.palette[3 * i] = static_cast<uint8_t>(i);
        p.palette[3 * i + 1] = static_cast<uint8_t>(255 - i);
        p.palette[3 * i + 2] = static_cast<uint8_t>(i / 2 + 64);
    }
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const double field = 110 + 60 * std::sin(x / 300.0) * std::cos(y / 410.0) + 40 * std::sin((x + y) / 900.0);
            const double dithered = field + static_cast<double>(noise >> 29) - 3.5;
            p.pixels[uint64_t{y} * kSide + x] = static_cast<uint8_t>(std::clamp(dithered, 0.0, 255.0));
        }
    return p;
}

const Picture& BenchPicture() {
    static const Picture picture = [] {
        const char* folder = std::getenv("ESCGP_TEST_PHOTOS");
        if (folder && *folder) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator{std::filesystem::path{folder} / "large", ec}) {
                Picture p;
                if (entry.path().extension() == ".idx8" && LoadIdx8(entry.path(), &p)) return p;
            }
            Picture largest;
            for (const auto& entry : std::filesystem::directory_iterator{folder, ec}) {
                Picture p;
                if (entry.path().extension() == ".idx8" && LoadIdx8(entry.path(), &p) &&
                    p.pixels.size() > largest.pixels.size())
                    largest = std::move(p);
            }
            if (!largest.pixels.empty()) return Tiled(largest);
        }
        return Synthetic();
    }();
    return picture;
}

// A side x side picture of photographic detail: the centre of the first photograph that
// large (by name, so the choice does not depend on the directory's order), else the
// large picture or the bench picture sampled down, which keeps the dither at pixel scale.
Picture SizedPhoto(uint32_t side) {
    const char* folder = std::getenv("ESCGP_TEST_PHOTOS");
    if (folder && *folder) {
        std::vector<std::filesystem::path> paths;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator{folder, ec})
            if (entry.path().extension() == ".idx8") paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        for (const auto& path : paths) {
            Picture p;
            if (!LoadIdx8(path, &p) || p.width < side || p.height < side) continue;
            Picture crop{side, side, p.palette, std::vector<uint8_t>(uint64_t{side} * side), p.source + " (centre)"};
            const uint32_t x0 = (p.width - side) / 2;
            const uint32_t y0 = (p.height - side) / 2;
            for (uint32_t y = 0; y < side; ++y)
                std::memcpy(crop.pixels.data() + uint64_t{y} * side,
                            p.pixels.data() + uint64_t{y0 + y} * p.width + x0, side);
            return crop;
        }
    }
    const Picture& big = BenchPicture();
    const uint32_t step = std::max(1u, std::min(big.width, big.height) / side);
    Picture p{side, side, big.palette, std::vector<uint8_t>(uint64_t{side} * side), big.source + " (sampled)"};
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x)
            p.pixels[uint64_t{y} * side + x] =
                big.pixels[uint64_t{std::min(y * step, big.height - 1)} * big.width + std::min(x * step, big.width - 1)];
    return p;
}

// The rows as the encoder takes them: top row first, padded, slack behind.
std::vector<uint8_t> PaddedRows(const Picture& p) {
    const uint32_t stride = p.width + escgp::kvx::RowPadding(p.width);
    std::vector<uint8_t> rows(uint64_t{stride} * p.height + escgp::kvx::kRowsSlack, 0);
    for (uint32_t y = 0; y < p.height; ++y)
        std::memcpy(rows.data() + uint64_t{y} * stride, p.pixels.data() + uint64_t{y} * p.width, p.width);
    return rows;
}

// Encodes the picture, wraps the stream in a container, decodes it with the library's
// decoder and compares every pixel. The stream's length, or 0 when anything differs.
size_t EncodeAndCheck(const Picture& p, Parse parse) {
    std::vector<uint8_t> rows = PaddedRows(p);
    const auto encoded = escgp::kvx::EncodePicture(rows, p.width, p.height, parse);
    if (!encoded) return 0;
    std::vector<uint8_t> file = escgp::fixtures::KvxBuilder{}
                                    .Bitmap(static_cast<uint16_t>(p.width), static_cast<uint16_t>(p.height), encoded->stream)
                                    .Build();
    const size_t content = file.size();
    file.resize(content + ESCGP_LOAD_ZERO_TAIL, 0);
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer decoded =
        escgp::AdoptBuffer(EscGpDecodeKvxImage(file.data(), static_cast<uint32_t>(content), &header));
    if (!decoded) return 0;
    const uint64_t stride = EscGpRowStride(&header);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            if (decoded.get()[(p.height - 1 - y) * stride + x] != encoded->index[p.pixels[uint64_t{y} * p.width + x]])
                return 0;
    return encoded->stream.size();
}

void BM_Memcpy(benchmark::State& state) {
    const Picture& p = BenchPicture();
    std::vector<uint8_t> copy(p.pixels.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), p.pixels.data(), p.pixels.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.pixels.size()));
}

void BM_KvxEncode(benchmark::State& state, Parse parse) {
    const Picture& p = BenchPicture();
    const size_t stream = EncodeAndCheck(p, parse);
    if (stream == 0) {
        state.SkipWithError("the encoded picture does not decode to the picture");
        return;
    }
    const std::vector<uint8_t> rows = PaddedRows(p);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint8_t> work = rows;  // the encoder may renumber its copy
        state.ResumeTiming();
        benchmark::DoNotOptimize(escgp::kvx::EncodePicture(work, p.width, p.height, parse));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.pixels.size()));
    state.counters["stream_bytes"] = static_cast<double>(stream);
    state.counters["stream_per_pixel"] = static_cast<double>(stream) / static_cast<double>(p.pixels.size());
    state.SetLabel(p.source);
}

// The fast parse on one thread, at the picture size the argument gives.
void BM_KvxEncodeFastSized(benchmark::State& state) {
    const Picture p = SizedPhoto(static_cast<uint32_t>(state.range(0)));
    EscGpMmioSetCoderThreads(1);
    const size_t fast = EncodeAndCheck(p, Parse::kFast);
    const size_t optimal = EncodeAndCheck(p, Parse::kOptimal);
    if (fast == 0 || optimal == 0) {
        EscGpMmioSetCoderThreads(0);
        state.SkipWithError("the encoded picture does not decode to the picture");
        return;
    }
    const std::vector<uint8_t> rows = PaddedRows(p);
    std::vector<uint8_t> work = rows;
    for (auto _ : state) {
        state.PauseTiming();
        work = rows;  // the encoder may renumber its copy
        state.ResumeTiming();
        benchmark::DoNotOptimize(escgp::kvx::EncodePicture(work, p.width, p.height, Parse::kFast));
    }
    EscGpMmioSetCoderThreads(0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.pixels.size()));
    state.counters["stream_bytes"] = static_cast<double>(fast);
    state.counters["vs_optimal"] = static_cast<double>(fast) / static_cast<double>(optimal);
    state.SetLabel(p.source);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
// Wall-clock time: the fast parse of a large picture runs on every core.
BENCHMARK_CAPTURE(BM_KvxEncode, fast, Parse::kFast)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_KvxEncode, optimal, Parse::kOptimal)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK(BM_KvxEncodeFastSized)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int PrintSizes(const char* out) {
    const Picture& p = BenchPicture();
    const size_t fast = EncodeAndCheck(p, Parse::kFast);
    const size_t optimal = EncodeAndCheck(p, Parse::kOptimal);
    if (fast == 0 || optimal == 0) {
        std::fprintf(stderr, "the encoded picture does not decode to the picture\n");
        return 1;
    }
    std::ofstream file{out, std::ios::binary | std::ios::trunc};
    file << "IDX8 " << p.width << ' ' << p.height << '\n';
    file.write(reinterpret_cast<const char*>(p.palette.data()), 768);
    file.write(reinterpret_cast<const char*>(p.pixels.data()), static_cast<std::streamsize>(p.pixels.size()));
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    std::printf("picture %s\nwidth %u\nheight %u\nfast %zu\noptimal %zu\n", p.source.c_str(), p.width,
                p.height, fast, optimal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--sizes") == 0) return PrintSizes(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
