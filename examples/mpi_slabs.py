"""The pieces of examples/mpi_domain_decomposition.py beside its time loop: the rule that
divides rows and spectrum columns among the ranks, the distributed field solve, the clock
of the loop's steps and the check of a run against a single process; and what both MPI
demos share, the options' parser of a program that runs on every rank and the line that
says which hosts the ranks run on.

A slab here is the demo's Slab: its communicator, rank and ranks, its cells along each
axis and their spacing h, the number of node rows it owns, and its local grids rho, ex
and ey, column-major, whose last two columns and rows are guard nodes.
"""
import argparse
import collections
import socket
import sys

import numpy as np
import scipy.fft
from mpi4py import MPI

from periodic_box import PeriodicBox, chunks, field_factors, fold
from plasma import LENGTH


def block(n, parts, index):
    """[start, stop) of part `index` of n items in `parts` near-equal blocks, the first
    n % parts one longer."""
    size, rest = divmod(n, parts)
    start = index * size + min(index, rest)
    return start, start + size + (index < rest)


class ScipySolver:
    """The field of the slabs' charge by SciPy's FFTs: a real FFT along x on each rank's
    rows, an Alltoallv transpose that gives each rank a block of the kx columns over all
    rows, FFTs along y, the spectra of E = -grad(phi), and the same steps back. The
    transforms along x run a few rows at a time, each result copied to where it goes while
    it is in the cache; those along y work on the whole block of columns in place. The
    buffers are made once."""

    name = "SciPy FFTs with Alltoallv transposes"

    def __init__(self, slab):
        self.slab = slab
        n, ranks, rows = slab.cells, slab.ranks, slab.rows
        columns = n // 2 + 1
        self.column_blocks = [block(columns, ranks, r) for r in range(ranks)]
        row_blocks = [block(n, ranks, r) for r in range(ranks)]
        m0, m1 = self.column_blocks[slab.rank]
        mine = m1 - m0
        self.factors = np.stack([f[:, m0:m1] for f in field_factors(n, n, slab.h, slab.h)],
                                axis=1)
        self.row_chunks = chunks(rows, n)
        # What goes to each rank, and comes from it, in element counts of complex values:
        # there, its columns of this rank's rows; back, both fields at those rows.
        self.forward_counts = np.array([rows * (c1 - c0) for c0, c1 in self.column_blocks])
        self.forward_incoming = np.array([(r1 - r0) * mine for r0, r1 in row_blocks])
        self.back_counts = 2 * self.forward_incoming
        self.back_incoming = 2 * self.forward_counts
        self.outgoing = np.empty(rows * columns, dtype=complex)
        self.spectrum = np.empty((n, mine), dtype=complex)
        self.fields = np.empty((n, 2, mine), dtype=complex)
        self.back = np.empty(2 * rows * columns, dtype=complex)
        self.rows_spectrum = np.empty((self.row_chunks[0].stop, 2, columns), dtype=complex)
        # Each rank's part of the outgoing and of the returning buffer, by row.
        self.outgoing_parts = parts(self.outgoing, self.forward_counts, (rows, -1))
        self.back_parts = parts(self.back, self.back_incoming, (rows, 2, -1))

    def solve(self):
        slab, n = self.slab, self.slab.cells
        for rows in self.row_chunks:
            along_x = scipy.fft.rfft(slab.rho.T[rows, :n], axis=1)
            for part, (c0, c1) in zip(self.outgoing_parts, self.column_blocks):
                part[rows] = along_x[:, c0:c1]
        slab.comm.Alltoallv([self.outgoing, (self.forward_counts, None), MPI.C_DOUBLE_COMPLEX],
                            [self.spectrum, (self.forward_incoming, None), MPI.C_DOUBLE_COMPLEX])
        rho_k = scipy.fft.fft(self.spectrum, axis=0, overwrite_x=True)
        np.multiply(rho_k[:, None, :], self.factors, out=self.fields)
        fields = scipy.fft.ifft(self.fields, axis=0, overwrite_x=True)
        slab.comm.Alltoallv([fields, (self.back_counts, None), MPI.C_DOUBLE_COMPLEX],
                            [self.back, (self.back_incoming, None), MPI.C_DOUBLE_COMPLEX])
        for rows in self.row_chunks:
            spectrum = self.rows_spectrum[:rows.stop - rows.start]
            for part, (c0, c1) in zip(self.back_parts, self.column_blocks):
                spectrum[:, :, c0:c1] = part[rows]
            along_x = scipy.fft.irfft(spectrum, n=n, axis=2)
            slab.ex.T[rows, :n] = along_x[:, 0]
            slab.ey.T[rows, :n] = along_x[:, 1]


def parts(buffer, counts, shape):
    """The consecutive parts of a buffer of the given counts, each in the given shape."""
    ends = np.cumsum(counts)
    return [buffer[end - count:end].reshape(shape) for count, end in zip(counts, ends)]


class FftwSolver:
    """The same field by mpi4py-fft's distributed transforms, on FFTW."""

    name = "mpi4py-fft (FFTW)"

    def __init__(self, slab, PFFT):
        self.slab = slab
        n = slab.cells
        self.fft = PFFT(slab.comm, (n, n), axes=(0, 1), dtype=float)
        self.density = self.fft.forward.input_array
        if self.density.shape != (slab.rows, n):
            raise RuntimeError(f"mpi4py-fft gives rank {slab.rank} {self.density.shape[0]} rows, "
                               f"not {slab.rows}")
        spectrum = self.fft.forward.output_array
        columns = self.fft.local_slice(True)[1]
        self.ex_factor, self.ey_factor = (f[:, columns]
                                          for f in field_factors(n, n, slab.h, slab.h))
        self.rho_k, self.field = np.empty_like(spectrum), np.empty_like(spectrum)

    def solve(self):
        slab, n = self.slab, self.slab.cells
        self.density[...] = slab.rho[:n, :slab.rows].T
        # The forward transform's result is the backward transform's input array, which
        # the first backward transform overwrites.
        np.copyto(self.rho_k, self.fft.forward(self.density))
        for factor, grid in ((self.ex_factor, slab.ex), (self.ey_factor, slab.ey)):
            np.multiply(self.rho_k, factor, out=self.field)
            grid[:n, :slab.rows] = self.fft.backward(self.field).T


def solver(slab):
    try:
        from mpi4py_fft import PFFT
    except ImportError:
        return ScipySolver(slab)
    return FftwSolver(slab, PFFT)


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


def gathered_rows(slab, grid):
    """The slabs' own rows of a local grid, on rank 0, as the periodic N x N grid."""
    n = slab.cells
    rows = slab.comm.gather(np.ascontiguousarray(grid[:n, :slab.rows].T), root=0)
    return None if rows is None else np.concatenate(rows).T


def agreement(slab, electrons, q):
    """At the first step, against a single process on rank 0: the charge grid, gathered,
    against a single process's deposit of the same electrons, relative to its largest
    value; and the field, gathered, against a single process's solve of that charge."""
    n = slab.cells
    charge, ex, ey = (gathered_rows(slab, g) for g in (slab.rho, slab.ex, slab.ey))
    positions = slab.comm.gather((electrons.x.copy(), electrons.y.copy()), root=0)
    if slab.rank != 0:
        return {}
    box = PeriodicBox(LENGTH, LENGTH, n, n)
    box.deposit(np.concatenate([p[0] for p in positions]),
                np.concatenate([p[1] for p in positions]), q)
    fold(box.rho)
    single = box.rho[:n, :n]
    charge_difference = np.abs(charge - single).max() / np.abs(single).max()
    box.rho[...] = 0.0
    box.rho[:n, :n] = charge
    box.solve()
    scale = max(np.abs(box.ex).max(), np.abs(box.ey).max())
    field_difference = max(np.abs(ex - box.ex).max(), np.abs(ey - box.ey).max()) / scale
    return {"charge": charge_difference, "field": field_difference}


def census(slab, electrons, electrons_in_box):
    """Whether every electron is on exactly one rank, by the numbers that name them."""
    ids = slab.comm.gather(electrons.ids.copy(), root=0)
    if slab.rank != 0:
        return {}
    ids = np.sort(np.concatenate(ids))
    return {"electrons": ids.size == electrons_in_box and
            np.array_equal(ids, np.arange(electrons_in_box, dtype=np.float64))}


def verified(checks, cells, omega, omega_p):
    """Prints, on rank 0, the checks of a run against a single process (agreement's and
    census'); returns whether the run passed them: omega within 1% of omega_p, the charge
    grid to a relative 16 N eps (a slab's cell fractions come from quotients measured from
    its own first row, which round differently, by an amount that grows with the node
    index), the field to a relative 1e-12 (the same one-dimensional transforms of the same
charge, grouped otherwise across the ranks, so that only rounding can differ), and every
electron on exactly one rank."""
    bound = 16 * cells * np.finfo(float).eps
    print(f"charge grid against a single process: relative difference "
          f"{checks['charge']:.1e} (bound {bound:.1e})")
    print(f"field against a single process's solve: relative difference {checks['field']:.1e}")
    print(f"every electron on exactly one rank: {checks['electrons']}")
    passed = (abs(omega - omega_p) < 0.01 * omega_p and checks["charge"] <= bound
              and checks["field"] <= 1e-12 and checks["electrons"])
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
