// kvxtool against hostile files and signals: pictures that claim hundreds of MiB are
// refused within the memory budget, a thumbnail decodes confined by seccomp, large
// palettised pictures are thumbnailed without a 24-bit copy, and a batch stopped by a
// signal finishes what it has in hand and says so in its exit code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/sandbox.h"
#include "apps/kvxtool/scale.h"
#include "escgp/image_input.h"
#include "fixtures/bombs.h"
#include "fixtures/kvx_builder.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;
using escgp::test::DescribeRun;
using escgp::test::ProcessResult;
using escgp::test::ReadThroughLayer;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::WriteFile;

// kvxtool with its address space limited to the budget plus what the program itself maps
// (libraries, stacks: under 40 MiB), so that memory taken beyond the budget ends the run
// as a crash instead of passing. The sanitizer build maps terabytes of shadow memory and
// runs without the limit.
std::vector<std::string> Limited(uint64_t budgetMiB, std::vector<std::string> args) {
    args.insert(args.begin(), KVXTOOL_PATH);
#if !ESCGP_SANITIZED_BUILD
    args.insert(args.begin(), {"prlimit", "--as=" + std::to_string((budgetMiB + 64) << 20)});
#else
    (void)budgetMiB;
#endif
    return args;
}

// A palettised KVX picture whose indices vary in both directions (16 to 239: one-byte
// literals, so the stream fits).
Bytes PaletteKvx(uint16_t w, uint16_t h) {
    std::vector<std::array<uint8_t, 3>> colours;
    for (int i = 0; i < 256; ++i)
        colours.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    Bytes pixels;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) pixels.push_back(static_cast<uint8_t>(16 + (x / 3 + y * 7) % 224));
    return KvxBuilder{}.PaletteEntries(colours).Bitmap(w, h, LiteralStream(pixels)).Build();
}

// ---- memory budget ---------------------------------------------------------------------

struct Bomb {
    const char* name;
    Bytes (*make)();
};
const Bomb kBombs[] = {
    {"zeros.png", [] { return escgp::fixtures::PngZerosBomb(); }},
    {"claim.jpg", [] { return escgp::fixtures::JpegSizeBomb(); }},
    {"screen.gif", [] { return escgp::fixtures::GifScreenBomb(); }},
    {"rle.bmp", [] { return escgp::fixtures::BmpRleBomb(); }},
    {"claim.kvx", [] { return escgp::fixtures::KvxSizeBomb(); }},
};

TEST(KvxtoolMemory, BombsAreSmallFilesThatClaimLargePictures) {
    for (const Bomb& bomb : kBombs) {
        SCOPED_TRACE(bomb.name);
        TempDir dir;
        const Bytes file = bomb.make();
        EXPECT_LT(file.size(), 800u * 1024);
        WriteFile(dir / bomb.name, file);
        // Every reader takes its header: a picture of at least 16000 x 16000 pixels.
        MMFORMATINFO format{};
        ASSERT_EQ(EscGpMmioIdentifyFile((dir / bomb.name).c_str(), nullptr, &format, nullptr, 0, 0), 0);
        MMIOINFO info{};
        info.fccIOProc = format.fccIOProc;
        HMMIO handle = EscGpMmioOpen((dir / bomb.name).c_str(), &info, ESCGP_MMIO_OPEN_READ);
        ASSERT_NE(handle, nullptr);
        MMIMAGEHEADER header{};
        int32_t got = 0;
        EXPECT_EQ(EscGpMmioGetHeader(handle, &header, 1116, &got, 0, 0), 0u) << EscGpMmioLastError();
        EXPECT_GE(header.bmiHeader.cx, 16000u);
        EXPECT_GE(header.bmiHeader.cy, 16000u);
        EscGpMmioClose(handle, 0);
    }
}

// Each bomb through convert (with a budget below every bomb's picture) and thumbnail (its
// default of 256 MiB), under an address-space limit of the budget: a clean refusal that
// names the budget, or for JPEG's thumbnail, which decodes at an eighth of the size, a
// preview made within it.
TEST(KvxtoolMemory, BombsEndWithinTheBudgetWithACleanRefusal) {
    for (const Bomb& bomb : kBombs) {
        TempDir dir;
        WriteFile(dir / bomb.name, bomb.make());
        const std::string in = dir / bomb.name;
        struct Run {
            const char* what;
            uint64_t budgetMiB;
            std::vector<std::string> args;
            std::string out;
        };
        const Run runs[] = {
            {"convert", 192, {"convert", "--max-memory", "192M", in, dir / "out.png"}, dir / "out.png"},
            {"thumbnail", 256, {"thumbnail", in, dir / "thumb.png"}, dir / "thumb.png"},
        };
        for (const Run& run : runs) {
            SCOPED_TRACE(std::string{bomb.name} + ", " + run.what);
            const ProcessResult r = RunProcess(Limited(run.budgetMiB, run.args));
            const bool scaled = std::string{bomb.name} == "claim.jpg" && std::string{run.what} == "thumbnail";
            if (scaled && r.exitCode == 0) {
                const auto read = ReadThroughLayer(run.out);
                ASSERT_TRUE(read.ok) << read.error;
                EXPECT_EQ(read.header.bmiHeader.cx, 256u);
                continue;
            }
            if (scaled) {  // a file this short may also be refused as incomplete
                EXPECT_EQ(r.exitCode, 1) << DescribeRun(r);
                continue;
            }
            EXPECT_EQ(r.exitCode, 1) << DescribeRun(r);
            EXPECT_NE(r.errors.find(bomb.name), std::string::npos) << r.errors;
            EXPECT_NE(r.errors.find("--max-memory"), std::string::npos) << r.errors;
            EXPECT_NE(r.errors.find("MiB"), std::string::npos) << r.errors;
            EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
            EXPECT_FALSE(fs::exists(run.out));
        }
    }
}

TEST(KvxtoolMemory, ConvertHoldsToOneGibibyteByDefault) {
    TempDir dir;
    WriteFile(dir / "big.kvx", escgp::fixtures::KvxSizeBomb(40000));
    const ProcessResult r =
        RunProcess(Limited(1024, {"--max-pixels", "40000x40000", "convert", dir / "big.kvx", dir / "big.png"}));
    EXPECT_EQ(r.exitCode, 1) << DescribeRun(r);
    EXPECT_NE(r.errors.find("1024 MiB (--max-memory)"), std::string::npos) << r.errors;
}

TEST(KvxtoolMemory, MaxMemoryTakesSizesAndRefusesNonsense) {
    TempDir dir;
    WriteFile(dir / "a.kvx", PaletteKvx(64, 48));
    for (const char* good : {"16", "64M", "64MiB", "64MB", "2G", "65536K"}) {
        const ProcessResult r = RunProcess({KVXTOOL_PATH, "--max-memory", good, "convert", dir / "a.kvx", dir / "a.png"});
        EXPECT_EQ(r.exitCode, 0) << good << ": " << DescribeRun(r);
    }
    for (const char* bad : {"0", "12X", "-5M", "100K", "M", "1T"}) {
        const ProcessResult r = RunProcess({KVXTOOL_PATH, "--max-memory", bad, "convert", dir / "a.kvx", dir / "a.png"});
        EXPECT_EQ(r.exitCode, 2) << "'" << bad << "': " << DescribeRun(r);
    }
}

// A palettised picture is averaged from its indices: the same preview as from its 24-bit
// copy, made without that copy (here a budget that a 24-bit copy would break).
TEST(KvxtoolMemory, PalettisedThumbnailsScaleFromTheIndices) {
    std::string reason;
    auto indexed = kvxtool::NewImage(301, 157, 8, 0, &reason);
    ASSERT_TRUE(indexed) << reason;
    for (int i = 0; i < 256; ++i)
        indexed->header.bmiColors[i] = RGB2{static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i),
                                            static_cast<uint8_t>(i ^ 0x5A), 0};
    for (uint32_t y = 0; y < indexed->height(); ++y)
        for (uint32_t x = 0; x < indexed->width(); ++x) indexed->row(y)[x] = static_cast<uint8_t>(x * 7 + y * 13);
    const auto wide = kvxtool::To24Bit(*indexed, &reason);
    ASSERT_TRUE(wide) << reason;
    const auto fromIndices = kvxtool::ShrinkArea(*indexed, 40, 21, &reason);
    const auto fromColours = kvxtool::ShrinkArea(*wide, 40, 21, &reason);
    ASSERT_TRUE(fromIndices && fromColours) << reason;
    ASSERT_EQ(fromIndices->bits(), 24);
    ASSERT_EQ(fromIndices->header.bmiHeader.cbImage, fromColours->header.bmiHeader.cbImage);
    EXPECT_EQ(std::memcmp(fromIndices->pixels.get(), fromColours->pixels.get(), fromColours->header.bmiHeader.cbImage), 0);

    // 3000 x 3000: 9 MB of indices (and the KVX decoder's own 9 MB), 27 MB more as a
    // 24-bit copy, which the budget would not hold.
    TempDir dir;
    WriteFile(dir / "large.kvx", PaletteKvx(3000, 3000));
    const ProcessResult r =
        RunProcess(Limited(32, {"thumbnail", "--max-memory", "32M", dir / "large.kvx", dir / "t.png", "-s", "128"}));
    ASSERT_EQ(r.exitCode, 0) << DescribeRun(r);
    const auto read = ReadThroughLayer(dir / "t.png");
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.header.bmiHeader.cx, 128u);
}

// ---- confinement -----------------------------------------------------------------------

TEST(KvxtoolSandbox, ForbiddenCallsAreRefusedOnceConfined) {
    EXPECT_EXIT(
        {
            std::string reason;
            if (!kvxtool::EnterSandbox(&reason)) {
                std::fprintf(stderr, "%s\n", reason.c_str());
                std::_Exit(20);
            }
            // Opening a file and making a socket fail with EPERM, as the program reports them.
            errno = 0;
            if (::open("/etc/passwd", O_RDONLY) != -1 || errno != EPERM) std::_Exit(21);
            errno = 0;
            if (::socket(AF_INET, SOCK_STREAM, 0) != -1 || errno != EPERM) std::_Exit(22);
            errno = 0;
            if (::execl("/bin/true", "true", nullptr) != -1 || errno != EPERM) std::_Exit(23);
            // Memory, writing an open descriptor, and the clock still work.
            void* p = std::malloc(64 << 20);
            if (!p) std::_Exit(24);
            std::memset(p, 1, 64 << 20);
            std::free(p);
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // Anything else ends the process with a message.
            ::syscall(SYS_getppid);
            std::_Exit(25);
        },
        ::testing::ExitedWithCode(1), "the sandbox stopped a forbidden system call \\(getppid\\)");
}

TEST(KvxtoolSandbox, ThumbnailAndSandboxedBatchGiveTheSameFilesAsPlainRuns) {
    TempDir dir;
    fs::create_directory(dir / "in");
    for (int i = 0; i < 3; ++i) WriteFile(dir / ("in/p" + std::to_string(i) + ".kvx"), PaletteKvx(static_cast<uint16_t>(90 + i), static_cast<uint16_t>(40 + i)));
    const ProcessResult plain = RunProcess({KVXTOOL_PATH, "batch", "-j", "2", "--out", dir / "plain", dir / "in"});
    const ProcessResult boxed = RunProcess({KVXTOOL_PATH, "batch", "-j", "2", "--sandbox", "--out", dir / "boxed", dir / "in"});
    ASSERT_EQ(plain.exitCode, 0) << DescribeRun(plain);
    ASSERT_EQ(boxed.exitCode, 0) << DescribeRun(boxed);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "p" + std::to_string(i) + ".png";
        EXPECT_EQ(escgp::test::ReadFile(dir / ("plain/" + name)), escgp::test::ReadFile(dir / ("boxed/" + name))) << name;
    }
    // A failure inside the sandbox comes back as the reason.
    WriteFile(dir / "in/broken.kvx", {'n', 'o', 'p', 'e'});
    const ProcessResult broken = RunProcess({KVXTOOL_PATH, "batch", "--sandbox", "--force", "--out", dir / "boxed", dir / "in/broken.kvx"});
    EXPECT_EQ(broken.exitCode, 1) << DescribeRun(broken);
    EXPECT_NE(broken.errors.find("broken.kvx"), std::string::npos) << broken.errors;

    const ProcessResult thumb = RunProcess({KVXTOOL_PATH, "thumbnail", "-s", "32", dir / "in/p0.kvx", dir / "t.png"});
    const ProcessResult loose =
        RunProcess({KVXTOOL_PATH, "thumbnail", "--no-sandbox", "-s", "32", dir / "in/p0.kvx", dir / "u.png"});
    ASSERT_EQ(thumb.exitCode, 0) << DescribeRun(thumb);
    ASSERT_EQ(loose.exitCode, 0) << DescribeRun(loose);
    EXPECT_EQ(escgp::test::ReadFile(dir / "t.png"), escgp::test::ReadFile(dir / "u.png"));
}

// ---- signals ---------------------------------------------------------------------------

// Starts kvxtool with standard output on a pipe (returned in *out) and standard error in
// a file.
pid_t Start(const std::vector<std::string>& args, const std::string& errors, int* out) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    *out = fds[0];
    return pid;
}

struct StopCase {
    int signal;
    int exitCode;
};
constexpr StopCase kStops[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};

TEST(KvxtoolBatch, SignalsFinishTheFilesInHandStartNoMoreAndSetTheExitCode) {
    TempDir dir;
    fs::create_directory(dir / "in");
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) WriteFile(dir / ("in/f" + std::to_string(100 + i) + ".kvx"), PaletteKvx(400, 300));
    for (const StopCase& c : kStops) {
        SCOPED_TRACE("signal " + std::to_string(c.signal));
        const std::string outDir = dir / ("out" + std::to_string(c.signal));
        int out = -1;
        const pid_t pid = Start({KVXTOOL_PATH, "batch", "-j", "1", "--to", "png", "--out", outDir, dir / "in"},
                                dir / "errors", &out);
        ASSERT_GT(pid, 0);
        // Wait for the first file's line: the batch is under way.
        std::string text;
        char buffer[256];
        while (text.find('\n') == std::string::npos) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        ::kill(pid, c.signal);
        for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::close(out);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << text;
        EXPECT_NE(text.find("not started (interrupted)"), std::string::npos) << text;
        // Only complete pictures, no temporary files.
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(outDir)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with(".")) << name;
            const auto read = ReadThroughLayer(entry.path().string());
            EXPECT_TRUE(read.ok) << name << ": " << read.error;
            EXPECT_EQ(read.header.bmiHeader.cx, 400u) << name;
            ++files;
        }
        EXPECT_GE(files, 1u);
        EXPECT_LT(files, size_t{kFiles});
    }
}

}  // namespace
