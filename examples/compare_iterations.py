"""Whether two runs of a plasma demo ended the same, to the bit: their last openPMD
iterations, diagnostics or checkpoints, compared field by field and electron by electron.

Run:  python examples/compare_iterations.py FIRST SECOND      (pip install '.[openpmd]')

FIRST and SECOND are iterations' index files (step-000188.h5) or folders of them, whose
newest iteration is taken. rho and E are compared node by node; the electrons' positions
and momenta electron by electron, matched by their numbers where the files have them
(the id record), since a run on other ranks may hold them in another order, and in the
order of the files where they have none. NaNs compare by their bits too. Prints one
line for what is the same, or for the first record that differs and where, and exits
with status 0 where all is the same, 1 where anything differs.
"""
import argparse
import pathlib
import sys

import h5py
import numpy as np

from checkpoints import Failed, index_of

ELECTRONS = ("position/x", "position/y", "momentum/x", "momentum/y")


def iteration(path):
    """The newest iteration's step, meshes and electrons (sorted by number), of the index
    file or the folder at path."""
    index = index_of(path)
    with h5py.File(index, "r") as f:
        (step, data), = f["data"].items()
        records = {name: data[f"meshes/{name}"][...] for name in ("rho", "E/x", "E/y")
                   if f"meshes/{name}" in data}
        if "particles/electrons/position" in data:
            electrons = data["particles/electrons"]
            numbered = "id" in electrons
            order = np.argsort(electrons["id"][...], kind="stable") if numbered else slice(None)
            records.update({name: electrons[name][...][order]
                            for name in (("id",) if numbered else ()) + ELECTRONS})
    return index, int(step), records


def first_difference(a, b):
    """Where two arrays of the same shape first differ in their bits, as an index; None
    where they do not."""
    if a.dtype == np.float64:
        a, b = a.view(np.uint64), b.view(np.uint64)
    differ = np.argwhere(a != b)
    return tuple(int(i) for i in differ[0]) if differ.size else None


def compared(first, second):
    """The line that says whether the iterations are the same, and whether they are."""
    (a_path, a_step, a), (b_path, b_step, b) = iteration(first), iteration(second)
    if a_step != b_step:
        return f"{a_path} is step {a_step}, {b_path} step {b_step}", False
    if a.keys() != b.keys():
        return f"{a_path} holds {', '.join(a)}; {b_path} {', '.join(b)}", False
    for name in a:
        if a[name].shape != b[name].shape:
            return f"step {a_step}: {name} of {a[name].shape} against {b[name].shape}", False
        at = first_difference(a[name], b[name])
        if at is not None:
            electron = a["id"][at[0]] if "id" in a else at[0]
            where = (f"electron {electron}" if name in ELECTRONS else
                     f"number {a[name][at]}" if name == "id" else f"node (i, j) = {at[::-1]}")
            return (f"step {a_step}: {name} differs, first at {where}: {a[name][at]!r} "
                    f"against {b[name][at]!r}"), False
    electrons = f", {a['position/x'].size:,} electrons" if "position/x" in a else ""
    return f"step {a_step}: {', '.join(a)} the same to the bit{electrons}", True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("first", type=pathlib.Path, help="an index file or a folder of them")
    parser.add_argument("second", type=pathlib.Path, help="an index file or a folder of them")
    args = parser.parse_args()
    try:
        line, same = compared(args.first, args.second)
    except Failed as failed:
        parser.error(str(failed))
    print(line)
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
