"""Two builds of tavmesh side by side, beside the NumPy of this environment: the module that
this environment imports and another build's, in one process, interleaved, best of several.
For a change to how the module is built (the NumPy it is built against, the compiler, the
flags), which must leave its bits and its speed as they were.

Run:  python -m bench.builds OTHER [--quick]

OTHER is the other build's module file (tavmesh.cpython-*.so). Timed: each routine per call
at 16 particles on a 64 x 64 grid, and each kernel through its exported symbol on 4,000,000
particles uniform over a 512 x 512, a 1024 x 1024 and a 2048 x 2048 grid (2, 8 and 32 MiB
each), sorted by cell and in random order. Where the other build does not import beside
this NumPy (one built for NumPy 1.26 alone, beside NumPy 2), only this build is called per
call; the kernels need no NumPy.
Every result of the one build is compared bit for bit with the other's. The table is
printed.
"""
import argparse
import importlib.util
import pathlib

import numpy as np
import tavmesh
from bench.harness import best_times, per_call_times, recycle_large_blocks, zeros
from tavmesh_dev.bits import same_bits
from tavmesh_dev.exported import ExportedKernels
from bench.peers import workload
from bench.report import machine, table


def other_module(path):
    """The other build as a module of its own beside the installed one, or the reason it
    does not import."""
    found = importlib.util.spec_from_file_location("tavmesh", path)
    try:
        return importlib.util.module_from_spec(found), None
    except ImportError as error:
        return None, str(error)


def kernel_rows(builds, n, nodes, repeats, rng):
    """(figure, {build: seconds}, same bits) for both kernels in both orders on one grid."""
    ex_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    ey_grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    rows = []
    for order, (x, y, _) in workload(n, nodes, rng).items():
        rho = {name: zeros(nodes) for name in builds}
        fields = {name: (np.empty(n), np.empty(n)) for name in builds}

        def deposit(kernels, rho):
            kernels.deposit_cic(nodes, nodes, 0.0, 0.0, 1.0, 1.0, x, y, 1.0, n, rho)

        def interpolate(kernels, fields):
            kernels.interpolate_electric_field(nodes, nodes, n, 0.0, nodes - 1.0, 0.0,
                                               nodes - 1.0, x, y, ex_grid, ey_grid, *fields)

        for name, kernels in builds.items():
            deposit(kernels, rho[name])
            interpolate(kernels, fields[name])
        deposits = best_times({name: lambda k=k, r=rho[name]: deposit(k, r)
                               for name, k in builds.items()}, repeats)
        interpolations = best_times({name: lambda k=k, f=fields[name]: interpolate(k, f)
                                     for name, k in builds.items()}, repeats)
        this, other = builds
        rows += [(f"deposition kernel, {order}, {nodes} x {nodes}", deposits,
                  same_bits(rho[this], rho[other])),
                 (f"interpolation kernel, {order}, {nodes} x {nodes}", interpolations,
                  all(map(same_bits, fields[this], fields[other])))]
    return rows


def per_call_rows(modules, calls, repeats, rng):
    """(figure, {build: seconds}, same bits) for each routine called at 16 particles; the
    bits None where there is only one build to call."""
    x, y, _ = workload(16, 64, rng)["random"]
    grid = np.asfortranarray(rng.standard_normal((64, 64)))
    rho = {name: np.zeros((64, 64), order="F") for name in modules}
    bounds = (0.0, 63.0, 0.0, 63.0)
    for name, module in modules.items():
        module.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 1.0, rho[name])
    fields = {name: m.interpolate_electric_field(*bounds, x, y, grid, grid)
              for name, m in modules.items()}
    deposits = per_call_times({name: lambda m=m, r=rho[name]: m.deposit_cic(
        0.0, 0.0, 1.0, 1.0, x, y, 1.0, r) for name, m in modules.items()}, calls, repeats)
    interpolations = per_call_times({name: lambda m=m: m.interpolate_electric_field(
        *bounds, x, y, grid, grid) for name, m in modules.items()}, calls, repeats)
    compared = len(modules) == 2
    return [("deposit_cic per call, 16 particles, 64 x 64", deposits,
             same_bits(*rho.values()) if compared else None),
            ("interpolate_electric_field per call, 16 particles, 64 x 64", interpolations,
             all(map(same_bits, *fields.values())) if compared else None)]


def main():
    parser = argparse.ArgumentParser(description="two builds of tavmesh side by side")
    parser.add_argument("other", type=pathlib.Path, help="the other build's module file")
    parser.add_argument("--quick", action="store_true", help="a small run, for a smoke test")
    args = parser.parse_args()
    n, grids, repeats = (200_000, (128, 256), 3) if args.quick else (4_000_000, (512, 1024, 2048), 7)
    calls = 2_000 if args.quick else 20_000
    recycle_large_blocks()
    rng = np.random.default_rng(2026)

    this, other = "this build", "other build"
    module, failure = other_module(args.other)
    modules = {this: tavmesh} if module is None else {this: tavmesh, other: module}
    rows = per_call_rows(modules, calls, repeats, rng)
    builds = {this: ExportedKernels(tavmesh.__file__), other: ExportedKernels(args.other)}
    for nodes in grids:
        rows += kernel_rows(builds, n, nodes, repeats, rng)

    print(f"This build: {tavmesh.__file__}\nOther build: {args.other}")
    if failure is not None:
        print(f"The other build does not import beside NumPy {np.__version__} ({failure}): "
              "it has no per-call figures.")
    print(f"\n{machine()}; NumPy {np.__version__}; best of {repeats}, interleaved; kernels on "
          f"{n:,} particles.\n")
    def duration(seconds):
        return f"{seconds * 1e6:.2f} µs" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"

    def cells(figure, t, same):
        if other not in t:
            return figure, duration(t[this]), "", "", ""
        return (figure, duration(t[this]), duration(t[other]), f"{t[other] / t[this]:.2f}",
                "yes" if same else "NO")

    print("\n".join(table(["figure", this, other, "other / this", "same bits"], "lrrrl",
                          [cells(*row) for row in rows])))


if __name__ == "__main__":
    main()
