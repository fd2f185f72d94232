// The conversion that writes rows while later ones are still being expanded, against the
// plain way: the library's decoder on the loaded file, then the whole picture written. Same
// bytes, same lines, same exit codes, and no file where the plain way leaves none.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "converter/converter.h"
#include "escgp/decode.h"
#include "escgp/escgp.hpp"
#include "escgp/output.h"
#include "fixtures/kvx_builder.h"
#include "support/test_files.h"

namespace {

using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;
using escgp::test::ReadFile;
using escgp::test::TempDir;
using escgp::test::WriteFile;

struct Outcome {
    int exitCode = -1;
    std::string output;
};

// kvxconv SOURCE DEST in this process, its standard output captured (standard error is
// dropped: it repeats the reason of an error line).
Outcome Convert(const std::string& source, const std::string& destination) {
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    std::FILE* err = std::fopen("/dev/null", "w");
    std::string program = "kvxconv";
    std::string from = source;
    std::string to = destination;
    char* argv[] = {program.data(), from.data(), to.data(), nullptr};
    Outcome run;
    run.exitCode = kvxconv::RunConversion(3, argv, out, err);
    std::fclose(out);
    std::fclose(err);
    run.output.assign(text, length);
    std::free(text);
    return run;
}

// What the plain way makes of the file: the exit code kvxconv is to give (4 when the
// decoder refuses the file, 6 when the writer refuses the picture, else 0) and the file
// written.
struct Plain {
    int exitCode = 0;
    Bytes written;
};
Plain PlainConversion(const Bytes& file, const std::string& destination, FOURCC format) {
    Bytes loaded = file;
    loaded.resize(file.size() + ESCGP_LOAD_ZERO_TAIL, 0);
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(file.size()), &header));
    if (!pixels) return {4, {}};
    if (EscGpWriteImageMmio(pixels.get(), &header, destination.c_str(), format) != 0) return {6, {}};
    Plain plain{0, ReadFile(destination)};
    std::filesystem::remove(destination);
    return plain;
}

constexpr FOURCC kBmp = ESCGP_FOURCC('O', 'S', '1', '3');

// Streams of every code kind for a width x height picture, as an encoder of photographs
// makes them: literal stretches, runs, back-references to the row above and nearby.
Bytes MixedStream(uint16_t width, uint16_t height, uint32_t seed) {
    std::mt19937 random{seed};
    const uint64_t stride = width + (4u - width % 4u) % 4u;
    Bytes s;
    uint64_t produced = 0;
    while (produced < stride * height && s.size() + 3 < uint64_t{width} * height) {
        const uint32_t kind = random() % 10;
        if (kind < 6 || produced < stride) {
            const uint32_t n = random() % 30 + 1;
            for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<uint8_t>(32 + random() % 224));
            produced += n;
        } else if (kind < 7) {
            const uint32_t n = random() % 600;
            s.insert(s.end(), {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(random())});
            produced += n + 1;
        } else {
            const uint64_t d = std::min<uint64_t>(random() % 2 ? stride : random() % 9 + 1, std::min<uint64_t>(produced, 4096));
            if (d == 0) continue;
            const uint32_t n = random() % 256;
            s.insert(s.end(), {static_cast<uint8_t>(16 + ((d - 1) >> 8)), static_cast<uint8_t>((d - 1) & 0xFF),
                               static_cast<uint8_t>(n)});
            produced += n + 1;
        }
    }
    return s;
}

Bytes Picture(uint16_t width, uint16_t height, uint32_t seed) {
    std::vector<std::array<uint8_t, 3>> colours;
    for (int i = 0; i < 256; ++i)
        colours.push_back({static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11)});
    return KvxBuilder{}.PaletteEntries(colours).Bitmap(width, height, MixedStream(width, height, seed)).Build();
}

struct Size {
    uint16_t width, height;
};
constexpr Size kSizes[] = {
    {1, 1}, {2, 3}, {3, 1}, {5, 3},      // tiny, padding 3, 2, 1
    {4, 4}, {7, 9}, {64, 1}, {1, 300},   // no padding; one row; one column
    {333, 211}, {1000, 70}, {4096, 40},  // odd widths, rows of the bench's width
    {259, 1100},                         // many reports, each a few rows
};

TEST(OverlappedConversion, SameBytesAsThePlainWayForEverySize) {
    for (const Size& size : kSizes) {
        const std::string what = std::to_string(size.width) + " x " + std::to_string(size.height);
        SCOPED_TRACE(what);
        TempDir dir;
        const Bytes file = Picture(size.width, size.height, size.width * 31u + size.height);
        WriteFile(dir / "in.kvx", file);
        const Plain want = PlainConversion(file, dir / "out.bmp", kBmp);
        ASSERT_EQ(want.exitCode, 0);
        const Outcome run = Convert(dir / "in.kvx", dir / "out.bmp");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_NE(run.output.find("Complite."), std::string::npos);
        EXPECT_EQ(ReadFile(dir / "out.bmp"), want.written);
    }
}

// Sources of 1 MiB and more are mapped rather than loaded: a photograph-like stream of
// literals, whole and cut in its stream, in its last byte and in its bitmap chunk's head.
TEST(OverlappedConversion, LargeSourcesMappedWithTheSameResult) {
    std::mt19937 random{77};
    Bytes pixels(size_t{1100} * 1000);
    for (uint8_t& p : pixels) p = static_cast<uint8_t>(random());
    const Bytes whole = KvxBuilder{}.Bitmap(1100, 1000, escgp::fixtures::LiteralStream(pixels)).Build();
    ASSERT_GE(whole.size(), size_t{1} << 20);
    TempDir dir;
    for (const size_t cut : {whole.size(), whole.size() / 2, whole.size() - 1, size_t{40}}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const Bytes file(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
        WriteFile(dir / "in.kvx", file);
        const Plain want = PlainConversion(file, dir / "out.bmp", kBmp);
        EXPECT_EQ(Convert(dir / "in.kvx", dir / "out.bmp").exitCode, want.exitCode);
        if (want.exitCode == 0) EXPECT_EQ(ReadFile(dir / "out.bmp"), want.written);
        std::filesystem::remove(dir / "out.bmp");
    }
}

// Formats that take the picture whole go the plain way inside kvxconv too, with the same
// result as the library's own writer.
TEST(OverlappedConversion, FormatsThatTakeThePictureWhole) {
    const Bytes file = Picture(37, 23, 5);
    for (const auto& [extension, code] : {std::pair{".GIF", ESCGP_FOURCC('G', 'I', 'F', 'C')},
                                          std::pair{".RGB", ESCGP_FOURCC('R', 'G', 'B', ' ')},
                                          std::pair{".KVX", ESCGP_FOURCC('K', 'V', 'X', ' ')}}) {
        SCOPED_TRACE(extension);
        TempDir dir;
        WriteFile(dir / "in.kvx", file);
        // Some formats keep the file's name inside: both ways write the same name.
        const std::string out = dir / (std::string{"out"} + extension);
        const Plain want = PlainConversion(file, out, code);
        ASSERT_EQ(want.exitCode, 0);
        EXPECT_EQ(Convert(dir / "in.kvx", out).exitCode, 0);
        EXPECT_EQ(ReadFile(out), want.written);
    }
}

// Every cut of a file: the plain way's exit code, its bytes where it writes the picture and
// no file where it does not (a cut in the bitmap chunk's head can leave a picture without
// rows, which the BMP procedure refuses); the error line is the plain flow's.
TEST(OverlappedConversion, EveryTruncationAsThePlainWay) {
    const Bytes whole = Picture(19, 7, 3);
    TempDir dir;
    const std::string names = "From: " + (dir / "in.kvx") + "\nTo:   " + (dir / "out.bmp") + "\n";
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        const Bytes file(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
        WriteFile(dir / "in.kvx", file);
        const Plain want = PlainConversion(file, dir / "out.bmp", kBmp);
        const Outcome run = Convert(dir / "in.kvx", dir / "out.bmp");
        ASSERT_EQ(run.exitCode, want.exitCode);
        if (want.exitCode == 0) {
            EXPECT_EQ(ReadFile(dir / "out.bmp"), want.written);
            std::filesystem::remove(dir / "out.bmp");
        } else {
            const char* line = want.exitCode == 4 ? "Error: Cannot convert (Broken file ?).\n" : "Error: File cannot save.\n";
            EXPECT_NE(run.output.find(names + line), std::string::npos) << run.output;
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir.path()}, {}), 1)
            << "a file besides the source was left";
    }
}

// A picture the BMP procedure refuses (no rows), a destination that cannot be created and
// a disk that fills up in the middle: exit code 6 and nothing at the destination.
TEST(OverlappedConversion, FailedWritesLeaveNoFile) {
    TempDir dir;
    WriteFile(dir / "empty.kvx", KvxBuilder{}.Bitmap(0, 5, {15}).Build());
    EXPECT_EQ(Convert(dir / "empty.kvx", dir / "empty.bmp").exitCode, 6);
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.bmp"));

    WriteFile(dir / "in.kvx", Picture(300, 200, 9));
    EXPECT_EQ(Convert(dir / "in.kvx", dir / "missing/out.bmp").exitCode, 6);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // The file may not grow past 20000 bytes: the rows of this picture need 60000.
    const std::string source = dir / "in.kvx";
    const std::string destination = dir / "out.bmp";
    const auto convertWithLimit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{20000, 20000};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::exit(Convert(source, destination).exitCode);
    };
    EXPECT_EXIT(convertWithLimit(), ::testing::ExitedWithCode(6), "");
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir.path()}, {}), 2);
}

}  // namespace
