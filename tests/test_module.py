"""The module as Python and the dynamic linker see it: namespace, routine objects,
exported symbols, and the kernel called through its plain C symbol."""
import ctypes
import importlib.metadata
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tavmesh
from tavmesh_dev.exported import ExportedKernels
from reference import DEPOSIT_NAMES, INTERPOLATE_NAMES
from reference import deposit_cic as model_deposit
from reference import interpolate_electric_field as model_interpolate

# What the doc strings say of each routine, in F2PY's words: of each argument that is
# not an input float, of each optional extent's default, and of the results. The names
# and their order are the routines' own (reference.py).
PARTICLES = "rank-1 array('d') with bounds (n_particles)"
GRID = "rank-2 array('d') with bounds (nx,ny)"
DOCUMENTED = {
    "deposit_cic": dict(
        names=DEPOSIT_NAMES,
        arrays={"x": "input " + PARTICLES, "y": "input " + PARTICLES, "rho": "in/output " + GRID},
        defaults=["shape(rho, 0)", "shape(rho, 1)", "shape(x, 0)"],
        results={}),
    "interpolate_electric_field": dict(
        names=INTERPOLATE_NAMES,
        arrays={"x_particles": "input " + PARTICLES, "y_particles": "input " + PARTICLES,
                "ex_grid": "input " + GRID, "ey_grid": "input " + GRID},
        defaults=["shape(ex_grid, 0)", "shape(ex_grid, 1)", "shape(x_particles, 0)"],
        results={"ex_interp": PARTICLES, "ey_interp": PARTICLES}),
}


def documented(name):
    """The routine's doc string and its line of the module's, as F2PY writes them."""
    d = DOCUMENTED[name]
    required, optional = d["names"][:8], d["names"][8:]
    returns = ",".join(d["results"]) + " = " if d["results"] else ""
    signature = f"{returns}{name}({','.join(required)},[{','.join(optional)}])"
    sections = [
        signature,
        f"Wrapper for ``{name}``.",
        "Parameters\n----------\n"
        + "\n".join(f"{n} : {d['arrays'].get(n, 'input float')}" for n in required),
        "Other Parameters\n----------------\n"
        + "\n".join(f"{n} : input int, optional\n    Default: {default}"
                    for n, default in zip(optional, d["defaults"])),
    ]
    if d["results"]:
        sections.append("Returns\n-------\n"
                        + "\n".join(f"{n} : {what}" for n, what in d["results"].items()))
    with_defaults = ",".join(f"{n}={default}" for n, default in zip(optional, d["defaults"]))
    return "\n\n".join(sections), f"    {returns}{name}({','.join(required)},{with_defaults})\n"


ROUTINES = ["deposit_cic", "interpolate_electric_field"]
KERNELS = [name + "_" for name in ROUTINES]
MODULE_DOC = ("This module 'tavmesh' is auto-generated with f2py (version:1.26.4).\nFunctions:\n"
              + "".join(documented(name)[1] for name in ROUTINES) + ".")


def test_namespace():
    assert tavmesh.__version__ == "1.26.4"
    assert tavmesh.__f2py_numpy_version__ == "1.26.4"
    assert tavmesh.__doc__ == MODULE_DOC
    names = [k for k in vars(tavmesh) if k not in ("__name__", "__doc__", "__loader__",
                                                    "__package__", "__spec__", "__file__")]
    assert sorted(names) == sorted(["__version__", "__f2py_numpy_version__", "_tavmesh_error",
                                    *ROUTINES])
    assert [k for k in names if k in ROUTINES] == ROUTINES
    assert not hasattr(tavmesh, "error")


def test_error_class():
    error = tavmesh._tavmesh_error
    assert issubclass(error, Exception) and error.__bases__ == (Exception,)
    assert (error.__name__, error.__module__) == ("error", "tavmesh")


@pytest.mark.parametrize("name", ROUTINES)
def test_routine_object(name):
    routine = getattr(tavmesh, name)
    assert type(routine).__name__ == "fortran"
    assert repr(routine) == f"<fortran function {name}>"
    assert routine.__name__ == f"function {name}"
    assert routine.__doc__ == documented(name)[0] + "\n"


def test_routine_attribute_rules():
    routine = tavmesh.deposit_cic
    with pytest.raises(AttributeError, match="^over-writing fortran routine$"):
        routine.deposit_cic = 1
    with pytest.raises(AttributeError, match="^delete non-existing fortran attribute$"):
        del routine.no_such_attribute
    routine.note = "kept"
    try:
        assert routine.__dict__["note"] == "kept"
    finally:
        del routine.note
    with pytest.raises(AttributeError):
        routine.no_such_attribute


def symbol_address(name):
    return ctypes.cast(getattr(ctypes.CDLL(tavmesh.__file__), name), ctypes.c_void_p).value


def test_cpointer_holds_the_kernel_address():
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    for routine, kernel in zip(ROUTINES, KERNELS):
        capsule = getattr(tavmesh, routine)._cpointer
        assert get_pointer(capsule, None) == symbol_address(kernel)


F2PY_RUNTIME = {
    "PyFortran_Type", "PyFortranObject_New", "PyFortranObject_NewAsAttr",
    "F2PyDict_SetItemString", "F2PySwapThreadLocalCallbackPtr", "F2PyGetThreadLocalCallbackPtr",
    "F2PyCapsule_FromVoidPtr", "F2PyCapsule_AsVoidPtr", "F2PyCapsule_Check",
    "ndarray_from_pyobj", "array_from_pyobj", "copy_ND_array", "f2py_describe", "f2py_size_impl",
}


def test_the_distribution_declares_its_licence_and_ships_both_notices():
    found = importlib.metadata.metadata("tavmesh")
    assert found["License-Expression"] == "BSD-3-Clause"
    assert sorted(found.get_all("License-File")) == ["LICENSE", "LICENSES_bundled/numpy-LICENSE.txt"]
    files = {str(f) for f in importlib.metadata.files("tavmesh")}
    assert {"tavmesh-" + found["Version"] + ".dist-info/licenses/" + name
            for name in found.get_all("License-File")} <= files


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_interface_is_exported():
    listing = subprocess.run(["nm", "-D", "--defined-only", tavmesh.__file__],
                             capture_output=True, text=True, check=True).stdout
    # A build with AddressSanitizer adds an ODR indicator beside each exported variable.
    exported = {line.split()[-1] for line in listing.splitlines()
                if line.strip() and not line.split()[-1].startswith("__odr_asan.")}
    ours = exported - F2PY_RUNTIME
    assert ours == {"PyInit_tavmesh", "_npy_f2py_ARRAY_API", *KERNELS}


# A library that exports every name the module does but PyInit_tavmesh, loaded before it
# with RTLD_GLOBAL, so that the dynamic linker would hand it the module's own references:
# each of its functions names itself and ends the process, its data are zeros.
DATA = ["PyFortran_Type", "_npy_f2py_ARRAY_API"]
IMPOSTOR = "\n".join([
    "#include <string.h>",
    "#include <unistd.h>",
    "static void called(const char *name) { write(2, name, strlen(name)); _exit(70); }",
    *(f'void {name}(void) {{ called("the impostor\'s {name} was called\\n"); }}'
      for name in sorted(F2PY_RUNTIME - set(DATA)) + KERNELS),
    *(f"unsigned char {name}[1024];" for name in DATA),
])

# Run with the impostor's path: loads it, then tavmesh, calls both routines and prints
# what they gave, whether the routine object's address is the module's own kernel, and
# whether the impostor's data are still zeros.
IMPOSTOR_FIRST = r'''
import ctypes
import sys

impostor = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
import numpy as np
import tavmesh

x, y = [0.5, 1.25, 1.75], [0.75, 0.5, 1.5]
rho = np.zeros((3, 3), order="F")
tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 2.0, rho)
print(rho.ravel(order="F").tolist())
grid = np.asfortranarray(np.arange(9.0).reshape(3, 3))
print([f.tolist() for f in tavmesh.interpolate_electric_field(0.0, 2.0, 0.0, 2.0, x, y, grid,
                                                              -grid)])
get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
kernel = ctypes.CDLL(tavmesh.__file__).deposit_cic_
print(get_pointer(tavmesh.deposit_cic._cpointer, None) == ctypes.cast(kernel, ctypes.c_void_p).value)
print([bytes((ctypes.c_ubyte * 1024).in_dll(impostor, name)) == bytes(1024)
       for name in sys.argv[2:]])
'''


@pytest.mark.skipif(shutil.which("cc") is None, reason="no cc: the test compiles a library")
@pytest.mark.outside_leak_pass  # its work runs in other processes
def test_a_library_loaded_first_with_the_same_names_does_not_take_the_modules_calls(tmp_path):
    source, library = tmp_path / "impostor.c", tmp_path / "libimpostor.so"
    source.write_text(IMPOSTOR)
    # The compiler runs without the sanitizer runtime that a sanitized test run preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True,
                   env=env)
    run = subprocess.run([sys.executable, "-c", IMPOSTOR_FIRST, str(library), *DATA],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert (run.returncode, run.stderr) == (0, "")
    x, y = [0.5, 1.25, 1.75], [0.75, 0.5, 1.5]
    grid = np.arange(9.0).reshape(3, 3).ravel(order="F").tolist()
    assert run.stdout.splitlines() == [
        str(model_deposit(3, 3, 0.0, 0.0, 1.0, 1.0, x, y, 2.0, [0.0] * 9)),
        str(list(model_interpolate(3, 3, 0.0, 2.0, 0.0, 2.0, x, y, grid, [-g for g in grid]))),
        "True", str([True] * len(DATA))]


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump is not installed")
def test_the_avx2_body_keeps_its_prefetches():
    # Each deposition traversal that prefetches fetches 4 lines per particle and the
    # interpolation's 8; a compiler keeps at least 16 prefetch instructions for them at
    # any optimisation level, unless it drops them all, as GCC does at -O2 when the
    # function that issues them is not inlined.
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", tavmesh.__file__],
                             capture_output=True, text=True, check=True).stdout
    if "%ymm" not in listing:
        pytest.skip("this build has no AVX2 body")
    assert listing.count("prefetcht0") >= 16


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_the_module_reads_no_files():
    listing = subprocess.run(["nm", "-D", "--undefined-only", tavmesh.__file__],
                             capture_output=True, text=True, check=True).stdout
    imported = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}
    file_functions = {"fopen", "fopen64", "open", "open64", "openat", "openat64", "read", "fread",
                      "fscanf", "__isoc99_fscanf", "fgets", "getline", "fclose", "close"}
    assert not imported & file_functions


EXPORTED = ExportedKernels(tavmesh.__file__)


def test_deposit_kernel_through_its_symbol(rng):
    x, y = rng.uniform(-1, 6, 300), rng.uniform(-1, 5, 300)
    rho = np.asfortranarray(rng.standard_normal((6, 5)))
    expected = model_deposit(6, 5, 0.0, 0.0, 1.0, 1.0, x[:200].tolist(), y[:200].tolist(),
                             0.5, rho.ravel(order="F").tolist())
    EXPORTED.deposit_cic(6, 5, 0.0, 0.0, 1.0, 1.0, x, y, 0.5, 200, rho)
    assert rho.ravel(order="F").tolist() == expected


@pytest.mark.parametrize("n", [0, -1, -(2**31)])
def test_deposit_kernel_reads_nothing_more_without_particles(n):
    # Null addresses for everything but the counts: any read would crash.
    EXPORTED.deposit_cic(4, 4, None, None, None, None, None, None, None, n, None)


def test_interpolation_kernel_writes_only_the_first_n_particles(rng):
    x, y = rng.uniform(-1, 4, 300), rng.uniform(-1, 3, 300)
    ex_grid = np.asfortranarray(rng.standard_normal((5, 4)))
    ey_grid = np.asfortranarray(rng.standard_normal((5, 4)))
    ex, ey = np.full(300, 7.0), np.full(300, 7.0)
    EXPORTED.interpolate_electric_field(5, 4, 200, 0.0, 4.0, 0.0, 3.0, x, y, ex_grid,
                                        ey_grid, ex, ey)
    expected = model_interpolate(5, 4, 0.0, 4.0, 0.0, 3.0, x[:200].tolist(), y[:200].tolist(),
                                 ex_grid.ravel(order="F").tolist(),
                                 ey_grid.ravel(order="F").tolist())
    assert ex[:200].tolist() == expected[0] and ey[:200].tolist() == expected[1]
    assert ex[200:].tolist() == ey[200:].tolist() == [7.0] * 100


@pytest.mark.parametrize("n", [0, -1, -(2**31)])
def test_interpolation_kernel_writes_nothing_without_particles(n):
    ex, ey = np.full(3, 7.0), np.full(3, 7.0)
    EXPORTED.interpolate_electric_field(3, 3, n, 0.0, 2.0, 0.0, 2.0, None, None, None,
                                        None, ex, ey)
    assert ex.tolist() == ey.tolist() == [7.0] * 3

