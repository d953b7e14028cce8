"""Plasma oscillation across MPI processes, domain-decomposed: the grid's fixed tiles of
cell rows shared out among the ranks, each rank holding a run of whole tiles and their
electrons; its results are the same to the bit on any number of ranks.

Run:  mpiexec -n 4 python examples/mpi_domain_decomposition.py   (pip install '.[mpi]')
      [--cells N] [--electrons E] [--periods P] [--mode x|y] [--verify] [--profile]
      [--stall-timeout SECONDS] [--checkpoint-every N] [--restart [PATH]]
      [--diagnostics-every N]

The decomposition, for R ranks on the periodic N x N grid of spacing h = L / N (tiles.py
says what a tile holds and why nothing depends on the split): the grid's tiles, N // 8 of
them (128 past 1,024 cells), are shared out among the ranks in runs of whole tiles,
block(tiles, R, r) to rank r, so N cells take at most as many ranks as tiles. Each step of
the loop is one function:
  1. deposit: every tile's electrons into its own charge grid;
  2. exchange: the guard charge into the nodes it belongs to, within each tile along x,
     then from each tile into the next; the last tile's guard rows, one block of memory,
     go to the next rank;
  3. solve: the field of the charge (mpi_tiles.py: FFTs along x on each tile's rows, a
     transpose across the ranks, FFTs along y, and back);
  4. refresh: every tile's guard rows of the field from the next tile; the first tile's
     rows go to the previous rank;
  5. interpolate and 6. push: every tile's electrons, a block of electrons at a time,
     which stays in the cache from the one to the other, and the electrons whose y left
     their tile;
  7. migrate: those go to their new tiles, the ones on other ranks by one Alltoallv, in
     the tiles' canonical order.
Rank 0 prints the hosts the ranks run on, the progress, the oscillation frequency beside
omega_p, where the same bits hold (on this architecture, with these versions of SciPy and
NumPy) and, as its last line, ranks=R cells=NxN electrons=E omega/omega_p=W
ms_per_step=T. --profile shows the time of each step of the loop; --verify checks the
run against a single process, to the bit. A rank that makes no progress for
--stall-timeout seconds (mpi_watchdog.py) says where it waits and aborts the job.
Checkpoints, restarts (on any number of ranks, with the same bits) and openPMD
diagnostics are checkpoints.py's: each rank writes its own file.
"""
import sys

import numpy as np
from mpi4py import MPI

import tavmesh
import tiles as tiling
from checkpoints import Output, add_options, parse
from mpi_tiles import (Arguments, Clock, DistributedSolver, agreement, census, hosts,
                       verified)
from mpi_watchdog import Watchdog, add_stall_timeout
from periodic_box import kick_and_move
from plasma import K, measured_frequency, show_progress

# The layout of the state that migrating electrons carry between ranks: an electron's
# state, then the tile it goes to and the tile it comes from.
CARRIED = tiling.Electrons.ROWS + 2


class Domain:
    """This rank's run of tiles, and the runs of every rank, of the grid of cells x cells."""

    def __init__(self, comm, cells):
        self.comm, self.rank, self.ranks = comm, comm.Get_rank(), comm.Get_size()
        self.layout = tiling.Layout(cells)
        self.holdings = [self.layout.held(self.ranks, r) for r in range(self.ranks)]
        first, last = self.holdings[self.rank]
        self.run = tiling.Run(self.layout, first, last)
        self.tiles = self.run.tiles
        self.j0, self.j1 = self.run.j0, self.run.j1
        # Which rank holds each tile.
        self.holder = np.repeat(np.arange(self.ranks), [b - a for a, b in self.holdings])
        self.up = (self.rank + 1) % self.ranks
        self.down = (self.rank - 1) % self.ranks
        self.guard = np.empty(2 * (cells + 2))
        self.field_rows, self.first_field_rows = (np.empty(4 * (cells + 2)) for _ in range(2))


# The steps of the loop.

def deposit(domain, q):
    tiling.deposit(domain.run, lambda: [tiling.deposit_tile(tile, q, tavmesh.deposit_cic)
                                        for tile in domain.tiles])


def exchange(domain):
    """The guard charge into the nodes it belongs to: the last tile's guard rows to the
    next rank, whose first tile adds them, and every other tile's to the next tile."""
    last = domain.tiles[-1]
    domain.comm.Sendrecv(last.guard_rows(last.rho), dest=domain.up, recvbuf=domain.guard,
                         source=domain.down)
    tiling.fold(domain.run, domain.guard)


def refresh(domain):
    """The field's guard nodes: the first tile's first rows to the previous rank, whose
    last tile takes them, and every other tile's from the next tile."""
    sending = tiling.first_field_rows(domain.run, domain.first_field_rows)
    domain.comm.Sendrecv(sending, dest=domain.down, recvbuf=domain.field_rows, source=domain.up)
    tiling.refresh(domain.run, domain.field_rows)


def interpolate_and_push(domain, kick, dt, clock):
    """Steps 5 and 6 on every tile, each timed; where the electrons are that left each."""
    interpolated = lambda *args: clock("interpolate", tavmesh.interpolate_electric_field, *args)
    kicked = lambda *args: clock("push", kick_and_move, *args)
    return [tiling.push(tile, kick, dt, interpolated, kicked) for tile in domain.tiles]


def migrate(domain, leaving):
    """The electrons at `leaving` to their new tiles, those of other ranks' tiles by one
    Alltoallv (tiles.migrate)."""
    tiling.migrate(domain.tiles, leaving, lambda elsewhere: carried(domain, elsewhere))


def carried(domain, elsewhere):
    """The electrons for other ranks' tiles, {destination: {source: state}}, sent to their
    holders, and those that come from other ranks' tiles for this rank's, in the same
    form."""
    rows = [np.vstack([state, np.full((2, state.shape[1]), [[d], [s]])])
            for d, states in sorted(elsewhere.items()) for s, state in states.items()]
    outgoing = np.concatenate(rows, axis=1) if rows else np.empty((CARRIED, 0))
    owners = domain.holder[outgoing[CARRIED - 2].astype(np.intp)]
    order = np.argsort(owners, kind="stable")
    outgoing = np.ascontiguousarray(outgoing[:, order].T)
    counts = np.bincount(owners, minlength=domain.ranks) * CARRIED
    incoming_counts = np.empty_like(counts)
    domain.comm.Alltoall(counts, incoming_counts)
    incoming = np.empty((incoming_counts.sum() // CARRIED, CARRIED))
    domain.comm.Alltoallv([outgoing, (counts, None), MPI.DOUBLE],
                          [incoming, (incoming_counts, None), MPI.DOUBLE])
    came = {}
    for d, s in np.unique(incoming[:, CARRIED - 2:], axis=0).astype(int):
        which = (incoming[:, CARRIED - 2] == d) & (incoming[:, CARRIED - 1] == s)
        came.setdefault(int(d), {})[int(s)] = incoming[which, :tiling.Electrons.ROWS].T
    return came


def field(domain, field_solver, q, clock):
    """Steps 1 to 4: the field of the electrons on every tile's nodes, guard nodes
    included."""
    clock("deposit", deposit, domain, q)
    clock("exchange", exchange, domain)
    clock("solve", field_solver.solve)
    clock("refresh", refresh, domain)


def move(domain, kick, dt, clock):
    """Steps 5 to 7: the electrons pushed in that field, each velocity gaining kick times
    the field, and those that left their tile sent to their new ones."""
    leaving = interpolate_and_push(domain, kick, dt, clock)
    clock("migrate", migrate, domain, leaving)


def simulate(comm, cells, electrons_in_box, periods, mode, watchdog, dt=0.1, amplitude=0.05,
             progress=None, verify=False, output=None):
    """Runs the oscillation, telling the watchdog where it is; returns omega_p, the sample
    times, the field mode (on rank 0), the time per step, each step of the loop's time per
    step on the slowest rank, the solver's name, with verify the checks, and the number
    of steps this run made. output, a checkpoints.Output, restarts the run and writes its
    checkpoints and diagnostics."""
    domain = Domain(comm, cells)
    q, q_over_m, omega_p = tiling.quiet_start(domain.layout, domain.tiles, electrons_in_box,
                                              mode, amplitude)
    steps = round(periods * 2 * np.pi / (omega_p * dt))
    times = np.arange(steps + 1) * dt
    # Each tile's part of the mode's amplitude at each step, which rank 0 adds up in tile
    # order at the end.
    parts = np.zeros((steps + 1, len(domain.tiles)))
    first = 0
    with watchdog.long("restart"):
        resumed = output.resume(steps, lambda files: [
            r for r, f in enumerate(files) if tiling.holding(domain.tiles, f)]) if output else None
        if resumed:
            checkpoint, saved = resumed
            files = [f for f in checkpoint.files if tiling.holding(domain.tiles, f)]
            parts[:checkpoint.step] = tiling.restored(domain.tiles, checkpoint, files, saved)
            first = checkpoint.step
    field_solver = DistributedSolver(domain)
    h = domain.layout.h
    shape = np.sin(K * h * np.arange(cells)) * (2.0 / cells**2)

    clock = Clock(watchdog)
    checks = {}
    watchdog.phase("the start")
    comm.Barrier()
    start = MPI.Wtime()
    for step in range(first, steps + 1):
        watchdog.step(step)
        field(domain, field_solver, q, clock)
        if verify and step == first:
            with watchdog.long("the checks"):
                checks.update(agreement(domain, q))
        parts[step] = [tiling.mode_part(tile, mode, shape) for tile in domain.tiles]
        if output and output.diagnostics_due(step, steps):
            with watchdog.long("diagnostics"):
                output.write_diagnostics(step, {**tiling.arrays(domain.tiles),
                                                **tiling.mesh(domain.tiles)},
                                         (domain.j0, domain.j1))
        move(domain, (0.5 if step == 0 else 1.0) * dt * q_over_m, dt, clock)
        if output:
            watchdog.phase("the end of the step")
            output.step_done(step + 1, steps, lambda: {
                **tiling.arrays(domain.tiles), "mode": parts[:step + 1]}, (domain.j0, domain.j1))
        if progress:
            progress(step, steps)
    per_step = (MPI.Wtime() - start) / (steps + 1 - first)
    watchdog.phase("the end")
    every_part = comm.gather(parts, root=0)
    mode_amplitude = np.concatenate(every_part, axis=1).sum(axis=1) if every_part else None
    if verify:
        with watchdog.long("the checks"):
            checks.update(census(domain, electrons_in_box))
    return (omega_p, times, mode_amplitude, per_step, clock.slowest(comm, steps + 1 - first),
            field_solver.name, checks, steps + 1 - first)


def options(comm):
    """The options, the same on every rank, checked against the number of ranks; with
    --restart, the run's own from its checkpoint where the command line leaves them out."""
    parser = Arguments(comm.Get_rank(), __doc__.split("\n\n")[0])
    tiling.add_options(parser)
    parser.add_argument("--verify", action="store_true",
                        help="check the run against a single process")
    parser.add_argument("--profile", action="store_true",
                        help="show the time of each step of the loop")
    add_stall_timeout(parser)
    add_options(parser)
    args = parse(parser, comm, recorded=tiling.OPTIONS)
    tiling.check_options(parser, args, comm.Get_size())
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
    output = Output(comm, args, tiling.run(args, dt), args.electrons, args.cells, dt, watchdog)
    omega_p, times, mode, per_step, phases, solver_name, checks, made = simulate(
        comm, args.cells, args.electrons, args.periods, args.mode, watchdog, dt,
        progress=show_progress if rank == 0 else None, verify=args.verify, output=output)
    watchdog.stop()
    if rank != 0:
        return
    omega = measured_frequency(times, mode)
    print(f"field solver: {solver_name}")
    print(tiling.where_the_bits_hold())
    print(f"simulated {made} steps, {per_step * 1e3:.1f} ms per step")
    if args.profile:
        for name, seconds in phases.items():
            print(f"  {name:<12} {seconds * 1e3:8.2f} ms per step (slowest rank)")
    passed = verified(checks, omega, omega_p) if args.verify else True
    print(f"ranks={ranks} cells={args.cells}x{args.cells} electrons={args.electrons} "
          f"omega/omega_p={omega / omega_p:.4f} ms_per_step={per_step * 1e3:.1f}")
    if not passed:
        sys.exit(1)


if __name__ == "__main__":
    main()
