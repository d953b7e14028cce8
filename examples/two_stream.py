"""Two-stream instability: a 2-D electrostatic particle-in-cell simulation built on tavmesh.

Run:  python examples/two_stream.py [--plot two_stream.png]

Two cold electron beams of equal density stream through each other along x at +v0
and -v0, in a periodic box over a neutralising ion background. A small density
ripple of wavenumber k bunches the beams, the bunches' field bunches them further,
and the ripple grows exponentially until the beams trap each other. The cold
two-beam dispersion relation gives the growth rate: with omega_b^2 = omega_p^2/2 for
each beam and K = k v0 / omega_b,

    gamma = omega_b * sqrt(sqrt(4 K^2 + 1) - K^2 - 1),

largest, omega_p / (2 sqrt 2), at k v0 = sqrt(3/8) omega_p. The box is made one
wavelength of that k long, so that the seeded mode grows fastest (the box's next mode,
2k, is stable). The program prints the growth rate it measures in the linear phase
beside the theory, and plots the mode on a log scale with the theoretical slope and
the beams' phase space (x, vx) after saturation (matplotlib, an optional extra:
pip install '.[examples]').

Units: eps0 = 1; the electrons' charge and mass make omega_p = 1; v0 = 1.
"""
import argparse
import time
from typing import NamedTuple

import numpy as np

from periodic_box import PeriodicBox
from plasma import lattice, pyplot, save


def growth_rate(k, v0, omega_p):
    """The cold two-beam growth rate of mode k (zero where the mode is stable)."""
    omega_b = omega_p / np.sqrt(2.0)
    big_k = k * v0 / omega_b
    return omega_b * np.sqrt(max(np.sqrt(4 * big_k**2 + 1) - big_k**2 - 1, 0.0))


class TwoBeams(NamedTuple):
    """Two cold beams at +v0 (the first half of the arrays) and -v0 (the second) in a
    periodic box, and the mode k seeded in them."""
    box: PeriodicBox
    x: np.ndarray
    y: np.ndarray
    vx: np.ndarray
    vy: np.ndarray
    q: float
    q_over_m: float
    omega_p: float
    v0: float
    k: float


def two_beams(cells, per_cell_axis, seed=1e-4):
    """The box, one wavelength of the fastest-growing mode k long, with `cells` cells along
    x and an eighth as many (two at least) along y, and the beams in it: each on the same
    quiet-start lattice, per_cell_axis**2 electrons to a cell, with a density ripple of
    relative amplitude seed."""
    v0, omega_p = 1.0, 1.0
    k = np.sqrt(3.0 / 8.0) * omega_p / v0
    lx = 2 * np.pi / k
    cells_y = max(cells // 8, 2)
    box = PeriodicBox(lx, lx * cells_y / cells, cells, cells_y)

    x, y = lattice(box, per_cell_axis)
    x, y = np.concatenate([x, x]), np.concatenate([y, y])
    x += (seed / k) * np.sin(k * x)
    box.wrap(x, y)
    vx = np.concatenate([np.full(x.size // 2, v0), np.full(x.size // 2, -v0)])
    vy = np.zeros_like(vx)

    n0 = x.size / (box.lx * box.ly)
    q_over_m = -1.0
    q = q_over_m * omega_p**2 / n0  # n0 q^2 / m = omega_p^2
    return TwoBeams(box, x, y, vx, vy, q, q_over_m, omega_p, v0, k)


def simulate(beams, duration=40.0, dt=0.1):
    """Runs the instability of the beams (two_beams'), which it moves in place; returns
    the sample times and the seeded mode's amplitude."""
    box, x, y, vx, vy = beams.box, beams.x, beams.y, beams.vx, beams.vy
    cells_x, cells_y = box.ex.shape
    mode_shape = (np.exp(-1j * beams.k * box.hx * np.arange(cells_x))[:, None]
                  * (2.0 / (cells_x * cells_y)))

    steps = round(duration / dt)
    times, amplitude = np.arange(steps + 1) * dt, np.empty(steps + 1)
    for step in range(steps + 1):
        box.step(x, y, vx, vy, beams.q, beams.q_over_m, dt, first=step == 0)
        amplitude[step] = abs(np.sum(box.ex * mode_shape))
    return times, amplitude


def linear_phase(times, amplitude):
    """The stretch of exponential growth: from 1/300 to 1/10 of the saturated amplitude,
    before the mode first reaches a quarter of it."""
    saturated = amplitude.max()
    before = amplitude[:int(np.argmax(amplitude > saturated / 4))]
    return np.nonzero((before > saturated / 300) & (before < saturated / 10))[0]


def measured_growth_rate(times, amplitude):
    """The slope of log(amplitude) over the linear phase, and the fitted line."""
    phase = linear_phase(times, amplitude)
    slope, intercept = np.polyfit(times[phase], np.log(amplitude[phase]), 1)
    return slope, intercept, phase


def plot(path, times, amplitude, gamma, intercept, phase, x, vx):
    plt = pyplot()
    if plt is None:
        return
    fig, (growth, space) = plt.subplots(1, 2, figsize=(12, 4.8))
    growth.semilogy(times, amplitude, "-", linewidth=1,
                    label=r"simulation, $E_x \approx |\hat E_x| \cos(kx + \varphi)$")
    fitted = times[phase[0]:phase[-1] + 1]
    growth.semilogy(fitted, np.exp(intercept + gamma["measured"] * fitted), "-", color="k",
                    linewidth=2.5, alpha=0.6,
                    label=fr"fit, measured $\gamma = {gamma['measured']:.4f}\,\omega_p$")
    middle = times[phase[len(phase) // 2]]
    theory = np.exp(intercept + gamma["measured"] * middle + gamma["theory"] * (times - middle))
    growth.semilogy(times, theory, "--", linewidth=1,
                    label=fr"theory, $\gamma = {gamma['theory']:.4f}\,\omega_p$")
    growth.axvspan(times[phase[0]], times[phase[-1]], alpha=0.15, label="fitted stretch")
    growth.set_ylim(amplitude.min() / 2, amplitude.max() * 3)
    growth.set_xlabel(r"time $t\,\omega_p$")
    # The seeded mode is the box's first, k = 2 pi / lx; the length unit is v0 / omega_p
    # and |q|/m = 1, so the field's unit is m omega_p v0 / |q|.
    growth.set_ylabel(r"$|\hat E_x|$, Fourier amplitude of $E_x$ at $k = 2\pi / L_x$" "\n"
                      r"($k = \sqrt{3/8}\,\omega_p / v_0$), in units of $m\,\omega_p v_0 / |q|$")
    growth.set_title("Two-stream instability: growth of the seeded mode")
    growth.legend(loc="upper left", frameon=False, fontsize=9)
    # two_beams puts the beam that starts at +v0 in the first half of the arrays, the
    # one at -v0 in the second; every 4th electron is plenty to show the phase space.
    half = x.size // 2
    for beam, start in ((slice(0, half, 4), "+v_0"), (slice(half, None, 4), "-v_0")):
        space.plot(x[beam], vx[beam], ".", markersize=1.5, label=f"started at ${start}$")
    space.set_xlabel(r"position $x\,\omega_p / v_0$")
    space.set_ylabel(r"velocity $v_x / v_0$")
    space.set_title(fr"phase space at $t\,\omega_p = {times[-1]:.0f}$")
    space.legend(loc="upper center", ncol=2, frameon=False, markerscale=8, fontsize=9)
    space.margins(y=0.15)
    save(fig, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", default="two_stream.png", help="where to save the plot")
    args = parser.parse_args()

    beams = two_beams(cells=64, per_cell_axis=8)
    cells_x, cells_y = beams.box.ex.shape
    print(f"two cold beams at +-v0, {cells_x} x {cells_y} cells, "
          f"{beams.x.size // 2:,} electrons in each")
    start = time.perf_counter()
    times, amplitude = simulate(beams)
    elapsed = time.perf_counter() - start
    measured, intercept, phase = measured_growth_rate(times, amplitude)
    theory = growth_rate(beams.k, beams.v0, beams.omega_p)
    print(f"simulated {times.size - 1} steps in {elapsed:.1f} s")
    print(f"growth rate, cold two-beam theory  gamma = {theory:.4f}")
    print(f"growth rate, measured             gamma = {measured:.4f}"
          f"  (t = {times[phase[0]]:.1f} to {times[phase[-1]]:.1f})")
    print(f"relative difference                     = {abs(measured - theory) / theory:.2%}")
    plot(args.plot, times, amplitude, {"measured": measured, "theory": theory}, intercept,
         phase, beams.x, beams.vx)


if __name__ == "__main__":
    main()
