// Picture names, standard input and output.
#include "apps/kvxtool/picture_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "escgp/formats.h"
#include "escgp/mmio.h"

namespace kvxtool {
namespace {

// The library reads files of at most 4 GiB (with its zero tail): so much, and no more, is
// taken from a pipe.
constexpr uint64_t kMaxSpooledBytes = (uint64_t{1} << 32) - 1 - ESCGP_LOAD_ZERO_TAIL;

// Reads the code from its lowest byte up and drops the padding spaces: 0x20706D62 gives 'b', 'm',
// 'p', ' ' and so "bmp".
std::string FormatNameOf(FOURCC code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(code >> (8 * i) & 0xFF);
        if (c != ' ') text += c;
    }
    return text;
}

// An empty TMPDIR counts as unset; otherwise the names built from it would land in the root
// folder.
std::string TemporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Writes all of data to fd; false with errno set when it cannot.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    // A pipe may take only part of the data: if 4096 of 65536 bytes go out, the next turn starts
    // 4096 further on with 61440 left.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Each early return gives back the whole text as the path with format 0. "PNG:-" becomes path "-"
// with prefix "png", while "./png:x" stays a path because of its '.' and '/', which is how a file
// with such a name can be reached.
PictureName ParsePictureName(const std::string& text, uint32_t uses) {
    PictureName name{text, 0, {}};
    const size_t colon = text.find(':');
    // One letter before the colon is a drive letter elsewhere, never a format here.
    if (colon == std::string::npos || colon < 2) return name;
    std::string prefix;
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return name;
        prefix += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const FOURCC format = EscGpFormatForExtension(prefix.c_str(), uses);
    // Letters and digits that name no format for this use are no error: the colon is then part of
    // the file name.
    if (format == 0) return name;
    // Only the first colon splits, so "png:a:b" leaves the path "a:b".
    return PictureName{text.substr(colon + 1), format, prefix};
}

// stat follows links, so /dev/stdin is judged by what it leads to. A path that cannot be examined
// gives false, and the failure shows up when the file is read.
bool NeedsSpooling(const std::string& path) {
    if (path == "-") return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

SpooledInput::~SpooledInput() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

// On success path_ names the finished copy; on failure it is empty and no temporary file stays
// behind.
bool SpooledInput::Fill(const std::string& source, uint64_t maxBytes, std::string* reason) {
    int in = STDIN_FILENO;
    if (source != "-") {
        in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            *reason = std::string{"cannot be read: "} + std::strerror(errno);
            return false;
        }
    }
    // mkstemp writes the final name over the X's, so the string must be modifiable.
    std::string name = TemporaryFolder() + "/kvxtool-input-XXXXXX";
    const int out = ::mkstemp(name.data());
    if (out < 0) {
        *reason = "cannot make a temporary file in " + TemporaryFolder() + ": " + std::strerror(errno);
        // Only a descriptor opened here is closed; standard input belongs to the process.
        if (in != STDIN_FILENO) ::close(in);
        return false;
    }
    path_ = name;  // removed by the destructor from here on, whatever happens
    std::vector<uint8_t> buffer(size_t{1} << 16);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *reason = std::string{"cannot be read: "} + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        // Checked before the write, so the copy never grows past maxBytes. With a limit of 100000,
        // a first read of 65536 is kept and a second one, making 131072, is refused unwritten.
        // Exactly maxBytes still passes.
        if (total > maxBytes) {
            *reason = "holds more than the " + std::to_string(maxBytes) + " bytes a picture file may have";
            ok = false;
            break;
        }
        if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
            *reason = "cannot keep the input in " + TemporaryFolder() + ": " + std::strerror(errno);
            ok = false;
            break;
        }
    }
    if (in != STDIN_FILENO) ::close(in);
    // close can be the first to report a failed write, so its result counts. It runs in either
    // case, but an earlier reason is not overwritten.
    if (::close(out) != 0 && ok) {
        *reason = "cannot keep the input in " + TemporaryFolder() + ": " + std::strerror(errno);
        ok = false;
    }
    // Clearing the path also tells the destructor that nothing is left to remove.
    if (!ok) {
        ::unlink(path_.c_str());
        path_.clear();
    }
    return ok;
}

bool InputFile::Open(const std::string& text, std::string* reason) {
    const PictureName name = ParsePictureName(text, ESCGP_EXTENSION_READ);
    path_ = name.path;
    // Spooling comes before the format check because a pipe can be read only once: the check and
    // the later reader both use the copy.
    if (NeedsSpooling(path_)) {
        if (!spooled_.Fill(path_, kMaxSpooledBytes, reason)) return false;
        path_ = spooled_.path();
    }
    // Only a positive mismatch is refused here. If identification fails, Open still succeeds and
    // the reader that follows has to report the problem.
    if (name.format != 0) {
        // The prefix names the format the picture must have; the bytes say which it has.
        MMFORMATINFO info{};
        if (EscGpMmioIdentifyFile(path_.c_str(), nullptr, &info, nullptr, 0, 0) == 0 &&
            info.fccIOProc != ESCGP_FOURCC_DOS && info.fccIOProc != name.format) {
            *reason = "is a " + std::string{info.szFormatName} + " picture, not " + FormatNameOf(name.format) +
                      " as \"" + name.prefix + ":\" says";
            return false;
        }
    }
    return true;
}

// Makes a folder, not a file, because the picture's name must end in the extension and the writer
// creates the file itself. If mkdtemp fails, both members stay empty and the destructor does
// nothing.
StandardOutputFile::StandardOutputFile(const std::string& extension) {
    std::string folder = TemporaryFolder() + "/kvxtool-output-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    file_ = folder_ + "/picture." + extension;
}

// The file goes first, since rmdir removes only an empty folder.
StandardOutputFile::~StandardOutputFile() {
    if (folder_.empty()) return;
    ::unlink(file_.c_str());
    ::rmdir(folder_.c_str());
}

bool StandardOutputFile::Send(std::string* reason) const {
    const int in = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *reason = std::string{"cannot read the picture back: "} + std::strerror(errno);
        return false;
    }
    // WriteAll bypasses stdio's buffer, so text printed earlier is flushed first to keep it ahead
    // of the picture's bytes.
    std::fflush(stdout);
    std::vector<uint8_t> buffer(size_t{1} << 16);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file and the only way out with success; a negative count is a
        // read error.
        if (n <= 0) {
            if (n < 0) *reason = std::string{"cannot read the picture back: "} + std::strerror(errno);
            ok = n == 0;
            break;
        }
        if (!WriteAll(STDOUT_FILENO, buffer.data(), static_cast<size_t>(n))) {
            *reason = std::string{"cannot write to standard output: "} + std::strerror(errno);
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok;
}

}  // namespace kvxtool
