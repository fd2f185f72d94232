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

// Links followed before giving up on a chain, as the kernel's own limit for path lookups.
constexpr int kMaxLinks = 40;

}  // namespace

std::string ResolveDestination(const std::string& path) {
    std::string current = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return current;  // changed meanwhile
        std::string next(target.data(), static_cast<size_t>(n));
        // A relative target is relative to the link's own folder.
        if (next.front() != '/') {
            const auto slash = current.find_last_of('/');
            if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
        }
        current = std::move(next);
    }
    return current;  // a loop: the open that follows fails with the system's reason
}

bool AtomicFile::Open(const std::string& destination) {
    Discard();
    error_ = 0;
    destination_ = ResolveDestination(destination);
    if (destination.empty()) {
        error_ = ENOENT;
        return false;
    }
    struct stat st {};
    if (::stat(destination_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error_ = EISDIR;
        return false;
    }

    const auto slash = destination_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string{} : destination_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? destination_ : destination_.substr(slash + 1);
    std::string pattern = dir + "." + base + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    fd_.reset(fd);
    temporary_.assign(name.data());
    // Keep an existing destination's permissions; otherwise those of a plain create.
    const mode_t mode = ::stat(destination_.c_str(), &st) == 0 ? (st.st_mode & 07777) : CreationMode();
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
            Fail(n < 0 ? errno : ENOSPC);  // a write that takes nothing: the disk is full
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
            Fail(n < 0 ? errno : ENOSPC);
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool AtomicFile::Commit() {
    if (!fd_) return false;
    bool ok = !failed_;
    if (ok && durable_ && ::fsync(fd_.get()) != 0) ok = Fail(errno);
    // Space that the file system only finds short when the file is closed shows here.
    if (::close(fd_.release()) != 0 && ok) ok = Fail(errno);
    if (ok && ::rename(temporary_.c_str(), destination_.c_str()) == 0) {
        temporary_.clear();
        return true;
    }
    if (ok) Fail(errno);
    Discard();
    return false;
}

bool AtomicFile::Fail(int error) {
    failed_ = true;
    if (error_ == 0) error_ = error;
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
