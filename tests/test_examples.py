"""The programs under examples/ do what they say."""
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
from tavmesh_dev.bits import same_bits
from tavmesh_dev.examples import load

pytestmark = pytest.mark.outside_leak_pass  # whole simulations, and the demos in other processes

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_plasma_oscillates_at_the_plasma_frequency():
    plasma = load("plasma")
    omega_p, times, mode, _ = load("plasma_oscillation").simulate(plasma.cold_plasma(32, 2), 3.0)
    assert abs(plasma.measured_frequency(times, mode) - omega_p) < 0.02 * omega_p


def test_two_stream_mode_grows_at_the_cold_beam_rate():
    demo = load("two_stream")
    beams = demo.two_beams(cells=32, per_cell_axis=4)
    times, amplitude = demo.simulate(beams)
    measured, _, phase = demo.measured_growth_rate(times, amplitude)
    theory = demo.growth_rate(beams.k, beams.v0, beams.omega_p)
    assert len(phase) > 20
    assert abs(measured - theory) < 0.10 * theory


@pytest.mark.parametrize("omega, phase", [(1.0, 0.0), (1.3, 0.7), (0.4, -2.0)])
def test_frequency_from_zero_crossings_of_a_sampled_cosine(omega, phase):
    times = np.arange(400) * 0.1
    measured = load("plasma").measured_frequency(times, np.cos(omega * times + phase))
    assert measured == pytest.approx(omega, rel=1e-3)


def test_frequency_of_a_run_too_short_to_tell_is_nan():
    times = np.arange(10) * 0.1
    assert np.isnan(load("plasma").measured_frequency(times, np.cos(times)))


@pytest.mark.parametrize("lx, ly, cells_x, cells_y, per_cell_axis", [
    (2 * np.pi, 2 * np.pi, 16, 16, 2), (10.3, 1.2, 24, 3, 3), (1.0, 1.0, 5, 7, 1)])
def test_quiet_start_runs_along_x_fastest_as_the_grids_memory(lx, ly, cells_x, cells_y,
                                                               per_cell_axis):
    plasma = load("plasma")
    x, y = plasma.lattice(plasma.PeriodicBox(lx, ly, cells_x, cells_y), per_cell_axis)
    assert x.size == cells_x * cells_y * per_cell_axis**2
    assert np.all((0 < x) & (x < lx)) and np.all((0 < y) & (y < ly))
    # Row after row of particles, each from x = 0 to lx; per_cell_axis**2 in every cell.
    assert np.array_equal(np.lexsort((x, y)), np.arange(x.size))
    cells = np.floor(y / (ly / cells_y)) * cells_x + np.floor(x / (lx / cells_x))
    assert np.all(np.bincount(cells.astype(int)) == per_cell_axis**2)


@pytest.mark.parametrize("k_v0, expected", [(np.sqrt(3 / 8), 1 / (2 * np.sqrt(2))), (1.0, 0.0),
                                             (1.5, 0.0)])
def test_cold_beam_growth_rate(k_v0, expected):
    assert load("two_stream").growth_rate(k_v0, 1.0, 1.0) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("demo, bound", [("plasma_oscillation.py", 1.0), ("two_stream.py", 2.0)])
def test_demo_measures_its_theory_within_percent(tmp_path, demo, bound):
    plot = tmp_path / "plot.png"
    run = subprocess.run([sys.executable, str(EXAMPLES / demo), "--plot", str(plot)],
                         capture_output=True, text=True, check=True)
    assert float(re.search(r"relative difference\s+= ([\d.]+)%", run.stdout)[1]) < bound
    assert plot.exists() or "matplotlib is not installed" in run.stdout


def test_examples_readme_names_every_example_and_no_other():
    text = (EXAMPLES / "README.md").read_text()
    files = {path.name for path in EXAMPLES.glob("*.py")}
    assert {name for name in files if f"`{name}`" not in text} == set()
    assert set(re.findall(r"examples/(\w+\.py)", text)) <= files


def test_charge_deposition_demo_conserves_charge():
    run = subprocess.run([sys.executable, str(EXAMPLES / "charge_deposition.py")],
                         capture_output=True, text=True, check=True)
    on_grid = float(re.search(r"charge on the grid\s+(\S+)", run.stdout)[1])
    of_particles = float(re.search(r"charge of the particles\s+(\S+)", run.stdout)[1])
    assert on_grid == pytest.approx(of_particles, rel=1e-9)


# Sizes for which x / hx rounds up to cells for x one ulp below the box length (the
# first three), and some for which it does not.
EDGE_SIZES = [(96, 2 * np.pi), (96, 1.0), (384, 2 * np.pi), (384, 1.0), (3000, 2 * np.pi),
              (128, 2 * np.pi), (512, 1.0), (7, 0.1)]


@pytest.mark.parametrize("cells, length", EDGE_SIZES)
def test_periodic_box_keeps_the_charge_and_field_of_particles_just_below_its_length(cells, length):
    periodic = load("periodic_box")
    box = periodic.PeriodicBox(length, length, cells, cells)
    below, middle = np.nextafter(length, 0.0), length / 2
    x, y = np.array([below, middle, below, 0.3 * length]), np.array([middle, below, below, 0.6 * length])
    box.deposit(x, y, 1.0)
    assert box.rho.sum() == pytest.approx(4.0, rel=1e-12)
    box.solve()
    # On the torus, one ulp below the length is the first node's place.
    at_edge = box.interpolate(x[:3], y[:3])
    at_origin = box.interpolate(np.where(x[:3] == below, 0.0, x[:3]), np.where(y[:3] == below, 0.0, y[:3]))
    for edge, origin in zip(at_edge, at_origin):
        assert edge == pytest.approx(origin, rel=1e-9, abs=1e-12 * np.abs(origin).max())
        assert np.all(origin != 0.0)


def reference_field(box):
    """E of the charge on the kernels' grid by complex 2-D FFTs of the periodic grid, taking
    the real part: the plain form of the solve."""
    cx, cy = box.ex.shape
    periodic = box.rho[:cx, :cy].copy()
    periodic[:2, :] += box.rho[cx:, :cy]
    periodic[:, :2] += box.rho[:cx, cy:]
    periodic[:2, :2] += box.rho[cx:, cy:]
    density = periodic / (box.hx * box.hy)
    kx, ky = np.meshgrid(2 * np.pi * np.fft.fftfreq(cx, box.hx),
                         2 * np.pi * np.fft.fftfreq(cy, box.hy), indexing="ij")
    k2 = kx**2 + ky**2
    k2[0, 0] = 1.0
    phi = np.fft.fft2(density - density.mean()) / k2
    return np.fft.ifft2(-1j * kx * phi).real, np.fft.ifft2(-1j * ky * phi).real


# Square and oblong, even and odd; a block of 64 values cuts the transforms along x into
# chunks of rows, the last one short.
@pytest.mark.parametrize("cells_x, cells_y, block", [
    (32, 32, 65536), (48, 20, 65536), (7, 9, 65536), (32, 20, 64), (30, 7, 64), (200, 3, 64)])
def test_solve_gives_the_field_of_a_plain_complex_fft_solve(monkeypatch, cells_x, cells_y, block):
    periodic = load("periodic_box")
    monkeypatch.setattr(periodic, "BLOCK", block)
    box = periodic.PeriodicBox(2.0, 1.3, cells_x, cells_y)
    box.rho[...] = np.random.default_rng(cells_x).normal(size=box.rho.shape)
    expected = reference_field(box)
    box.solve()
    for field, nodes, reference in zip((box.ex, box.ey), (box.ex_nodes, box.ey_nodes), expected):
        assert np.abs(field - reference).max() <= 1e-12 * np.abs(reference).max()
        # The copy nodes hold the first two rows and columns.
        assert np.array_equal(nodes[cells_x:, :], nodes[:2, :])
        assert np.array_equal(nodes[:, cells_y:], nodes[:, :2])


def leapfrog(x, v, e, kick, dt, length):
    """One particle's leapfrog step and wrap, in Python floats: a position just below 0
    that the wrap rounds up to the length wraps once more, to 0."""
    v = v + e * kick
    x = x + v * dt
    if x < 0.0:
        x = x + length
    if x >= length:
        x = x - length
    return x, v


def test_push_is_the_leapfrog_step_and_keeps_positions_in_the_box():
    periodic = load("periodic_box")
    length, below, tiny = 2 * np.pi, np.nextafter(2 * np.pi, 0.0), 5e-324
    # Positions at the edges moving across them by the least and by nearly the box.
    x = np.array([below, below, 0.0, 0.0, tiny, 1.0, length, 3.0, 0.5])
    v = np.array([1e-17, 1.0, -1e-300, -tiny, -1.0, -0.999 * length / 0.1, 0.0, 0.0, 0.2])
    e = np.array([0.0, 1e-3, 0.0, -tiny, 2.0, 0.0, -1e-16, 0.7, -4.0])
    kick, dt = -0.05, 0.1
    expected = [leapfrog(*args, kick, dt, length) for args in zip(x, v, e)]
    y, vy = x[::-1].copy(), v[::-1].copy()
    ex, ey = e.copy(), e[::-1].copy()
    periodic.kick_and_move(x, y, v, vy, ex, ey, kick, dt, length, length)
    assert [(float(a), float(b)) for a, b in zip(x, v)] == expected
    assert [(float(a), float(b)) for a, b in zip(y[::-1], vy[::-1])] == expected
    assert np.all((0.0 <= x) & (x <= length)) and np.all((0.0 <= y) & (y <= length))
    assert same_bits(ex, e) and same_bits(ey, e[::-1])  # the field is the caller's


def test_push_in_blocks_is_the_push_of_the_whole(monkeypatch):
    periodic = load("periodic_box")
    box = periodic.PeriodicBox(2 * np.pi, 2 * np.pi, 16, 16)
    rng = np.random.default_rng(3)
    box.rho[...] = rng.normal(size=box.rho.shape)
    box.solve()
    x, y, vx, vy = rng.uniform(0, 2 * np.pi, (4, 23))
    whole = [a.copy() for a in (x, y, vx, vy)]
    periodic.kick_and_move(*whole, *box.interpolate(*whole[:2]), 0.5 * 0.1 * -1.0, 0.1,
                           box.lx, box.ly)
    monkeypatch.setattr(periodic, "BLOCK", 5)
    box.push(x, y, vx, vy, -1.0, 0.1, first=True)
    for a, b in zip((x, y, vx, vy), whole):
        assert np.array_equal(a, b)


def test_sort_puts_particles_in_cell_order_with_their_velocities():
    periodic = load("periodic_box")
    box = periodic.PeriodicBox(2.0, 1.0, 8, 4)
    rng = np.random.default_rng(5)
    x, y = rng.uniform(0, 2.0, 200), rng.uniform(0, 1.0, 200)
    x[:3], y[3:6] = 2.0, 1.0  # on the far edges, in cells of their own
    vx, vy = x * 10, y * 10
    before = sorted(zip(x, y, vx, vy))
    box.sort(x, y, vx, vy)
    cell = (y * (1 / box.hy)).astype(int) * 9 + (x * (1 / box.hx)).astype(int)
    assert np.all(np.diff(cell) >= 0)
    assert sorted(zip(x, y, vx, vy)) == before
    assert np.array_equal(vx, x * 10) and np.array_equal(vy, y * 10)
