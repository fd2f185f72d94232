#include "internal/coder_threads.h"

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "escgp/mmio.h"

namespace escgp::mmio {
namespace {

std::atomic<unsigned> requestedThreads{0};

// Joins its threads on every way out, as std::jthread would; the WebAssembly toolchain's C++
// library has no std::jthread.
struct JoinedThreads {
    std::vector<std::thread> threads;
    JoinedThreads() = default;
    JoinedThreads(const JoinedThreads&) = delete;
    JoinedThreads& operator=(const JoinedThreads&) = delete;
    ~JoinedThreads() {
        for (std::thread& thread : threads)
            if (thread.joinable()) thread.join();
    }
};

// The processors this process may run on: its affinity mask where the system has one (a
// run under taskset, or in a container given some of the machine's cores, may use fewer
// than the machine has, and more threads than those only take turns on them), else every
// processor the machine reports.
unsigned UsableProcessors() {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned CoderThreads() {
    const unsigned requested = requestedThreads.load(std::memory_order_relaxed);
    if (requested != 0) return requested;
    return UsableProcessors();
}

uint32_t BandCount(uint32_t width, uint32_t height) {
    if (uint64_t{width} * height < kBandedPixels) return 1;
    return std::min(kBands, height);
}

RowRange BandRows(uint32_t height, uint32_t bands, size_t band) {
    return {static_cast<uint32_t>(uint64_t{height} * band / bands),
            static_cast<uint32_t>(uint64_t{height} * (band + 1) / bands)};
}

size_t TaskWorkers(size_t tasks) { return std::min<size_t>(CoderThreads(), tasks); }

void ForEachTask(size_t tasks, size_t workers,
                 const std::function<void(size_t task, size_t worker)>& work) {
    if (tasks == 0) return;
    std::atomic<size_t> next{0};
    std::atomic<bool> outOfMemory{false};
    const auto run = [&](size_t worker) {
        for (size_t task = next.fetch_add(1); task < tasks; task = next.fetch_add(1)) {
            try {
                work(task, worker);
            } catch (const std::bad_alloc&) {
                outOfMemory.store(true);  // thrown again on the caller's thread
            }
        }
    };
    JoinedThreads joined;
    try {
        const size_t helpers = std::clamp<size_t>(workers, 1, tasks) - 1;
        joined.threads.reserve(helpers);
        for (size_t n = 1; n <= helpers; ++n) joined.threads.emplace_back(run, n);
    } catch (const std::exception&) {
        // No room for another thread (system_error) or for the list (bad_alloc): the
        // threads started so far and this one share the tasks.
    }
    run(0);
    for (std::thread& thread : joined.threads) thread.join();
    if (outOfMemory.load()) throw std::bad_alloc{};
}

}  // namespace escgp::mmio

extern "C" void EscGpMmioSetCoderThreads(uint32_t threads) {
    escgp::mmio::requestedThreads.store(threads, std::memory_order_relaxed);
}
