"""CI's reading of LeakSanitizer's logs, .ci/leak_report.py: a block left unreachable
counts as tavmesh's only where a frame of its stack is in the module's own code. The
logs here come from a clone kept in a folder named tavmesh with its virtual environment
inside, as the README sets it up, where the paths of CPython's, NumPy's and SciPy's
frames name tavmesh too."""
import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.outside_leak_pass  # the report runs in a process of its own

REPORT = pathlib.Path(__file__).resolve().parent.parent / ".ci" / "leak_report.py"
SITE = ".venv/lib/python3.11/site-packages"
MODULE = "tavmesh.cpython-311-x86_64-linux-gnu.so"


def block(kind, frames):
    """One block as LeakSanitizer writes it, its frames with and without line
    information."""
    lines = [f"{kind} leak of 56 byte(s) in 1 object(s) allocated from:",
             ("    #0 0x7f3d2b8b4887 in __interceptor_malloc"
              " ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:145")]
    lines += [f"    #{k} 0x7f3d2b{k:06x} {frame}" for k, frame in enumerate(frames, 1)]
    return "\n".join(lines) + "\n"


def not_the_modules(clone):
    return [
        block("Direct", [
            "in PyMem_RawMalloc (/usr/bin/python3.11+0x1e3f4)",
            "in _PyObject_GC_New Objects/gcmodule.c:2292:10",
            (f"in _imp_create_dynamic ({clone}/.venv/bin/python3.11+0x2a1b0)"
             " (BuildId: 4f7b0c955c3d81d7cac1501a2498b69d1d82bfe7)"),
        ]),
        block("Indirect", [
            (f"in PyArray_NewFromDescr_int ({clone}/{SITE}/numpy/core/"
             "_multiarray_umath.cpython-311-x86_64-linux-gnu.so+0x1c5e2a)"),
            f" ({clone}/{SITE}/numpy.libs/libopenblas64_p-r0-0cf96a72.3.23.so+0x3f1a0)",
            "in PyObject_Vectorcall (/usr/bin/python3.11+0x155e21)",
        ]),
        # SciPy's F2PY modules have F2PY's runtime compiled in, as tavmesh has.
        block("Direct", [
            "in PyUnicode_FromFormat Objects/unicodeobject.c:3152",
            (f"in PyFortranObject_NewAsAttr ({clone}/{SITE}/scipy/interpolate/"
             "_dfitpack.cpython-311-x86_64-linux-gnu.so+0x3ef48)"),
            f"in PyFortranObject_New {clone}/{SITE}/numpy/f2py/src/fortranobject.c:97",
            "in _PyImport_LoadDynamicModuleWithSpec Python/importdl.c:169",
        ]),
    ]


def report(tmp_path, blocks):
    logs = tmp_path / "tavmesh" / "logs"
    logs.mkdir(parents=True)
    (logs / "leaks.4711").write_text(
        "=================================================================\n"
        "==4711==ERROR: LeakSanitizer: detected memory leaks\n\n" + "\n".join(blocks)
        + f"\nSUMMARY: AddressSanitizer: {56 * len(blocks)} byte(s) leaked in {len(blocks)}"
        " allocation(s).\n")
    return subprocess.run([sys.executable, str(REPORT), str(logs)], capture_output=True,
                          text=True)


def test_blocks_of_cpython_numpy_and_scipy_pass_in_a_clone_named_tavmesh(tmp_path):
    run = report(tmp_path, not_the_modules(tmp_path / "tavmesh"))
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == "3 unreachable blocks at the end of the tests, 0 allocated through tavmesh\n"


@pytest.mark.parametrize("frame", [
    "in f2py_rout_tavmesh_deposit_cic ({clone}/" + SITE + "/" + MODULE + "+0x5a2b)",
    "in f2py_rout_tavmesh_deposit_cic (/tmp/tmp.Jx1Kd0/module/" + MODULE + "+0x5a2b)",
    "in f2py_rout_tavmesh_deposit_cic {clone}/build/../pic/tavmeshmodule.cpp:412:17",
], ids=["the module's object", "a build's module", "its source"])
def test_a_block_allocated_through_the_module_fails_the_pass(tmp_path, frame):
    clone = tmp_path / "tavmesh"
    ours = block("Direct", ["in PyMem_Calloc (/usr/bin/python3.11+0x1e5a0)",
                            frame.format(clone=clone),
                            "in _PyEval_EvalFrameDefault (/usr/bin/python3.11+0x13b2c1)"])
    run = report(tmp_path, [*not_the_modules(clone), ours])
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stdout.startswith(
        "4 unreachable blocks at the end of the tests, 1 allocated through tavmesh\n" + ours)
