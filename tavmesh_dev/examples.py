"""The example scripts of examples/ as modules, for the tests and benchmarks that call
their functions."""
import importlib.util
import pathlib
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def load(name):
    """The example examples/NAME.py, run as a module; the examples it imports come from
    its own folder, first on the module path as when it runs as a script."""
    if str(EXAMPLES) not in sys.path:
        sys.path.insert(0, str(EXAMPLES))
    found = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
