"""The threaded demo, examples/threads.py, on 1, 2, 4, 8 and 12 threads (as many as the
cores allow), against one thread and against the domain-decomposed demo,
examples/mpi_domain_decomposition.py, on as many MPI ranks: the same run on the same
tiles, with the same bits. Milliseconds per step, best of several, interleaved; 4,194,304
electrons on 512 x 512 cells.

Run:  pip install '.[mpi]' && python -m bench.threads [--quick]

The table is printed and, for a full run, written to bench/threads.md.
"""
import argparse
import os
import pathlib
import sys

from bench.harness import best_of
from bench.mpi_scaling import timed
from bench.report import machine, table

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def commands(workers, cells, electrons, periods):
    """The threaded and the MPI run of the same problem on `workers` threads or ranks."""
    run = ["--cells", str(cells), "--electrons", str(electrons), "--periods", str(periods)]
    return {"threads": [sys.executable, str(EXAMPLES / "threads.py"), "--threads",
                        str(workers), *run],
            "ranks": ["mpiexec", "-n", str(workers), sys.executable,
                      str(EXAMPLES / "mpi_domain_decomposition.py"), *run]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small problem, one repetition")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    if args.quick:
        counts, repeats, problem = [1, 2], 1, (64, 65536, 0.6)
    else:
        counts, repeats, problem = [w for w in (1, 2, 4, 8, 12) if w <= cores], 5, (
            512, 4_194_304, 0.6)
    runs = {(kind, w): lambda command=command: timed([command])[0]
            for w in counts for kind, command in commands(w, *problem).items()}
    best = best_of(runs, repeats, progress=lambda repeat, key: print(
        f"repeat {repeat + 1} of {repeats}: {key}", file=sys.stderr, flush=True))
    rows = [(str(w), f"{best['threads', w]:.1f}", f"{best['threads', 1] / best['threads', w]:.2f}",
             f"{best['ranks', w]:.1f}", f"{best['ranks', 1] / best['ranks', w]:.2f}",
             f"{best['threads', w] / best['ranks', w]:.2f}") for w in counts]
    cells, electrons, _ = problem
    text = "\n".join([
        f"{machine()}; best of {repeats}, interleaved.", "",
        f"{electrons:,} electrons on {cells} x {cells} cells, ms per step (speed-up over one "
        "thread, or one rank):", "",
        *table(["threads or ranks", "threads", "speed-up", "MPI ranks", "speed-up",
                "threads / ranks"], "r" * 6, rows)])
    print(text)
    if not args.quick:
        (ROOT / "bench" / "threads.md").write_text(
            "# The threaded demo against one thread and against MPI ranks\n\n"
            "Written by `python -m bench.threads`.\n\n" + text + "\n")


if __name__ == "__main__":
    main()
