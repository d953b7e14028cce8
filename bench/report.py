"""How the benchmark scripts report: the machine they ran on, their tables in Markdown, and
the places of their tables in a file that holds more than one."""
import os
import platform
import subprocess

from tavmesh_dev.bodies import running


def cpu_name():
    """The CPU as lscpu names it: model name, family and model."""
    try:
        listing = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
    except FileNotFoundError:
        return platform.processor()
    fields = dict(line.split(":", 1) for line in listing.splitlines() if ":" in line)
    get = lambda k: fields.get(k, "?").strip()
    return f"{get('Model name')}, family {get('CPU family')} model {get('Model')}"


def machine():
    """The architecture, the number of cores, the CPU and the kernel body that runs on it."""
    return f"{platform.machine()}, {os.cpu_count()} cores, {cpu_name()}, the {running()} body"


def table(header, alignments, rows):
    """The lines of a Markdown table: the header's cells, the rule under them (each
    column's alignment a letter: l, left, or r, right) and a line of cells a row."""
    assert len(alignments) == len(header), (header, alignments)
    rule = "|" + "".join({"l": "---|", "r": "---:|"}[a] for a in alignments)
    return [table_row(header), rule, *map(table_row, rows)]


def table_row(cells):
    return "| " + " | ".join(cells) + " |"


def write_between_markers(path, section, script):
    """Puts the section between the file's markers for the script, leaving the rest as it
    is."""
    start, end = f"<!-- {script} table -->\n", f"<!-- end of {script} table -->"
    text = path.read_text()
    assert text.count(start) == 1 and text.count(end) == 1, f"{path.name} has no {script} markers"
    head, rest = text.split(start)
    _, tail = rest.split(end)
    path.write_text(head + start + section + "\n" + end + tail)
