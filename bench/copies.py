"""What each input that the routines copy costs: every call with such an input converts it
into a temporary float64 array of the layout the kernels take, on every call, and the
table puts a price on that against the same call on ready arrays.

Run:  python -m bench.copies [--quick]

1,000,000 particles uniform over a 2048 x 2048 grid, sorted by cell (the order where the
kernels are fastest, so where a copy weighs most); each routine called with ready arrays
(contiguous float64 particles, column-major float64 grids) and with one kind of input
changed at a time: the particles as the columns of an (N, 2) array, as float32, as Python
lists; the field grids in C order, as float32. rho is never copied (a rho that is not
ready is refused), so it has no row. Best of 7, interleaved, each call from a cache that
holds nothing of the workload. The table is printed and, for a full run, written to
bench/copies.md.
"""
import argparse
import pathlib

import numpy as np
import tavmesh
from bench.harness import best_times, recycle_large_blocks, zeros
from bench.report import machine, table


def inputs(n, nodes, rng):
    """The ready arrays, and each changed input: {name: (particles, grids)}, the
    particles (x, y) and the field grids (ex_grid, ey_grid)."""
    x, y = rng.uniform(0.0, nodes - 1, (2, n))
    by_cell = np.argsort(y.astype(np.intp) * nodes + x.astype(np.intp), kind="stable")
    x, y = x[by_cell], y[by_cell]
    grids = tuple(np.asfortranarray(rng.standard_normal((nodes, nodes))) for _ in range(2))
    columns = np.column_stack([x, y])
    ready = ((x, y), grids)
    return {
        "ready arrays": ready,
        "particles as columns of an (N, 2) array": ((columns[:, 0], columns[:, 1]), grids),
        "particles as float32": ((x.astype(np.float32), y.astype(np.float32)), grids),
        "particles as lists": ((x.tolist(), y.tolist()), grids),
        "field grids in C order": ((x, y), tuple(np.ascontiguousarray(g) for g in grids)),
        "field grids as float32": ((x, y), tuple(g.astype(np.float32) for g in grids)),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small run, for a smoke test")
    args = parser.parse_args()
    n, nodes, repeats = (100_000, 256, 3) if args.quick else (1_000_000, 2048, 7)
    recycle_large_blocks()
    cases = inputs(n, nodes, np.random.default_rng(2026))
    rho = zeros(nodes)
    bounds = (0.0, nodes - 1.0, 0.0, nodes - 1.0)
    candidates = {}
    for name, ((x, y), (ex_grid, ey_grid)) in cases.items():
        if not name.startswith("field grids"):
            candidates["deposit_cic", name] = \
                lambda x=x, y=y: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho)
        candidates["interpolate_electric_field", name] = \
            lambda x=x, y=y, e=ex_grid, f=ey_grid: tavmesh.interpolate_electric_field(
                *bounds, x, y, e, f)
    t = best_times(candidates, repeats)
    rows = [(routine, name, f"{seconds * 1e3:.2f}",
             f"{seconds / t[routine, 'ready arrays']:.2f}")
            for (routine, name), seconds in sorted(t.items(), key=lambda item: item[0][0])]
    text = "\n".join([
        f"{n:,} particles sorted by cell on a {nodes} x {nodes} grid; {machine()}; "
        f"NumPy {np.__version__}; best of {repeats}, interleaved. Each row changes one input "
        "from the ready arrays; the copy it costs is made on every call.", "",
        *table(["routine", "input", "ms per call", "against ready arrays"], "llrr", rows)])
    print(text)
    if not args.quick:
        path = pathlib.Path(__file__).with_name("copies.md")
        path.write_text("Written by `python -m bench.copies`.\n\n" + text + "\n")


if __name__ == "__main__":
    main()
