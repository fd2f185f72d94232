// An output file that appears complete or not at all. Where the file system allows it the
// bytes go to an unnamed file in the destination's folder (O_TMPFILE), which Commit() links
// into place once complete, so a process killed at any moment leaves nothing behind; where
// it does not, to a named temporary file beside the destination, renamed into place. Until
// Commit() an existing destination is untouched; an uncommitted file goes when the owner
// does.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>

#include "internal/owned.h"

namespace escgp {

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { Discard(); }

    // Creates the temporary file in the destination's folder. False when it cannot be
    // created (missing folder, no permission, the destination is a folder). A
    // destination that is a symbolic link is written through to the file it names.
    bool Open(const std::string& destination);
    bool IsOpen() const { return static_cast<bool>(fd_); }
    // True while the file being written has no name (nothing to clean up if killed).
    bool IsUnnamed() const { return fd_ && temporary_.empty(); }

    // Appends bytes; false on any failure, after which Commit() refuses.
    bool Write(std::span<const uint8_t> bytes);
    // Overwrites bytes already written (for headers whose sizes are known only at the end).
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
    // Overwrites bytes already written with the pieces, one after another from offset.
    bool WriteAt(uint64_t offset, std::span<const iovec> pieces);
    // Sets the file's size to size (at least Size()): the bytes past what was written read
    // as 0 until WriteAt overwrites them, so a format whose parts are placed out of order
    // (rows that come top row first into a bottom-up file) can put each where it belongs.
    bool Reserve(uint64_t size);
    uint64_t Size() const { return written_; }

    // Puts the file into place (after flushing it to disk when durable). False, and the
    // temporary file removed, when anything failed since Open().
    bool Commit();
    // Pictures are written without waiting for the disk: the rename alone makes them appear
    // whole to every reader, and a conversion lost to a power failure can be run again.
    // Files that cannot be made again (settings, say) ask for the flush.
    void SetDurable(bool durable) { durable_ = durable; }
    // Removes the temporary file; the destination stays as it was.
    void Discard();

    const std::string& destination() const { return destination_; }
    // The system's error number of the first failure since Open() (0 when there was none,
    // or when the failure was not the system's).
    int error() const { return error_; }

    // Whether Open() tries the unnamed file first (the default); tests turn it off to reach
    // the named fallback on file systems that have the unnamed kind.
    static void SetUnnamedAllowed(bool allowed);

private:
    bool OpenNamed(const std::string& folder, const std::string& base);
    bool LinkUnnamed();
    // Marks the file failed, keeping the first reason; always false.
    bool Fail(int error);

    UniqueFd fd_;
    std::string destination_;
    std::string folder_;     // the destination's folder with its '/', or empty for "."
    std::string base_;       // the destination's last name
    std::string temporary_;  // the named temporary file; empty while the file has no name
    uint64_t written_ = 0;
    bool failed_ = false;
    bool durable_ = false;
    int error_ = 0;
};

// The name of a temporary file beside a destination whose last name is base: "." and as
// much of base as leaves room, on a whole UTF-8 character, for suffix within the 255
// bytes a name may have; then suffix.
std::string TemporaryName(const std::string& base, const std::string& suffix);

// The file that writing to path replaces: path itself, or, when path is a symbolic link
// (or a chain of them), the file the last link names, which need not exist yet. A link
// that cannot be read is left as path.
std::string ResolveDestination(const std::string& path);

}  // namespace escgp
