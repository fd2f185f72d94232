// Files and processes for tests: a fresh folder per test, whole-file reads and writes, and
// running a program to capture its standard output and exit code.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "escgp/image.h"

namespace escgp::test {

// A new empty folder under the system's temporary folder, removed with everything in it
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);

struct ProcessResult {
    int exitCode = -1;      // the exit status, or -1 when the program did not exit normally
    std::string output;     // everything written to standard output
    std::string errors;     // everything written to standard error
};
// Runs program with arguments (no shell) in workingDir (the current folder when empty).
ProcessResult RunProcess(const std::vector<std::string>& arguments,
                         const std::string& workingDir = {});
// The program with the arguments after it, run as RunProcess runs them.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDir = {});
// "exit N" and what the program wrote to standard output and standard error, for a failed
// expectation's message.
std::string DescribeRun(const ProcessResult& result);

// A zero-filled image header and buffer made with EscGpAllocateImage, released on scope exit.
struct TestImage {
    MMIMAGEHEADER header{};
    uint8_t* pixels = nullptr;
    TestImage(uint16_t width, uint16_t height, uint16_t bitCount);
    ~TestImage();
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;
    uint64_t stride() const { return EscGpRowStride(&header); }
    uint8_t* row(uint32_t y) const { return pixels + stride() * y; }
};

// Runs save with files limited to limit bytes (a write beyond fails with EFBIG rather than
// raising SIGXFSZ) and returns its result. Meant for a child process (a death test), so
// that the limit stays there.
template <typename Save>
int SaveWithFileLimit(Save save, rlim_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    r.rlim_cur = limit;
    r.rlim_max = limit;
    setrlimit(RLIMIT_FSIZE, &r);
    return static_cast<int>(save());
}

}  // namespace escgp::test
