// An output file that appears complete or not at all: bytes go to a temporary file beside
// the destination, which Commit() flushes and renames into place. Until then an existing
// destination is untouched; an uncommitted file is removed when the owner goes away.
#pragma once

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

    // Creates the temporary file in the destination's directory. False when it cannot be
    // created (missing directory, no permission, the destination is a directory). A
    // destination that is a symbolic link is written through to the file it names.
    bool Open(const std::string& destination);
    bool IsOpen() const { return static_cast<bool>(fd_); }

    // Appends bytes; false on any failure, after which Commit() refuses.
    bool Write(std::span<const uint8_t> bytes);
    // Overwrites bytes already written (for headers whose sizes are known only at the end).
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
    uint64_t Size() const { return written_; }

    // Renames the file into place (after flushing it to disk when durable). False, and the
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

private:
    // Marks the file failed, keeping the first reason; always false.
    bool Fail(int error);

    UniqueFd fd_;
    std::string destination_;
    std::string temporary_;
    uint64_t written_ = 0;
    bool failed_ = false;
    bool durable_ = false;
    int error_ = 0;
};

// The file that writing to path replaces: path itself, or, when path is a symbolic link
// (or a chain of them), the file the last link names, which need not exist yet. A link
// that cannot be read is left as path.
std::string ResolveDestination(const std::string& path);

}  // namespace escgp
