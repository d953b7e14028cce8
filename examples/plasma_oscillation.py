"""Plasma oscillation: a 2-D electrostatic particle-in-cell simulation built on tavmesh.

Run:  python examples/plasma_oscillation.py [--plot plasma_oscillation.png]
      [--checkpoint-every N] [--restart [PATH]] [--diagnostics-every N]

Cold electrons fill a periodic box over a neutralising ion background. A small
sinusoidal displacement along x sets up a density wave; the electrons' own field
pulls them back and the plasma rings at the plasma frequency
omega_p = sqrt(n0 q^2 / (eps0 m)). Every step deposits the electrons' charge on the
grid nodes (tavmesh.deposit_cic), solves for the field with FFTs, evaluates it at the
electrons (tavmesh.interpolate_electric_field) and pushes them with the leapfrog
scheme: the step of periodic_box.py.

The program prints the oscillation frequency measured from the field mode beside
omega_p, and plots the mode against time with the fitted cosine (matplotlib, an
optional extra: pip install '.[examples]'). It writes checkpoints, resumes from one and
writes openPMD diagnostics as checkpoints.py says (h5py, the openpmd extra).

Units: eps0 = 1; the electrons' charge and mass make omega_p = 1.
"""
import argparse
import time

import numpy as np

from checkpoints import OneProcess, Output, add_options, mesh_rows, parse
from plasma import cold_plasma, measured_frequency, pyplot, save, show_progress


def simulate(plasma, periods, dt=0.1, progress=None, output=None):
    """Runs the oscillation of a cold plasma (plasma.cold_plasma's) for `periods` plasma
    periods; returns omega_p, the sample times, the field mode and the number of steps
    this run made. progress, if given, is called with (step, steps) after every step;
    output, a checkpoints.Output, restarts the run and writes its checkpoints and
    diagnostics."""
    box, x, y = plasma.box, plasma.x, plasma.y
    vx, vy = np.zeros_like(x), np.zeros_like(y)
    ids = np.arange(x.size, dtype=np.float64)  # the electrons never change places

    steps = round(periods * 2 * np.pi / (plasma.omega_p * dt))
    times, mode = np.arange(steps + 1) * dt, np.empty(steps + 1)
    first = 0
    resumed = output.resume(steps, lambda files: [0]) if output else None
    if resumed:
        checkpoint, (saved,) = resumed
        for a, key in ((x, "x"), (y, "y"), (vx, "vx"), (vy, "vy")):
            a[...] = saved[key]
        first = checkpoint.step
        mode[:first] = saved["mode"]
    for step in range(first, steps + 1):
        box.deposit(x, y, plasma.q)
        box.solve()
        mode[step] = np.sum(box.ex * plasma.mode_shape)
        if output and output.diagnostics_due(step, steps):
            cells_x, cells_y = box.ex.shape
            output.write_diagnostics(step, {"x": x, "y": y, "vx": vx, "vy": vy, "id": ids,
                                            **mesh_rows(box.rho[:cells_x, :cells_y], box.ex,
                                                        box.ey, box.hx)}, (0, cells_y))
        box.push(x, y, vx, vy, plasma.q_over_m, dt, first=step == 0)
        if output:
            output.step_done(step + 1, steps, lambda: {"x": x, "y": y, "vx": vx, "vy": vy,
                                                       "mode": mode[:step + 1]})
        if progress:
            progress(step, steps)
    return plasma.omega_p, times, mode, steps + 1 - first


def fitted_cosine(times, mode, omega):
    basis = np.column_stack([np.cos(omega * times), np.sin(omega * times)])
    coefficients = np.linalg.lstsq(basis, mode, rcond=None)[0]
    return basis @ coefficients


def plot(path, times, mode, omega):
    plt = pyplot()
    if plt is None:
        return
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
            bbox={"boxstyle": "round", "facecolor": "white", "edgecolor": "0.7"})
    save(fig, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", default="plasma_oscillation.png",
                        help="where to save the plot (default: %(default)s)")
    add_options(parser)
    args = parse(parser, OneProcess(), recorded=())

    cells, per_cell_axis, periods, dt = 128, 4, 5.0, 0.1
    plasma = cold_plasma(cells, per_cell_axis)
    print(f"{cells} x {cells} cells, {plasma.x.size:,} electrons, {periods:g} plasma periods")
    run = {"demo": "plasma_oscillation", "cells": cells, "per_cell_axis": per_cell_axis,
           "dt": dt}
    output = Output(OneProcess(), args, run, plasma.x.size, cells, dt)
    start = time.perf_counter()
    omega_p, times, mode, made = simulate(plasma, periods, dt, show_progress, output)
    elapsed = time.perf_counter() - start
    omega = measured_frequency(times, mode)
    print(f"simulated {made} steps in {elapsed:.1f} s")
    print(f"plasma frequency   omega_p = {omega_p:.4f}")
    print(f"measured frequency omega   = {omega:.4f}")
    print(f"relative difference        = {abs(omega - omega_p) / omega_p:.2%}")
    plot(args.plot, times, mode, omega)


if __name__ == "__main__":
    main()
