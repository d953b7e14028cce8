"""The MPI demo across two processes: the plasma frequency, and the ranks' charge grid
and fields against a single process's."""
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "mpi_plasma_oscillation.py"


def test_two_ranks_oscillate_and_agree_with_one_process():
    pytest.importorskip("mpi4py", reason="mpi4py, the mpi extra, is not installed")
    mpiexec = shutil.which("mpiexec")
    if mpiexec is None:
        pytest.skip("no mpiexec: install the mpi extra (pip install '.[mpi]') or a system MPI")
    run = subprocess.run([mpiexec, "-n", "2", sys.executable, str(DEMO), "--cells", "32",
                          "--per-cell-axis", "2", "--periods", "3", "--verify"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("2 ranks, 4,096 electrons")
    difference = float(re.search(r"relative difference\s+= ([\d.]+)%", run.stdout)[1])
    assert difference < 2.0
    grid = float(re.search(r"single process: relative difference (\S+)", run.stdout)[1])
    assert grid <= 1e-12
    assert "fields against a single process: bit-identical True" in run.stdout
