"""tavmesh against the tools a PIC user would pick instead, and against the memory work alone.

Run:  pip install '.[bench]' && python bench/peers.py [--quick]

Times, in one process, interleaved, best of several runs:
- numba @njit loops of exactly tavmesh's arithmetic (checked first to give the same bits),
- NumPy vectorised versions (np.add.at and np.bincount for deposition, fancy indexing
  for interpolation) and scipy.interpolate.RegularGridInterpolator,
- floors: small C loops, built here with the system's cc, over the node offsets
  i + j*nx of the same particles' cells, doing only a kernel's memory work in its order
  (deposition: per particle, the node pairs at node and node + nx read, added to and
  written; interpolation: those pairs of both field grids loaded, one double written to
  each result), each without and with software prefetch, the faster being the floor;
  and the same loops reading each particle's x and y as well (16 bytes per particle),
  as the kernels must; left out, with a message, where there is no C compiler,
on a 512 x 512 and a 2048 x 2048 grid, each with 4,000,000 particles uniform over it,
sorted by cell (as PIC codes keep them) and in random order (the floors in random order
only, on a 1024 x 1024 grid too); the per-call cost at 16 particles on a 64 x 64 grid;
NumPy streaming the particle data; and the memory a call traces.

What the figures depend on, and how they are held fixed:
- the order: the cell-sorted particles are sorted by the node offset that both kernels
  compute, which follows rho's column-major memory; in an order that does not (random,
  or sorted by column alone) both kernels are slower, tavmesh's and numba's;
- the clock: the figures of loops bound by computation rather than by memory, such as
  numba's cell-sorted deposition, move with it, and on a shared machine it moves; a chain
  of dependent additions measures it at the start and at the end;
- allocation: the call rows make new result arrays, and whether those come from fresh
  pages, which the system faults in and zeroes, or from recycled memory otherwise depends
  on what ran before; glibc's malloc is set to recycle them;
- layout: rho and the grids are 2-D and Fortran-ordered, as tavmesh requires, and every
  workload has its own zeroed rho; the numba functions are compiled before any timing,
  and checked to have been compiled for such grids only;
- pages: NumPy asks for transparent huge pages for the arrays of 4 MiB and up that it
  allocates itself (the particle arrays and the 2048 x 2048 grids, not the 512 x 512
  ones), but not for np.zeros, so rho is made with np.empty and filled with zeros;
- the cache: each timed run starts after reading twice the last-level cache's worth of
  other memory, so that none of the workload is left in it by the run before.

The tables are printed and, for a full run, written to bench/results.md and between the
markers in README.md.
"""
import argparse
import ctypes
import pathlib
import platform
import shutil
import subprocess
import tempfile
import time
import tracemalloc

import numba
import numpy as np
import scipy
from scipy.interpolate import RegularGridInterpolator

import tavmesh
from report import write_into_readme

INT32_MIN = -(2**31)


@numba.njit(error_model="numpy", cache=False)
def cell_index(quotient):
    if quotient > -2147483649.0 and quotient < 2147483648.0:
        return np.int32(quotient)
    return np.int32(INT32_MIN)


@numba.njit(error_model="numpy")
def deposit_numba(x_min, y_min, dx, dy, x, y, q, rho):
    nx, ny = rho.shape
    for p in range(x.size):
        xq = (x[p] - x_min) / dx
        yq = (y[p] - y_min) / dy
        i = cell_index(xq)
        j = cell_index(yq)
        if i < 0 or i >= nx - 1 or j < 0 or j >= ny - 1:
            continue
        wx = xq - i
        wy = yq - j
        a0 = (1.0 - wx) * q
        a1 = wx * q
        rho[i, j] += a0 * (1.0 - wy)
        rho[i + 1, j] += a1 * (1.0 - wy)
        rho[i, j + 1] += a0 * wy
        rho[i + 1, j + 1] += a1 * wy


@numba.njit(error_model="numpy")
def interpolate_numba_into(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid, ex, ey):
    nx, ny = ex_grid.shape
    dx = (x_max - x_min) / (nx - 1)
    dy = (y_max - y_min) / (ny - 1)
    for p in range(x.size):
        xp = x[p]
        yp = y[p]
        i = cell_index((xp - x_min) / dx)
        j = cell_index((yp - y_min) / dy)
        if i < 0 or i >= nx - 1 or j < 0 or j >= ny - 1:
            ex[p] = 0.0
            ey[p] = 0.0
            continue
        x_rel = (xp - (i * dx + x_min)) / dx
        y_rel = (yp - (j * dy + y_min)) / dy
        w00 = (1.0 - x_rel) * (1.0 - y_rel)
        w10 = x_rel * (1.0 - y_rel)
        w01 = (1.0 - x_rel) * y_rel
        w11 = x_rel * y_rel
        ex[p] = ((ex_grid[i, j] * w00 + ex_grid[i + 1, j] * w10) + ex_grid[i, j + 1] * w01) \
            + ex_grid[i + 1, j + 1] * w11
        ey[p] = ((ey_grid[i, j] * w00 + ey_grid[i + 1, j] * w10) + ey_grid[i, j + 1] * w01) \
            + ey_grid[i + 1, j + 1] * w11


@numba.njit(error_model="numpy")
def interpolate_numba(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid):
    ex = np.empty(x.size)
    ey = np.empty(x.size)
    interpolate_numba_into(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid, ex, ey)
    return ex, ey


def cells_numpy(x, y, origin, spacing, nx, ny):
    """Cell indices by the same rule, vectorised; -1 where the particle is outside."""
    xq = (x - origin[0]) / spacing[0]
    yq = (y - origin[1]) / spacing[1]
    with np.errstate(invalid="ignore"):
        i = np.where(np.abs(xq) < 2147483648.0, np.trunc(xq), -1).astype(np.int64)
        j = np.where(np.abs(yq) < 2147483648.0, np.trunc(yq), -1).astype(np.int64)
    inside = (i >= 0) & (i < nx - 1) & (j >= 0) & (j < ny - 1)
    return xq, yq, i, j, inside


def deposit_weights(x_min, y_min, dx, dy, x, y, q, shape):
    nx, ny = shape
    xq, yq, i, j, inside = cells_numpy(x, y, (x_min, y_min), (dx, dy), nx, ny)
    xq, yq, i, j = xq[inside], yq[inside], i[inside], j[inside]
    wx, wy = xq - i, yq - j
    a0, a1 = (1.0 - wx) * q, wx * q
    node = i + j * nx
    return node, ((0, a0 * (1.0 - wy)), (1, a1 * (1.0 - wy)), (nx, a0 * wy), (nx + 1, a1 * wy))


def deposit_add_at(x_min, y_min, dx, dy, x, y, q, rho):
    node, shares = deposit_weights(x_min, y_min, dx, dy, x, y, q, rho.shape)
    flat = rho.ravel(order="K")
    for shift, share in shares:
        np.add.at(flat, node + shift, share)


def deposit_bincount(x_min, y_min, dx, dy, x, y, q, rho):
    node, shares = deposit_weights(x_min, y_min, dx, dy, x, y, q, rho.shape)
    flat = rho.ravel(order="K")
    for shift, share in shares:
        flat += np.bincount(node + shift, share, minlength=flat.size)


def interpolate_numpy(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid):
    nx, ny = ex_grid.shape
    dx, dy = (x_max - x_min) / (nx - 1), (y_max - y_min) / (ny - 1)
    _, _, i, j, inside = cells_numpy(x, y, (x_min, y_min), (dx, dy), nx, ny)
    i, j = np.where(inside, i, 0), np.where(inside, j, 0)
    x_rel = (x - (i * dx + x_min)) / dx
    y_rel = (y - (j * dy + y_min)) / dy
    w = ((1.0 - x_rel) * (1.0 - y_rel), x_rel * (1.0 - y_rel), (1.0 - x_rel) * y_rel, x_rel * y_rel)
    node = i + j * nx
    results = []
    for grid in (ex_grid, ey_grid):
        flat = grid.ravel(order="K")
        e = ((flat[node] * w[0] + flat[node + 1] * w[1]) + flat[node + nx] * w[2]) \
            + flat[node + nx + 1] * w[3]
        results.append(np.where(inside, e, 0.0))
    return tuple(results)


def interpolate_scipy(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid):
    nx, ny = ex_grid.shape
    axes = (np.linspace(x_min, x_max, nx), np.linspace(y_min, y_max, ny))
    points = np.column_stack([x, y])
    return tuple(RegularGridInterpolator(axes, g, bounds_error=False, fill_value=0.0)(points)
                 for g in (ex_grid, ey_grid))


class Kernel:
    """interpolate_electric_field_ through its exported symbol, into given outputs."""

    def __init__(self):
        self.symbol = ctypes.CDLL(tavmesh.__file__).interpolate_electric_field_
        self.symbol.restype = None

    def __call__(self, x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid, ex, ey):
        i32, f64 = ctypes.c_int32, ctypes.c_double
        nx, ny = ex_grid.shape
        self.symbol(*(ctypes.byref(i32(v)) for v in (nx, ny, x.size)),
                    *(ctypes.byref(f64(v)) for v in (x_min, x_max, y_min, y_max)),
                    *(ctypes.c_void_p(a.ctypes.data) for a in (x, y, ex_grid, ey_grid, ex, ey)))


# How many particles ahead the floors' prefetching loops ask for the next nodes.
PREFETCH_AHEAD = 16

FLOORS_SOURCE = r"""
#include <stdint.h>
#include <string.h>

/* Two adjacent nodes, moved as one 16-byte access at any 8-byte alignment. */
typedef double pair __attribute__((vector_size(16)));

static inline pair load_pair(const double *at) { pair v; memcpy(&v, at, sizeof v); return v; }
static inline void store_pair(double *at, pair v) { memcpy(at, &v, sizeof v); }

/* Per particle, in particle order: the pairs at node and node + nx read, added to
   and written. With ahead > 0, the lines of the particle that far ahead are asked
   for, for writing. With coordinates, the particle's x and y are read too and added,
   as the kernel reads them, 16 bytes per particle more. */
static inline void deposit(const int64_t *node, const double *x, const double *y, int64_t n,
                           int64_t nx, double *rho, int64_t ahead)
{
    for (int64_t p = 0; p < n; ++p) {
        if (ahead && p + ahead < n) {
            __builtin_prefetch(rho + node[p + ahead], 1);
            __builtin_prefetch(rho + node[p + ahead] + nx, 1);
        }
        const pair share = x ? (pair){x[p], y[p]} : (pair){0.25, 0.25};
        double *low = rho + node[p], *high = low + nx;
        store_pair(low, load_pair(low) + share);
        store_pair(high, load_pair(high) + share);
    }
}

/* Per particle: the pairs at node and node + nx of both grids loaded, each grid's
   four values summed into one result, written in particle order; with coordinates,
   the particle's x and y read and added to the results. */
static inline void interpolate(const int64_t *node, const double *x, const double *y,
                               int64_t n, int64_t nx, const double *ex_grid,
                               const double *ey_grid, double *ex, double *ey, int64_t ahead)
{
    for (int64_t p = 0; p < n; ++p) {
        if (ahead && p + ahead < n) {
            const int64_t next = node[p + ahead];
            __builtin_prefetch(ex_grid + next, 0);
            __builtin_prefetch(ex_grid + next + nx, 0);
            __builtin_prefetch(ey_grid + next, 0);
            __builtin_prefetch(ey_grid + next + nx, 0);
        }
        const int64_t k = node[p];
        const pair sx = load_pair(ex_grid + k) + load_pair(ex_grid + k + nx);
        const pair sy = load_pair(ey_grid + k) + load_pair(ey_grid + k + nx);
        ex[p] = sx[0] + sx[1] + (x ? x[p] : 0.0);
        ey[p] = sy[0] + sy[1] + (x ? y[p] : 0.0);
    }
}

/* Each floor takes the coordinates, or null for none. */
void deposit_floor(const int64_t *node, const double *x, const double *y, int64_t n,
                   int64_t nx, double *rho)
{ deposit(node, x, y, n, nx, rho, 0); }
void deposit_floor_prefetch(const int64_t *node, const double *x, const double *y, int64_t n,
                            int64_t nx, double *rho)
{ deposit(node, x, y, n, nx, rho, AHEAD); }
void interpolate_floor(const int64_t *node, const double *x, const double *y, int64_t n,
                       int64_t nx, const double *ex_grid, const double *ey_grid, double *ex,
                       double *ey)
{ interpolate(node, x, y, n, nx, ex_grid, ey_grid, ex, ey, 0); }
void interpolate_floor_prefetch(const int64_t *node, const double *x, const double *y,
                                int64_t n, int64_t nx, const double *ex_grid,
                                const double *ey_grid, double *ex, double *ey)
{ interpolate(node, x, y, n, nx, ex_grid, ey_grid, ex, ey, AHEAD); }

/* 8n integer additions, each waiting for the one before: one cycle each. */
int64_t dependent_additions(int64_t n, int64_t step)
{
    int64_t sum = 0;
    for (int64_t k = 0; k < n; ++k) {
#define ADD sum += step; __asm__ volatile("" : "+r"(sum));
        ADD ADD ADD ADD ADD ADD ADD ADD
    }
    return sum;
}
"""


def compile_floors():
    """The floor loops, built with cc into a temporary directory; None, said why, if they
    cannot be built."""
    compiler = shutil.which("cc")
    if compiler is None:
        print("No C compiler (cc) found: the floor rows and the clock are left out.")
        return None
    with tempfile.TemporaryDirectory() as directory:
        source, library = pathlib.Path(directory, "floors.c"), pathlib.Path(directory, "floors.so")
        source.write_text(FLOORS_SOURCE)
        build = subprocess.run([compiler, "-O2", "-march=native", "-shared", "-fPIC",
                                f"-DAHEAD={PREFETCH_AHEAD}", "-o", str(library), str(source)],
                               capture_output=True, text=True)
        if build.returncode != 0:
            print(f"cc could not build the floor loops: the floor rows are left out.\n{build.stderr}")
            return None
        floors = ctypes.CDLL(str(library))  # stays mapped once the file is gone
    floors.dependent_additions.restype = ctypes.c_int64
    floors.dependent_additions.argtypes = [ctypes.c_int64, ctypes.c_int64]
    return floors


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


def address(a):
    return ctypes.c_void_p(a.ctypes.data)


def clock_ghz(floors, additions=80_000_000):
    """The core clock, from the best of three chains of dependent additions."""
    best = min(best_times({"chain": lambda: floors.dependent_additions(additions // 8, 3)},
                          3).values())
    return additions / best / 1e9


# Read before each timed run, so that every candidate starts with the grids out of the
# last-level cache (twice its 32 MiB here), whatever ran before it.
EVICTION = np.ones(2 * 32 * 2**20 // 8)


def best_times(candidates, repeats):
    """Interleaved: each round times every candidate once, from a cache that holds
    nothing of the workload; the best round counts."""
    best = {name: float("inf") for name in candidates}
    for _ in range(repeats):
        for name, run in candidates.items():
            EVICTION.sum()
            start = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def per_call_times(candidates, calls, repeats):
    best = {name: float("inf") for name in candidates}
    for _ in range(repeats):
        for name, run in candidates.items():
            start = time.perf_counter()
            for _ in range(calls):
                run()
            best[name] = min(best[name], (time.perf_counter() - start) / calls)
    return best


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


def workload(n, nodes, rng):
    """n particles uniform over a nodes x nodes grid of unit spacing, in random order and
    sorted by cell, each order with its particles' node offsets i + j*nodes."""
    x = rng.uniform(0.0, nodes - 1, n)
    y = rng.uniform(0.0, nodes - 1, n)
    _, _, i, j, inside = cells_numpy(x, y, (0.0, 0.0), (1.0, 1.0), nodes, nodes)
    assert inside.all()
    node = i + j * nodes
    by_cell = np.argsort(node, kind="stable")
    return {"cell-sorted": (x[by_cell], y[by_cell], node[by_cell]), "random": (x, y, node)}


def check_numba_bits(rng):
    """The numba loops give tavmesh's bits, on hostile inputs as on the workload."""
    nodes = 17
    x = rng.uniform(-2, nodes + 1, 20000)
    y = rng.uniform(-2, nodes + 1, 20000)
    x[::7], y[::11] = np.round(x[::7]), np.nan
    x[::13] = np.nextafter(nodes - 1.0, 0.0)
    grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    rho_t, rho_n = grid.copy(order="F"), grid.copy(order="F")
    tavmesh.deposit_cic(-0.5, 0.25, 0.9, 1.1, x, y, 1.7, rho_t)
    deposit_numba(-0.5, 0.25, 0.9, 1.1, x, y, 1.7, rho_n)
    fields_t = tavmesh.interpolate_electric_field(-0.5, 15.0, 0.25, 16.0, x, y, grid, -grid)
    fields_n = interpolate_numba(-0.5, 15.0, 0.25, 16.0, x, y, grid, -grid)
    fields_p = interpolate_numpy(-0.5, 15.0, 0.25, 16.0, x, y, grid, -grid)
    assert same_bits(rho_t, rho_n), "numba deposition differs from tavmesh"
    assert all(same_bits(a, b) for a, b in zip(fields_t, fields_n)), "numba interpolation differs"
    return all(same_bits(a, b) for a, b in zip(fields_t, fields_p))


def traced_peak(run):
    tracemalloc.start()
    tracemalloc.reset_peak()
    before = tracemalloc.get_traced_memory()[0]
    result = run()
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    del result
    return peak


def check_numba_layouts():
    """The numba functions ran only on 2-D Fortran-ordered grids, as tavmesh does."""
    grid = numba.types.Array(numba.float64, 2, "F")
    for function, grid_arguments in ((deposit_numba, (7,)), (interpolate_numba_into, (6, 7)),
                                     (interpolate_numba, (6, 7))):
        for signature in function.signatures:
            assert all(signature[k] == grid for k in grid_arguments), \
                f"{function.__name__} compiled for {signature}"


def time_grid(n, nodes, repeats, rng):
    """The rows of one grid, both orders."""
    orders = workload(n, nodes, rng)
    ex_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    ey_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    bounds = (0.0, nodes - 1.0, 0.0, nodes - 1.0)
    kernel = Kernel()
    ex, ey = np.empty(n), np.empty(n)
    rows = []  # (figure, tavmesh seconds, peer name, peer seconds)
    for order, (x, y, node) in orders.items():
        rho = zeros(nodes)
        copies = np.empty_like(x), np.empty_like(y)
        candidates = {
            "kernel": lambda: kernel(*bounds, x, y, ex_grid, ey_grid, ex, ey),
            "numba kernel": lambda: interpolate_numba_into(*bounds, x, y, ex_grid, ey_grid, ex, ey),
            "call": lambda: tavmesh.interpolate_electric_field(*bounds, x, y, ex_grid, ey_grid),
            "numba call": lambda: interpolate_numba(*bounds, x, y, ex_grid, ey_grid),
            "numpy": lambda: interpolate_numpy(*bounds, x, y, ex_grid, ey_grid),
            "scipy": lambda: interpolate_scipy(*bounds, x, y, ex_grid, ey_grid),
            "deposit": lambda: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho),
            "numba deposit": lambda: deposit_numba(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho),
            "np.add.at": lambda: deposit_add_at(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho),
            "np.bincount": lambda: deposit_bincount(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho),
            "copy x, y": lambda: (np.copyto(copies[0], x), np.copyto(copies[1], y)),
            "sum x, y": lambda: (x.sum(), y.sum()),
        }
        t = best_times(candidates, repeats)
        rows += [
            (f"interpolation kernel, {order}", t["kernel"], "numba", t["numba kernel"]),
            (f"interpolation call, {order}", t["call"], "numba", t["numba call"]),
            (f"interpolation call, {order}", t["call"], "NumPy fancy indexing", t["numpy"]),
            (f"interpolation call, {order}", t["call"], "scipy RegularGridInterpolator",
             t["scipy"]),
            (f"deposition call, {order}", t["deposit"], "numba", t["numba deposit"]),
            (f"deposition call, {order}", t["deposit"], "np.add.at", t["np.add.at"]),
            (f"deposition call, {order}", t["deposit"], "np.bincount", t["np.bincount"]),
            (f"streaming 32 B/particle (copy x, y), {order}", t["kernel"], "NumPy copy",
             t["copy x, y"]),
            (f"streaming 16 B/particle (sum x, y), {order}", t["deposit"], "NumPy sum",
             t["sum x, y"]),
        ]
    return rows


def floor_rows(n, nodes, repeats, rng, floors):
    """tavmesh beside the floors, in random order on one grid: (figure, tavmesh seconds,
    {floor: seconds})."""
    x, y, node = workload(n, nodes, rng)["random"]
    rho = zeros(nodes)
    ex_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    ey_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    ex, ey = np.empty(n), np.empty(n)
    kernel = Kernel()
    grids_out = tuple(address(a) for a in (ex_grid, ey_grid, ex, ey))
    candidates = {
        "deposit": lambda: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho),
        "kernel": lambda: kernel(0.0, nodes - 1.0, 0.0, nodes - 1.0, x, y, ex_grid, ey_grid,
                                 ex, ey),
    }
    for coordinates in (False, True):
        particles = (address(node), *((address(x), address(y)) if coordinates else (None, None)),
                     ctypes.c_int64(n), ctypes.c_int64(nodes))
        for prefetch in (False, True):
            suffix = "_prefetch" if prefetch else ""
            deposit, interpolate = (getattr(floors, f"{k}_floor{suffix}")
                                    for k in ("deposit", "interpolate"))
            candidates[("deposit", coordinates, prefetch)] = \
                lambda f=deposit, p=particles: f(*p, address(rho))
            candidates[("kernel", coordinates, prefetch)] = \
                lambda f=interpolate, p=particles: f(*p, *grids_out)
    t = best_times(candidates, repeats)
    return [(f"{figure}, random, {nodes} x {nodes}", t[kind],
             {(c, p): t[(kind, c, p)] for c in (False, True) for p in (False, True)})
            for kind, figure in (("deposit", "deposition call"),
                                 ("kernel", "interpolation kernel"))]


def per_call_rows(calls, repeats, rng):
    """The cost of one call at 16 particles on a 64 x 64 grid; numba's functions called
    directly, the interpolation making its result arrays as tavmesh's routine does."""
    small = workload(16, 64, rng)["random"][:2]
    rho64, grid64 = np.zeros((64, 64), order="F"), np.asfortranarray(rng.standard_normal((64, 64)))
    bounds64 = (0.0, 63.0, 0.0, 63.0)
    c = per_call_times({
        "deposit": lambda: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, *small, 1.0, rho64),
        "numba deposit": lambda: deposit_numba(0.0, 0.0, 1.0, 1.0, *small, 1.0, rho64),
        "interpolate": lambda: tavmesh.interpolate_electric_field(*bounds64, *small, grid64, grid64),
        "numba interpolate": lambda: interpolate_numba(*bounds64, *small, grid64, grid64),
    }, calls, repeats)
    return [f"| per call, 16 particles, 64 x 64, {routine} | {c[routine] * 1e6:.2f} µs | "
            f"numba | {c['numba ' + routine] * 1e6:.2f} µs | "
            f"{c['numba ' + routine] / c[routine]:.2f} |" for routine in ("deposit", "interpolate")]


def extra_traced_memory(n, nodes, rng):
    """Bytes a call traces beyond its result arrays, on n random particles."""
    x, y, _ = workload(n, nodes, rng)["random"]
    grid, rho = np.asfortranarray(rng.standard_normal((nodes, nodes))), np.zeros((nodes, nodes), order="F")
    bounds = (0.0, nodes - 1.0, 0.0, nodes - 1.0)
    return {
        "interpolation": traced_peak(
            lambda: tavmesh.interpolate_electric_field(*bounds, x, y, grid, grid)) - 2 * 8 * n,
        "deposition": traced_peak(lambda: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho)),
    }


def main():
    parser = argparse.ArgumentParser(description="tavmesh against its peers")
    parser.add_argument("--quick", action="store_true", help="a small run, for a smoke test")
    args = parser.parse_args()
    n, grids, repeats = (200_000, (128, 256), 3) if args.quick else (4_000_000, (512, 2048), 7)
    calls = 2_000 if args.quick else 20_000
    recycled = recycle_large_blocks()
    rng = np.random.default_rng(2026)
    floors = compile_floors()
    clock_at_start = clock_ghz(floors) if floors is not None else None

    numpy_same_bits = check_numba_bits(rng)
    ns = lambda seconds: f"{seconds / n * 1e9:.2f} ns/particle"
    lines = []
    for nodes in grids:
        rows = time_grid(n, nodes, repeats, rng)
        versions = (f"; {platform.processor() or platform.machine()}, numba {numba.__version__}, "
                    f"NumPy {np.__version__}, SciPy {scipy.__version__}") if nodes == grids[0] else ""
        lines += [
            f"{n:,} particles on a {nodes} x {nodes} grid{versions}; best of {repeats}, interleaved.",
            "",
            "| figure | tavmesh | peer | peer time | peer / tavmesh |",
            "|---|---:|---|---:|---:|",
        ]
        lines += [f"| {figure} | {ns(ours)} | {peer} | {ns(theirs)} | {theirs / ours:.2f} |"
                  for figure, ours, peer, theirs in rows]
        if nodes == grids[0]:
            lines += per_call_rows(calls, repeats, rng)
            extra = extra_traced_memory(n, nodes, rng)
        lines.append("")

    if floors is not None:
        floor_grids = sorted({*grids, 2 * grids[0]})
        floors_of = [row for nodes in floor_grids
                     for row in floor_rows(n, nodes, repeats, rng, floors)]
        lines += [
            f"Floors: C loops doing only the memory work over the same particles' cells, "
            f"without and with prefetch {PREFETCH_AHEAD} particles ahead (cc -O2 -march=native), "
            "and the same also reading each particle's x and y, as the kernels do; tavmesh / "
            "floor against the faster of each pair.",
            "",
            "| figure | tavmesh | floor without prefetch | floor with prefetch | with coordinates, "
            "without prefetch | with coordinates, with prefetch | tavmesh / floor | tavmesh / "
            "floor with coordinates |",
            "|---|---:|---:|---:|---:|---:|---:|---:|",
        ]
        lines += [f"| {figure} | {ns(ours)} | {ns(f[False, False])} | {ns(f[False, True])} | "
                  f"{ns(f[True, False])} | {ns(f[True, True])} | "
                  f"{ours / min(f[False, False], f[False, True]):.2f} | "
                  f"{ours / min(f[True, False], f[True, True]):.2f} |"
                  for figure, ours, f in floors_of]
        lines += ["", f"Core clock, from dependent additions: {clock_at_start:.2f} GHz at the start, "
                      f"{clock_ghz(floors):.2f} GHz at the end."]
    else:
        lines.append("Floors and clock left out: no C compiler built them.")
    check_numba_layouts()
    lines += [
        f"Result arrays from recycled memory (glibc malloc keeps blocks up to 32 MiB): {recycled}.",
        f"Extra traced memory in one call beyond its result arrays: interpolation "
        f"{extra['interpolation'] / 1024:.1f} KiB, deposition {extra['deposition'] / 1024:.1f} KiB.",
        f"NumPy fancy indexing gives tavmesh's interpolation bits: {numpy_same_bits}; "
        "numba gives them for both routines (checked before timing).",
    ]
    table = "\n".join(lines)
    print(table)
    if not args.quick:
        path = pathlib.Path(__file__).with_name("results.md")
        path.write_text(table + "\n")
        write_into_readme(table, "peers.py")
        print(f"\nwritten to {path} and README.md")


if __name__ == "__main__":
    main()
