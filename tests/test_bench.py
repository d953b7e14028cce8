"""The benchmark script runs end to end (its small version), where its peers are installed."""
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench" / "peers.py"


def test_benchmark_runs_quick():
    pytest.importorskip("numba", reason="numba, a bench extra, is not installed")
    pytest.importorskip("scipy")
    run = subprocess.run([sys.executable, str(BENCH), "--quick"], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    assert "| interpolation kernel, cell-sorted |" in run.stdout
    assert "numba gives them for both routines" in run.stdout
