"""Plasma oscillation across MPI processes: the particles divided among the ranks.

Run:  mpiexec -n 4 python examples/mpi_plasma_oscillation.py   (pip install '.[mpi]')

The simulation of plasma_oscillation.py with particle decomposition: every rank holds
its share of the electrons and a whole copy of the grid. Each step, every rank deposits
its own electrons into its own grid (tavmesh.deposit_cic), one Allreduce sums the
charge of all ranks, every rank solves for the same field and evaluates it at its own
electrons (tavmesh.interpolate_electric_field), and pushes them. Rank 0 prints the
number of ranks and the hosts they run on, the progress, the oscillation frequency
beside omega_p, the time per step and that the last bits depend on the number of ranks.
Options that make no sense get one message, from rank 0, and every rank exits.

A rank that makes no progress for --stall-timeout seconds (mpi_watchdog.py) says where
it waits and aborts the job. Checkpoints, restarts (on any number of ranks) and openPMD
diagnostics are checkpoints.py's: each rank writes its own file.

--verify also checks, at the first step, that the summed charge grid equals the grid a
single process deposits from all the electrons (to a relative 1e-12: the ranks' sums
add in another order, so the last bits may differ) and that every rank's interpolated
fields are bit for bit those of a single process for the same electrons and field.
"""
import time

import numpy as np
from mpi4py import MPI

from checkpoints import Output, add_options, mesh_rows, parse
from mpi_tiles import Arguments, hosts
from mpi_watchdog import Watchdog, add_stall_timeout
from periodic_box import fold
from plasma import cold_plasma, measured_frequency, show_progress


def simulate(comm, plasma, periods, watchdog, dt=0.1, progress=None, verify=False,
             output=None):
    """Runs the oscillation of a cold plasma (plasma.cold_plasma's, the same on every rank)
    on this rank's share of its electrons, every size-th one, telling the watchdog where it
    is; returns omega_p, the sample times, the field mode, the mean time per step, with
    verify the checks, and the number of steps this run made. progress, if given, is
    called with (step, steps) after every step; output, a checkpoints.Output, restarts the run and writes its checkpoints and
    diagnostics."""
    rank, size = comm.Get_rank(), comm.Get_size()
    box, q = plasma.box, plasma.q
    x, y = plasma.x[rank::size].copy(), plasma.y[rank::size].copy()
    vx, vy = np.zeros_like(x), np.zeros_like(y)

    steps = round(periods * 2 * np.pi / (plasma.omega_p * dt))
    times, mode = np.arange(steps + 1) * dt, np.empty(steps + 1)
    first = 0
    with watchdog.long("restart"):
        resumed = output.resume(steps, lambda files: shares(comm, files)) if output else None
        if resumed:
            checkpoint, saved = resumed
            x, y, vx, vy = dealt(comm, len(checkpoint.files), saved)
            mode[:checkpoint.step] = saved[0]["mode"]
            first = checkpoint.step
    # The electrons' numbers: rank r of R holds every R-th from the r-th.
    ids = np.arange(rank, plasma.x.size, size, dtype=np.float64)
    checks = None
    watchdog.phase("the start")
    comm.Barrier()
    start = MPI.Wtime()
    for step in range(first, steps + 1):
        watchdog.step(step)
        watchdog.phase("deposit")
        box.deposit(x, y, q)
        watchdog.phase("the sum of the charge")
        comm.Allreduce(MPI.IN_PLACE, box.rho, op=MPI.SUM)
        watchdog.phase("solve")
        box.solve()
        if verify and step == first:
            with watchdog.long("the checks"):
                checks = agreement(comm, box, x, y, q, *box.interpolate(x, y))
                comm.Barrier()  # where the others wait for rank 0's checks
        watchdog.phase("push")
        mode[step] = np.sum(box.ex * plasma.mode_shape)
        if output and output.diagnostics_due(step, steps):
            cells = box.ex.shape[0]
            grid = mesh_rows(box.rho[:cells, :cells], box.ex, box.ey, box.hx) if rank == 0 else {}
            with watchdog.long("diagnostics"):
                output.write_diagnostics(step, {"x": x, "y": y, "vx": vx, "vy": vy, "id": ids,
                                                **grid}, (0, cells) if rank == 0 else None)
        box.push(x, y, vx, vy, plasma.q_over_m, dt, first=step == 0)
        if output:
            watchdog.phase("the end of the step")
            output.step_done(step + 1, steps, lambda: {"x": x, "y": y, "vx": vx, "vy": vy,
                                                       "mode": mode[:step + 1]})
        if progress:
            progress(step, steps)
    per_step = (MPI.Wtime() - start) / (steps + 1 - first)
    return plasma.omega_p, times, mode, per_step, checks, steps + 1 - first


def shares(comm, files):
    """The files of a checkpoint that this rank reads: its own, on the ranks that wrote
    it; every one, on others."""
    return [comm.Get_rank()] if len(files) == comm.Get_size() else range(len(files))


def dealt(comm, written, saved):
    """This rank's share of the electrons, x, y, vx and vy, from the files `shares` read of
    a checkpoint written on `written` ranks: rank r of R wrote every R-th electron from
    the r-th. On the ranks that wrote it, each has its own file's."""
    rank, size = comm.Get_rank(), comm.Get_size()
    if written == size:
        return tuple(saved[0][k] for k in ("x", "y", "vx", "vy"))
    arrays = []
    for key in ("x", "y", "vx", "vy"):
        whole = np.empty(sum(s[key].size for s in saved))
        for r, share in enumerate(saved):
            whole[r::written] = share[key]
        arrays.append(whole[rank::size].copy())
    return tuple(arrays)


def agreement(comm, box, x, y, q, ex, ey):
    """On rank 0: the summed grid against a single process's, and the ranks' fields
    against a single process's interpolation of the same electrons."""
    gathered = comm.gather((x, y, ex, ey), root=0)
    if comm.Get_rank() != 0:
        return None
    size = len(gathered)
    # The electrons in the single process's order: rank r holds every size-th from r.
    everyone = [np.empty(sum(g[0].size for g in gathered)) for _ in range(4)]
    for r, share in enumerate(gathered):
        for whole, part in zip(everyone, share):
            whole[r::size] = part
    all_x, all_y, ranks_ex, ranks_ey = everyone
    summed = box.rho.copy(order="F")
    box.deposit(all_x, all_y, q)
    fold(box.rho)  # as the solve left the summed grid
    grid_difference = np.abs(summed - box.rho).max() / np.abs(box.rho).max()
    box.rho[...] = summed
    fields = box.interpolate(all_x, all_y)
    identical = all(np.array_equal(a.view(np.uint64), b.view(np.uint64))
                    for a, b in zip(fields, (ranks_ex, ranks_ey)))
    return grid_difference, identical


def options(comm):
    """The options, the same on every rank, checked against the number of ranks; with
    --restart, the run's own from its checkpoint where the command line leaves them out."""
    ranks = comm.Get_size()
    parser = Arguments(comm.Get_rank(), __doc__.split("\n\n")[0])
    parser.add_argument("--cells", type=int, default=512,
                        help="cells along each axis (default: %(default)s)")
    parser.add_argument("--per-cell-axis", type=int, default=4,
                        help="electrons along each axis of a cell (default: %(default)s)")
    parser.add_argument("--periods", type=float, default=5.0,
                        help="plasma periods to run (default: %(default)s)")
    parser.add_argument("--verify", action="store_true",
                        help="check the ranks' grid and fields against a single process")
    add_stall_timeout(parser)
    add_options(parser)
    args = parse(parser, comm, recorded=("cells", "per_cell_axis", "periods"))
    if args.cells < 1:
        parser.error(f"--cells {args.cells}: the grid needs at least one cell along each axis")
    if args.per_cell_axis < 1:
        parser.error(f"--per-cell-axis {args.per_cell_axis}: there must be electrons")
    electrons = (args.cells * args.per_cell_axis) ** 2
    if electrons < ranks:
        parser.error(f"--cells {args.cells} --per-cell-axis {args.per_cell_axis}: {ranks} "
                     f"ranks need at least {ranks} electrons, one each (these make {electrons})")
    if not args.periods > 0:
        parser.error(f"--periods {args.periods}: the run needs a positive length")
    return args


def main():
    comm = MPI.COMM_WORLD
    args = options(comm)
    plasma = cold_plasma(args.cells, args.per_cell_axis)
    watchdog = Watchdog(comm, args.stall_timeout)
    ranks_on_hosts = hosts(comm)
    if comm.Get_rank() == 0:
        cells_x, cells_y = plasma.box.ex.shape
        print(f"{comm.Get_size()} ranks, {plasma.x.size:,} electrons, "
              f"{cells_x} x {cells_y} cells, {args.periods:g} plasma periods")
        print(ranks_on_hosts, flush=True)
    start = time.perf_counter()
    dt = 0.1
    run = {"demo": "mpi_plasma_oscillation", "cells": args.cells,
           "per_cell_axis": args.per_cell_axis, "dt": dt}
    output = Output(comm, args, run, plasma.x.size, args.cells, dt, watchdog)
    omega_p, times, mode, per_step, checks, made = simulate(
        comm, plasma, args.periods, watchdog, dt,
        progress=show_progress if comm.Get_rank() == 0 else None, verify=args.verify,
        output=output)
    watchdog.stop()
    if comm.Get_rank() == 0:
        omega = measured_frequency(times, mode)
        print(f"simulated {made} steps in {time.perf_counter() - start:.1f} s, "
              f"{per_step * 1e3:.1f} ms per step")
        print(f"plasma frequency   omega_p = {omega_p:.4f}")
        print(f"measured frequency omega   = {omega:.4f}")
        print(f"relative difference        = {abs(omega - omega_p) / omega_p:.2%}")
        print("the last bits depend on the number of ranks: the Allreduce adds the ranks' "
              "charge in an order of its own (mpi_domain_decomposition.py's do not)")
        if checks:
            print(f"charge grid against a single process: relative difference {checks[0]:.1e}")
            print(f"fields against a single process: bit-identical {checks[1]}")


if __name__ == "__main__":
    main()
