"""Plasma oscillation: a 2-D electrostatic particle-in-cell simulation built on tavmesh.

Run:  python examples/plasma_oscillation.py [--plot plasma_oscillation.png]

Cold electrons fill a periodic box over a neutralising ion background. A small
sinusoidal displacement along x sets up a density wave; the electrons' own field
pulls them back and the plasma rings at the plasma frequency
omega_p = sqrt(n0 q^2 / (eps0 m)). Every step

1. deposits the electrons' charge on the grid nodes   (tavmesh.deposit_cic),
2. solves Poisson's equation with FFTs and forms E = -grad(phi) on the nodes,
3. evaluates E at the electrons                         (tavmesh.interpolate_electric_field),
4. pushes them with the leapfrog scheme.

The program prints the oscillation frequency measured from the field mode beside
omega_p, and plots the mode against time with the fitted cosine (matplotlib, an
optional extra: pip install '.[examples]').

Units: eps0 = 1; the electrons' charge and mass make omega_p = 1.
"""
import argparse
import sys
import time

import numpy as np

import tavmesh


def simulate(cells=128, per_cell_axis=4, periods=5.0, dt=0.1, amplitude=0.05, progress=None):
    """Runs the oscillation; returns omega_p, the sample times and the field mode.
    progress, if given, is called with (step, steps) after every step."""
    box = 2 * np.pi  # a square box; the seeded mode has k = 2*pi/box = 1
    h = box / cells
    k = 2 * np.pi / box

    # Quiet start: electrons on a regular lattice, per_cell_axis**2 to a cell,
    # displaced by (amplitude/k) sin(k x) so that the density is n0 (1 - amplitude cos(k x)).
    lattice = (np.arange(cells * per_cell_axis) + 0.5) * (box / (cells * per_cell_axis))
    x, y = (a.ravel() for a in np.meshgrid(lattice, lattice, indexing="ij"))
    x = wrap(x + (amplitude / k) * np.sin(k * x), box)
    vx, vy = np.zeros_like(x), np.zeros_like(y)

    # n0 q^2 / m = 1 with q/m = -1: each electron carries the charge of its share of the box.
    n0 = x.size / box**2
    q_over_m = -1.0
    q = q_over_m / n0
    omega_p = np.sqrt(n0 * q * q / (q / q_over_m))

    # The periodic grid has cells x cells distinct nodes; the kernels see one more node
    # along each axis, the copy of the first, so that the last cell is whole.
    rho = np.zeros((cells + 1, cells + 1), order="F")
    ex_nodes = np.zeros_like(rho)
    ey_nodes = np.zeros_like(rho)
    kx = 2 * np.pi * np.fft.fftfreq(cells, d=h)
    kx, ky = np.meshgrid(kx, kx, indexing="ij")
    k2 = kx**2 + ky**2
    k2[0, 0] = 1.0  # the mean is removed by the ion background
    mode_shape = np.sin(k * h * np.arange(cells))[:, None] * (2.0 / cells**2)

    steps = int(round(periods * 2 * np.pi / (omega_p * dt)))
    times, mode = np.arange(steps + 1) * dt, np.empty(steps + 1)
    for step in range(steps + 1):
        rho[...] = 0.0
        tavmesh.deposit_cic(0.0, 0.0, h, h, x, y, q, rho)
        density = fold(rho) / (h * h)
        phi = np.fft.fft2(density - density.mean()) / k2
        phi[0, 0] = 0.0
        ex = np.fft.ifft2(-1j * kx * phi).real
        ey = np.fft.ifft2(-1j * ky * phi).real
        unfold(ex, ex_nodes)
        unfold(ey, ey_nodes)
        mode[step] = np.sum(ex * mode_shape)

        ex_p, ey_p = tavmesh.interpolate_electric_field(0.0, box, 0.0, box, x, y,
                                                        ex_nodes, ey_nodes)
        if step == 0:  # velocities live half a step behind: start them at t = -dt/2
            vx -= 0.5 * dt * q_over_m * ex_p
            vy -= 0.5 * dt * q_over_m * ey_p
        vx += dt * q_over_m * ex_p
        vy += dt * q_over_m * ey_p
        x = wrap(x + dt * vx, box)
        y = wrap(y + dt * vy, box)
        if progress:
            progress(step, steps)
    return omega_p, times, mode


def show_progress(step, steps):
    """A line on standard error every tenth of the run; on a terminal, one line redrawn."""
    tenth = max(steps // 10, 1)
    if step % tenth and step != steps:
        return
    redraw = sys.stderr.isatty()
    print(("\r" if redraw else "") + f"  step {step:4d} of {steps}",
          end="" if redraw and step != steps else "\n", file=sys.stderr, flush=True)


def wrap(position, box):
    """Into [0, box): a value that rounds up to box itself goes to 0."""
    position = np.mod(position, box)
    position[position >= box] = 0.0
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


def measured_frequency(times, mode):
    """The angular frequency from the mode's zero crossings, which a cosine spaces pi/omega apart."""
    s = np.sign(mode)
    at = np.nonzero(s[:-1] * s[1:] < 0)[0]
    crossings = times[at] - mode[at] * (times[at + 1] - times[at]) / (mode[at + 1] - mode[at])
    spacing = np.polyfit(np.arange(crossings.size), crossings, 1)[0]
    return np.pi / spacing


def fitted_cosine(times, mode, omega):
    basis = np.column_stack([np.cos(omega * times), np.sin(omega * times)])
    coefficients = np.linalg.lstsq(basis, mode, rcond=None)[0]
    return basis @ coefficients


def plot(path, times, mode, omega):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed (pip install '.[examples]'): no plot")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot(times, mode, ".", markersize=3, label="field mode $E_x$, $k = 1$")
    ax.plot(times, fitted_cosine(times, mode, omega), "-", linewidth=1,
            label=fr"fitted cosine, $\omega = {omega:.4f}\,\omega_p$")
    ax.set_xlabel(r"time $t\,\omega_p$")
    ax.set_ylabel("mode amplitude")
    ax.set_title("Plasma oscillation, 2-D PIC with tavmesh")
    ax.margins(y=0.3)
    ax.legend(loc="upper center", ncol=2, frameon=False)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot written to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", default="plasma_oscillation.png", help="where to save the plot")
    args = parser.parse_args()

    cells, per_cell_axis = 128, 4
    print(f"{cells} x {cells} cells, {(cells * per_cell_axis) ** 2:,} electrons, 5 plasma periods")
    start = time.perf_counter()
    omega_p, times, mode = simulate(cells, per_cell_axis, progress=show_progress)
    elapsed = time.perf_counter() - start
    omega = measured_frequency(times, mode)
    print(f"simulated {times.size - 1} steps in {elapsed:.1f} s")
    print(f"plasma frequency   omega_p = {omega_p:.4f}")
    print(f"measured frequency omega   = {omega:.4f}")
    print(f"relative difference        = {abs(omega - omega_p) / omega_p:.2%}")
    plot(args.plot, times, mode, omega)


if __name__ == "__main__":
    main()
