"""Plasma oscillation: a 2-D electrostatic particle-in-cell simulation built on tavmesh.

Run:  python examples/plasma_oscillation.py [--plot plasma_oscillation.png]

Cold electrons fill a periodic box over a neutralising ion background. A small
sinusoidal displacement along x sets up a density wave; the electrons' own field
pulls them back and the plasma rings at the plasma frequency
omega_p = sqrt(n0 q^2 / (eps0 m)). Every step deposits the electrons' charge on the
grid nodes (tavmesh.deposit_cic), solves for the field with FFTs, evaluates it at the
electrons (tavmesh.interpolate_electric_field) and pushes them with the leapfrog
scheme: the step of periodic_box.py.

The program prints the oscillation frequency measured from the field mode beside
omega_p, and plots the mode against time with the fitted cosine (matplotlib, an
optional extra: pip install '.[examples]').

Units: eps0 = 1; the electrons' charge and mass make omega_p = 1.
"""
import argparse
import sys
import time

import numpy as np

from periodic_box import PeriodicBox


def cold_plasma(cells, per_cell_axis, amplitude):
    """The box (2*pi square, so that the seeded mode has k = 1), the electrons at rest
    with their seeded displacement, their charge q and q/m, omega_p, and the weights
    that project E_x on the seeded mode."""
    length = 2 * np.pi
    box = PeriodicBox(length, length, cells, cells)
    k = 2 * np.pi / length

    # Quiet start: electrons on a regular lattice, per_cell_axis**2 to a cell, x running
    # fastest as the grid's memory does, displaced by (amplitude/k) sin(k x) so that the
    # density is n0 (1 - amplitude cos(k x)).
    lattice = (np.arange(cells * per_cell_axis) + 0.5) * (length / (cells * per_cell_axis))
    x, y = (a.ravel() for a in np.meshgrid(lattice, lattice))
    x += (amplitude / k) * np.sin(k * x)
    box.wrap(x, y)

    # n0 q^2 / m = 1 with q/m = -1: each electron carries the charge of its share of the box.
    n0 = x.size / length**2
    q_over_m = -1.0
    q = q_over_m / n0
    omega_p = np.sqrt(n0 * q * q / (q / q_over_m))
    mode_shape = np.sin(k * box.hx * np.arange(cells))[:, None] * (2.0 / cells**2)
    return box, x, y, q, q_over_m, omega_p, mode_shape


def simulate(cells=128, per_cell_axis=4, periods=5.0, dt=0.1, amplitude=0.05, progress=None):
    """Runs the oscillation; returns omega_p, the sample times and the field mode.
    progress, if given, is called with (step, steps) after every step."""
    box, x, y, q, q_over_m, omega_p, mode_shape = cold_plasma(cells, per_cell_axis, amplitude)
    vx, vy = np.zeros_like(x), np.zeros_like(y)

    steps = int(round(periods * 2 * np.pi / (omega_p * dt)))
    times, mode = np.arange(steps + 1) * dt, np.empty(steps + 1)
    for step in range(steps + 1):
        box.step(x, y, vx, vy, q, q_over_m, dt, first=step == 0)
        mode[step] = np.sum(box.ex * mode_shape)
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


def measured_frequency(times, mode):
    """The angular frequency from the mode's zero crossings, which a cosine spaces pi/omega apart."""
    s = np.sign(mode)
    at = np.nonzero(s[:-1] * s[1:] < 0)[0]
    crossings = times[at] - mode[at] * (times[at + 1] - times[at]) / (mode[at + 1] - mode[at])
    if crossings.size < 2:
        return np.nan  # a run too short to tell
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

    fig, ax = plt.subplots(figsize=(8, 4.5))
    ax.plot(times, mode, ".", markersize=3, label=r"simulation, $E_x \approx \hat E_x \sin kx$")
    ax.plot(times, fitted_cosine(times, mode, omega), "-", linewidth=1, label="fitted cosine")
    ax.set_xlabel(r"time $t\,\omega_p$")
    # The length unit is 1/k (the box is 2 pi long, k = 1) and |q|/m = 1, so the field's
    # unit is m omega_p^2 / (|q| k).
    ax.set_ylabel(r"$\hat E_x$, the $k = 1$ Fourier amplitude of $E_x$" "\n"
                  r"in units of $m\,\omega_p^2 / (|q|\,k)$")
    ax.set_title("Plasma oscillation, 2-D PIC with tavmesh")
    ax.margins(y=0.3)
    ax.legend(loc="upper left", ncol=2, frameon=False)
    ax.text(0.99, 0.97, fr"measured: $\omega / \omega_p = {omega:.4f}$" "\n"
            r"theory: $\omega = \omega_p$, $\omega / \omega_p = 1$",
            transform=ax.transAxes, ha="right", va="top", multialignment="left",
            bbox=dict(boxstyle="round", facecolor="white", edgecolor="0.7"))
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
