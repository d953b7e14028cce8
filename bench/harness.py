"""How the benchmark scripts time what they time, and hold the machine still while they do:
best-of runs, interleaved; the cache emptied before each timed run; glibc's malloc set to
recycle large blocks; grids on the pages NumPy's other arrays get; the C memory-only loops
of bench/memory_loops.c through ctypes; the core clock."""
import ctypes
import functools
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
MEMORY_LOOPS = ROOT / "bench" / "memory_loops.c"
# How many particles ahead the memory-only loops that prefetch ask for the next nodes.
PREFETCH_AHEAD = 16


def best_of(runs, rounds, keep=min, progress=None):
    """Interleaved: each round calls every one of the runs once, so that a slow spell of a
    shared machine falls on all of them alike; returns each one's best result, keep
    choosing between two. progress(round, name), where given, is called before each
    call."""
    best = {}
    for round_ in range(rounds):
        for name, run in runs.items():
            if progress is not None:
                progress(round_, name)
            result = run()
            best[name] = keep(best[name], result) if name in best else result
    return best


@functools.cache
def eviction():
    """Memory read before each timed run, so that every candidate starts with the grids out
    of the last-level cache (64 MiB: twice a last level of 32 MiB), whatever ran before it."""
    return np.ones(2 * 32 * 2**20 // 8)


def seconds_from_cold(run):
    eviction().sum()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def seconds_per_call(run, calls):
    start = time.perf_counter()
    for _ in range(calls):
        run()
    return (time.perf_counter() - start) / calls


def best_times(candidates, repeats):
    """Each candidate's best time over the rounds, every run from a cache that holds nothing
    of the workload."""
    return best_of({name: functools.partial(seconds_from_cold, run)
                    for name, run in candidates.items()}, repeats)


def per_call_times(candidates, calls, repeats):
    return best_of({name: functools.partial(seconds_per_call, run, calls)
                    for name, run in candidates.items()}, repeats)


def traced_peak(run):
    tracemalloc.start()
    tracemalloc.reset_peak()
    before = tracemalloc.get_traced_memory()[0]
    result = run()
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    del result
    return peak


def recycle_large_blocks():
    """Has glibc's malloc keep freed blocks up to 32 MiB for reuse: its mmap threshold,
    otherwise moved by the history of frees, fixed at its ceiling, and no trimming of the
    heap. The result arrays of repeated calls then come from recycled memory whatever ran
    before, rather than from fresh pages on some runs and not on others."""
    mallopt = getattr(ctypes.CDLL(None), "mallopt", None)
    if mallopt is None:
        return False
    M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
    return bool(mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024)) and \
        bool(mallopt(M_TRIM_THRESHOLD, 2**31 - 1))


def zeros(nodes):
    """A grid of zeros on the pages that the other grids get: NumPy asks for huge pages
    for the arrays it allocates itself, but not for np.zeros, which takes calloc's."""
    grid = np.empty((nodes, nodes), order="F")
    grid.fill(0.0)
    return grid


def compile_memory_loops():
    """The memory-only loops, built with cc into a temporary directory, its warnings shown; None,
    said why, if they cannot be built."""
    compiler = shutil.which("cc")
    if compiler is None:
        print("No C compiler (cc) found: the memory-only rows and the clock are left out.")
        return None
    with tempfile.TemporaryDirectory() as directory:
        library = pathlib.Path(directory, "memory_loops.so")
        build = subprocess.run([compiler, "-O2", "-march=native", "-Wall", "-Wextra", "-shared",
                                "-fPIC", f"-DAHEAD={PREFETCH_AHEAD}", "-o", str(library),
                                str(MEMORY_LOOPS)], capture_output=True, text=True, check=False)
        if build.returncode != 0:
            print(f"cc could not build the memory-only loops: their rows are left out.\n{build.stderr}")
            return None
        print(build.stderr, end="", file=sys.stderr)
        loops = ctypes.CDLL(str(library))  # stays mapped once the file is gone
    loops.dependent_additions.restype = ctypes.c_int64
    loops.dependent_additions.argtypes = [ctypes.c_int64, ctypes.c_int64]
    return loops


def clock_ghz(loops, additions=80_000_000):
    """The core clock, from the best of three chains of dependent additions."""
    best = min(best_times({"chain": lambda: loops.dependent_additions(additions // 8, 3)},
                          3).values())
    return additions / best / 1e9
