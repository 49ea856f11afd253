"""Timing and memory measures shared by the benchmarks."""
import statistics
import time
import tracemalloc


def median_seconds(fn, repeat, warm_up=False):
    """Median wall seconds of fn() over `repeat` calls (after one unmeasured call
    when warm_up)."""
    if warm_up:
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def heap_peak_bytes(fn):
    """Peak of the Python heap (tracemalloc) during fn()."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
