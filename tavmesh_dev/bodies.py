"""The kernel bodies as the list in pic/bodies.h gives them, in priority order: each
one's name and width in lanes, whether or not a build has it."""
import pathlib
import re

LIST = pathlib.Path(__file__).resolve().parent.parent / "pic" / "bodies.h"


def bodies():
    """(name, lanes) of every body of the list."""
    return [(name, int(lanes)) for name, lanes in
            re.findall(r"^TAVMESH_BODY\((\w+), (\d+)\)$", LIST.read_text(), re.MULTILINE)]


def widest():
    """The most lanes of any body."""
    return max(lanes for _, lanes in bodies())
