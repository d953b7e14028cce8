"""The whole particle-in-cell step of the examples against an all-numba step.

Run:  pip install '.[bench,examples,mpi]' && python -m bench.step [--quick]

Times, single-threaded, in one process, interleaved, ms per step and per phase:
- tavmesh: the step of examples/periodic_box.py that the demos run (PeriodicBox.deposit,
  .solve and .push: tavmesh's deposition, the real-FFT solve, and tavmesh's interpolation
  with the NumPy push, a block of electrons at a time);
- one MPI rank: the step of examples/mpi_domain_decomposition.py (its field and move), on
  the one process of MPI.COMM_WORLD, where mpi4py imports;
- all-numba: the strongest step a user would write instead with numba: @njit loops
  without fastmath, one for deposition and one for interpolation and push together,
  around the same solve;
on 512 x 512 and 2048 x 2048 cells, with 4,194,304 electrons of the plasma oscillation's
quiet start, in its starting order (x fastest, as the grid's memory) and in a random
permutation. Each figure is the best of 5 steps, the steps of all of them interleaved, and
the median of 3 such repeats.

Checked before timing: the all-numba step gives the demo's measured frequency within 1%
(at the demo's size), and the same step-0 field as the examples' step to 1e-13 relative.

Also measured: sorting the electrons by cell (as PIC codes do every so many steps) for the
examples' step: the sort of electrons sorted once already and moved since, as it is in a
run, the step that follows it, and the cost per step of sorting every 10 and every 50
steps.

The tables are printed and, for a full run, written to bench/step.md. The last line is
`all-numba / tavmesh:` and the four ratios.
"""
import argparse
import pathlib
import statistics
import sys
import time

import numba
import numpy as np
import scipy
from bench.harness import best_of
from bench.report import machine, table
from tavmesh_dev.examples import load

ROOT = pathlib.Path(__file__).resolve().parent.parent
plasma, plasma_oscillation = load("plasma"), load("plasma_oscillation")
try:
    from mpi4py import MPI

    mpi_domain_decomposition = load("mpi_domain_decomposition")
except ImportError:
    MPI = None

DT, AMPLITUDE = 0.1, 0.05


@numba.njit
def deposit_numba(x, y, q, hx, hy, rho):
    """Cloud-in-cell deposition of charge q at each (x, y) onto the nodes of the box's
    grid, whose first node is at the origin; particles outside it are left out."""
    nx, ny = rho.shape
    sx, sy = 1.0 / hx, 1.0 / hy
    for p in range(x.size):
        fx = x[p] * sx
        fy = y[p] * sy
        if not (fx >= 0.0 and fy >= 0.0 and fx < nx - 1 and fy < ny - 1):
            continue
        i = int(fx)
        j = int(fy)
        wx = fx - i
        wy = fy - j
        below = q * (1.0 - wy)
        above = q * wy
        rho[i, j] += (1.0 - wx) * below
        rho[i + 1, j] += wx * below
        rho[i, j + 1] += (1.0 - wx) * above
        rho[i + 1, j + 1] += wx * above


@numba.njit
def interpolate_and_push_numba(x, y, vx, vy, ex_nodes, ey_nodes, hx, hy, kick, dt, lx, ly):
    """The field at each particle, bilinear between its cell's nodes, then the leapfrog
    step of PeriodicBox.push: the velocity gains kick times it, the position moves by dt
    times the velocity and wraps into the box."""
    nx, ny = ex_nodes.shape
    sx, sy = 1.0 / hx, 1.0 / hy
    for p in range(x.size):
        fx = x[p] * sx
        fy = y[p] * sy
        ex = 0.0
        ey = 0.0
        if fx >= 0.0 and fy >= 0.0 and fx < nx - 1 and fy < ny - 1:
            i = int(fx)
            j = int(fy)
            wx = fx - i
            wy = fy - j
            w00 = (1.0 - wx) * (1.0 - wy)
            w10 = wx * (1.0 - wy)
            w01 = (1.0 - wx) * wy
            w11 = wx * wy
            ex = (ex_nodes[i, j] * w00 + ex_nodes[i + 1, j] * w10 + ex_nodes[i, j + 1] * w01
                  + ex_nodes[i + 1, j + 1] * w11)
            ey = (ey_nodes[i, j] * w00 + ey_nodes[i + 1, j] * w10 + ey_nodes[i, j + 1] * w01
                  + ey_nodes[i + 1, j + 1] * w11)
        u = vx[p] + kick * ex
        v = vy[p] + kick * ey
        xp = x[p] + dt * u
        yp = y[p] + dt * v
        if xp < 0.0:
            xp += lx
        elif xp >= lx:
            xp -= lx
        if yp < 0.0:
            yp += ly
        elif yp >= ly:
            yp -= ly
        vx[p] = u
        vy[p] = v
        x[p] = xp
        y[p] = yp


class Electrons:
    """The quiet start's electrons at rest in a box of their own, in the starting order or
    a random permutation of it."""

    def __init__(self, cells, per_cell_axis, order, seed=7):
        cold = plasma.cold_plasma(cells, per_cell_axis, AMPLITUDE)
        self.box, self.q, self.q_over_m = cold.box, cold.q, cold.q_over_m
        self.omega_p, self.mode_shape = cold.omega_p, cold.mode_shape
        x, y = cold.x, cold.y
        if order == "random":
            permutation = np.random.default_rng(seed).permutation(x.size)
            x, y = x[permutation], y[permutation]
        self.x, self.y = x, y
        self.vx, self.vy = np.zeros_like(x), np.zeros_like(y)
        self.kick = DT * self.q_over_m


# The steps, phase by phase, each phase a function of the electrons.

def tavmesh_phases(e):
    return {"deposit": lambda: e.box.deposit(e.x, e.y, e.q),
            "solve": e.box.solve,
            "interpolate and push": lambda: e.box.push(e.x, e.y, e.vx, e.vy, e.q_over_m, DT)}


def numba_phases(e):
    def deposit():
        e.box.rho.fill(0.0)
        deposit_numba(e.x, e.y, e.q, e.box.hx, e.box.hy, e.box.rho)
    return {"deposit": deposit,
            "solve": e.box.solve,
            "interpolate and push": lambda: interpolate_and_push_numba(
                e.x, e.y, e.vx, e.vy, e.box.ex_nodes, e.box.ey_nodes, e.box.hx, e.box.hy,
                e.kick, DT, e.box.lx, e.box.ly)}


class Rank:
    """One rank of the domain-decomposed demo, its electrons in the given order; its
    phases are the example's own field and move, timed by the example's clock."""

    def __init__(self, cells, electrons, order, seed=7):
        demo, tiles = mpi_domain_decomposition, load("tiles")
        self.domain = demo.Domain(MPI.COMM_WORLD, cells)
        self.q, q_over_m, _ = tiles.quiet_start(self.domain.layout, self.domain.tiles,
                                                electrons, "x", AMPLITUDE)
        if order == "random":
            rng = np.random.default_rng(seed)
            for tile in self.domain.tiles:
                e = tile.electrons
                e.state[:, :e.n] = e.state[:, rng.permutation(e.n)]
        self.solver = load("mpi_tiles").DistributedSolver(self.domain)
        self.kick = DT * q_over_m

    def step(self):
        """One step; returns the time of each phase, in seconds."""
        demo = mpi_domain_decomposition
        clock = demo.Clock()
        demo.field(self.domain, self.solver, self.q, clock)
        demo.move(self.domain, self.kick, DT, clock)
        t = clock.totals
        return {"deposit": t["deposit"],
                "solve": t["exchange"] + t["solve"] + t["refresh"],
                "interpolate and push": t["interpolate"] + t["push"] + t["migrate"]}


def fastest_phases(times, other_times):
    """Each phase's faster time of two steps'."""
    return {phase: min(t, other_times[phase]) for phase, t in times.items()}


def timed(phases):
    """Runs the phases in order; returns each one's time, in seconds."""
    times = {}
    for name, phase in phases.items():
        start = time.perf_counter()
        phase()
        times[name] = time.perf_counter() - start
    return times


def numba_frequency(cells, per_cell_axis, periods=5.0):
    """The measured frequency of plasma_oscillation.simulate's run, stepped all-numba."""
    e = Electrons(cells, per_cell_axis, "start")
    steps = int(round(periods * 2 * np.pi / (e.omega_p * DT)))
    times, mode = np.arange(steps + 1) * DT, np.empty(steps + 1)
    phases = numba_phases(e)
    for step in range(steps + 1):
        e.kick = (0.5 if step == 0 else 1.0) * DT * e.q_over_m
        phases["deposit"]()
        phases["solve"]()
        mode[step] = np.sum(e.box.ex * e.mode_shape)
        phases["interpolate and push"]()
    return plasma.measured_frequency(times, mode), e.omega_p


def check(cases):
    """The all-numba step's physics against the examples' step; returns what was checked."""
    omega, omega_p = numba_frequency(128, 4)
    demo_omega_p, times, mode, _ = plasma_oscillation.simulate(plasma.cold_plasma(128, 4), 5.0)
    demo = plasma.measured_frequency(times, mode)
    if not abs(omega - demo) < 0.01 * omega_p:
        raise SystemExit(f"all-numba frequency {omega:.4f} against the demo's {demo:.4f}")
    lines = [f"Frequency at the demo's size (128 x 128 cells, 262,144 electrons, 5 periods): "
             f"demo {demo / demo_omega_p:.4f} omega_p, all-numba {omega / omega_p:.4f} omega_p."]
    for cells, per_cell_axis in cases:
        fields = []
        for phases in (tavmesh_phases, numba_phases):
            e = Electrons(cells, per_cell_axis, "start")
            run = phases(e)
            run["deposit"]()
            run["solve"]()
            fields.append(np.stack([e.box.ex_nodes, e.box.ey_nodes]))
        difference = np.abs(fields[0] - fields[1]).max() / np.abs(fields[0]).max()
        if not difference <= 1e-13:
            raise SystemExit(f"{cells} x {cells}: step-0 fields differ by {difference:.1e}")
        lines.append(f"Step-0 field, {cells} x {cells}: all-numba against tavmesh, relative "
                     f"difference {difference:.1e}.")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="small grids and few electrons, one repeat of two steps")
    args = parser.parse_args()
    if args.quick:
        electrons, grids, trials, repeats = 65_536, (64, 128), 2, 1
    else:
        electrons, grids, trials, repeats = 4_194_304, (512, 2048), 5, 3
    side = int(np.sqrt(electrons))
    cases = [(cells, order) for cells in grids for order in ("start", "random")]
    checks = check([(cells, side // cells) for cells in grids])
    print("\n".join(checks), flush=True)

    steppers = {}  # (case, name) -> a function that steps once and returns its phases' times
    for cells, order in cases:
        for name, phases in (("tavmesh", tavmesh_phases), ("all-numba", numba_phases),
                             ("sorted", tavmesh_phases)):
            e = Electrons(cells, side // cells, order)
            if name == "sorted":
                def sort(e=e):
                    e.box.sort(e.x, e.y, e.vx, e.vy)
                sort()
                run = {"sort": sort, **phases(e)}
            else:
                run = phases(e)
            steppers[(cells, order), name] = lambda run=run: timed(run)
        if MPI is not None:
            steppers[(cells, order), "one MPI rank"] = Rank(cells, electrons, order).step
    # The first steps compile nothing more, but fault in every array.
    for stepper in steppers.values():
        stepper()

    best = []  # a repeat's (case, name) -> the best time of each of its phases
    for repeat in range(repeats):
        print(f"repeat {repeat + 1} of {repeats}", file=sys.stderr, flush=True)
        best.append(best_of(steppers, trials, keep=fastest_phases))
    # ms per phase: the median over the repeats of each repeat's best; a step's time is
    # the sum of its phases' best.
    ms = {}
    for case in cases:
        for name in {n for (c, n) in steppers if c == case}:
            runs = [repeat[case, name] for repeat in best]
            phases = {p: statistics.median(run[p] for run in runs) * 1e3 for p in runs[0]}
            phases["step"] = statistics.median(
                sum(t for p, t in run.items() if p != "sort") for run in runs) * 1e3
            ms[case, name] = phases

    header = (f"{electrons:,} electrons; {machine()}; NumPy {np.__version__}, SciPy "
              f"{scipy.__version__}, numba {numba.__version__}; single-threaded; ms per step, "
              f"each figure the median of {repeats} repeats of the best of {trials} steps, "
              "interleaved.")
    names = ["tavmesh"] + (["one MPI rank"] if MPI is not None else []) + ["all-numba"]
    ratio = lambda case, name: ms[case, name]["step"] / ms[case, "tavmesh"]["step"]
    rivals = ["all-numba"] + (["one MPI rank"] if MPI is not None else [])
    label = lambda case: f"{case[0]} x {case[0]}, {case[1]}"
    lines = [header, "", *checks, "",
             *table(["cells, order", *names, *(f"{name} / tavmesh" for name in rivals)],
                    "l" + "r" * (len(names) + len(rivals)),
                    [(label(case), *(f"{ms[case, n]['step']:.1f}" for n in names),
                      *(f"{ratio(case, name):.2f}" for name in rivals)) for case in cases])]
    phase_names = ["deposit", "solve", "interpolate and push"]
    lines += ["", ("By phase (one MPI rank: its solve includes the guard exchange and refresh, "
                   "and its interpolation and push the migration):"), "",
              *table(["cells, order", "step", *phase_names], "ll" + "r" * len(phase_names),
                     [(label(case), name, *(f"{ms[case, name][p]:.1f}" for p in phase_names))
                      for case in cases for name in names])]
    sorting = []
    for case in cases:
        s, plain = ms[case, "sorted"], ms[case, "tavmesh"]["step"]
        every = {k: s["step"] + s["sort"] / k for k in (10, 50)}
        sorting.append((label(case), f"{s['sort']:.1f}", f"{s['step']:.1f}", f"{every[10]:.1f}",
                        f"{every[50]:.1f}", f"{plain:.1f}", f"{plain / every[10]:.2f}",
                        f"{plain / every[50]:.2f}"))
    lines += ["", ("Sorting by cell, for the examples' step: the sort of electrons sorted "
                   "once and moved since, the step after it, and the step with a sort every k "
                   "steps (the sort's time over k, plus the sorted step), against the step "
                   "without sorting:"), "",
              *table(["cells, order", "sort", "sorted step", "every 10 steps", "every 50 steps",
                      "unsorted step", "unsorted / every 10", "unsorted / every 50"],
                     "l" + "r" * 7, sorting)]
    ratios = ", ".join(f"{cells} {order} {ratio((cells, order), 'all-numba'):.2f}"
                       for cells, order in cases)
    lines += ["", f"all-numba / tavmesh: {ratios}"]
    text = "\n".join(lines)
    print(text)
    if not args.quick:
        (ROOT / "bench" / "step.md").write_text("Written by `python -m bench.step`.\n\n"
                                                + text + "\n")


if __name__ == "__main__":
    main()
