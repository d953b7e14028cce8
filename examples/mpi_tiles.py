"""The pieces of examples/mpi_domain_decomposition.py beside its time loop: the field solve
of tiles spread over the ranks, the clock of the loop's steps and the check of a run
against a single process; and what both MPI demos share, the options' parser of a program
that runs on every rank and the line that says which hosts the ranks run on.

A domain here is the demo's Domain: its communicator, rank and ranks, its layout of tiles
(tiles.Layout), the run of them that it holds (its tiles), their first node row j0 and
their end j1, and the tile ranges that each rank holds.
"""
import argparse
import collections
import socket
import sys

import numpy as np
from mpi4py import MPI

import tiles as tiling
import tavmesh


class DistributedSolver(tiling.Solver):
    """tiles.Solver of tiles spread over the ranks, each holding a run of them: an
    Alltoallv transpose gives each rank a block of the kx columns over all rows, and
    another gives each rank back both fields' spectra of its rows. The buffers are made
    once."""

    name = "SciPy FFTs with Alltoallv transposes"

    def __init__(self, domain):
        self.comm = domain.comm
        n, ranks, rank = domain.layout.cells, domain.ranks, domain.rank
        columns = n // 2 + 1
        self.column_blocks = [tiling.block(columns, ranks, r) for r in range(ranks)]
        super().__init__(domain.tiles, n, self.column_blocks[rank])
        c0, c1 = self.column_blocks[rank]
        rows, mine = self.rows, c1 - c0
        row_counts = [domain.layout.rows[last - 1][1] - domain.layout.rows[first][0]
                      for first, last in domain.holdings]
        # What goes to each rank, and comes from it, in element counts of complex values:
        # there, its columns of this rank's rows; back, both fields at those rows.
        self.forward_counts = np.array([rows * (b - a) for a, b in self.column_blocks])
        self.forward_incoming = np.array([r * mine for r in row_counts])
        self.back_counts, self.back_incoming = 2 * self.forward_incoming, 2 * self.forward_counts
        self.sending = np.empty(rows * columns, dtype=complex)
        self.spectrum = np.empty((n, mine), dtype=complex)
        self.received = np.empty(2 * rows * columns, dtype=complex)
        self.fields = np.empty((rows, 2, columns), dtype=complex)
        # Each rank's part of the buffer that goes, and of the one that comes back, by row.
        self.sending_parts = parts(self.sending, self.forward_counts, (rows, -1))
        self.received_parts = parts(self.received, self.back_incoming, (rows, 2, -1))

    def forward(self, spectra):
        for part, (c0, c1) in zip(self.sending_parts, self.column_blocks):
            part[...] = spectra[:, c0:c1]
        self.comm.Alltoallv([self.sending, (self.forward_counts, None), MPI.C_DOUBLE_COMPLEX],
                            [self.spectrum, (self.forward_incoming, None), MPI.C_DOUBLE_COMPLEX])
        return self.spectrum

    def backward(self, fields):
        self.comm.Alltoallv([fields, (self.back_counts, None), MPI.C_DOUBLE_COMPLEX],
                            [self.received, (self.back_incoming, None), MPI.C_DOUBLE_COMPLEX])
        for part, (c0, c1) in zip(self.received_parts, self.column_blocks):
            self.fields[:, :, c0:c1] = part
        return self.fields


def parts(buffer, counts, shape):
    """The consecutive parts of a buffer of the given counts, each in the given shape."""
    ends = np.cumsum(counts)
    return [buffer[end - count:end].reshape(shape) for count, end in zip(counts, ends)]


class Clock:
    """The time spent in each step of the loop, summed over the steps; each step named to
    the run's watchdog, where it has one, as the phase the rank is in."""

    def __init__(self, watchdog=None):
        self.watchdog = watchdog
        self.totals = dict.fromkeys(
            ["deposit", "exchange", "solve", "refresh", "interpolate", "push", "migrate"], 0.0)

    def __call__(self, phase, step, *args):
        if self.watchdog is not None:
            self.watchdog.phase(phase)
        start = MPI.Wtime()
        result = step(*args)
        self.totals[phase] += MPI.Wtime() - start
        return result

    def slowest(self, comm, steps):
        """Each step of the loop's time per step on the slowest rank, which the others
        wait for."""
        return {name: comm.allreduce(t, op=MPI.MAX) / steps for name, t in self.totals.items()}


def agreement(domain, q):
    """At the first step, against a single process on rank 0 that holds every tile, with
    their electrons in their order: whether the charge and the field on every tile's nodes,
    guard nodes included, are the same to the bit."""
    mine = [(tile.index, tile.electrons.now.copy(), tile.rho, tile.ex, tile.ey)
            for tile in domain.tiles]
    gathered = domain.comm.gather(mine, root=0)
    if domain.rank != 0:
        return {}
    single = tiling.Run(domain.layout, 0, domain.layout.count)
    for tile, (index, state, *_) in zip(single.tiles, (t for rank in gathered for t in rank)):
        tile.electrons = tiling.Electrons(state)
    tiling.deposit(single, lambda: [tiling.deposit_tile(tile, q, tavmesh.deposit_cic)
                                    for tile in single.tiles])
    tiling.fold(single)
    tiling.Solver(single.tiles, domain.layout.cells).solve()
    tiling.refresh(single)
    theirs = [t for rank in gathered for t in rank]
    same = all(np.array_equal(a.view(np.uint64), getattr(tile, name).view(np.uint64))
               for tile, (_, _, *grids) in zip(single.tiles, theirs)
               for name, a in zip(("rho", "ex", "ey"), grids))
    return {"same bits": same}


def census(domain, electrons_in_box):
    """Whether every electron is on exactly one rank, by the numbers that name them."""
    ids = domain.comm.gather(np.concatenate([t.electrons.ids for t in domain.tiles]), root=0)
    if domain.rank != 0:
        return {}
    ids = np.sort(np.concatenate(ids))
    return {"electrons": ids.size == electrons_in_box and
            np.array_equal(ids, np.arange(electrons_in_box, dtype=np.float64))}


def verified(checks, omega, omega_p):
    """Prints, on rank 0, the checks of a run against a single process (agreement's and
    census'); returns whether the run passed them: omega within 1% of omega_p, the charge
    and the field of every tile the same to the bit as a single process's, which holds all
    the tiles and does what every rank does, and every electron on exactly one rank."""
    print(f"charge and field against a single process: the same bits {checks['same bits']}")
    print(f"every electron on exactly one rank: {checks['electrons']}")
    passed = abs(omega - omega_p) < 0.01 * omega_p and checks["same bits"] and checks["electrons"]
    print(f"verified: {passed}")
    return passed


class Arguments(argparse.ArgumentParser):
    """The parser of the options of a program that runs on every rank: a mistake is shown
    by rank 0 alone, and every rank exits, so that none is left waiting for the others."""

    def __init__(self, rank, description):
        super().__init__(description=description)
        self.rank = rank

    def error(self, message):
        if self.rank == 0:
            self.print_usage(sys.stderr)
            print(f"{self.prog}: error: {message}", file=sys.stderr)
        sys.exit(2)


def hosts(comm):
    """On rank 0, the line that names the hosts the ranks run on, each with its number of
    ranks, in the order of their first ranks; None on the others."""
    names = comm.gather(socket.gethostname(), root=0)
    if names is None:
        return None
    return "hosts: " + ", ".join(f"{name} ({count} rank{'s' * (count > 1)})"
                                 for name, count in collections.Counter(names).items())
