"""What the plasma demos share besides the box's step: the quiet start of their electrons,
the cold plasma whose oscillation they run, the measure of its frequency, a run's
progress line and the frame of a plot.

Units: eps0 = 1; q/m = -1, and each electron carries its share of the box's charge, so
that omega_p = 1.
"""
import sys
from typing import NamedTuple

import numpy as np

from periodic_box import PeriodicBox

LENGTH = 2 * np.pi  # the cold plasma's box is this square: its first mode has k = 1
K = 2 * np.pi / LENGTH
Q_OVER_M = -1.0


def lattice(box, per_cell_axis):
    """The positions of a quiet start: a regular lattice over the box, per_cell_axis**2
    particles to a cell, x running fastest as the grid's memory does."""
    cells_x, cells_y = box.ex.shape
    along_x = (np.arange(cells_x * per_cell_axis) + 0.5) * (box.lx / (cells_x * per_cell_axis))
    along_y = (np.arange(cells_y * per_cell_axis) + 0.5) * (box.ly / (cells_y * per_cell_axis))
    x, y = (a.ravel() for a in np.meshgrid(along_x, along_y))
    return x, y


def seed_wave(s, amplitude):
    """Positions s along one axis of the cold plasma's box displaced by (amplitude/k) sin(k s)
    and wrapped into it, in place, so that the density there is n0 (1 - amplitude cos(k s))."""
    s += (amplitude / K) * np.sin(K * s)
    np.mod(s, LENGTH, out=s)


def electron_charge(electrons):
    """The charge q of each of `electrons` in the cold plasma's box, and the plasma frequency
    omega_p = sqrt(n0 q^2 / m) that it makes with q/m = Q_OVER_M."""
    n0 = electrons / LENGTH**2
    q = Q_OVER_M / n0
    return q, np.sqrt(n0 * q * q / (q / Q_OVER_M))


class ColdPlasma(NamedTuple):
    """Cold electrons in a periodic box over a neutralising background, with a wave seeded
    along x."""
    box: PeriodicBox
    x: np.ndarray
    y: np.ndarray
    q: float
    q_over_m: float
    omega_p: float
    mode_shape: np.ndarray  # the weights that project E_x on the seeded mode


def cold_plasma(cells, per_cell_axis, amplitude=0.05):
    """The box, LENGTH square and cut into cells x cells, and in it the electrons of a
    quiet start at rest, seeded with a wave of the given relative amplitude along x."""
    box = PeriodicBox(LENGTH, LENGTH, cells, cells)
    x, y = lattice(box, per_cell_axis)
    seed_wave(x, amplitude)
    q, omega_p = electron_charge(x.size)
    mode_shape = np.sin(K * box.hx * np.arange(cells))[:, None] * (2.0 / cells**2)
    return ColdPlasma(box, x, y, q, Q_OVER_M, omega_p, mode_shape)


def measured_frequency(times, mode):
    """The angular frequency from the mode's zero crossings, which a cosine spaces pi/omega apart."""
    s = np.sign(mode)
    at = np.nonzero(s[:-1] * s[1:] < 0)[0]
    crossings = times[at] - mode[at] * (times[at + 1] - times[at]) / (mode[at + 1] - mode[at])
    if crossings.size < 2:
        return np.nan  # a run too short to tell
    spacing = np.polyfit(np.arange(crossings.size), crossings, 1)[0]
    return np.pi / spacing


def show_progress(step, steps):
    """A line on standard error every tenth of the run; on a terminal, one line redrawn."""
    tenth = max(steps // 10, 1)
    if step % tenth and step != steps:
        return
    redraw = sys.stderr.isatty()
    print(("\r" if redraw else "") + f"  step {step:4d} of {steps}",
          end="" if redraw and step != steps else "\n", file=sys.stderr, flush=True)


def pyplot():
    """matplotlib.pyplot, drawing into files; or None, and a line that says so, where
    matplotlib, an optional extra, is not installed."""
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed (pip install '.[examples]'): no plot")
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def save(fig, path):
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot written to {path}")
