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

// Six letters for a temporary name, different on every call.
std::string RandomLetters() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<uint32_t> counter{0};
    uint8_t bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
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

void AtomicFile::SetUnnamedAllowed(bool allowed) { gUnnamedAllowed.store(allowed); }

bool AtomicFile::Open(const std::string& destination) {
    Discard();
    destination_ = destination;
    if (destination.empty()) return false;
    struct stat st {};
    const bool exists = ::stat(destination.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return false;

    const auto slash = destination.find_last_of('/');
    folder_ = slash == std::string::npos ? std::string{} : destination.substr(0, slash + 1);
    base_ = slash == std::string::npos ? destination : destination.substr(slash + 1);
    if (base_.empty()) return false;
    written_ = 0;
    failed_ = false;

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
    return OpenNamed(folder_, base_);
}

bool AtomicFile::OpenNamed(const std::string& folder, const std::string& base) {
    const std::string pattern = folder + TemporaryName(base, ".tmp-XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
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
    bool ok = !failed_ && (!durable_ || ::fsync(fd_.get()) == 0);
    if (ok && temporary_.empty()) {
        ok = LinkUnnamed();
        ok = (::close(fd_.release()) == 0) && ok;
    } else {
        ok = (::close(fd_.release()) == 0) && ok;
        ok = ok && ::rename(temporary_.c_str(), destination_.c_str()) == 0;
    }
    if (ok) {
        temporary_.clear();
        return true;
    }
    Discard();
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
