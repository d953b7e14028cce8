"""Every kernel body side by side: the C++ program tests/kernel_bodies.cpp, built by
meson from this source tree, runs each body the CPU has on named cases and on tables
of hostile inputs, and checks which body the exported symbols run."""
import os
import pathlib
import shutil
import subprocess

import pytest

pytestmark = pytest.mark.outside_leak_pass  # its work runs in other processes

ROOT = pathlib.Path(__file__).resolve().parent.parent


def cpu_has_avx2():
    return any(line.startswith("flags") and " avx2" in line
               for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines())


@pytest.fixture(scope="module")
def program_run(tmp_path_factory):
    meson = shutil.which("meson")
    if meson is None:
        pytest.skip("meson, which builds the test program, is not installed")
    build = tmp_path_factory.mktemp("kernel-bodies")
    # The compilers run without the sanitizer runtime that a sanitized test run preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    for step in (["setup", str(build), str(ROOT)], ["compile", "-C", str(build), "kernel_bodies"]):
        made = subprocess.run([meson, *step], capture_output=True, text=True, env=env)
        assert made.returncode == 0, made.stdout + made.stderr
    return subprocess.run([str(build / "kernel_bodies")], capture_output=True, text=True, env=env)


def test_every_body_gives_the_bits_of_the_model_and_of_the_scalar_body(program_run):
    assert program_run.returncode == 0, program_run.stdout + program_run.stderr
    assert "calls compared with the scalar body" in program_run.stdout


@pytest.mark.skipif(not cpu_has_avx2(), reason="this CPU has no AVX2")
def test_exported_symbols_run_the_avx2_body_on_a_cpu_with_avx2(program_run):
    assert "bodies that run here: avx2 scalar" in program_run.stdout
    assert "the exported symbols run the avx2 body on this CPU" in program_run.stdout
