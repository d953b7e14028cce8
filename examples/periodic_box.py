"""The electrostatic field of charged particles in a periodic 2-D box, with tavmesh.

The demos build their particle-in-cell loops on PeriodicBox.field and .push. field deposits the
particles' charge on the grid nodes (tavmesh.deposit_cic), adds a uniform neutralising
background, solves Poisson's equation with FFTs, forms E = -grad(phi) on the nodes, and
evaluates E at the particles (tavmesh.interpolate_electric_field). Units: eps0 = 1.
"""
import numpy as np

import tavmesh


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
        kx = 2 * np.pi * np.fft.fftfreq(cells_x, d=self.hx)
        ky = 2 * np.pi * np.fft.fftfreq(cells_y, d=self.hy)
        self.kx, self.ky = np.meshgrid(kx, ky, indexing="ij")
        self.k2 = self.kx**2 + self.ky**2
        self.k2[0, 0] = 1.0  # the mean charge is cancelled by the background

    def wrap(self, x, y):
        """Positions into the box, in place."""
        wrap(x, y, self.lx, self.ly)

    def push(self, x, y, vx, vy, ex, ey, q_over_m, dt, first=False):
        """A leapfrog step in the field (ex, ey) at the particles, in place (see push);
        on the first step, from rest at t = 0, the velocities start at t = -dt/2."""
        push(x, y, vx, vy, ex, ey, (0.5 if first else 1.0) * dt * q_over_m, dt, self.lx, self.ly)

    def field(self, x, y, q):
        """E at the particles (x, y), each of charge q, over a neutralising background.
        The field on the periodic nodes stays in self.ex, self.ey."""
        self.deposit(x, y, q)
        self.solve()
        return self.interpolate(x, y)

    def deposit(self, x, y, q):
        """The particles' charge, on the kernels' grid self.rho."""
        self.rho[...] = 0.0
        tavmesh.deposit_cic(0.0, 0.0, self.hx, self.hy, x, y, q, self.rho)

    def solve(self):
        """The field of the charge in self.rho and the background, on the nodes."""
        density = fold(self.rho) / (self.hx * self.hy)
        phi = np.fft.fft2(density - density.mean()) / self.k2
        phi[0, 0] = 0.0
        self.ex = np.fft.ifft2(-1j * self.kx * phi).real
        self.ey = np.fft.ifft2(-1j * self.ky * phi).real
        unfold(self.ex, self.ex_nodes)
        unfold(self.ey, self.ey_nodes)

    def interpolate(self, x, y):
        """E at the particles (x, y)."""
        nx, ny = self.ex_nodes.shape
        return tavmesh.interpolate_electric_field(0.0, (nx - 1) * self.hx, 0.0, (ny - 1) * self.hy,
                                                  x, y, self.ex_nodes, self.ey_nodes)


def wrap(x, y, lx, ly):
    """Positions into [0, lx] x [0, ly], in place."""
    np.mod(x, lx, out=x)
    np.mod(y, ly, out=y)


# The push runs over blocks of this many particles: each block's arrays stay in the
# core's cache through all the passes over it, so memory is read and written once.
BLOCK = 32768


def push(x, y, vx, vy, ex, ey, kick, dt, lx, ly):
    """A leapfrog step, all in place: the velocities, which live half a step behind the
    positions, gain kick times the field (ex, ey) at the particles, then the positions
    move by dt times the velocities and wrap into the box, which a particle crosses in
    far more than one step. No particle-sized array is made, and the field is only read."""
    scratch = np.empty(min(BLOCK, x.size))
    crossed = np.empty(scratch.size, dtype=bool)
    for start in range(0, x.size, BLOCK):
        block = slice(start, start + BLOCK)
        step, across = scratch[:x[block].size], crossed[:x[block].size]
        for position, velocity, field, length in ((x[block], vx[block], ex[block], lx),
                                                  (y[block], vy[block], ey[block], ly)):
            np.multiply(field, kick, out=step)
            velocity += step
            np.multiply(velocity, dt, out=step)
            position += step
            # Into [0, length]: np.mod would cost more than the rest of the push.
            np.less(position, 0.0, out=across)
            np.add(position, length, out=position, where=across)
            np.greater_equal(position, length, out=across)
            np.subtract(position, length, out=position, where=across)


def fold(nodes):
    """The periodic grid from the kernels' grid: the copy nodes add into the first two."""
    periodic = nodes[:-2, :-2].copy()
    periodic[:2, :] += nodes[-2:, :-2]
    periodic[:, :2] += nodes[:-2, -2:]
    periodic[:2, :2] += nodes[-2:, -2:]
    return periodic


def unfold(periodic, nodes):
    """The kernels' grid from the periodic grid, with the copy nodes filled in."""
    nodes[:-2, :-2] = periodic
    nodes[-2:, :] = nodes[:2, :]
    nodes[:, -2:] = nodes[:, :2]
