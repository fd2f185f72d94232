// Whole-file loading with a zero tail, and the one release for every buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "escgp/image.h"
#include "internal/checked.h"
#include "internal/memory.h"
#include "internal/owned.h"

extern "C" void* LoadSourceFile(const char* fileName, uint32_t* cbRead) {
    if (!fileName || !cbRead) return nullptr;
    // Non-blocking, so that naming a FIFO cannot hang the open; only regular files load.
    escgp::UniqueFd fd{::open(fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (!fd) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return nullptr;

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const auto total = escgp::FitU32(size + ESCGP_LOAD_ZERO_TAIL);
    if (!total) return nullptr;
    // Zero-filled: the zero tail, and zeros wherever a short read leaves bytes unread.
    escgp::OwnedBuffer buffer{static_cast<uint8_t*>(escgp::AllocateZeroed(*total))};
    if (!buffer) return nullptr;

    // One logical read of exactly the size taken above; the kernel may hand it over in
    // pieces, and a file that shrank meanwhile just delivers fewer bytes.
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd.get(), buffer.get() + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    *cbRead = static_cast<uint32_t>(done);
    return buffer.release();
}

extern "C" uint32_t ReleaseBuffer(void* buffer) {
    std::free(buffer);
    return 0;
}
