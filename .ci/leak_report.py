"""Reads LeakSanitizer's logs from the leak pass (the folder given) and fails if any
block left unreachable at the end of the tests was allocated through tavmesh: through
a frame of the module's own code, in its shared object or in its sources under pic/.
CPython, NumPy and SciPy leave a few of their own, which are counted and let pass
wherever they are installed: in a clone kept in a folder named tavmesh, with its
virtual environment inside, every path names it. SciPy's F2PY modules compile in
F2PY's runtime as tavmesh does, so a frame there says nothing of whose it is."""
import pathlib
import re
import sys

# Where a frame is: "(/path/object.so+0x1f2e)" without line information, or
# "/path/file.cpp:123:45" (the column optional) with it, at the end of the frame's line,
# before the object's build ID where the runtime gives one.
FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ .*?(?:\((?P<object>\S+)\+0x[0-9a-f]+\)|"
                   r" (?P<source>\S+):\d+(?::\d+)?)(?: \(BuildId: [0-9a-f]+\))?$", re.MULTILINE)


def in_the_module(place):
    path = pathlib.PurePosixPath(place)
    return re.fullmatch(r"tavmesh\.cpython-.*\.so", path.name) is not None or path.parent.name == "pic"


def allocated_through_the_module(block):
    return any(in_the_module(frame["object"] or frame["source"])
               for frame in FRAME.finditer(block))


reports = [block for log in pathlib.Path(sys.argv[1]).glob("leaks.*")
           for block in re.split(r"\n(?=(?:Direct|Indirect) leak)", log.read_text())
           if "leak of" in block]
ours = [block for block in reports if allocated_through_the_module(block)]
print(f"{len(reports)} unreachable blocks at the end of the tests, {len(ours)} allocated through tavmesh")
for block in ours:
    print(block)
sys.exit(1 if ours else 0)
