// Owners for the library's C-style allocations, so that every path releases them.
#pragma once

#include <cstdint>
#include <memory>

#include "escgp/image.h"

namespace escgp {

struct BufferReleaser {
    void operator()(void* p) const noexcept { ReleaseBuffer(p); }
};
// An ImageBuffer or a loaded file; costs one pointer.
using OwnedBuffer = std::unique_ptr<uint8_t, BufferReleaser>;

inline OwnedBuffer AdoptBuffer(void* p) { return OwnedBuffer{static_cast<uint8_t*>(p)}; }

// A POSIX file descriptor, closed on every path.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace escgp
