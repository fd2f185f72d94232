#include "internal/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <vector>

namespace escgp {

void CloseFd(int fd) noexcept { ::close(fd); }

namespace {

std::atomic<bool> gUnnamedAllowed{true};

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

// Six letters for a temporary name, different on every call.
std::string RandomLetters() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<uint32_t> counter{0};
    uint8_t bytes[6] = {};
#if defined(__EMSCRIPTEN__)
    const bool random = false;  // no getrandom in the browser's C library; never used there
#else
    const bool random = ::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bytes);
#endif
    if (!random) {
        // No entropy to be had: the process and a counter still tell the names apart.
        const uint64_t v = uint64_t{static_cast<uint32_t>(::getpid())} << 20 ^ counter.fetch_add(1);
        for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::string text;
    for (const uint8_t b : bytes) text += kLetters[b % (sizeof kLetters - 1)];
    return text;
}

}  // namespace

std::string TemporaryName(const std::string& base, const std::string& suffix) {
    // NAME_MAX counts bytes; one goes to the leading dot.
    const size_t room = NAME_MAX - 1 > suffix.size() ? NAME_MAX - 1 - suffix.size() : 0;
    size_t keep = std::min(base.size(), room);
    // Never end inside a UTF-8 sequence: back off over continuation bytes and the lead byte.
    if (keep < base.size()) {
        while (keep > 0 && (static_cast<uint8_t>(base[keep]) & 0xC0) == 0x80) --keep;
    }
    return "." + base.substr(0, keep) + suffix;
}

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

void AtomicFile::SetUnnamedAllowed(bool allowed) { gUnnamedAllowed.store(allowed); }

bool AtomicFile::Open(const std::string& destination) {
    Discard();
    error_ = 0;
    if (destination.empty()) {
        error_ = ENOENT;
        return false;
    }
    destination_ = ResolveDestination(destination);
    struct stat st {};
    const bool exists = ::stat(destination_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error_ = EISDIR;
        return false;
    }

    const auto slash = destination_.find_last_of('/');
    folder_ = slash == std::string::npos ? std::string{} : destination_.substr(0, slash + 1);
    base_ = slash == std::string::npos ? destination_ : destination_.substr(slash + 1);
    if (base_.empty()) {
        error_ = EISDIR;
        return false;
    }
    written_ = 0;
    failed_ = false;

#if defined(O_TMPFILE) && !defined(__EMSCRIPTEN__)  // the browser's file system has no unnamed files
    if (gUnnamedAllowed.load()) {
        // The mode is taken as an ordinary create takes it, umask applied.
        const int fd = ::open(folder_.empty() ? "." : folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_.reset(fd);
            // Keep an existing destination's permissions.
            if (exists) ::fchmod(fd, st.st_mode & 07777);
            return true;
        }
        // EOPNOTSUPP, EISDIR or EINVAL: this file system or kernel has no unnamed files.
        // Missing folders and permissions fail the named file the same way below.
    }
#endif
    return OpenNamed(folder_, base_);
}

bool AtomicFile::OpenNamed(const std::string& folder, const std::string& base) {
    const std::string pattern = folder + TemporaryName(base, ".tmp-XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    fd_.reset(fd);
    temporary_.assign(name.data());
    struct stat st {};
    const mode_t mode = ::stat(destination_.c_str(), &st) == 0 ? (st.st_mode & 07777) : CreationMode();
    ::fchmod(fd, mode);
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
        failed_ = true;  // a caller's mistake, not the system's
        return false;
    }
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Fail(n < 0 ? errno : ENOSPC);  // a write that takes nothing: the disk is full
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool AtomicFile::WriteAt(uint64_t offset, std::span<const iovec> pieces) {
    if (!fd_ || failed_) return false;
    uint64_t total = 0;
    for (const iovec& piece : pieces) total += piece.iov_len;
    if (offset > written_ || total > written_ - offset) {
        failed_ = true;  // a caller's mistake, not the system's
        return false;
    }
    // pwritev takes at most IOV_MAX pieces and may take fewer bytes than asked: what is
    // left of a piece that was cut goes again from where it was cut.
    std::vector<iovec> left(pieces.begin(), pieces.end());
    size_t first = 0;
    while (first < left.size()) {
        const int count = static_cast<int>(std::min<size_t>(left.size() - first, IOV_MAX));
        const ssize_t n = ::pwritev(fd_.get(), left.data() + first, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Fail(n < 0 ? errno : ENOSPC);  // a write that takes nothing: the disk is full
            return false;
        }
        offset += static_cast<uint64_t>(n);
        auto taken = static_cast<size_t>(n);
        while (first < left.size() && taken >= left[first].iov_len) taken -= left[first++].iov_len;
        if (taken > 0) {
            left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + taken;
            left[first].iov_len -= taken;
        }
    }
    return true;
}

bool AtomicFile::Reserve(uint64_t size) {
    if (!fd_ || failed_) return false;
    if (size < written_ || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        failed_ = true;  // a caller's mistake, not the system's
        return false;
    }
    if (size == written_) return true;
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return Fail(errno);
    written_ = size;
    return true;
}

// Gives the unnamed file a name. A destination that does not exist gets it directly (the
// link fails rather than replace a file that appeared meanwhile); otherwise the file is
// linked under a temporary name and renamed over the destination, so the replacement stays
// a single step for every reader. Only between that link and the rename does a kill leave a
// named temporary file behind.
bool AtomicFile::LinkUnnamed() {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
    if (::linkat(AT_FDCWD, self, AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = folder_ + TemporaryName(base_, ".tmp-" + RandomLetters());
        if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        temporary_ = name;
        return ::rename(name.c_str(), destination_.c_str()) == 0;
    }
    return false;
}

bool AtomicFile::Commit() {
    if (!fd_) return false;
    bool ok = !failed_;
    if (ok && durable_ && ::fsync(fd_.get()) != 0) ok = Fail(errno);
    if (ok && temporary_.empty()) {
        if (!LinkUnnamed()) ok = Fail(errno);
        // Space that the file system only finds short when the file is closed shows here.
        if (::close(fd_.release()) != 0 && ok) ok = Fail(errno);
    } else {
        if (::close(fd_.release()) != 0 && ok) ok = Fail(errno);
        if (ok && ::rename(temporary_.c_str(), destination_.c_str()) != 0) ok = Fail(errno);
    }
    if (ok) {
        temporary_.clear();
        return true;
    }
    Discard();
    return false;
}

bool AtomicFile::Fail(int error) {
    failed_ = true;
    if (error_ == 0) error_ = error;
    return false;
}

void AtomicFile::Discard() {
    fd_.reset();  // an unnamed file vanishes with its last descriptor
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

}  // namespace escgp
