#include "mmio/coder_threads.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "escgp/mmio.h"

namespace escgp::mmio {
namespace {

std::atomic<unsigned> requestedThreads{0};

}  // namespace

unsigned CoderThreads() {
    const unsigned requested = requestedThreads.load(std::memory_order_relaxed);
    if (requested != 0) return requested;
    return std::max(1u, std::thread::hardware_concurrency());
}

size_t TaskWorkers(size_t tasks) { return std::min<size_t>(CoderThreads(), tasks); }

void ForEachTask(size_t tasks, size_t workers,
                 const std::function<void(size_t task, size_t worker)>& work) {
    if (tasks == 0) return;
    std::atomic<size_t> next{0};
    const auto run = [&](size_t worker) {
        for (size_t task = next.fetch_add(1); task < tasks; task = next.fetch_add(1))
            work(task, worker);
    };
    std::vector<std::jthread> threads;
    try {
        const size_t helpers = std::clamp<size_t>(workers, 1, tasks) - 1;
        threads.reserve(helpers);
        for (size_t n = 1; n <= helpers; ++n) threads.emplace_back(run, n);
    } catch (const std::exception&) {
        // No room for another thread (system_error) or for the list (bad_alloc): the
        // threads started so far and this one share the tasks.
    }
    run(0);
}  // the jthreads join here

}  // namespace escgp::mmio

extern "C" void EscGpMmioSetCoderThreads(uint32_t threads) {
    escgp::mmio::requestedThreads.store(threads, std::memory_order_relaxed);
}
