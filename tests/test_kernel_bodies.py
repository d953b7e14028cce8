"""Every kernel body side by side: the C++ program tests/kernel_bodies.cpp, built by
meson from this source tree, runs each body the CPU has on the named cases of
tests/named_cases.txt and on tables of hostile inputs, and checks which body the
exported symbols run. CI runs these programs on its other builds with `meson test`, in
each build's own tree; this file builds them with the default flags, as the module
under test is built by the README's set-up."""
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import tavmesh_dev.bodies as listed
from tavmesh_dev.bodies import NEEDS, cpu_flags, running

pytestmark = pytest.mark.outside_leak_pass  # its work runs in other processes

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAMED_CASES = ROOT / "tests" / "named_cases.txt"


# The compilers and programs run without the sanitizer runtime that a sanitized test run
# preloads.
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    """The source tree configured by meson, where a C and a C++ compiler are found."""
    meson = shutil.which("meson")
    if meson is None:
        pytest.skip("meson, which builds the test programs, is not installed")
    for compiler in ("cc", "c++"):
        if shutil.which(compiler) is None:
            pytest.skip(f"no {compiler}: the test programs need a C and a C++ compiler")
    if np.lib.NumpyVersion(np.__version__) < "2.0.0":
        pytest.skip(f"meson configures the tree with NumPy 2, not this NumPy {np.__version__}")
    folder = tmp_path_factory.mktemp("kernel-bodies")
    made = subprocess.run([meson, "setup", str(folder), str(ROOT)], capture_output=True, text=True,
                          env=ENV)
    assert made.returncode == 0, made.stdout + made.stderr
    # meson.build's meson_version must admit no meson that lacks what the build uses.
    assert "uses features which were added in newer versions" not in made.stdout, made.stdout
    return meson, folder


def built_and_run(build, program, *arguments):
    meson, folder = build
    made = subprocess.run([meson, "compile", "-C", str(folder), program], capture_output=True,
                          text=True, env=ENV)
    assert made.returncode == 0, made.stdout + made.stderr
    return subprocess.run([str(folder / program), *map(str, arguments)], capture_output=True,
                          text=True, env=ENV)


@pytest.fixture(scope="module")
def program_run(build):
    return built_and_run(build, "kernel_bodies", NAMED_CASES)


def test_a_c_program_includes_the_header_and_calls_both_symbols(build):
    run = built_and_run(build, "c_header")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == "deposit from C: right; interpolation from C: right\n"


def test_every_body_gives_the_bits_of_the_model_and_of_the_scalar_body(program_run):
    assert program_run.returncode == 0, program_run.stdout + program_run.stderr
    assert "calls compared with the scalar body" in program_run.stdout


def bodies(run, which):
    """The bodies that the program's line names: "of this build" or "that run on this
    CPU"."""
    line = next(line for line in run.stdout.splitlines()
                if line.startswith(f"bodies {which}:"))
    return line.split(":")[1].split()


def test_the_bodies_whose_features_the_cpu_has_run_and_the_first_takes_the_exported_calls(
        program_run):
    built = bodies(program_run, "of this build")
    assert built == [name for name, _ in listed.bodies() if name in built]
    runnable = [name for name in built if NEEDS[name] <= cpu_flags()]
    assert bodies(program_run, "that run on this CPU") == runnable
    for name in set(built) - set(runnable):
        assert (f"the {name} body does not run on this CPU, which lacks its instructions: it is "
                "not tested here") in program_run.stdout.splitlines()
    assert f"the exported symbols run the {runnable[0]} body on this CPU" in program_run.stdout


def test_the_body_the_benchmarks_name_is_the_one_the_exported_symbols_run(program_run):
    built = bodies(program_run, "of this build")
    if any(name not in built for name, _ in listed.bodies() if NEEDS[name] <= cpu_flags()):
        pytest.skip("this build lacks a body of the list that this CPU runs")
    assert f"the exported symbols run the {running()} body on this CPU" in program_run.stdout


# A particle on a node deposits all its charge there, which this table denies.
WRONG = ("deposit_cic | on a node, wrongly | nx=4 ny=4 x_min=0 y_min=0 dx=1 dy=1 q=2 x=1 y=2"
         " rho=0 | rho=0\n")


def test_a_named_case_that_no_body_gives_fails_the_run_and_the_claim(build, tmp_path):
    table = tmp_path / "named_cases.txt"
    table.write_text(WRONG)
    run = built_and_run(build, "kernel_bodies", table)
    assert run.returncode == 1, run.stdout + run.stderr
    failed = [line for line in run.stderr.splitlines() if line.startswith("FAIL")]
    assert failed == [f"FAIL on a node, wrongly: {body} body"
                      for body in bodies(run, "that run on this CPU")] + [
        "FAIL on a node, wrongly: the exported symbols"]
    assert "the exported symbols run" not in run.stdout


def test_a_table_that_cannot_be_read_fails_the_run(build, tmp_path):
    table = tmp_path / "named_cases.txt"
    table.write_text("# a comment\n\n" + WRONG.replace("q=2", "q=two"))
    run = built_and_run(build, "kernel_bodies", table)
    assert run.returncode == 1, run.stdout + run.stderr
    assert f"FAIL the named cases: {table}:3: not a value: 'two'" in run.stderr.splitlines()
    assert "the exported symbols run" not in run.stdout
