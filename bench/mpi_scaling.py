"""Time per step of the two MPI demos on 1, 2, 4, 8 and 12 ranks (as many as the cores
allow), and the node floor.

Run:  pip install '.[mpi]' && python -m bench.mpi_scaling [--quick]

- Strong scaling: 4,194,304 electrons on 512 x 512 and on 2048 x 2048 cells.
- Weak scaling: about 1,048,576 electrons per rank at 16 per cell, on the number of cells
  along each axis nearest 256 sqrt(R) that FFTs take well (no prime factor above 5).
- Node floor: R independent single-rank runs of the one-rank weak problem at once, with
  no communication between them; its time is the slowest run's, since R coupled ranks
  move at the pace of the slowest. It is what the machine's shared memory and caches
  allow R ranks.
Both decompositions run the same physics; particle decomposition is
examples/mpi_plasma_oscillation.py, domain decomposition
examples/mpi_domain_decomposition.py. Each configuration runs several times, the
configurations interleaved, and keeps its best time per step. The tables are printed and,
for a full run, written between their markers in bench/scaling.md.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
from bench.harness import best_of
from bench.report import machine, table, write_between_markers

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
DEMOS = {"particles": "mpi_plasma_oscillation.py", "domains": "mpi_domain_decomposition.py"}


def command(decomposition, ranks, cells, electrons, periods):
    """The mpiexec command of a run of `electrons` at a whole number per cell axis."""
    options = ["--cells", str(cells), "--periods", str(periods)]
    if decomposition == "particles":
        per_axis = int(round(np.sqrt(electrons) / cells))
        assert (per_axis * cells) ** 2 == electrons
        options += ["--per-cell-axis", str(per_axis)]
    else:
        options += ["--electrons", str(electrons)]
    return ["mpiexec", "-n", str(ranks), sys.executable, str(EXAMPLES / DEMOS[decomposition]),
            *options]


def ms_per_step(output):
    found = re.search(r"ms_per_step=([\d.]+)$", output.strip()) or \
        re.search(r"([\d.]+) ms per step", output)
    return float(found[1])


def timed(commands):
    """Runs the commands at once; returns each one's time per step."""
    started = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                cwd=EXAMPLES) for c in commands]
    outputs = [p.communicate()[0] for p in started]
    if any(p.returncode for p in started):
        raise RuntimeError(f"{commands[0]} failed")
    return [ms_per_step(o) for o in outputs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small problems, one repetition")
    args = parser.parse_args()
    cores = os.cpu_count()
    counts = [r for r in (1, 2, 4, 8, 12) if r <= cores]
    if args.quick:
        counts, repeats, strong = [1, 2], 1, [(64, 65536, 0.6)]
        weak_per_rank_cells = 64
    else:
        repeats, strong = 5, [(512, 4_194_304, 0.6), (2048, 4_194_304, 0.3)]
        weak_per_rank_cells = 256

    def weak(ranks):
        cells = fft_size(weak_per_rank_cells * np.sqrt(ranks))
        return cells, 16 * cells * cells

    runs = {}  # (table, decomposition, ranks) -> [commands run at once]
    for cells, electrons, periods in strong:
        for d in DEMOS:
            for r in counts:
                runs[(f"{cells}", d, r)] = [command(d, r, cells, electrons, periods)]
    for r in counts:
        cells, electrons = weak(r)
        for d in DEMOS:
            runs[("weak", d, r)] = [command(d, r, cells, electrons, 0.6)]
        cells, electrons = weak(1)
        runs[("weak", "floor", r)] = [command("domains", 1, cells, electrons, 0.6)] * r

    def progress(repeat, key):
        print(f"repeat {repeat + 1} of {repeats}: {key}", file=sys.stderr, flush=True)

    # Commands run at once take the slowest one's time.
    best = best_of({key: lambda commands=commands: max(timed(commands))
                    for key, commands in runs.items()}, repeats, progress=progress)

    lines = [f"{machine()}; NumPy {np.__version__}; best of {repeats}, interleaved.", ""]
    for cells, electrons, _ in strong:
        rows = []
        for r in counts:
            p, d = best[(f"{cells}", "particles", r)], best[(f"{cells}", "domains", r)]
            p1, d1 = best[(f"{cells}", "particles", 1)], best[(f"{cells}", "domains", 1)]
            rows.append((str(r), f"{p:.1f}", f"{p1 / p:.2f}", f"{d:.1f}", f"{d1 / d:.2f}",
                         f"{p / d:.2f}"))
        lines += [(f"Strong scaling, {electrons:,} electrons on {cells} x {cells} cells "
                   "(ms per step, speed-up over one rank of the same decomposition):"), "",
                  *table(["ranks", "particle decomposition", "speed-up", "domain decomposition",
                          "speed-up", "domains / particles"], "r" * 6, rows), ""]
    rows = []
    for r in counts:
        cells, electrons = weak(r)
        share = electrons / r / weak(1)[1]  # each rank's work against one rank's
        p, d, f = (best[("weak", k, r)] for k in ("particles", "domains", "floor"))
        p1, d1 = best[("weak", "particles", 1)], best[("weak", "domains", 1)]
        rows.append((str(r), f"{cells} x {cells}", f"{electrons:,}", f"{p:.1f}",
                     f"{p1 * share / p:.0%}", f"{d:.1f}", f"{d1 * share / d:.0%}", f"{f:.1f}",
                     f"{d / f:.2f}"))
    lines += [(f"Weak scaling, about {weak(1)[1]:,} electrons per rank at 16 per cell "
               "(ms per step; efficiency: the one-rank time per electron and rank over this "
               "one's; node floor: R independent one-rank runs at once, the slowest):"), "",
              *table(["ranks", "cells", "electrons", "particle decomposition", "efficiency",
                      "domain decomposition", "efficiency", "node floor", "domains / floor"],
                     "r" * 9, rows)]
    text = "\n".join(lines)
    print(text)
    if not args.quick:
        write_between_markers(ROOT / "bench" / "scaling.md", text, "mpi_scaling.py")


def fft_size(near):
    """The whole number nearest `near` with no prime factor above 5."""
    def smooth(n):
        for p in (2, 3, 5):
            while n % p == 0:
                n //= p
        return n == 1
    below = above = int(round(near))
    while not smooth(below):
        below -= 1
    while not smooth(above):
        above += 1
    return below if near - below <= above - near else above


if __name__ == "__main__":
    main()
