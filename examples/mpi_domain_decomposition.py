"""Plasma oscillation across MPI processes, domain-decomposed: each rank owns a slab of
the grid and the electrons in it.

Run:  mpiexec -n 4 python examples/mpi_domain_decomposition.py   (pip install '.[mpi]')
      [--cells N] [--electrons E] [--periods P] [--mode x|y] [--verify] [--profile]
      [--stall-timeout SECONDS] [--checkpoint-every N] [--restart [PATH]]
      [--diagnostics-every N]

The decomposition, for R ranks on the periodic N x N grid of spacing h = L / N:
- rank r owns the node rows j0 <= j < j1 (N // R of them, the first N % R ranks one
  more) and the electrons with j0 h <= y < j1 h (the last rank also those at y = L,
  where a wrapped position can round to);
- its grids, column-major, have N + 2 nodes along x and j1 - j0 + 2 along y, from
  (0, j0 h): two guard columns, copies of its first two, and two guard rows, copies of
  the next rank's first two (Slab says why two); so a slab needs two rows of its own,
  and N cells take at most N / 2 ranks.
Each step of the loop is one function:
  1. deposit: every rank deposits its electrons into its charge grid;
  2. exchange: the guard columns add into the first two; the guard rows, one block of
     memory, go to the next rank, which adds them into its first two;
  3. solve: the field of the distributed charge (mpi_slabs.py: FFTs along x on each
     rank's rows, a transpose across the ranks, FFTs along y, and back);
  4. refresh: every rank's first two field rows go to the previous rank, as its guard
     rows;
  5. interpolate and 6. push: every rank evaluates the field at its electrons and pushes
     them, a block of electrons at a time, which stays in the cache from the one to the
     other, and finds the electrons whose y left the slab;
  7. migrate: those go to their new owners (Alltoallv) and fill the holes they left.
Rank 0 prints the hosts the ranks run on, the progress, the oscillation frequency beside
omega_p and, as its last line, ranks=R cells=NxN electrons=E omega/omega_p=W
ms_per_step=T. --profile shows the time of each step of the loop; --verify checks the
run against a single process. A rank that makes no progress for --stall-timeout seconds
(mpi_watchdog.py) says where it waits and aborts the job. Checkpoints, restarts (on
any number of ranks) and openPMD diagnostics are checkpoints.py's: each rank writes
its own file.
"""
import functools
import sys

import numpy as np
from mpi4py import MPI

import tavmesh
from checkpoints import Output, add_options, mesh_rows, parse
from mpi_slabs import Arguments, Clock, agreement, block, census, hosts, solver, verified
from mpi_watchdog import Watchdog, add_stall_timeout
from periodic_box import BLOCK, kick_and_move
from plasma import (K, LENGTH, Q_OVER_M, electron_charge, measured_frequency, seed_wave,
                    show_progress)


class Slab:
    """This rank's part of the grid: its rows, its local grids and its guard rows. The
    guard rows are two: the first makes the cells at the slab's top edge whole, the
    second takes an electron just below the next slab whose quotient (y - j0 h) / h rounds
    up to the first guard row, where it would count as outside the grid."""

    def __init__(self, comm, cells):
        self.comm, self.rank, self.ranks = comm, comm.Get_rank(), comm.Get_size()
        self.cells, self.h = cells, LENGTH / cells
        self.j0, self.j1 = block(cells, self.ranks, self.rank)
        self.rows = self.j1 - self.j0
        shape = (cells + 2, self.rows + 2)
        self.rho, self.ex, self.ey = (np.zeros(shape, order="F") for _ in range(3))
        self.guard = np.empty(2 * (cells + 2))
        self.up = (self.rank + 1) % self.ranks
        self.down = (self.rank - 1) % self.ranks
        # Where each slab begins along y; the one rule of ownership, wherever it is applied.
        self.bottoms = np.array([block(cells, self.ranks, r)[0] for r in range(self.ranks)]) * self.h
        self.y_min = self.bottoms[self.rank]
        self.y_end = self.bottoms[self.up] if self.up else np.inf

    def owner(self, y):
        """The rank that owns an electron at y."""
        return np.searchsorted(self.bottoms, y, side="right") - 1


def node_rows(grid, first, last):
    """Grid rows first to last - 1 of a column-major grid, as the one block of memory they are."""
    return grid[:, first:last].ravel(order="K")


class Electrons:
    """This rank's electrons: x, y, vx, vy and a number that names each one, as the rows
    of one array whose first n columns are in use."""

    ROWS = 5

    def __init__(self, state):
        self.state, self.n = np.empty((self.ROWS, 0)), 0
        self.make_room(state.shape[1])
        self.n = state.shape[1]
        self.state[:, :self.n] = state

    def make_room(self, n):
        """Room for n electrons, with a quarter more to spare, keeping those there are."""
        if n <= self.state.shape[1]:
            return
        grown = np.empty((self.ROWS, max(n + n // 4, 1024)))
        grown[:, :self.n] = self.state[:, :self.n]
        self.state = grown

    x = property(lambda self: self.state[0, :self.n])
    y = property(lambda self: self.state[1, :self.n])
    vx = property(lambda self: self.state[2, :self.n])
    vy = property(lambda self: self.state[3, :self.n])
    ids = property(lambda self: self.state[4, :self.n])


def lattice_shape(electrons):
    """The quiet start's lattice of a x b electrons, a >= b, as near square as a * b =
    electrons allows."""
    b = int(np.sqrt(electrons))
    while electrons % b:
        b -= 1
    return electrons // b, b


def cold_plasma(slab, electrons, mode, amplitude):
    """This rank's electrons of a regular lattice over the box, at rest, seeded with a wave
    along x or y (plasma.seed_wave); then their charge q, q/m and omega_p."""
    a, b = lattice_shape(electrons)
    along_x = (np.arange(a) + 0.5) * (LENGTH / a)
    rows = np.arange(b)
    along_y = (rows + 0.5) * (LENGTH / b)
    mine = slab.owner(along_y) == slab.rank
    # x runs fastest, as the grid's memory does.
    x, y = (c.ravel() for c in np.meshgrid(along_x, along_y[mine]))
    ids = (np.arange(a)[None, :] + a * rows[mine][:, None]).ravel().astype(np.float64)
    seed_wave(x if mode == "x" else y, amplitude)
    q, omega_p = electron_charge(electrons)
    state = np.stack([x, y, np.zeros_like(x), np.zeros_like(x), ids])
    return Electrons(state), q, Q_OVER_M, omega_p


# The steps of the loop.

def deposit(slab, electrons, q):
    slab.rho[...] = 0.0
    if electrons.n:  # the routine refuses empty particle arrays
        tavmesh.deposit_cic(0.0, slab.y_min, slab.h, slab.h, electrons.x, electrons.y, q,
                            slab.rho)


def exchange(slab):
    """The guard charge into the nodes it belongs to: columns here, rows on the next rank."""
    slab.rho[:2, :] += slab.rho[slab.cells:, :]
    slab.comm.Sendrecv(node_rows(slab.rho, slab.rows, slab.rows + 2), dest=slab.up,
                       recvbuf=slab.guard, source=slab.down)
    node_rows(slab.rho, 0, 2)[...] += slab.guard


def refresh(slab):
    """The field's guard nodes from the nodes they copy: rows from the next rank, then
    columns here."""
    for field in (slab.ex, slab.ey):
        slab.comm.Sendrecv(node_rows(field, 0, 2), dest=slab.down, recvbuf=slab.guard,
                           source=slab.up)
        node_rows(field, slab.rows, slab.rows + 2)[...] = slab.guard
        field[slab.cells:, :] = field[:2, :]


def interpolate(slab, x, y):
    """The field at electrons of this slab."""
    return tavmesh.interpolate_electric_field(0.0, (slab.cells + 1) * slab.h, slab.y_min,
                                              slab.y_min + (slab.rows + 1) * slab.h, x, y,
                                              slab.ex, slab.ey)


def interpolate_and_push(slab, electrons, kick, dt, clock):
    """Steps 5 and 6 a block of electrons at a time, so that a block's positions and its
    field stay in the cache from the interpolation to the push; and the electrons that
    the push takes out of the slab, while their y is still there."""
    e, leaving = electrons, []
    for start in range(0, e.n, BLOCK):
        part = slice(start, start + BLOCK)
        ex, ey = clock("interpolate", interpolate, slab, e.x[part], e.y[part])
        clock("push", kick_and_move, e.x[part], e.y[part], e.vx[part], e.vy[part], ex, ey,
              kick, dt, LENGTH, LENGTH)
        leaving.append(start + clock("push", outside, slab, e.y[part]))
    return np.concatenate(leaving) if leaving else np.empty(0, dtype=np.intp)


def outside(slab, y):
    """Where the y are that lie outside the slab."""
    return np.flatnonzero((y < slab.y_min) | (y >= slab.y_end))


def migrate(slab, electrons, leaving):
    """The electrons at `leaving` to their new owners; arrivals fill the holes, and the
    last electrons fill the holes that are left, so the work follows the movers."""
    n = electrons.n
    owners = slab.owner(electrons.y[leaving])
    order = np.argsort(owners, kind="stable")
    outgoing = np.ascontiguousarray(electrons.state[:, leaving[order]].T)
    counts = np.bincount(owners, minlength=slab.ranks) * Electrons.ROWS
    incoming_counts = np.empty_like(counts)
    slab.comm.Alltoall(counts, incoming_counts)
    incoming = np.empty((incoming_counts.sum() // Electrons.ROWS, Electrons.ROWS))
    slab.comm.Alltoallv([outgoing, (counts, None), MPI.DOUBLE],
                        [incoming, (incoming_counts, None), MPI.DOUBLE])

    holes, arrivals = leaving, incoming.shape[0]
    filled = min(holes.size, arrivals)
    electrons.state[:, holes[:filled]] = incoming[:filled].T
    if arrivals > holes.size:
        electrons.make_room(n + arrivals - holes.size)
        electrons.state[:, n:n + arrivals - holes.size] = incoming[filled:].T
        electrons.n = n + arrivals - holes.size
    elif holes.size > arrivals:
        empty = holes[filled:]
        kept = n - empty.size
        low = empty[empty < kept]
        tail = np.setdiff1d(np.arange(kept, n), empty, assume_unique=True)
        electrons.state[:, low] = electrons.state[:, tail]
        electrons.n = kept


def field(slab, electrons, field_solver, q, clock):
    """Steps 1 to 4: the field of the electrons on the slab's nodes, guard nodes included."""
    clock("deposit", deposit, slab, electrons, q)
    clock("exchange", exchange, slab)
    clock("solve", field_solver.solve)
    clock("refresh", refresh, slab)


def move(slab, electrons, kick, dt, clock):
    """Steps 5 to 7: the electrons pushed in that field, each velocity gaining kick times
    the field, and those that left the slab sent to their new owners."""
    leaving = interpolate_and_push(slab, electrons, kick, dt, clock)
    clock("migrate", migrate, slab, electrons, leaving)


def restored(slab, checkpoint, saved):
    """This rank's electrons and its part of the mode's history from the files `meeting`
    read of a checkpoint written on any number of ranks: the electrons it owns, and the
    parts of the history of the files whose first row is its own. On the ranks that
    wrote it, each rank's are its own file's."""
    files = [f for f in checkpoint.files if meets(slab, f)]
    state = np.concatenate([np.stack([s[k] for k in ("x", "y", "vx", "vy", "id")])
                            for s in saved], axis=1)
    parts = [s["mode"] for s, f in zip(saved, files) if slab.j0 <= f["rows"][0]]
    history = functools.reduce(np.add, parts) if parts else np.zeros(checkpoint.step)
    return Electrons(state[:, slab.owner(state[1]) == slab.rank]), history


def meets(slab, file):
    """Whether a checkpoint's file holds node rows of this slab's."""
    return file["rows"][0] < slab.j1 and file["rows"][1] > slab.j0


def simulate(comm, cells, electrons_in_box, periods, mode, watchdog, dt=0.1, amplitude=0.05,
             progress=None, verify=False, output=None):
    """Runs the oscillation, telling the watchdog where it is; returns omega_p, the sample
    times, the field mode, the time per step, each step of the loop's time per step on the
    slowest rank, the solver's name and, with verify, the checks. output, a
    checkpoints.Output, restarts the run and writes its checkpoints and diagnostics."""
    slab = Slab(comm, cells)
    electrons, q, q_over_m, omega_p = cold_plasma(slab, electrons_in_box, mode, amplitude)
    steps = round(periods * 2 * np.pi / (omega_p * dt))
    times, mode_amplitude = np.arange(steps + 1) * dt, np.zeros(steps + 1)
    first = 0
    with watchdog.long("restart"):
        resumed = output.resume(steps, lambda files: [r for r, f in enumerate(files)
                                                      if meets(slab, f)]) if output else None
        if resumed:
            checkpoint, saved = resumed
            electrons, mode_amplitude[:checkpoint.step] = restored(slab, checkpoint, saved)
            first = checkpoint.step
    # The displacement may have moved some across a slab edge.
    migrate(slab, electrons, outside(slab, electrons.y))
    field_solver = solver(slab)
    shape = np.sin(K * slab.h * np.arange(cells)) * (2.0 / cells**2)
    rows_shape = np.sin(K * slab.h * np.arange(slab.j0, slab.j1)) * (2.0 / cells**2)

    clock = Clock(watchdog)
    checks = {}
    watchdog.phase("the start")
    comm.Barrier()
    start = MPI.Wtime()
    for step in range(first, steps + 1):
        watchdog.step(step)
        field(slab, electrons, field_solver, q, clock)
        if verify and step == first:
            with watchdog.long("the checks"):
                checks.update(agreement(slab, electrons, q))
        if mode == "x":
            mode_amplitude[step] = shape @ slab.ex[:cells, :slab.rows].sum(axis=1)
        else:
            mode_amplitude[step] = slab.ey[:cells, :slab.rows].sum(axis=0) @ rows_shape
        if output and output.diagnostics_due(step, steps):
            n = slab.rows
            with watchdog.long("diagnostics"):
                output.write_diagnostics(step, {**particles(electrons), **mesh_rows(
                    slab.rho[:cells, :n], slab.ex[:cells, :n], slab.ey[:cells, :n], slab.h)},
                    (slab.j0, slab.j1))
        move(slab, electrons, (0.5 if step == 0 else 1.0) * dt * q_over_m, dt, clock)
        if output:
            watchdog.phase("the end of the step")
            output.step_done(step + 1, steps, lambda: {**particles(electrons),
                                                       "mode": mode_amplitude[:step + 1]},
                             (slab.j0, slab.j1))
        if progress:
            progress(step, steps)
    per_step = (MPI.Wtime() - start) / (steps + 1 - first)
    watchdog.phase("the end")
    comm.Allreduce(MPI.IN_PLACE, mode_amplitude, op=MPI.SUM)
    if verify:
        with watchdog.long("the checks"):
            checks.update(census(slab, electrons, electrons_in_box))
    return (omega_p, times, mode_amplitude, per_step, clock.slowest(comm, steps + 1 - first),
            field_solver.name, checks, steps + 1 - first)


def particles(electrons):
    e = electrons
    return {"x": e.x, "y": e.y, "vx": e.vx, "vy": e.vy, "id": e.ids}


def options(comm):
    """The options, the same on every rank, checked against the number of ranks; with
    --restart, the run's own from its checkpoint where the command line leaves them out."""
    ranks = comm.Get_size()
    parser = Arguments(comm.Get_rank(), __doc__.split("\n\n")[0])
    parser.add_argument("--cells", type=int, default=512,
                        help="cells along each axis (default: %(default)s)")
    parser.add_argument("--electrons", type=int, default=4_194_304,
                        help="electrons in the box (default: %(default)s)")
    parser.add_argument("--periods", type=float, default=5.0,
                        help="plasma periods to run (default: %(default)s)")
    parser.add_argument("--mode", choices=["x", "y"], default="x",
                        help="the direction of the seeded wave; y crosses slab edges "
                             "(default: %(default)s)")
    parser.add_argument("--verify", action="store_true",
                        help="check the run against a single process")
    parser.add_argument("--profile", action="store_true",
                        help="show the time of each step of the loop")
    add_stall_timeout(parser)
    add_options(parser)
    args = parse(parser, comm, recorded=("cells", "electrons", "mode", "periods"))
    if args.cells < 2 or ranks > args.cells // 2:
        parser.error(f"{ranks} ranks need at least {2 * ranks} cells along each axis "
                     f"(--cells {args.cells}): each rank's slab needs two node rows of its own")
    if args.electrons < 1:
        parser.error(f"--electrons {args.electrons}: there must be electrons")
    a, b = lattice_shape(args.electrons)
    if b < args.cells:
        parser.error(f"--electrons {args.electrons}: the quiet start puts them on a lattice "
                     f"of {a} x {b}, fewer than the {args.cells} cell rows")
    if not args.periods > 0:
        parser.error(f"--periods {args.periods}: the run needs a positive length")
    return args


def main():
    comm = MPI.COMM_WORLD
    rank, ranks = comm.Get_rank(), comm.Get_size()
    args = options(comm)
    watchdog = Watchdog(comm, args.stall_timeout)
    ranks_on_hosts = hosts(comm)
    if rank == 0:
        print(f"{ranks} ranks, {args.electrons:,} electrons, {args.cells} x {args.cells} cells, "
              f"{args.periods:g} plasma periods, wave along {args.mode}")
        print(ranks_on_hosts, flush=True)
    dt = 0.1
    run = {"demo": "mpi_domain_decomposition", "cells": args.cells,
           "electrons": args.electrons, "mode": args.mode, "dt": dt}
    output = Output(comm, args, run, args.electrons, args.cells, dt, watchdog)
    omega_p, times, mode, per_step, phases, solver_name, checks, made = simulate(
        comm, args.cells, args.electrons, args.periods, args.mode, watchdog, dt,
        progress=show_progress if rank == 0 else None, verify=args.verify, output=output)
    watchdog.stop()
    if rank != 0:
        return
    omega = measured_frequency(times, mode)
    print(f"field solver: {solver_name}")
    print(f"simulated {made} steps, {per_step * 1e3:.1f} ms per step")
    if args.profile:
        for name, seconds in phases.items():
            print(f"  {name:<12} {seconds * 1e3:8.2f} ms per step (slowest rank)")
    passed = verified(checks, args.cells, omega, omega_p) if args.verify else True
    print(f"ranks={ranks} cells={args.cells}x{args.cells} electrons={args.electrons} "
          f"omega/omega_p={omega / omega_p:.4f} ms_per_step={per_step * 1e3:.1f}")
    if not passed:
        sys.exit(1)


if __name__ == "__main__":
    main()
