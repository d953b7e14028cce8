"""The import: the binding of NumPy's API table, beside whichever NumPy is installed
and against tables the module cannot use, and the import when memory runs out, where
each allocation that the module's loading and initialisation make fails in turn and the
import either fails with an ordinary exception or gives the whole working module, never
SystemError, never a crash."""
import ctypes
import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import pytest

import tavmesh

pytestmark = pytest.mark.outside_leak_pass  # its work runs in other processes

TESTS = pathlib.Path(__file__).resolve().parent
# The scripts run in tests/, whose models take what they share with the benchmarks from
# tavmesh_dev, in the tree's root.
SCRIPT_PATH = os.pathsep.join(filter(None, [str(TESTS.parent), os.environ.get("PYTHONPATH")]))
NUMPY2 = np.lib.NumpyVersion(np.__version__) >= "2.0.0"


def run_python(*arguments):
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True,
                          cwd=TESTS, timeout=300, env={**os.environ, "PYTHONPATH": SCRIPT_PATH})


def test_the_bound_table_is_the_running_numpys_own():
    home = "numpy._core._multiarray_umath" if NUMPY2 else "numpy.core._multiarray_umath"
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = get_pointer(sys.modules[home]._ARRAY_API, None)
    bound = ctypes.c_void_p.in_dll(ctypes.CDLL(tavmesh.__file__), "_npy_f2py_ARRAY_API").value
    assert bound == table


# Each way in which a program may first meet NumPy: tavmesh before NumPy, NumPy's own
# module for NumPy 2's table loaded first (beside NumPy 1.26, its module for NumPy 2's
# pickles), tavmesh first where numpy.core cannot be found, as beside a NumPy 2 that has
# dropped it, with every warning an error.
@pytest.mark.parametrize("first", [
    "import tavmesh; import numpy as np",
    "import numpy as np; import tavmesh",
    "import numpy._core._multiarray_umath; import tavmesh; import numpy as np",
    pytest.param("import sys; sys.modules['numpy.core'] = None; import tavmesh; "
                 "import numpy as np",
                 marks=pytest.mark.skipif(not NUMPY2, reason="NumPy 1.26 itself cannot be "
                                                             "imported without numpy.core")),
])
def test_the_import_works_and_warns_of_nothing_whatever_comes_first(first):
    code = first + """
rho = np.zeros((3, 3), order="F")
tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, np.array([0.5]), [1.25], 4.0, rho)
print(rho.ravel(order="F").tolist())
"""
    run = run_python("-W", "error", "-X", "dev", "-c", code)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == "[0.0, 0.0, 0.0, 1.5, 1.5, 0.0, 0.5, 0.5, 0.0]\n"


def test_import_fails_cleanly_without_numpy():
    run = run_python("-c", "import sys; sys.modules['numpy'] = None; import tavmesh")
    assert run.returncode == 1
    lines = run.stderr.splitlines()
    # First the cause, printed (the last home tried), then the import's own failure.
    assert lines[0] == "ModuleNotFoundError: No module named 'numpy._core'; 'numpy' is not a package"
    assert lines[-1] == "ImportError: numpy.core.multiarray failed to import"


# Run with the arguments HOME API ABI FEATURE ENDIANNESS: puts a module under the name
# HOME, where the import looks for a NumPy's table, and empty ones under the names of
# its packages, so that no installed NumPy loads; then imports tavmesh. The module's
# _ARRAY_API is as API says ("missing", "not a capsule", "named capsule" or "capsule"),
# and the slots 0, 211 and 210 of its table report the ABI, the feature version and the
# byte order given. It prints the import's failure, whether tavmesh is left in
# sys.modules, and whether _npy_f2py_ARRAY_API holds the table (None where it is null).
FAKE_NUMPY = r'''
import ctypes
import importlib.util
import sys
import types

home, api, abi, feature, endianness = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
version = ctypes.CFUNCTYPE(ctypes.c_uint)
functions = {0: version(lambda: abi), 211: version(lambda: feature),
             210: ctypes.CFUNCTYPE(ctypes.c_int)(lambda: endianness)}
table = (ctypes.c_void_p * 212)(*(ctypes.cast(functions[slot], ctypes.c_void_p)
                                  if slot in functions else None for slot in range(212)))
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
numpy = types.ModuleType(home)
numpy.kept = functions, table
if api == "not a capsule":
    numpy._ARRAY_API = ctypes.addressof(table)
elif api != "missing":
    numpy._ARRAY_API = new_capsule(ctypes.addressof(table),
                                   b"other" if api == "named capsule" else None, None)
sys.modules.update({"numpy": types.ModuleType("numpy"),
                    home.rpartition(".")[0]: types.ModuleType(home.rpartition(".")[0]),
                    home: numpy})
try:
    import tavmesh
except ImportError as error:
    print(error)
path = importlib.util.find_spec("tavmesh").origin
print("tavmesh" in sys.modules)
bound = ctypes.c_void_p.in_dll(ctypes.CDLL(path), "_npy_f2py_ARRAY_API").value
print(bound == ctypes.addressof(table) if bound else None)
'''

NUMPY1_HOME, NUMPY2_HOME = "numpy.core._multiarray_umath", "numpy._core._multiarray_umath"
ABI_MESSAGE = "RuntimeError: module compiled against ABI version {:#x} but this version of numpy is {:#x}"
FEATURE_MESSAGE = (
    "RuntimeError: module compiled against API version 0xd but this version of numpy is 0xc . "
    "Check the section C-API incompatibility at the Troubleshooting ImportError section at "
    "https://numpy.org/devdocs/user/troubleshooting-importerror.html#c-api-incompatibility "
    "for indications on how to solve this problem .")


@pytest.mark.parametrize("home", [NUMPY1_HOME, NUMPY2_HOME])
@pytest.mark.parametrize("api, abi, feature, endianness, cause, bound", [
    ("missing", 0x1000009, 13, 1,
     "AttributeError: module '{home}' has no attribute '_ARRAY_API'", None),
    ("not a capsule", 0x1000009, 13, 1, "RuntimeError: _ARRAY_API is not PyCapsule object", None),
    ("named capsule", 0x1000009, 13, 1, "RuntimeError: _ARRAY_API is NULL pointer", None),
    ("capsule", 0x1000008, 13, 1, ABI_MESSAGE.format(0x1000009, 0x1000008), True),
    ("capsule", 0x100000a, 13, 1, ABI_MESSAGE.format(0x1000009, 0x100000a), True),
    ("capsule", 0x2000001, 21, 1, ABI_MESSAGE.format(0x2000000, 0x2000001), True),
    ("capsule", 0x3000000, 21, 1, ABI_MESSAGE.format(0x2000000, 0x3000000), True),
    ("capsule", 0x1000009, 12, 1, FEATURE_MESSAGE, True),
    ("capsule", 0x1000009, 13, 0, "RuntimeError: FATAL: module compiled as unknown endian", True),
    ("capsule", 0x2000000, 21, 2, "RuntimeError: FATAL: module compiled as little endian, but "
                                  "detected different endianness at runtime", True),
])
def test_a_table_the_module_cannot_use_fails_the_import(home, api, abi, feature, endianness,
                                                        cause, bound):
    run = run_python("-c", FAKE_NUMPY, home, api, str(abi), str(feature), str(endianness))
    assert run.returncode == 0, run.stderr
    # The cause is printed, then the import fails and leaves no module behind; the
    # table once bound stays bound.
    assert run.stderr.splitlines() == [cause.format(home=home)]
    assert run.stdout.splitlines() == ["numpy.core.multiarray failed to import", "False",
                                       str(bound)]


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
    pytest.importorskip("_testcapi", reason="this Python has no _testcapi, its C API test module")
    problems, failed, k = [], 0, 1
    while True:
        run = run_python("-c", ATTEMPTS, mode, tavmesh.__file__, str(k))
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
