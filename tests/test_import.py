"""The import when memory runs out: each allocation that the module's loading and
initialisation make fails in turn, and the import either fails with an ordinary
exception or gives the whole working module, never SystemError, never a crash."""
import pathlib
import signal
import subprocess
import sys

import pytest

import tavmesh

pytest.importorskip("_testcapi", reason="this Python has no _testcapi, its C API test module")

pytestmark = pytest.mark.outside_leak_pass  # its work runs in other processes

TESTS = pathlib.Path(__file__).resolve().parent

# Run with the arguments MODE PATH FIRST. For k = FIRST, FIRST + 1, ... it makes the
# module from PATH as the import does once it has found it, with the allocations after
# the k-th failing ("transient": the next one; "exhausted": all of them), until the
# module loads, which leaves it cached. The finding and the import lock come before, in
# CPython's own code: failing there tests CPython, and can leave importlib's lock for
# the module held. Before each attempt it prints "k"; after it, "k failed", or "k
# loaded to-come" (no allocation failed) or "k loaded hit", and then it checks the
# module. Anything else goes to stderr with a nonzero exit.
ATTEMPTS = r'''
import gc
import importlib.util
import itertools
import sys

import numpy as np
import _testcapi

from reference import deposit_cic, interpolate_electric_field

mode, path, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
found = importlib.util.spec_from_file_location("tavmesh", path)


def failure_to_come(k):
    """The next allocation succeeds and one of the k + 1 after it fails: the failing
    allocations are still ahead. Once past them, every allocation succeeds again."""
    try:
        object()
    except MemoryError:
        return False
    try:
        for _ in range(k + 1):
            object()
    except MemoryError:
        return True
    return False


def load(k):
    _testcapi.set_nomemory(k, k + 1 if mode == "transient" else 0)
    try:
        module = importlib.util.module_from_spec(found)
        return module, failure_to_come(k)
    finally:
        _testcapi.remove_mem_hooks()


def for_want_of_memory(error):
    """A MemoryError, itself or as the cause or context, or one of the module's two
    ImportErrors: after the NumPy import it needs failed (that prints its cause first),
    or after the module itself could not be made; never SystemError."""
    if isinstance(error, SystemError):
        return False
    if any(isinstance(e, MemoryError) for e in (error, error.__cause__, error.__context__)):
        return True
    return isinstance(error, ImportError) and str(error) in (
        "numpy.core.multiarray failed to import",
        "can't initialize module tavmesh (failed to import numpy)")


def check(module):
    names = {name for name in vars(module) if not name.startswith("__")}
    assert names == {"_tavmesh_error", "deposit_cic", "interpolate_electric_field"}, names
    assert module.__version__ == module.__f2py_numpy_version__ == "1.26.4"
    assert repr(module.deposit_cic) == "<fortran function deposit_cic>"
    # Each routine's name is held by its attributes alone (and by getrefcount's argument).
    for routine in (module.deposit_cic, module.interpolate_electric_field):
        holders = sys.getrefcount(routine.__dict__["__name__"]) - 1
        assert holders == 1, f"{routine!r}: {holders} references to its name"
    x, y = np.array([0.5, 1.25, 1.75]), np.array([0.75, 0.5, 1.5])
    rho = np.zeros((3, 3), order="F")
    module.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 2.0, rho)
    model = deposit_cic(3, 3, 0.0, 0.0, 1.0, 1.0, x.tolist(), y.tolist(), 2.0, [0.0] * 9)
    assert rho.ravel(order="F").tolist() == model
    grid = np.asfortranarray(np.arange(9.0).reshape(3, 3))
    fields = module.interpolate_electric_field(0.0, 2.0, 0.0, 2.0, x, y, grid, -grid)
    model = interpolate_electric_field(3, 3, 0.0, 2.0, 0.0, 2.0, x.tolist(), y.tolist(),
                                       grid.ravel(order="F").tolist(),
                                       (-grid).ravel(order="F").tolist())
    assert [f.tolist() for f in fields] == list(model)
    # The class in the namespace is the one the routines raise.
    try:
        module.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 2.0, rho, nx=4)
    except module._tavmesh_error:
        pass
    else:
        raise AssertionError("nx=4 was accepted")
    # The inits before, failed or undone by the import, have released their classes.
    gc.collect()
    classes = [c for c in Exception.__subclasses__() if c.__module__ == "tavmesh"]
    assert classes == [module._tavmesh_error], classes


for k in itertools.count(first):
    print(k, flush=True)
    try:
        module, to_come = load(k)
    except Exception as error:
        if not for_want_of_memory(error):
            raise
        print(k, "failed", flush=True)
        continue
    print(k, "loaded", "to-come" if to_come else "hit", flush=True)
    check(module)
    break
'''


def why(run):
    if run.returncode < 0:
        return f"killed by {signal.Signals(-run.returncode).name}"
    # The last line of the traceback, or the sanitizer's summary before its "==pid==".
    return [line for line in run.stderr.splitlines() if not line.startswith("==")][-1]


# CPython 3.13.0 crashes on its own once PyInit_tavmesh has returned: when an allocation
# for the key of its cache of single-phase extension modules fails, _extensions_cache_set
# goes on to _Py_hashtable_set with a NULL key, and hashing it is a SIGSEGV (in strlen,
# under hashtable_hash_str, from import_run_extension).
@pytest.mark.skipif(sys.version_info[:2] == (3, 13),
                    reason="CPython 3.13 itself crashes when the key of its extension cache "
                           "cannot be allocated (_Py_hashtable_set with a NULL key)")
@pytest.mark.parametrize("mode", ["transient", "exhausted"])
def test_import_fails_cleanly_or_completes_whichever_allocation_fails(mode):
    problems, failed, k = [], 0, 1
    while True:
        run = subprocess.run([sys.executable, "-c", ATTEMPTS, mode, tavmesh.__file__, str(k)],
                             cwd=TESTS, capture_output=True, text=True, timeout=300)
        lines = [line.split() for line in run.stdout.splitlines()]
        assert lines, run.stderr
        failed += sum(line[1:] == ["failed"] for line in lines)
        last = lines[-1]
        if run.returncode != 0:
            problems.append(f"k={last[0]}: {why(run)}")
        if last[1:] == ["loaded", "to-come"]:
            break
        # A crash or a load ends the run; the next one goes on from the k after it.
        k = int(last[0]) + 1
    assert not problems, "\n".join(problems)
    assert failed, "no attempt failed: the allocations did not fail"
