/*
 * Gives tests throwaway folders, whole-file access, image buffers and child processes. TempDir and
 * TestImage tie a folder and a buffer to an object's lifetime. RunProgram puts the program in
 * front of its arguments and hands over to RunProcess, which sends the child's output to files in
 * a TempDir, waits for the child and then reads the files back. Failed setup throws, while a
 * child's failing exit is only recorded in the result.
 */
#include "support/test_files.h"

#include "fixtures/bytes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

extern char** environ;

namespace escgp::test {

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("escgp-test-" + std::to_string(random()) + std::to_string(::getpid()));
        // create_directory returns false when the folder already exists, so a name that is taken
        // leads to another try and two tests never share a folder.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken permissions away from its folder, which would stop the removal, so the
    // owner's are put back first. The error_code forms keep these calls from throwing file system
    // errors out of a destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (!fixtures::SaveFile(path, bytes)) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>{in}, {}};
}

namespace {

std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& arguments, const std::string& workingDir) {
    // Output goes to temporary files rather than pipes, so a chatty program cannot block.
    TempDir capture;
    const std::string outPath = capture / "stdout";
    const std::string errPath = capture / "stderr";

    // The pointers lead into the strings of arguments, which therefore must stay unchanged until
    // the spawn; the null at the end marks where the list stops.
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());

    ProcessResult result;
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so any value other than 0 means there is no
    // child to wait for.
    if (rc != 0) throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    // Opened only after the wait, so that everything the child itself wrote is in the files.
    const int outFd = ::open(outPath.c_str(), O_RDONLY);
    const int errFd = ::open(errPath.c_str(), O_RDONLY);
    result.output = Drain(outFd);
    result.errors = Drain(errFd);
    ::close(outFd);
    ::close(errFd);
    return result;
}

TestImage::TestImage(uint16_t width, uint16_t height, uint16_t bitCount) {
    pixels = static_cast<uint8_t*>(EscGpAllocateImage(&header, width, height, bitCount));
    // When a constructor throws, its destructor does not run; that is fine here, as there is no
    // buffer to release.
    if (!pixels) throw std::runtime_error("cannot allocate a test image");
}

TestImage::~TestImage() { ReleaseBuffer(pixels); }

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDir) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess(argv, workingDir);
}

std::string DescribeRun(const ProcessResult& result) {
    return "exit " + std::to_string(result.exitCode) + "\nstdout: " + result.output + "\nstderr: " + result.errors;
}

}  // namespace escgp::test
