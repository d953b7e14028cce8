"""The kernel bodies as the list in pic/bodies.h gives them, in priority order: each
one's name and width in lanes, whether or not a build has it; and the one that runs on
this CPU."""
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


# What each body needs of the CPU, as Linux names its flags, besides the system's saving
# of the registers, which Linux's flags already reflect.
NEEDS = {"avx512": {"avx512f", "avx512dq", "avx512vl", "avx512bw"}, "avx2": {"avx2"},
         "scalar": set()}


def cpu_flags():
    """The CPU's flags, as /proc/cpuinfo gives them; none where it gives none."""
    try:
        listing = pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    return next((set(line.split(":")[1].split()) for line in listing.splitlines()
                 if line.startswith("flags")), set())


def running():
    """The body that the dispatch runs on this CPU in a build that has every body of the
    list: the first whose instructions the CPU has (tests/test_kernel_bodies.py holds it
    to the body the exported symbols run)."""
    flags = cpu_flags()
    return next(name for name, _ in bodies() if NEEDS[name] <= flags)
