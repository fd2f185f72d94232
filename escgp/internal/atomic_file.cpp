#include "internal/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace escgp {

void CloseFd(int fd) noexcept { ::close(fd); }

namespace {

// The process umask, read once; mkstemp creates 0600 files and new outputs should get the
// permissions an ordinary create would give them.
mode_t CreationMode() {
    static const mode_t mode = [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

}  // namespace

bool AtomicFile::Open(const std::string& destination) {
    Discard();
    destination_ = destination;
    if (destination.empty()) return false;
    struct stat st {};
    if (::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;

    const auto slash = destination.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string{} : destination.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? destination : destination.substr(slash + 1);
    std::string pattern = dir + "." + base + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    fd_.reset(fd);
    temporary_.assign(name.data());
    // Keep an existing destination's permissions; otherwise those of a plain create.
    const mode_t mode = ::stat(destination.c_str(), &st) == 0 ? (st.st_mode & 07777) : CreationMode();
    ::fchmod(fd, mode);
    written_ = 0;
    failed_ = false;
    return true;
}

bool AtomicFile::Write(std::span<const uint8_t> bytes) {
    if (!fd_ || failed_) return false;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
        written_ += static_cast<uint64_t>(n);
    }
    return true;
}

bool AtomicFile::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
    if (!fd_ || failed_) return false;
    if (offset > written_ || bytes.size() > written_ - offset) {
        failed_ = true;
        return false;
    }
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool AtomicFile::Commit() {
    if (!fd_) return false;
    bool ok = !failed_ && (!durable_ || ::fsync(fd_.get()) == 0);
    ok = (::close(fd_.release()) == 0) && ok;
    if (ok && ::rename(temporary_.c_str(), destination_.c_str()) == 0) {
        temporary_.clear();
        return true;
    }
    Discard();
    return false;
}

void AtomicFile::Discard() {
    fd_.reset();
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

}  // namespace escgp
