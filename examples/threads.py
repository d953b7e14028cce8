"""Plasma oscillation on all the cores of one machine, in one process and without MPI: the
grid's fixed tiles (tiles.py) run on a pool of threads; its results are the same to the
bit on any number of threads, and the same as mpi_domain_decomposition.py's on any number
of ranks.

Run:  python examples/threads.py [--threads T] [--cells N] [--electrons E] [--periods P]
      [--mode x|y] [--checkpoint-every N] [--restart [PATH]] [--diagnostics-every N]

The routines of `import tavmesh` hold the interpreter's lock through their kernels, so
threads that call them take turns. The kernels are also exported as plain C symbols,
deposit_cic_ and interpolate_electric_field_, which are reentrant: Kernels calls them from
the module's own shared object (tavmesh.__file__) through ctypes, which releases the lock
for the call. Which calls may run at once:
- deposit_cic_ calls that write different rho arrays: here each tile deposits into its
  own grids, and the rows two tiles share are added afterwards, in tile order (tiles.py);
- interpolate_electric_field_ calls, which only read the field grids, each writing
  results of its own.
The result does not depend on the threads because each tile's work is the same whichever
thread does it and whenever: each call's bits follow from its own arguments alone.
SciPy's FFTs release the lock too, and use the threads (SciPy's workers), each
one-dimensional transform the same whichever thread computes it. NumPy's element-wise push
does not gain from them (simulate says why).

Prints the run's size, its progress on standard error, the oscillation frequency beside
omega_p, where the same bits hold (on this architecture, with these versions of SciPy and
NumPy) and, as its last line, threads=T cells=NxN electrons=E omega/omega_p=W
ms_per_step=T. Checkpoints, restarts and openPMD diagnostics are checkpoints.py's, in one
file a step, which the MPI demo restarts from, on any number of ranks, and the other way
round.
"""
import argparse
import concurrent.futures
import ctypes
import os
import time

import numpy as np

import tavmesh
import tiles as tiling
from checkpoints import OneProcess, Output, add_options, parse
from plasma import K, measured_frequency, show_progress


class Kernels:
    """A tile's calls of tavmesh's exported kernels, on its own grids and electrons. Each
    argument is converted once, not on every call: ctypes converts them holding the
    interpreter's lock, which the threads that call the kernels at once would wait for.
    The pointers follow the electrons' array where it grows, and the results' arrays grow
    with the electrons."""

    def __init__(self, library, tile):
        self.tile = tile
        value = lambda kind, v: ctypes.byref(kind(v))
        pointer = lambda a: ctypes.c_void_p(a.ctypes.data)
        nx, ny = (ctypes.byref(ctypes.c_int32(n)) for n in tile.rho.shape)
        self.n = ctypes.c_int32(0)
        self.state, self.x, self.y = None, None, None
        self.ex, self.ey = np.empty(0), np.empty(0)
        h, y_min = tile.h, tile.y_min
        self.deposit_grid = (nx, ny, value(ctypes.c_double, 0.0), value(ctypes.c_double, y_min),
                             value(ctypes.c_double, h), value(ctypes.c_double, h))
        self.rho = pointer(tile.rho)
        self.field_grid = (nx, ny, ctypes.byref(self.n), value(ctypes.c_double, 0.0),
                           value(ctypes.c_double, (tile.cells + 1) * h),
                           value(ctypes.c_double, y_min),
                           value(ctypes.c_double, y_min + (tile.rows + 1) * h))
        self.fields = (pointer(tile.ex), pointer(tile.ey))
        self.deposit_cic_, self.interpolate_electric_field_ = (
            library.deposit_cic_, library.interpolate_electric_field_)

    def positions(self):
        e = self.tile.electrons
        if e.state is not self.state:
            self.state = e.state
            self.x, self.y = (ctypes.c_void_p(row.ctypes.data) for row in e.state[:2])
        self.n.value = e.n
        return e.n

    def deposit(self, q):
        """The tile's electrons into its charge grid (tiles.deposit_tile)."""
        if self.positions():
            self.deposit_cic_(*self.deposit_grid, self.x, self.y, ctypes.byref(ctypes.c_double(q)),
                              ctypes.byref(self.n), self.rho)

    def interpolate(self):
        """The field at the tile's electrons, in arrays of the calls' own."""
        n = self.positions()
        if n > self.ex.size:
            self.ex, self.ey = np.empty(n + n // 4), np.empty(n + n // 4)
        if n:
            self.interpolate_electric_field_(*self.field_grid, self.x, self.y, *self.fields,
                                             ctypes.c_void_p(self.ex.ctypes.data),
                                             ctypes.c_void_p(self.ey.ctypes.data))
        return self.ex[:n], self.ey[:n]


def simulate(cells, electrons_in_box, periods, mode, threads, dt=0.1, amplitude=0.05,
             progress=None, output=None):
    """Runs the oscillation on `threads` threads; returns omega_p, the sample times, the
    field mode, the time per step and the number of steps this run made. output, a
    checkpoints.Output, restarts the run and writes its checkpoints and diagnostics."""
    layout = tiling.Layout(cells)
    run = tiling.Run(layout, 0, layout.count)
    tiles = run.tiles
    q, q_over_m, omega_p = tiling.quiet_start(layout, tiles, electrons_in_box, mode, amplitude)
    steps = round(periods * 2 * np.pi / (omega_p * dt))
    times = np.arange(steps + 1) * dt
    parts = np.zeros((steps + 1, len(tiles)))  # each tile's part of the mode, each step
    first = 0
    resumed = output.resume(steps, lambda files: range(len(files))) if output else None
    if resumed:
        checkpoint, saved = resumed
        parts[:checkpoint.step] = tiling.restored(tiles, checkpoint, checkpoint.files, saved)
        first = checkpoint.step
    library = ctypes.CDLL(tavmesh.__file__)
    kernels = [Kernels(library, tile) for tile in tiles]
    # Each thread takes a run of tiles, one task a phase.
    runs = [kernels[a:b] for a, b in (tiling.block(len(tiles), threads, t) for t in range(threads))]
    solver = tiling.Solver(tiles, cells, workers=threads)
    shape = np.sin(K * layout.h * np.arange(cells)) * (2.0 / cells**2)
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        def each(call):
            return [r for run in pool.map(lambda run: [call(k) for k in run], runs) for r in run]

        start = time.perf_counter()
        for step in range(first, steps + 1):
            tiling.deposit(run, lambda: each(lambda k: k.deposit(q)))
            tiling.fold(run)
            solver.solve()
            tiling.refresh(run)
            parts[step] = [tiling.mode_part(tile, mode, shape) for tile in tiles]
            if output and output.diagnostics_due(step, steps):
                output.write_diagnostics(step, {**tiling.arrays(tiles), **tiling.mesh(tiles)},
                                         (0, cells))
            kick = (0.5 if step == 0 else 1.0) * dt * q_over_m
            fields = each(lambda k: k.interpolate())
            # NumPy's element-wise passes, a few microseconds each, hold the interpreter's
            # lock between them: threads that push at once wait for it longer than they
            # push, and one thread pushes each tile in turn.
            leaving = [tiling.moved(tile, ex, ey, kick, dt) for tile, (ex, ey) in zip(tiles, fields)]
            tiling.migrate(tiles, leaving)
            if output:
                output.step_done(step + 1, steps, lambda: {**tiling.arrays(tiles),
                                                           "mode": parts[:step + 1]}, (0, cells))
            if progress:
                progress(step, steps)
        per_step = (time.perf_counter() - start) / (steps + 1 - first)
    return omega_p, times, parts.sum(axis=1), per_step, steps + 1 - first


def options():
    """The options; with --restart, the run's own from its checkpoint where the command
    line leaves them out."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="threads to run the tiles on (default: %(default)s, this "
                             "process's cores)")
    tiling.add_options(parser)
    add_options(parser)
    args = parse(parser, OneProcess(), recorded=tiling.OPTIONS)
    if args.threads < 1:
        parser.error(f"--threads {args.threads}: there must be a thread")
    tiling.check_options(parser, args)
    return args


def main():
    args = options()
    print(f"{args.threads} threads, {args.electrons:,} electrons, {args.cells} x {args.cells} "
          f"cells, {args.periods:g} plasma periods, wave along {args.mode}")
    dt = 0.1
    output = Output(OneProcess(), args, tiling.run(args, dt), args.electrons, args.cells, dt)
    omega_p, times, mode, per_step, made = simulate(
        args.cells, args.electrons, args.periods, args.mode, args.threads, dt,
        progress=show_progress, output=output)
    omega = measured_frequency(times, mode)
    print(tiling.where_the_bits_hold())
    print(f"simulated {made} steps, {per_step * 1e3:.1f} ms per step")
    print(f"threads={args.threads} cells={args.cells}x{args.cells} electrons={args.electrons} "
          f"omega/omega_p={omega / omega_p:.4f} ms_per_step={per_step * 1e3:.1f}")


if __name__ == "__main__":
    main()
