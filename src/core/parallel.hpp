// A small shared pool of worker threads for data-parallel kernels.
#pragma once
#include <functional>

namespace ov {

// Runs fn(i) for every i in [0, n), spread over at most `threads` threads
// (the caller's included), and returns when all are done. The first exception
// thrown by fn is rethrown here once every call has finished. While another
// caller holds the pool, the calls run on the calling thread instead of
// waiting for it.
void parallel_for(int n, int threads, const std::function<void(int)> &fn);

// Threads a kernel may use: the processors this process may run on, at most 4,
// or OV_THREADS when set to a positive number.
int parallel_threads();

}  // namespace ov
