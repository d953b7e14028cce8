"""The programs under examples/ do what they say."""
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def load(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_plasma_oscillates_at_the_plasma_frequency():
    demo = load("plasma_oscillation")
    omega_p, times, mode = demo.simulate(cells=32, per_cell_axis=2, periods=3.0)
    assert abs(demo.measured_frequency(times, mode) - omega_p) < 0.02 * omega_p


def test_charge_deposition_demo_conserves_charge():
    run = subprocess.run([sys.executable, str(EXAMPLES / "charge_deposition.py")],
                         capture_output=True, text=True, check=True)
    on_grid = float(re.search(r"charge on the grid\s+(\S+)", run.stdout)[1])
    of_particles = float(re.search(r"charge of the particles\s+(\S+)", run.stdout)[1])
    assert on_grid == pytest.approx(of_particles, rel=1e-9)
