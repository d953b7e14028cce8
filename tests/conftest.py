import ctypes
import gc
import shutil
import sys
import tracemalloc

import numpy as np
import pytest

import tavmesh


@pytest.fixture
def rng():
    return np.random.default_rng(20261222)


@pytest.fixture
def assert_no_leaks():
    """Runs routine(**arguments) once as given and once with each of the failing
    overrides, 2000 times over (more than 10^4 calls), and checks that the reference
    counts of every argument and of NumPy's float64 dtype, and the traced memory,
    stay where they were."""

    def check(routine, arguments, failing, rounds=2000):
        watched = [*arguments.values(), *(v for o in failing for v in o.values()),
                   np.dtype(np.float64)]

        def calls():
            routine(**arguments)
            for overrides in failing:
                try:
                    routine(**{**arguments, **overrides})
                except (TypeError, ValueError, tavmesh._tavmesh_error):
                    pass
                else:
                    raise AssertionError(f"{overrides} was accepted")

        calls()
        gc.collect()
        counts = [sys.getrefcount(o) for o in watched]
        tracemalloc.start()
        calls()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            calls()
        grown = tracemalloc.get_traced_memory()[0] - start
        tracemalloc.stop()
        gc.collect()
        assert [sys.getrefcount(o) for o in watched] == counts
        assert grown < 16 * 1024

    return check


@pytest.hookimpl(tryfirst=True)  # before pytest-xdist reads the groups
def pytest_collection_modifyitems(items):
    """Tests held to a bound in seconds run one at a time, in one process: two of them at
    once would each load the machine that the other's bound assumes."""
    for item in items:
        if item.get_closest_marker("timed"):
            item.add_marker(pytest.mark.xdist_group("timed"))


def pytest_sessionfinish(session):
    """Under LeakSanitizer (the sanitizer run in CI), report the memory that no one can
    reach once the tests are done; the report goes where ASAN_OPTIONS sends it."""
    check = getattr(ctypes.CDLL(None), "__lsan_do_recoverable_leak_check", None)
    if check is not None:
        gc.collect()
        check()


@pytest.fixture(scope="session")
def mpiexec():
    """The mpiexec on PATH, for the tests that launch MPI jobs; they skip without it or
    without mpi4py (the mpi extra)."""
    pytest.importorskip("mpi4py", reason="mpi4py, the mpi extra, is not installed")
    found = shutil.which("mpiexec")
    if found is None:
        pytest.skip("no mpiexec: install the mpi extra (pip install '.[mpi]') or a system MPI")
    return found
