"""Reads LeakSanitizer's logs from the leak pass (the folder given) and fails if any
block left unreachable at the end of the tests was allocated through tavmesh. CPython
leaves a few of its own, which are counted and let pass."""
import pathlib
import re
import sys

reports = [block for log in pathlib.Path(sys.argv[1]).glob("leaks.*")
           for block in re.split(r"\n(?=(?:Direct|Indirect) leak)", log.read_text())
           if "leak of" in block]
ours = [block for block in reports if "tavmesh" in block]
print(f"{len(reports)} unreachable blocks at the end of the tests, {len(ours)} allocated through tavmesh")
for block in ours:
    print(block)
sys.exit(1 if ours else 0)
