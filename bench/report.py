"""What the benchmark scripts share: the CPU's name for their reports, and the places of
their tables in the files that hold more than one."""
import pathlib
import platform
import subprocess

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def cpu_name():
    """The CPU as lscpu names it: model name, family and model."""
    try:
        listing = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    except FileNotFoundError:
        return platform.processor()
    fields = dict(line.split(":", 1) for line in listing.splitlines() if ":" in line)
    get = lambda k: fields.get(k, "?").strip()  # noqa: E731
    return f"{get('Model name')}, family {get('CPU family')} model {get('Model')}"


def write_into_readme(table, script):
    """Puts the table between the README's markers for the script."""
    write_between_markers(README, table, script)


def write_between_markers(path, table, script):
    """Puts the table between the file's markers for the script, leaving the rest as it is."""
    start, end = f"<!-- {script} table -->\n", f"<!-- end of {script} table -->"
    text = path.read_text()
    assert text.count(start) == 1 and text.count(end) == 1, f"{path.name} has no {script} markers"
    head, rest = text.split(start)
    _, tail = rest.split(end)
    path.write_text(head + start + table + "\n" + end + tail)
