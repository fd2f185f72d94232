// Threads for coding one large picture. JPEG, GIF, SGI and the KVX encoder's fast parse
// code big pictures in independent bands of rows (restart intervals, LZW table
// generations, scanlines, runs of codes) and join the bands; the bands are fixed by the
// picture alone, so the file is the same however many threads run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace escgp::mmio {

// Pictures of at least this many pixels are coded in bands; below it one pass is quicker
// than starting threads.
constexpr uint64_t kBandedPixels = uint64_t{1} << 20;
// Bands of such a picture: enough for the threads to finish together, few enough that
// what a band costs to start and to join stays small.
constexpr uint32_t kBands = 8;

// The bands a width x height picture is coded in: 1 below kBandedPixels, else kBands, at
// most one a row.
uint32_t BandCount(uint32_t width, uint32_t height);

// The rows [first, end) of band `band` of `bands` over `height` rows, as even as can be.
struct RowRange {
    uint32_t first = 0;
    uint32_t end = 0;
};
RowRange BandRows(uint32_t height, uint32_t bands, size_t band);

// The threads a coder may use: EscGpMmioSetCoderThreads, or when that is 0 one for every
// processor this process may run on (its affinity mask).
unsigned CoderThreads();

// The threads ForEachTask uses for this many tasks: at most one a task.
size_t TaskWorkers(size_t tasks);

// Calls work(task, worker) once for every task in [0, tasks), on at most workers threads
// (TaskWorkers(tasks), say), this one included, and returns when all are done. worker, below
// workers, names the thread running the task, so that state kept per worker is used by one
// thread at a time. A std::bad_alloc that work throws ends that task and is thrown again
// here once every thread is done; work throws nothing else. Where no further thread can be
// started, the tasks run on the threads there are.
void ForEachTask(size_t tasks, size_t workers,
                 const std::function<void(size_t task, size_t worker)>& work);

}  // namespace escgp::mmio
