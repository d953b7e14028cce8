"""The domain-decomposed demo's step on this tree's tiles against an earlier version of
the demo, side by side on one machine: 4,194,304 electrons on 512 x 512 and on
2048 x 2048 cells, on 1, 4 and 12 ranks (as many as the cores allow), best of several,
the two interleaved. The earlier demo is a commit's, for instance 4246573's, the slab
decomposition that the tiles replaced, taken from git into a folder of the run's own:

  python -m bench.decomposition 4246573 [--quick]

The table is printed and, for a full run, written to bench/decomposition.md.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

from bench.harness import best_of
from bench.mpi_scaling import timed
from bench.report import machine, table

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = "mpi_domain_decomposition.py"


def examples_of(commit, folder):
    """The examples folder of a commit, written into folder."""
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", commit, "examples"],
                             capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(folder)], input=archive, check=True)
    return pathlib.Path(folder) / "examples"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("commit", help="the commit of the earlier demo")
    parser.add_argument("--quick", action="store_true", help="a small problem, one repetition")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        measure(args, {"before": examples_of(args.commit, folder), "tiles": ROOT / "examples"})


def measure(args, folders):
    cores = len(os.sched_getaffinity(0))
    if args.quick:
        counts, repeats, problems = [1, 2], 1, [(64, 65536, 0.6)]
    else:
        counts = [r for r in (1, 4, 12) if r <= cores]
        repeats, problems = 5, [(512, 4_194_304, 0.6), (2048, 4_194_304, 0.3)]
    runs = {(which, cells, r): lambda folder=folder, cells=cells, e=e, p=p, r=r: timed(
                [["mpiexec", "-n", str(r), sys.executable, str(folder / DEMO), "--cells",
                  str(cells), "--electrons", str(e), "--periods", str(p)]])[0]
            for cells, e, p in problems for r in counts for which, folder in folders.items()}
    best = best_of(runs, repeats, progress=lambda repeat, key: print(
        f"repeat {repeat + 1} of {repeats}: {key}", file=sys.stderr, flush=True))
    rows = [(f"{cells} x {cells}", str(r), f"{best['before', cells, r]:.1f}",
             f"{best['tiles', cells, r]:.1f}",
             f"{best['tiles', cells, r] / best['before', cells, r]:.2f}")
            for cells, _, _ in problems for r in counts]
    text = "\n".join([
        f"{machine()}; best of {repeats}, interleaved; the earlier demo from "
        f"{args.commit}.", "",
        f"{problems[0][1]:,} electrons, ms per step:", "",
        *table(["cells", "ranks", "earlier demo", "tiles", "tiles / earlier"], "lrrrr", rows)])
    print(text)
    if not args.quick:
        (ROOT / "bench" / "decomposition.md").write_text(
            "# The domain-decomposed demo on tiles against the earlier demo\n\n"
            f"Written by `python -m bench.decomposition`.\n\n{text}\n")


if __name__ == "__main__":
    main()
