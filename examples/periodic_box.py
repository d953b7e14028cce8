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
    per cell; the kernels see one more node along each axis, the copy of the first, so
    that the cells at the far edges are whole."""

    def __init__(self, lx, ly, cells_x, cells_y):
        self.lx, self.ly = lx, ly
        self.hx, self.hy = lx / cells_x, ly / cells_y
        self.rho = np.zeros((cells_x + 1, cells_y + 1), order="F")
        self.ex_nodes = np.zeros_like(self.rho)
        self.ey_nodes = np.zeros_like(self.rho)
        kx = 2 * np.pi * np.fft.fftfreq(cells_x, d=self.hx)
        ky = 2 * np.pi * np.fft.fftfreq(cells_y, d=self.hy)
        self.kx, self.ky = np.meshgrid(kx, ky, indexing="ij")
        self.k2 = self.kx**2 + self.ky**2
        self.k2[0, 0] = 1.0  # the mean charge is cancelled by the background

    def wrap(self, x, y):
        """Positions into the box; a value that rounds up to the far edge goes to 0."""
        return wrap(x, self.lx), wrap(y, self.ly)

    def push(self, x, y, vx, vy, ex, ey, q_over_m, dt, first=False):
        """A leapfrog step in the field (ex, ey) at the particles: the velocities, which
        live half a step behind the positions, are updated in place (on the first step,
        from rest at t = 0, they start at t = -dt/2), and the new positions returned."""
        if first:
            vx -= 0.5 * dt * q_over_m * ex
            vy -= 0.5 * dt * q_over_m * ey
        vx += dt * q_over_m * ex
        vy += dt * q_over_m * ey
        return self.wrap(x + dt * vx, y + dt * vy)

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
        return tavmesh.interpolate_electric_field(0.0, self.lx, 0.0, self.ly, x, y,
                                                  self.ex_nodes, self.ey_nodes)


def wrap(position, length):
    position = np.mod(position, length)
    position[position >= length] = 0.0
    return position


def fold(nodes):
    """The periodic grid from the kernels' grid: the copy nodes add into the first ones."""
    periodic = nodes[:-1, :-1].copy()
    periodic[0, :] += nodes[-1, :-1]
    periodic[:, 0] += nodes[:-1, -1]
    periodic[0, 0] += nodes[-1, -1]
    return periodic


def unfold(periodic, nodes):
    """The kernels' grid from the periodic grid, with the copy nodes filled in."""
    nodes[:-1, :-1] = periodic
    nodes[-1, :] = nodes[0, :]
    nodes[:, -1] = nodes[:, 0]
