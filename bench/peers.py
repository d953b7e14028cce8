"""tavmesh against the tools a PIC user would pick instead, and against the memory work alone.

Run:  pip install '.[bench]' && python -m bench.peers [--quick]

Times, in one process, interleaved, best of several runs:
- numba @njit loops of exactly tavmesh's arithmetic (checked first to give the same bits),
- NumPy vectorised versions (np.add.at and np.bincount for deposition, fancy indexing
  for interpolation) and scipy.interpolate.RegularGridInterpolator,
- memory-only loops: small C loops, bench/memory_loops.c built with the system's cc, over
  the node offsets
  i + j*nx of the same particles' cells, doing only a kernel's memory work in its order
  (deposition: per particle, the node pairs at node and node + nx read, added to and
  written; interpolation: those pairs of both field grids loaded, one double written to
  each result), each without and with software prefetch, the faster of the two kept;
  and the same loops reading each particle's x and y as well (16 bytes per particle),
  as the kernels must; left out, with a message, where there is no C compiler,
on a 512 x 512 and a 2048 x 2048 grid, each with 4,000,000 particles uniform over it,
sorted by cell (as PIC codes keep them) and in random order (the memory-only loops in random order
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

The peers are in bench/peer_routines.py, the timing and the machine's settings in
bench/harness.py. The tables are printed and, for a full run, written to bench/results.md.
"""
import argparse
import ctypes
import pathlib

import numba
import numpy as np
import scipy
import tavmesh
from bench.harness import (
    PREFETCH_AHEAD,
    best_times,
    clock_ghz,
    compile_memory_loops,
    per_call_times,
    recycle_large_blocks,
    traced_peak,
    zeros,
)
from tavmesh_dev.exported import ExportedKernels, address
from bench.peer_routines import (
    cells_numpy,
    check_numba_bits,
    check_numba_layouts,
    deposit_add_at,
    deposit_bincount,
    deposit_numba,
    interpolate_numba,
    interpolate_numba_into,
    interpolate_numpy,
    interpolate_scipy,
)
from bench.report import machine, table

# The four memory-only loops of each kernel: (reading the coordinates, prefetching), in table order.
MEMORY_LOOP_KINDS = [(coordinates, prefetch) for coordinates in (False, True)
               for prefetch in (False, True)]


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


def time_order(order, x, y, nodes, kernel, ex_grid, ey_grid, ex, ey, repeats):
    """The rows of one grid in one order: (figure, tavmesh seconds, peer, peer seconds)."""
    bounds = (0.0, nodes - 1.0, 0.0, nodes - 1.0)
    rho = zeros(nodes)
    copies = np.empty_like(x), np.empty_like(y)
    t = best_times({
        "kernel": lambda: kernel.interpolate_electric_field(nodes, nodes, x.size, *bounds, x, y,
                                                            ex_grid, ey_grid, ex, ey),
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
    return [
        (f"interpolation kernel, {order}", t["kernel"], "numba", t["numba kernel"]),
        (f"interpolation call, {order}", t["call"], "numba", t["numba call"]),
        (f"interpolation call, {order}", t["call"], "NumPy fancy indexing", t["numpy"]),
        (f"interpolation call, {order}", t["call"], "scipy RegularGridInterpolator", t["scipy"]),
        (f"deposition call, {order}", t["deposit"], "numba", t["numba deposit"]),
        (f"deposition call, {order}", t["deposit"], "np.add.at", t["np.add.at"]),
        (f"deposition call, {order}", t["deposit"], "np.bincount", t["np.bincount"]),
        (f"streaming 32 B/particle (copy x, y), {order}", t["kernel"], "NumPy copy",
         t["copy x, y"]),
        (f"streaming 16 B/particle (sum x, y), {order}", t["deposit"], "NumPy sum",
         t["sum x, y"]),
    ]


def time_grid(n, nodes, repeats, rng):
    """The rows of one grid, both orders."""
    orders = workload(n, nodes, rng)
    ex_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    ey_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    kernel = ExportedKernels(tavmesh.__file__)
    ex, ey = np.empty(n), np.empty(n)
    return [row for order, (x, y, _) in orders.items()
            for row in time_order(order, x, y, nodes, kernel, ex_grid, ey_grid, ex, ey, repeats)]


def memory_loop_rows(n, nodes, repeats, rng, loops):
    """tavmesh beside the memory-only loops, in random order on one grid: (figure, tavmesh
    seconds, {(coordinates, prefetch): the loop's seconds})."""
    x, y, node = workload(n, nodes, rng)["random"]
    rho = zeros(nodes)
    ex_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    ey_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    ex, ey = np.empty(n), np.empty(n)
    kernel = ExportedKernels(tavmesh.__file__)
    grids_out = tuple(address(a) for a in (ex_grid, ey_grid, ex, ey))
    candidates = {
        "deposit": lambda: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho),
        "kernel": lambda: kernel.interpolate_electric_field(nodes, nodes, n, 0.0, nodes - 1.0, 0.0,
                                                            nodes - 1.0, x, y, ex_grid, ey_grid,
                                                            ex, ey),
    }
    for coordinates, prefetch in MEMORY_LOOP_KINDS:
        particles = (address(node), *((address(x), address(y)) if coordinates else (None, None)),
                     ctypes.c_int64(n), ctypes.c_int64(nodes))
        suffix = "_prefetch" if prefetch else ""
        deposit, interpolate = (getattr(loops, f"{k}_memory_only{suffix}")
                                for k in ("deposit", "interpolate"))
        candidates["deposit", coordinates, prefetch] = \
            lambda f=deposit, p=particles: f(*p, address(rho))
        candidates["kernel", coordinates, prefetch] = \
            lambda f=interpolate, p=particles: f(*p, *grids_out)
    t = best_times(candidates, repeats)
    return [(f"{figure}, random, {nodes} x {nodes}", t[kind],
             {k: t[(kind, *k)] for k in MEMORY_LOOP_KINDS})
            for kind, figure in (("deposit", "deposition call"),
                                 ("kernel", "interpolation kernel"))]


def per_call_rows(calls, repeats, rng):
    """The cost of one call at 16 particles on a 64 x 64 grid, as table rows; numba's
    functions called directly, the interpolation making its result arrays as tavmesh's
    routine does."""
    small = workload(16, 64, rng)["random"][:2]
    rho64, grid64 = np.zeros((64, 64), order="F"), np.asfortranarray(rng.standard_normal((64, 64)))
    bounds64 = (0.0, 63.0, 0.0, 63.0)
    c = per_call_times({
        "deposit": lambda: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, *small, 1.0, rho64),
        "numba deposit": lambda: deposit_numba(0.0, 0.0, 1.0, 1.0, *small, 1.0, rho64),
        "interpolate": lambda: tavmesh.interpolate_electric_field(*bounds64, *small, grid64, grid64),
        "numba interpolate": lambda: interpolate_numba(*bounds64, *small, grid64, grid64),
    }, calls, repeats)
    return [(f"per call, 16 particles, 64 x 64, {routine}", f"{c[routine] * 1e6:.2f} µs", "numba",
             f"{c['numba ' + routine] * 1e6:.2f} µs", f"{c['numba ' + routine] / c[routine]:.2f}")
            for routine in ("deposit", "interpolate")]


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
    loops = compile_memory_loops()
    clock_at_start = clock_ghz(loops) if loops is not None else None

    numpy_same_bits = check_numba_bits(rng)
    ns = lambda seconds: f"{seconds / n * 1e9:.2f} ns/particle"
    lines = []
    for nodes in grids:
        rows = [(figure, ns(ours), peer, ns(theirs), f"{theirs / ours:.2f}")
                for figure, ours, peer, theirs in time_grid(n, nodes, repeats, rng)]
        versions = (f"; {machine()}; numba {numba.__version__}, "
                    f"NumPy {np.__version__}, SciPy {scipy.__version__}") if nodes == grids[0] else ""
        if nodes == grids[0]:
            rows += per_call_rows(calls, repeats, rng)
            extra = extra_traced_memory(n, nodes, rng)
        lines += [
            f"{n:,} particles on a {nodes} x {nodes} grid{versions}; best of {repeats}, interleaved.",
            "",
            *table(["figure", "tavmesh", "peer", "peer time", "peer / tavmesh"], "lrlrr", rows),
            "",
        ]

    if loops is not None:
        loop_grids = sorted({*grids, 2 * grids[0]})
        memory_only = [row for nodes in loop_grids
                       for row in memory_loop_rows(n, nodes, repeats, rng, loops)]
        lines += [
            (f"Memory-only loops: C loops doing only the memory work over the same particles' "
             f"cells, without and with prefetch {PREFETCH_AHEAD} particles ahead (cc -O2 "
             "-march=native), and the same also reading each particle's x and y, as the kernels "
             "do; tavmesh / memory only against the faster of each pair. They do only part of "
             "a kernel's work, in a plainer loop, and are no floor: the kernels beat some of "
             "them."),
            "",
            *table(["figure", "tavmesh", "memory only, without prefetch",
                    "memory only, with prefetch", "with coordinates, without prefetch",
                    "with coordinates, with prefetch", "tavmesh / memory only",
                    "tavmesh / memory only with coordinates"], "lrrrrrrr",
                   [(figure, ns(ours), *(ns(f[k]) for k in MEMORY_LOOP_KINDS),
                     f"{ours / min(f[False, False], f[False, True]):.2f}",
                     f"{ours / min(f[True, False], f[True, True]):.2f}")
                    for figure, ours, f in memory_only]),
            "",
            (f"Core clock, from dependent additions: {clock_at_start:.2f} GHz at the start, "
             f"{clock_ghz(loops):.2f} GHz at the end."),
        ]
    else:
        lines.append("Memory-only loops and clock left out: no C compiler built them.")
    check_numba_layouts()
    lines += [
        f"Result arrays from recycled memory (glibc malloc keeps blocks up to 32 MiB): {recycled}.",
        (f"Extra traced memory in one call beyond its result arrays: interpolation "
         f"{extra['interpolation'] / 1024:.1f} KiB, deposition {extra['deposition'] / 1024:.1f} KiB."),
        (f"NumPy fancy indexing gives tavmesh's interpolation bits: {numpy_same_bits}; "
         "numba gives them for both routines (checked before timing)."),
    ]
    text = "\n".join(lines)
    print(text)
    if not args.quick:
        path = pathlib.Path(__file__).with_name("results.md")
        path.write_text(text + "\n")
        print(f"\nwritten to {path}")


if __name__ == "__main__":
    main()
