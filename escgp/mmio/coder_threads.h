// Threads for coding one large picture. JPEG and GIF code big pictures in independent
// bands (restart intervals, LZW table generations) and splice the bands together; the
// bands are fixed by the picture alone, so the file is the same however many threads run.
#pragma once

#include <cstddef>
#include <functional>

namespace escgp::mmio {

// The threads a coder may use: EscGpMmioSetCoderThreads, or every core when that is 0.
unsigned CoderThreads();

// The threads ForEachTask uses for this many tasks: at most one a task.
size_t TaskWorkers(size_t tasks);

// Calls work(task, worker) once for every task in [0, tasks), on at most workers threads
// (TaskWorkers(tasks), say), this one included, and returns when all are done. worker, below
// workers, names the thread running the task, so that state kept per worker is used by one
// thread at a time. work must not throw. Where no further thread can be started, the tasks
// run on the threads there are.
void ForEachTask(size_t tasks, size_t workers,
                 const std::function<void(size_t task, size_t worker)>& work);

}  // namespace escgp::mmio
