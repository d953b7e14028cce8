"""The kernel bodies as the list in pic/bodies.h gives them, in priority order: each
one's name, width in lanes and what it needs of the CPU, whether or not a build has it;
and the one that runs on this CPU."""
import pathlib
import re

LIST = pathlib.Path(__file__).resolve().parent.parent / "pic" / "bodies.h"


def listed():
    """(name, lanes, needs) of every body of the list: needs, the CPU's features it needs,
    as Linux names them."""
    return [(name, int(lanes), set(needs.split())) for name, lanes, needs in
            re.findall(r'^TAVMESH_BODY\((\w+), (\d+), "([^"]*)"\)$', LIST.read_text(),
                       re.MULTILINE)]


def bodies():
    """(name, lanes) of every body of the list."""
    return [(name, lanes) for name, lanes, _ in listed()]


def widest():
    """The most lanes of any body."""
    return max(lanes for _, lanes in bodies())


# What each body needs of the CPU, besides the system's saving of the registers, which
# Linux's features already reflect.
NEEDS = {name: needs for name, _, needs in listed()}


def cpu_flags():
    """The CPU's features, as /proc/cpuinfo gives them: x86's flags, AArch64's Features;
    none where it gives none."""
    try:
        listing = pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    return next((set(line.split(":")[1].split()) for line in listing.splitlines()
                 if line.split(":")[0].strip() in ("flags", "Features")), set())


def running():
    """The body that the dispatch runs on this CPU in a build that has every body of the
    list: the first whose instructions the CPU has (tests/test_kernel_bodies.py holds it
    to the body the exported symbols run)."""
    flags = cpu_flags()
    return next(name for name, _ in bodies() if NEEDS[name] <= flags)
