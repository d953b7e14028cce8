"""Plasma oscillation across MPI processes, domain-decomposed: each rank owns a slab of
the grid and the electrons in it.

Run:  mpiexec -n 4 python examples/mpi_domain_decomposition.py   (pip install '.[mpi]')
      [--cells N] [--electrons E] [--periods P] [--mode x|y] [--verify] [--profile]

The decomposition, for R ranks on the periodic N x N grid of spacing h = L / N:
- Rank r owns the node rows j0 <= j < j1, a slab of N // R rows (the first N % R
  ranks one more), and the electrons with j0 h <= y < j1 h (the last slab also those
  at y = L, where a wrapped position can round to).
- Its local grids, column-major, have N + 2 nodes along x and j1 - j0 + 2 along y, the
  origin at (0, j0 h). The last two columns and the last two rows are guard nodes,
  copies of the first two columns and of the next slab's first two rows: the first of
  each pair makes the cells at the slab's edges whole, the second takes an electron
  whose quotient rounds up to the first guard node, where it would count as outside.
  A slab therefore needs two rows of its own: at most N / 2 ranks.
- Each step, in order:
  1. deposit: every rank deposits its electrons into its local charge grid;
  2. exchange: the guard columns add into the first two columns, and the two guard
     rows (one contiguous block) go to the next rank, which adds them to its first two;
  3. solve: Poisson's equation on the distributed grid: SciPy's FFTs along x on each
     rank's rows, an Alltoallv transpose to columns of kx, FFTs along y, the field's
     spectra, and back; or mpi4py-fft's transforms (FFTW), where it imports;
  4. refresh: every rank sends its first two field rows to the previous rank, as that
     rank's guard rows;
  5. interpolate: every rank evaluates the field at its electrons,
  6. push: and pushes them, in place, a block of electrons at a time, so that the block
     stays in the cache from one to the other; the push also finds the electrons whose y
     left the slab;
  7. migrate: those go to their new owners (Alltoallv) and fill, in place, the holes
     they left.
Rank 0 prints the progress, the oscillation frequency beside omega_p and, as its last
line, ranks=R cells=NxN electrons=E omega/omega_p=W ms_per_step=T. --profile shows the
time of each step of the loop; --verify checks the run against a single process.
"""
import argparse
import sys

import numpy as np
import scipy.fft
from mpi4py import MPI

import tavmesh
from periodic_box import BLOCK, PeriodicBox, chunks, field_factors, fold, kick_and_move
from plasma_oscillation import measured_frequency, show_progress

LENGTH = 2 * np.pi  # so that the seeded mode has k = 1


def block(n, parts, index):
    """[start, stop) of part `index` of n items in `parts` near-equal blocks, the first
    n % parts one longer."""
    size, rest = divmod(n, parts)
    start = index * size + min(index, rest)
    return start, start + size + (index < rest)


class Slab:
    """This rank's part of the grid: its rows, its local grids and its guard rows."""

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


def lattice(electrons):
    """The quiet start's lattice of a x b electrons, a >= b, as near square as a * b =
    electrons allows."""
    b = int(np.sqrt(electrons))
    while electrons % b:
        b -= 1
    return electrons // b, b


def cold_plasma(slab, electrons, mode, amplitude):
    """This rank's electrons of a regular lattice over the box, at rest, displaced by
    (amplitude/k) sin(k s) along s = x or y, so that the density is n0 (1 - amplitude
    cos(k s)); then their charge q, q/m and omega_p."""
    a, b = lattice(electrons)
    k = 2 * np.pi / LENGTH
    along_x = (np.arange(a) + 0.5) * (LENGTH / a)
    rows = np.arange(b)
    along_y = (rows + 0.5) * (LENGTH / b)
    mine = slab.owner(along_y) == slab.rank
    # x runs fastest, as the grid's memory does.
    x, y = (c.ravel() for c in np.meshgrid(along_x, along_y[mine]))
    ids = (np.arange(a)[None, :] + a * rows[mine][:, None]).ravel().astype(np.float64)
    s = x if mode == "x" else y
    s += (amplitude / k) * np.sin(k * s)
    np.mod(s, LENGTH, out=s)
    n0 = electrons / LENGTH**2
    q_over_m = -1.0
    q = q_over_m / n0  # n0 q^2 / m = 1
    return Electrons(np.stack([x, y, np.zeros_like(x), np.zeros_like(x), ids])), q, q_over_m, 1.0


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
        block = slice(start, start + BLOCK)
        ex, ey = clock("interpolate", interpolate, slab, e.x[block], e.y[block])
        clock("push", kick_and_move, e.x[block], e.y[block], e.vx[block], e.vy[block], ex, ey,
              kick, dt, LENGTH, LENGTH)
        leaving.append(start + clock("push", outside, slab, e.y[block]))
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


class Clock:
    """The time spent in each step of the loop, summed over the steps."""

    def __init__(self):
        self.totals = dict.fromkeys(
            ["deposit", "exchange", "solve", "refresh", "interpolate", "push", "migrate"], 0.0)

    def __call__(self, phase, step, *args):
        start = MPI.Wtime()
        result = step(*args)
        self.totals[phase] += MPI.Wtime() - start
        return result


def simulate(comm, cells, electrons_in_box, periods, mode, dt=0.1, amplitude=0.05,
             progress=None, verify=False):
    """Runs the oscillation; returns omega_p, the sample times, the field mode, the time
    per step, each step of the loop's time per step on the slowest rank, the solver's
    name and, with verify, the checks."""
    slab = Slab(comm, cells)
    electrons, q, q_over_m, omega_p = cold_plasma(slab, electrons_in_box, mode, amplitude)
    # The displacement may have moved some across a slab edge.
    migrate(slab, electrons, outside(slab, electrons.y))
    field_solver = solver(slab)
    k = 2 * np.pi / LENGTH
    shape = np.sin(k * slab.h * np.arange(cells)) * (2.0 / cells**2)
    rows_shape = np.sin(k * slab.h * np.arange(slab.j0, slab.j1)) * (2.0 / cells**2)

    steps = int(round(periods * 2 * np.pi / (omega_p * dt)))
    times, mode_amplitude = np.arange(steps + 1) * dt, np.zeros(steps + 1)
    clock = Clock()
    checks = {}
    comm.Barrier()
    start = MPI.Wtime()
    for step in range(steps + 1):
        field(slab, electrons, field_solver, q, clock)
        if verify and step == 0:
            checks.update(agreement(slab, electrons, q))
        if mode == "x":
            mode_amplitude[step] = shape @ slab.ex[:cells, :slab.rows].sum(axis=1)
        else:
            mode_amplitude[step] = slab.ey[:cells, :slab.rows].sum(axis=0) @ rows_shape
        move(slab, electrons, (0.5 if step == 0 else 1.0) * dt * q_over_m, dt, clock)
        if progress:
            progress(step, steps)
    per_step = (MPI.Wtime() - start) / (steps + 1)
    comm.Allreduce(MPI.IN_PLACE, mode_amplitude, op=MPI.SUM)
    slowest = {name: comm.allreduce(t, op=MPI.MAX) / (steps + 1) for name, t in clock.totals.items()}
    if verify:
        checks.update(census(slab, electrons, electrons_in_box))
    return omega_p, times, mode_amplitude, per_step, slowest, field_solver.name, checks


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


class Arguments(argparse.ArgumentParser):
    """The options, the same on every rank; a mistake is shown by rank 0 alone, and
    every rank exits, so that none is left waiting for the others."""

    def __init__(self, rank):
        super().__init__(description=__doc__.split("\n\n")[0])
        self.rank = rank
        self.add_argument("--cells", type=int, default=512, help="cells along each axis")
        self.add_argument("--electrons", type=int, default=4_194_304, help="electrons in the box")
        self.add_argument("--periods", type=float, default=5.0, help="plasma periods to run")
        self.add_argument("--mode", choices=["x", "y"], default="x",
                          help="the direction of the seeded wave (y crosses slab edges)")
        self.add_argument("--verify", action="store_true",
                          help="check the run against a single process")
        self.add_argument("--profile", action="store_true",
                          help="show the time of each step of the loop")

    def error(self, message):
        if self.rank == 0:
            self.print_usage(sys.stderr)
            print(f"{self.prog}: error: {message}", file=sys.stderr)
        sys.exit(2)

    def checked(self, ranks):
        args = self.parse_args()
        if args.cells < 2 or ranks > args.cells // 2:
            self.error(f"{ranks} ranks need at least {2 * ranks} cells along each axis "
                       f"(--cells {args.cells}): each rank's slab needs two node rows of its own")
        if args.electrons < 1:
            self.error(f"--electrons {args.electrons}: there must be electrons")
        a, b = lattice(args.electrons)
        if b < args.cells:
            self.error(f"--electrons {args.electrons}: the quiet start puts them on a lattice "
                       f"of {a} x {b}, fewer than the {args.cells} cell rows")
        if not args.periods > 0:
            self.error(f"--periods {args.periods}: the run needs a positive length")
        return args


def main():
    comm = MPI.COMM_WORLD
    rank, ranks = comm.Get_rank(), comm.Get_size()
    args = Arguments(rank).checked(ranks)
    if rank == 0:
        print(f"{ranks} ranks, {args.electrons:,} electrons, {args.cells} x {args.cells} cells, "
              f"{args.periods:g} plasma periods, wave along {args.mode}", flush=True)
    omega_p, times, mode, per_step, phases, solver_name, checks = simulate(
        comm, args.cells, args.electrons, args.periods, args.mode,
        progress=show_progress if rank == 0 else None, verify=args.verify)
    if rank != 0:
        return
    omega = measured_frequency(times, mode)
    print(f"field solver: {solver_name}")
    print(f"simulated {times.size - 1} steps, {per_step * 1e3:.1f} ms per step")
    if args.profile:
        for name, seconds in phases.items():
            print(f"  {name:<12} {seconds * 1e3:8.2f} ms per step (slowest rank)")
    if args.verify:
        bound = 16 * args.cells * np.finfo(float).eps
        print(f"charge grid against a single process: relative difference "
              f"{checks['charge']:.1e} (bound {bound:.1e})")
        print(f"field against a single process's solve: relative difference {checks['field']:.1e}")
        print(f"every electron on exactly one rank: {checks['electrons']}")
        passed = (abs(omega - omega_p) < 0.01 * omega_p and checks["charge"] <= bound
                  and checks["field"] <= 1e-12 and checks["electrons"])
        print(f"verified: {passed}")
    print(f"ranks={ranks} cells={args.cells}x{args.cells} electrons={args.electrons} "
          f"omega/omega_p={omega / omega_p:.4f} ms_per_step={per_step * 1e3:.1f}")
    if args.verify and not passed:
        sys.exit(1)


if __name__ == "__main__":
    main()
