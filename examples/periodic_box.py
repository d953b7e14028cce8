"""The electrostatic field of charged particles in a periodic 2-D box, and the
particle-in-cell step around it, with tavmesh.

The demos build their loops on PeriodicBox.step: deposit the particles' charge on the grid
nodes (tavmesh.deposit_cic), solve Poisson's equation over a uniform neutralising
background with real FFTs, form E = -grad(phi) on the nodes, then a block of particles at
a time evaluate E at them (tavmesh.interpolate_electric_field) and push them with the
leapfrog scheme. Units: eps0 = 1.

The step is written to spend its time in the kernels:
- every grid and spectrum is made once, with the box; the solve transforms along x, the
  axis along which the grids lie in memory, and writes the field into the kernels' nodes;
- the push runs over blocks of particles small enough that a block's positions,
  velocities and field stay in the cache from the interpolation to the end of the push,
  and the field's result arrays, a block long, are memory that malloc hands back on the
  next block rather than fresh pages from the system;
- particles kept in the grid's memory order (x fastest), as the demos lay them out, make
  both kernels read the grid in the order it lies in memory.
"""
import numpy as np
import scipy.fft

import tavmesh

# The push runs over blocks of this many particles: each block's arrays stay in the
# core's cache through all the passes over it, so memory is read and written once.
BLOCK = 65536


class PeriodicBox:
    """[0, lx) x [0, ly) cut into cells_x x cells_y cells. The periodic grid has one node
    per cell. The kernels see two more nodes along each axis, copies of the first two:
    the first makes the cells at the far edges whole, and the second takes a particle
    whose quotient x / hx rounds up to cells_x, as it does for some x just below lx,
    which would otherwise lie on the last node and count as outside."""

    def __init__(self, lx, ly, cells_x, cells_y):
        self.lx, self.ly = lx, ly
        self.hx, self.hy = lx / cells_x, ly / cells_y
        self.rho = np.zeros((cells_x + 2, cells_y + 2), order="F")
        self.ex_nodes = np.zeros_like(self.rho)
        self.ey_nodes = np.zeros_like(self.rho)
        # The periodic field: the kernels' nodes without the copies.
        self.ex = self.ex_nodes[:cells_x, :cells_y]
        self.ey = self.ey_nodes[:cells_x, :cells_y]
        self.factors = field_factors(cells_x, cells_y, self.hx, self.hy)
        self.rho_k, self.spectrum = (np.empty(self.factors[0].shape, dtype=complex)
                                     for _ in range(2))
        self.row_chunks = chunks(cells_y, cells_x)

    def wrap(self, x, y):
        """Positions into the box, in place."""
        wrap(x, y, self.lx, self.ly)

    def step(self, x, y, vx, vy, q, q_over_m, dt, first=False):
        """One step of the particles (x, y), each of charge q, in their own field over a
        neutralising background: deposit, solve, push. The field on the periodic nodes
        stays in self.ex, self.ey."""
        self.deposit(x, y, q)
        self.solve()
        self.push(x, y, vx, vy, q_over_m, dt, first)

    def deposit(self, x, y, q):
        """The particles' charge, on the kernels' grid self.rho."""
        self.rho.fill(0.0)
        tavmesh.deposit_cic(0.0, 0.0, self.hx, self.hy, x, y, q, self.rho)

    def solve(self):
        """The field of the charge in self.rho and the background, on the nodes. The copy
        nodes' charge is added into the nodes they copy, in self.rho."""
        fold(self.rho)
        # The transposed grids are C-ordered with x last: the transforms along x run over
        # memory as it lies, a few rows at a time, so that each result is still in the
        # cache when it is copied and is memory malloc recycles; those along y work on
        # whole spectra in place.
        cx = self.ex.shape[0]
        for rows in self.row_chunks:
            self.rho_k[rows] = scipy.fft.rfft(self.rho.T[rows, :cx], axis=1)
        rho_k = scipy.fft.fft(self.rho_k, axis=0, overwrite_x=True)
        for factor, nodes in zip(self.factors, (self.ex_nodes, self.ey_nodes)):
            np.multiply(rho_k, factor, out=self.spectrum)
            along_y = scipy.fft.ifft(self.spectrum, axis=0, overwrite_x=True)
            for rows in self.row_chunks:
                nodes.T[rows, :cx] = scipy.fft.irfft(along_y[rows], n=cx, axis=1)
            unfold(nodes)

    def push(self, x, y, vx, vy, q_over_m, dt, first=False):
        """A leapfrog step in the field on the nodes, in place: the velocities, which live
        half a step behind the positions, gain dt q/m times the field at the particles,
        then the positions move by dt times the velocities and wrap into the box. On the
        first step, from rest at t = 0, the velocities start at t = -dt/2."""
        kick = (0.5 if first else 1.0) * dt * q_over_m
        for start in range(0, x.size, BLOCK):
            block = slice(start, start + BLOCK)
            ex, ey = self.interpolate(x[block], y[block])
            kick_and_move(x[block], y[block], vx[block], vy[block], ex, ey, kick, dt,
                          self.lx, self.ly)

    def sort(self, x, y, *more):
        """The particles in the order of their cells in the grid's memory, row after row
        of cells, x fastest, all their arrays in place: (x, y) and any more of them, such as
        the velocities. Particles kept in that order make the kernels read and write the
        grid as it lies in memory. A sort of particles sorted before and moved since finds
        them almost in order, which the stable sort takes in one pass."""
        cells_x = self.ex.shape[0] + 1  # a particle at lx is in a column of its own
        cell = (y * (1.0 / self.hy)).astype(np.intp) * cells_x
        cell += (x * (1.0 / self.hx)).astype(np.intp)
        order = np.argsort(cell, kind="stable")
        for a in (x, y, *more):
            a[...] = a[order]

    def interpolate(self, x, y):
        """E at the particles (x, y)."""
        nx, ny = self.ex_nodes.shape
        return tavmesh.interpolate_electric_field(0.0, (nx - 1) * self.hx, 0.0, (ny - 1) * self.hy,
                                                  x, y, self.ex_nodes, self.ey_nodes)


def field_factors(cells_x, cells_y, hx, hy):
    """The factors that turn the charge's real-FFT spectrum (cells_y rows of cells_x // 2 + 1
    wave numbers along x) into those of E_x and E_y: -i k / k^2 over a cell's area, which
    makes charge a density. The mean charge is cancelled by the background, and on an even
    grid the derivative of a Nyquist mode, which has no sign, is zero."""
    mx = np.arange(cells_x // 2 + 1)[None, :]
    my = np.fft.fftfreq(cells_y, 1.0 / cells_y)[:, None]
    kx, ky = 2 * np.pi / (cells_x * hx) * mx, 2 * np.pi / (cells_y * hy) * my
    k2 = kx**2 + ky**2
    k2[0, 0] = 1.0
    ex = np.where(2 * mx == cells_x, 0, -1j * kx / (k2 * hx * hy))
    ey = np.where(2 * np.abs(my) == cells_y, 0, -1j * ky / (k2 * hx * hy))
    ex[0, 0] = ey[0, 0] = 0.0
    return ex, ey


def chunks(rows, row_length):
    """The rows of a grid in slices of about BLOCK values."""
    step = max(BLOCK // row_length, 1)
    return [slice(start, min(start + step, rows)) for start in range(0, rows, step)]


def wrap(x, y, lx, ly):
    """Positions into [0, lx] x [0, ly], in place."""
    np.mod(x, lx, out=x)
    np.mod(y, ly, out=y)


def kick_and_move(x, y, vx, vy, ex, ey, kick, dt, lx, ly):
    """A leapfrog step of a block of particles, in place: the velocities gain kick times
    the field (ex, ey) at the particles, then the positions move by dt times the
    velocities and wrap into the box, which a particle crosses in far more than one step.
    The field is only read; the scratch, a block's worth, is the function's own."""
    step, crossed = np.empty_like(x), np.empty(x.size, dtype=np.bool_)
    for position, velocity, field, length in ((x, vx, ex, lx), (y, vy, ey, ly)):
        np.multiply(field, kick, out=step)
        velocity += step
        np.multiply(velocity, dt, out=step)
        position += step
        # Into [0, length] through a mask: np.mod would cost more than the rest of the
        # push.
        np.less(position, 0.0, out=crossed)
        np.add(position, length, out=position, where=crossed)
        np.greater_equal(position, length, out=crossed)
        np.subtract(position, length, out=position, where=crossed)


def fold(nodes):
    """The copy nodes' charge added into the first two rows and columns, in place, which
    then hold the periodic grid's."""
    cx, cy = nodes.shape[0] - 2, nodes.shape[1] - 2
    nodes[:2, :] += nodes[cx:, :]
    nodes[:, :2] += nodes[:, cy:]


def unfold(nodes):
    """The copy nodes filled in from the periodic grid's first two rows and columns."""
    cx, cy = nodes.shape[0] - 2, nodes.shape[1] - 2
    nodes[cx:, :cy] = nodes[:2, :cy]
    nodes[:, cy:] = nodes[:, :2]
