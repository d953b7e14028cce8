"""The installed type information: mypy uses it, and it names the routines' arguments
as their doc strings do."""
import ast
import pathlib
import re
import subprocess
import sys

import pytest

import tavmesh

STUB = pathlib.Path(__file__).resolve().parent.parent / "tavmesh-stubs" / "__init__.pyi"
ROUTINES = ["deposit_cic", "interpolate_electric_field"]


def mypy(tmp_path, source):
    pytest.importorskip("mypy", reason="mypy, a test extra, is not installed")
    path = tmp_path / "use.py"
    path.write_text(source)
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict",
                           str(path)], capture_output=True, text=True, cwd=tmp_path)


CORRECT = """
import numpy as np
import numpy.typing as npt
import tavmesh

rho = np.zeros((4, 4), order="F")
tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], -1.0, rho, nx=4)
ex, ey = tavmesh.interpolate_electric_field(0.0, 3.0, 0.0, 3.0, [0.5], [0.5], rho, rho)
fields: tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] = (ex, ey)
try:
    tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], -1.0, rho, nx=5)
except tavmesh._tavmesh_error as error:
    message: str = str(error)
version: str = tavmesh.__version__
"""


def test_mypy_accepts_correct_use(tmp_path):
    run = mypy(tmp_path, CORRECT)
    assert run.returncode == 0, run.stdout


@pytest.mark.parametrize("call, complaint", [
    ("tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], -1.0)",
     'Missing positional argument "rho"'),
    ("tavmesh.interpolate_electric_field(0.0, 3.0, 0.0, 3.0, [0.5], [0.5], rho, rho, n_particle=1)",
     'Unexpected keyword argument "n_particle"'),
    ("total: float = tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], -1.0, rho)",
     'does not return a value'),
])
def test_mypy_flags_a_wrong_call(tmp_path, call, complaint):
    run = mypy(tmp_path, "import numpy as np\nimport tavmesh\n"
                         "rho = np.zeros((4, 4), order='F')\n" + call + "\n")
    assert run.returncode == 1 and complaint in run.stdout, run.stdout


@pytest.mark.parametrize("routine", ROUTINES)
def test_stub_names_the_arguments_of_the_doc_string(routine):
    first_line = getattr(tavmesh, routine).__doc__.splitlines()[0]
    inside = re.search(r"\((.*)\)", first_line)[1]
    documented = re.sub(r"[\[\]]", "", inside).split(",")
    stub = next(node for node in ast.parse(STUB.read_text()).body
                if isinstance(node, ast.FunctionDef) and node.name == routine)
    assert [a.arg for a in stub.args.args] == documented
    assert len(stub.args.defaults) == 3  # nx, ny and n_particles are optional
