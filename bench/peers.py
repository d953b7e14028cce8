"""tavmesh against the tools a PIC user would pick instead.

Run:  pip install '.[bench]' && python bench/peers.py [--quick]

Times, in one process, interleaved, best of several runs:
- numba @njit loops of exactly tavmesh's arithmetic (checked first to give the same bits),
- NumPy vectorised versions (np.add.at and np.bincount for deposition, fancy indexing
  for interpolation) and scipy.interpolate.RegularGridInterpolator,
on a 512 x 512 grid with 4,000,000 particles uniform over it, sorted by cell (as PIC
codes keep them) and in random order; the per-call cost at 16 particles on a 64 x 64
grid; NumPy streaming the particle data, as the floor; and the memory a call traces.
The table is printed and, for a full run, written to bench/results.md.
"""
import argparse
import ctypes
import pathlib
import platform
import time
import tracemalloc

import numba
import numpy as np
import scipy
from scipy.interpolate import RegularGridInterpolator

import tavmesh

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


def best_times(candidates, repeats):
    """Interleaved: each round times every candidate once; the best round counts."""
    best = {name: float("inf") for name in candidates}
    for _ in range(repeats):
        for name, run in candidates.items():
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
    x = rng.uniform(0.0, nodes - 1, n)
    y = rng.uniform(0.0, nodes - 1, n)
    by_cell = np.argsort(np.floor(y) * nodes + np.floor(x), kind="stable")
    return {"cell-sorted": (x[by_cell].copy(), y[by_cell].copy()), "random": (x, y)}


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


def main():
    parser = argparse.ArgumentParser(description="tavmesh against its peers")
    parser.add_argument("--quick", action="store_true", help="a small run, for a smoke test")
    args = parser.parse_args()
    n, nodes, repeats = (200_000, 128, 3) if args.quick else (4_000_000, 512, 7)
    calls = 2_000 if args.quick else 20_000
    rng = np.random.default_rng(2026)

    numpy_same_bits = check_numba_bits(rng)
    orders = workload(n, nodes, rng)
    grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    ex_grid, ey_grid = grid, np.asfortranarray(rng.standard_normal((nodes, nodes)))
    bounds = (0.0, nodes - 1.0, 0.0, nodes - 1.0)
    kernel = Kernel()
    ex, ey = np.empty(n), np.empty(n)
    rows = []  # (figure, tavmesh seconds or None, peer name, peer seconds)

    for order, (x, y) in orders.items():
        rho = np.zeros((nodes, nodes), order="F")
        copies = np.empty_like(x), np.empty_like(y)
        t = best_times({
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
        }, repeats)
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

    small = workload(16, 64, rng)["random"]
    rho64, grid64 = np.zeros((64, 64), order="F"), np.asfortranarray(rng.standard_normal((64, 64)))
    bounds64 = (0.0, 63.0, 0.0, 63.0)
    c = per_call_times({
        "deposit": lambda: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, *small, 1.0, rho64),
        "numba deposit": lambda: deposit_numba(0.0, 0.0, 1.0, 1.0, *small, 1.0, rho64),
        "interpolate": lambda: tavmesh.interpolate_electric_field(*bounds64, *small, grid64, grid64),
        "numba interpolate": lambda: interpolate_numba(*bounds64, *small, grid64, grid64),
    }, calls, repeats)

    x, y = orders["random"]
    result_bytes = 2 * 8 * n
    extra = {
        "interpolation": traced_peak(
            lambda: tavmesh.interpolate_electric_field(*bounds, x, y, ex_grid, ey_grid)) - result_bytes,
        "deposition": traced_peak(
            lambda: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho)),
    }

    lines = [
        f"{n:,} particles on a {nodes} x {nodes} grid; {platform.processor() or platform.machine()}, "
        f"numba {numba.__version__}, NumPy {np.__version__}, SciPy {scipy.__version__}; "
        f"best of {repeats}, interleaved.",
        "",
        "| figure | tavmesh | peer | peer time | peer / tavmesh |",
        "|---|---:|---|---:|---:|",
    ]
    for figure, ours, peer, theirs in rows:
        lines.append(f"| {figure} | {ours / n * 1e9:.2f} ns/particle | {peer} | "
                     f"{theirs / n * 1e9:.2f} ns/particle | {theirs / ours:.2f} |")
    for routine in ("deposit", "interpolate"):
        lines.append(f"| per call, 16 particles, 64 x 64, {routine} | {c[routine] * 1e6:.2f} µs | "
                     f"numba | {c['numba ' + routine] * 1e6:.2f} µs | "
                     f"{c['numba ' + routine] / c[routine]:.2f} |")
    lines += [
        "",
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
        print(f"\nwritten to {path}")


if __name__ == "__main__":
    main()
