// Whole-file loading with a zero tail, and the one release for every buffer; mapping a file
// with the same zero tail, for readers that take it in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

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

namespace {

// A mapped file that another process shortens loses the pages past its new end, and reading
// them raises SIGBUS. Loading by read copes with that (fewer bytes, zeros behind them), so a
// mapping must too: a bus error inside a registered mapping puts a page of zeros where the
// file's page was, and the read that faulted goes on. Bus errors anywhere else go to the
// action that was there before.
constexpr int kGuardSlots = 64;  // mappings alive at once; a mapping that finds no slot is refused
struct GuardSlot {
    std::atomic<uintptr_t> start{0};
    std::atomic<uintptr_t> end{0};
};
GuardSlot gGuards[kGuardSlots];
struct sigaction gPreviousBusAction;
uintptr_t gPageSize = 4096;

void OnBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : gGuards) {
        if (address >= slot.start.load(std::memory_order_acquire) &&
            address < slot.end.load(std::memory_order_acquire)) {
            void* page = reinterpret_cast<void*>(address & ~(gPageSize - 1));
            if (::mmap(page, gPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                MAP_FAILED)
                return;
            break;
        }
    }
    if ((gPreviousBusAction.sa_flags & SA_SIGINFO) != 0 && gPreviousBusAction.sa_sigaction) {
        gPreviousBusAction.sa_sigaction(signal, info, context);
    } else if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != SIG_IGN) {
        gPreviousBusAction.sa_handler(signal);
    } else {
        // Returning repeats the faulting access, which now ends the process as it would have.
        ::signal(SIGBUS, SIG_DFL);
    }
}

bool InstallBusGuard() {
    static const bool installed = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) gPageSize = static_cast<uintptr_t>(page);
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &gPreviousBusAction) == 0;
    }();
    return installed;
}

// A free slot for [start, end), or null when every slot is taken.
GuardSlot* Register(uintptr_t start, uintptr_t end) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold{lock};
    for (GuardSlot& slot : gGuards) {
        if (slot.end.load(std::memory_order_relaxed) != 0) continue;
        slot.start.store(start, std::memory_order_release);
        slot.end.store(end, std::memory_order_release);
        return &slot;
    }
    return nullptr;
}

void Unregister(uintptr_t start) {
    for (GuardSlot& slot : gGuards)
        if (slot.start.load(std::memory_order_acquire) == start && slot.end.load(std::memory_order_acquire) != 0) {
            slot.end.store(0, std::memory_order_release);
            slot.start.store(0, std::memory_order_release);
            return;
        }
}

uint64_t MappedLength(uint64_t size) {
    return (size + ESCGP_LOAD_ZERO_TAIL + gPageSize - 1) & ~uint64_t{gPageSize - 1};
}

}  // namespace

extern "C" const void* EscGpMapSourceFile(const char* fileName, uint32_t* cbRead) {
    if (!fileName || !cbRead || !InstallBusGuard()) return nullptr;
    escgp::UniqueFd fd{::open(fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (!fd) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return nullptr;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!escgp::FitU32(size + ESCGP_LOAD_ZERO_TAIL) || MappedLength(size) > SIZE_MAX) return nullptr;
    const auto length = static_cast<size_t>(MappedLength(size));

    // Zero pages for the whole length first; the file then goes over their beginning, so the
    // zero tail follows its content whatever the file's size (the rest of the file's last
    // page reads as zero too).
    void* reserved = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(reserved);
    GuardSlot* slot = Register(start, start + length);
    if (!slot) {
        ::munmap(reserved, length);
        return nullptr;
    }
    if (size > 0) {
        int flags = MAP_PRIVATE | MAP_FIXED;
#ifdef MAP_POPULATE
        flags |= MAP_POPULATE;  // every byte is read: one call instead of a fault per few pages
#endif
        if (::mmap(reserved, static_cast<size_t>(size), PROT_READ, flags, fd.get(), 0) == MAP_FAILED) {
            Unregister(start);
            ::munmap(reserved, length);
            return nullptr;
        }
    }
    *cbRead = static_cast<uint32_t>(size);
    return reserved;
}

extern "C" void EscGpUnmapSourceFile(const void* mapping, uint32_t cbRead) {
    if (!mapping) return;
    const auto start = reinterpret_cast<uintptr_t>(mapping);
    ::munmap(const_cast<void*>(mapping), static_cast<size_t>(MappedLength(cbRead)));
    Unregister(start);
}
