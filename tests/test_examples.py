"""The programs under examples/ do what they say."""
import importlib.util
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

pytestmark = pytest.mark.outside_leak_pass  # whole simulations, and the demos in other processes

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def load(name):
    if str(EXAMPLES) not in sys.path:  # as when the example runs: its own folder comes first
        sys.path.insert(0, str(EXAMPLES))
    found = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_plasma_oscillates_at_the_plasma_frequency():
    demo = load("plasma_oscillation")
    omega_p, times, mode = demo.simulate(cells=32, per_cell_axis=2, periods=3.0)
    assert abs(demo.measured_frequency(times, mode) - omega_p) < 0.02 * omega_p


def test_two_stream_mode_grows_at_the_cold_beam_rate():
    demo = load("two_stream")
    k, omega_p, times, amplitude, _, _ = demo.simulate(cells=32, per_cell_axis=4)
    measured, _, phase = demo.measured_growth_rate(times, amplitude)
    assert len(phase) > 20
    assert abs(measured - demo.growth_rate(k, 1.0, omega_p)) < 0.10 * demo.growth_rate(k, 1.0, omega_p)


@pytest.mark.parametrize("k_v0, expected", [(np.sqrt(3 / 8), 1 / (2 * np.sqrt(2))), (1.0, 0.0),
                                             (1.5, 0.0)])
def test_cold_beam_growth_rate(k_v0, expected):
    assert load("two_stream").growth_rate(k_v0, 1.0, 1.0) == pytest.approx(expected, abs=1e-12)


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
