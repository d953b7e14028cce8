"""The installed type information: mypy and basedpyright use it, and it names the
routines' arguments as their doc strings do."""
import ast
import pathlib
import re
import subprocess
import sys

import pytest

import tavmesh

pytestmark = pytest.mark.outside_leak_pass  # its work runs in other processes

STUB = pathlib.Path(__file__).resolve().parent.parent / "tavmesh-stubs" / "__init__.pyi"
ROUTINES = ["deposit_cic", "interpolate_electric_field"]

# Each checker as a user runs it, strict, on the installed distribution.
CHECKERS = {
    "mypy": ["-m", "mypy", "--no-incremental", "--strict"],
    "basedpyright": ["-m", "basedpyright", "--pythonpath", sys.executable],
}


def type_check(checker, tmp_path, source):
    pytest.importorskip(checker, reason=f"{checker}, a test extra, is not installed")
    path = tmp_path / "use.py"
    path.write_text(source)
    return subprocess.run([sys.executable, *CHECKERS[checker], str(path)],
                          capture_output=True, text=True, cwd=tmp_path)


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
except tavmesh._tavmesh_error as error:  # pyright: ignore[reportPrivateUsage]
    message: str = str(error)
version: str = tavmesh.__version__
"""


@pytest.mark.parametrize("checker", CHECKERS)
def test_checker_accepts_correct_use(tmp_path, checker):
    run = type_check(checker, tmp_path, CORRECT)
    assert run.returncode == 0, run.stdout


@pytest.mark.parametrize("call, complaint", [
    ("tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], -1.0)",
     {"mypy": 'Missing positional argument "rho"',
      "basedpyright": 'Argument missing for parameter "rho"'}),
    ("tavmesh.interpolate_electric_field(0.0, 3.0, 0.0, 3.0, [0.5], [0.5], rho, rho, n_particle=1)",
     {"mypy": 'Unexpected keyword argument "n_particle"',
      "basedpyright": 'No parameter named "n_particle"'}),
    ("total: float = tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], -1.0, rho)",
     {"mypy": 'does not return a value',
      "basedpyright": 'Type "None" is not assignable to declared type "float"'}),
    ("ex, ey, ez = tavmesh.interpolate_electric_field(0.0, 3.0, 0.0, 3.0, [0.5], [0.5], rho, rho)",
     {"mypy": "Need more than 2 values to unpack (3 expected)",
      "basedpyright": "Tuple size mismatch; expected 3 but received 2"}),
])
@pytest.mark.parametrize("checker", CHECKERS)
def test_checker_flags_a_wrong_call(tmp_path, checker, call, complaint):
    run = type_check(checker, tmp_path, "import numpy as np\nimport tavmesh\n"
                                        "rho = np.zeros((4, 4), order='F')\n" + call + "\n")
    assert run.returncode == 1 and complaint[checker] in run.stdout, run.stdout


@pytest.mark.parametrize("routine", ROUTINES)
def test_stub_names_the_arguments_of_the_doc_string(routine):
    first_line = getattr(tavmesh, routine).__doc__.splitlines()[0]
    inside = re.search(r"\((.*)\)", first_line)[1]
    documented = re.sub(r"[\[\]]", "", inside).split(",")
    stub = next(node for node in ast.parse(STUB.read_text()).body
                if isinstance(node, ast.FunctionDef) and node.name == routine)
    assert [a.arg for a in stub.args.args] == documented
    assert len(stub.args.defaults) == 3  # nx, ny and n_particles are optional
