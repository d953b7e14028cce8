"""The benchmark scripts run end to end (their small versions), where their peers are installed,
and leave the committed tables as they are."""
import importlib.util
import itertools
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from test_mpi import ENDS_PAST_THE_BOUND

pytestmark = pytest.mark.outside_leak_pass  # its work runs in other processes

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"


def run_quick(script, *arguments):
    """The benchmark bench/SCRIPT.py's small run, as a module from the tree's root."""
    return subprocess.run([sys.executable, "-m", f"bench.{script}", *arguments, "--quick"],
                          capture_output=True, text=True, cwd=ROOT, timeout=600, check=False)


@pytest.fixture
def committed_tables():
    """A small run prints its tables and writes none: the files that hold the full runs'
    tables are as they were."""
    files = [*BENCH.glob("*.md"), ROOT / "README.md"]
    before = {path: path.read_bytes() for path in files}
    yield
    assert [path.name for path in files if path.read_bytes() != before[path]] == []


@pytest.mark.usefixtures("committed_tables")
def test_benchmark_runs_quick():
    pytest.importorskip("numba", reason="numba, a test extra, is not installed")
    pytest.importorskip("scipy", reason="SciPy, a test extra, is not installed")
    run = run_quick("peers")
    assert run.returncode == 0, run.stderr
    for line in ("particles on a 128 x 128 grid", "particles on a 256 x 256 grid",
                 "| interpolation kernel, cell-sorted |", "| deposition call, random |",
                 "| per call, 16 particles, 64 x 64, interpolate |",
                 "numba gives them for both routines"):
        assert line in run.stdout
    if shutil.which("cc") is None:
        assert "No C compiler (cc) found" in run.stdout
    else:
        for line in ("| deposition call, random, 128 x 128 |",
                     "| interpolation kernel, random, 256 x 256 |", "Core clock"):
            assert line in run.stdout
        assert "memory_loops.c" not in run.stderr, run.stderr  # cc -Wall -Wextra warned


@pytest.mark.usefixtures("committed_tables")
def test_step_benchmark_runs_quick():
    pytest.importorskip("numba", reason="numba, a test extra, is not installed")
    run = run_quick("step")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert re.fullmatch(r"all-numba / tavmesh: 64 start \d+\.\d\d, 64 random \d+\.\d\d, "
                        r"128 start \d+\.\d\d, 128 random \d+\.\d\d", lines[-1]), lines[-1]
    assert any(line.startswith("Step-0 field, 128 x 128: all-numba against tavmesh")
               for line in lines)
    rows = ["| 64 x 64, start |", "| 128 x 128, random | all-numba |"]
    if importlib.util.find_spec("mpi4py"):
        rows.append("| 128 x 128, random | one MPI rank |")
    for row in rows:
        assert any(line.startswith(row) for line in lines), row


@pytest.mark.usefixtures("committed_tables")
def test_copies_benchmark_runs_quick():
    run = run_quick("copies")
    assert run.returncode == 0, run.stderr
    rows = {tuple(cell.strip() for cell in line.split("|")[1:3]): line
            for line in run.stdout.splitlines() if line.startswith("| ") and "---" not in line}
    for routine in ("deposit_cic", "interpolate_electric_field"):
        assert rows[routine, "ready arrays"].endswith("| 1.00 |")
        for copied in ("particles as columns of an (N, 2) array", "particles as float32",
                       "particles as lists"):
            assert (routine, copied) in rows
    for copied in ("field grids in C order", "field grids as float32"):
        assert ("interpolate_electric_field", copied) in rows
        assert ("deposit_cic", copied) not in rows  # rho is never copied


@pytest.mark.usefixtures("committed_tables")
def test_builds_benchmark_runs_quick(tmp_path):
    import tavmesh
    # The installed build against a copy of itself, which imports as a module of its own.
    other = tmp_path / pathlib.Path(tavmesh.__file__).name
    shutil.copy(tavmesh.__file__, other)
    run = run_quick("builds", str(other))
    assert run.returncode == 0, run.stderr
    rows = [line for line in run.stdout.splitlines()
            if line.startswith("| ") and line.endswith(("| yes |", "| NO |"))]
    assert len(rows) == 10 and all(row.endswith("| yes |") for row in rows), run.stdout
    assert any(row.startswith("| interpolation kernel, random, 256 x 256 |") for row in rows)


@pytest.mark.usefixtures("committed_tables", "mpiexec")
def test_threads_benchmark_runs_quick():
    run = run_quick("threads")
    assert run.returncode == 0, run.stderr
    assert "65,536 electrons on 64 x 64 cells, ms per step" in run.stdout
    rows = [line for line in run.stdout.splitlines() if line.startswith("| ")]
    assert [row.split(" | ")[0] for row in rows[1:]] == ["| 1", "| 2"], run.stdout


@pytest.mark.usefixtures("committed_tables", "mpiexec")
def test_decomposition_benchmark_runs_quick():
    if not (ROOT / ".git").exists():
        pytest.skip("not a git checkout: the benchmark takes the earlier demo from git")
    run = run_quick("decomposition", "HEAD")  # a commit every clone has
    assert run.returncode == 0, run.stderr
    assert "the earlier demo from HEAD" in run.stdout
    rows = [line for line in run.stdout.splitlines() if line.startswith("| 64 x 64 |")]
    assert [row.split(" | ")[1] for row in rows] == ["1", "2"], run.stdout


@pytest.mark.usefixtures("committed_tables", "mpiexec")
def test_scaling_benchmark_runs_quick():
    run = run_quick("mpi_scaling")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    tables = {"Strong scaling, 65,536 electrons on 64 x 64 cells": ["| 1 |", "| 2 |"],
              "Weak scaling, about 65,536 electrons per rank": ["| 1 | 64 x 64 | 65,536 |",
                                                                "| 2 | 90 x 90 | 129,600 |"]}
    for heading, rows in tables.items():
        at = next(k for k, line in enumerate(lines) if line.startswith(heading))
        table = list(itertools.takewhile(bool, lines[at + 2:]))
        for row in rows:
            assert any(line.startswith(row) for line in table), (heading, row)


@pytest.mark.usefixtures("committed_tables", "mpiexec")
def test_hosts_benchmark_runs_quick():
    from tavmesh_dev import simulated_hosts as hosts
    if hosts.missing():
        pytest.skip(hosts.missing())
    run = run_quick("mpi_hosts")
    assert run.returncode == 0, run.stderr
    for row in ("| 2 x 2 |", "| 4 x 2 |", "| 8192 x 8192 | 1024 | 64 |"):
        assert any(line.startswith(row) for line in run.stdout.splitlines()), row


@pytest.mark.timed
@pytest.mark.usefixtures("committed_tables", "mpiexec")
def test_faults_benchmark_runs_quick():
    """Each fault ends the job with a non-zero status (which one depends on what the
    launcher hears of first) within the watchdog's bound of the small run and the time
    past it that a stalled job takes to end, and leaves nothing of it on any host."""
    from tavmesh_dev import simulated_hosts as hosts
    if hosts.missing():
        pytest.skip(hosts.missing())
    run = run_quick("mpi_faults")
    assert run.returncode == 0, run.stderr
    rows = {cells[0]: cells[2:] for cells in (
        [cell.strip() for cell in line.split("|")[1:-1]] for line in run.stdout.splitlines()
        if line.startswith("| ") and "the third host" in line)}
    assert set(rows) == {"the third host dies", "a rank of the third host dies",
                         "the third host's link is cut"}, run.stdout
    bound = float(re.search(r"the watchdog's bound ([\d.]+) s", run.stdout)[1])
    for fault, (took, status, left) in rows.items():
        assert took and float(took) < bound + ENDS_PAST_THE_BOUND, (fault, took, left)
        assert int(status) != 0 and left == "nothing", (fault, status, left)


@pytest.mark.usefixtures("committed_tables", "mpiexec")
def test_checkpoints_benchmark_runs_quick():
    pytest.importorskip("h5py", reason="h5py, a test extra, is not installed")
    pytest.importorskip("openpmd_api", reason="openpmd-api, a test extra, is not installed")
    run = run_quick("checkpoints")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    for row in ("| 1 | ", "| 2 | ", "| 64 x 64 | 1 | ", "| 64 x 64 | 2 | "):
        assert any(line.startswith(row) for line in lines), row
    assert all(len(line.split("|")) == 11 for line in lines if line.startswith("| 64 x 64 |"))


NEON_TOOLS = ("aarch64-linux-gnu-g++", "aarch64-linux-gnu-objdump", "qemu-aarch64-static",
              "llvm-mca-19")


@pytest.mark.usefixtures("committed_tables")
@pytest.mark.skipif(not all(map(shutil.which, NEON_TOOLS)),
                    reason="the estimate needs " + ", ".join(NEON_TOOLS))
def test_neon_estimate_runs_quick():
    run = run_quick("neon_estimate")
    assert run.returncode == 0, run.stderr
    rows = [line for line in run.stdout.splitlines() if line.startswith("| deposition")
            or line.startswith("| interpolation")]
    assert len(rows) == 5, run.stdout


def test_the_neon_body_is_listed_where_its_estimate_says_it_pays():
    import tavmesh_dev.bodies
    pays = "it is listed for aarch64" in (BENCH / "neon.md").read_text()
    assert pays == ("neon" in dict(tavmesh_dev.bodies.bodies()))
