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


def timed_pair(a, b, rounds):
    """Median milliseconds of a and b, measured alternately (a shared machine
    drifts; alternating keeps the ratio fair)."""
    a(), b()
    ta, tb = [], []
    for _ in range(rounds):
        for fn, acc in ((a, ta), (b, tb)):
            t0 = time.perf_counter()
            fn()
            acc.append(time.perf_counter() - t0)
    return statistics.median(ta) * 1000, statistics.median(tb) * 1000
