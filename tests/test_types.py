"""The installed type information: mypy and basedpyright use it, and it names the
routines' arguments as their doc strings do."""
import ast
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

import tavmesh

pytestmark = [
    pytest.mark.outside_leak_pass,  # its work runs in other processes
    pytest.mark.xdist_group("type checkers"),  # one process runs them, once each
]

STUB = pathlib.Path(__file__).resolve().parent.parent / "tavmesh-stubs" / "__init__.pyi"
ROUTINES = ["deposit_cic", "interpolate_electric_field"]

# Each checker as a user runs it, strict, on the installed distribution.
CHECKERS = {
    "mypy": ["-m", "mypy", "--no-incremental", "--strict"],
    "basedpyright": ["-m", "basedpyright", "--pythonpath", sys.executable],
}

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

WRONG_CALLS = {
    "tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], -1.0)":
        {"mypy": 'Missing positional argument "rho"',
         "basedpyright": 'Argument missing for parameter "rho"'},
    "tavmesh.interpolate_electric_field(0.0, 3.0, 0.0, 3.0, [0.5], [0.5], rho, rho, n_particle=1)":
        {"mypy": 'Unexpected keyword argument "n_particle"',
         "basedpyright": 'No parameter named "n_particle"'},
    "total: float = tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], -1.0, rho)":
        {"mypy": 'does not return a value',
         "basedpyright": 'Type "None" is not assignable to declared type "float"'},
    "ex, ey, ez = tavmesh.interpolate_electric_field(0.0, 3.0, 0.0, 3.0, [0.5], [0.5], rho, rho)":
        {"mypy": "Need more than 2 values to unpack (3 expected)",
         "basedpyright": "Tuple size mismatch; expected 3 but received 2"},
}
SOURCES = {"correct": CORRECT, **{
    f"wrong_{k}": "import numpy as np\nimport tavmesh\nrho = np.zeros((4, 4), order='F')\n"
                  + call + "\n" for k, call in enumerate(WRONG_CALLS)}}


@pytest.fixture(scope="module")
def diagnostics(tmp_path_factory):
    """{checker: {source's name: the lines the checker printed about it}}, from one run
    of each checker over every source: a cold run costs more than all the checking."""
    folder = tmp_path_factory.mktemp("typed")
    for stem, source in SOURCES.items():
        (folder / f"{stem}.py").write_text(source)
    found = {}
    for checker, arguments in CHECKERS.items():
        if importlib.util.find_spec(checker) is None:
            continue
        run = subprocess.run([sys.executable, *arguments, *(f"{stem}.py" for stem in SOURCES)],
                             capture_output=True, text=True, cwd=folder)
        found[checker] = {stem: [] for stem in SOURCES}
        for stem, text in diagnosed(run.stdout):
            found[checker][stem].append(text)
        assert run.returncode == 1, run.stdout + run.stderr  # the wrong calls, flagged
    return found


def diagnosed(output):
    """(source's name, diagnostic) for each diagnostic in a checker's output: a line that
    begins with its file's path and line, relative or absolute, and the indented lines
    that go on with it."""
    found, going_on = [], False
    for line in output.splitlines():
        begins = re.match(r"\s*(?:\S*/)?(\w+)\.py:\d+", line)
        if begins:
            found.append((begins[1], line.strip()))
        elif going_on and line[:1].isspace():
            found[-1] = (found[-1][0], found[-1][1] + " " + line.strip())
        going_on = begins is not None or (going_on and line[:1].isspace())
    return found


def complaints(diagnostics, checker, stem):
    if checker not in diagnostics:
        pytest.skip(f"{checker}, a test extra, is not installed")
    return diagnostics[checker][stem]


@pytest.mark.parametrize("checker", CHECKERS)
def test_checker_accepts_correct_use(diagnostics, checker):
    assert complaints(diagnostics, checker, "correct") == []


@pytest.mark.parametrize("k, call", list(enumerate(WRONG_CALLS)), ids=list(WRONG_CALLS))
@pytest.mark.parametrize("checker", CHECKERS)
def test_checker_flags_a_wrong_call(diagnostics, checker, k, call):
    said = complaints(diagnostics, checker, f"wrong_{k}")
    assert any(WRONG_CALLS[call][checker] in line for line in said), said


@pytest.mark.parametrize("routine", ROUTINES)
def test_stub_names_the_arguments_of_the_doc_string(routine):
    first_line = getattr(tavmesh, routine).__doc__.splitlines()[0]
    inside = re.search(r"\((.*)\)", first_line)[1]
    documented = re.sub(r"[\[\]]", "", inside).split(",")
    stub = next(node for node in ast.parse(STUB.read_text()).body
                if isinstance(node, ast.FunctionDef) and node.name == routine)
    assert [a.arg for a in stub.args.args] == documented
    assert len(stub.args.defaults) == 3  # nx, ny and n_particles are optional
