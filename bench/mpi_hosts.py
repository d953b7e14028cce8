"""The domain-decomposed demo across simulated hosts, and a model of its transposes on
real links.

Run (as root, with iproute2 and openssh-server):
      pip install '.[mpi]' && python -m bench.mpi_hosts [--quick]

Brings up the simulated hosts of tavmesh_dev/simulated_hosts.py (namespaces of their own, an sshd each,
one bridge) and runs examples/mpi_domain_decomposition.py with --profile, launched by
hydra over ssh from a host file, as hosts x ranks per host: 1 x 4, 2 x 2, 4 x 1, 2 x 4 and
4 x 2, 4,194,304 electrons on 512 x 512 cells; each configuration several times,
interleaved, keeping the best time per step and that run's phases. The bridge between the
hosts is a software switch with no wire behind it, so its bandwidth and latency are those
of the machine's memory and kernel; the model beside the table says what real links
would do to the one step that grows with the network, the field solve's transposes.

The model: each step the solve moves the charge's half spectrum, n (n/2 + 1) complex
values, from rows to columns, and both fields' back, so each rank sends about
24 n^2 / R^2 bytes to each other rank, in 2 (R - 1) messages; with r ranks to a host
sharing its link, a step's transposes take about 2 (R - 1) a + r (R - r) 24 n^2 / R^2 / b
on a link of latency a and bandwidth b, against the rest of the step, which divides
among the ranks: the one-rank step at 2048 x 2048 with 4,194,304 electrons, measured as
bench/mpi_scaling.py measures its strong scaling (mpiexec -n 1 outside the simulated
hosts, 0.3 periods, the best of the repeats), over R, and sixteen times that at 8192 x
8192 (sixteen times the cells and, at one electron per cell, the electrons).

The table is printed and, for a full run, written between its markers in bench/scaling.md.
"""
import argparse
import importlib.metadata
import re
import shutil
import sys

from bench.harness import ROOT, best_of
from bench.mpi_scaling import command, timed
from tavmesh_dev import simulated_hosts as hosts
from bench.report import cpu_name, table, write_between_markers

DEMO = ROOT / "examples" / "mpi_domain_decomposition.py"
PHASES = ["deposit", "exchange", "solve", "refresh", "interpolate", "push", "migrate"]
LAYOUTS = [(1, 4), (2, 2), (4, 1), (2, 4), (4, 2)]  # hosts, ranks per host
# Links of the model: name, latency in seconds, bandwidth in bytes per second.
LINKS = [("10 Gbit/s Ethernet, 20 us", 20e-6, 1.25e9), ("100 Gbit/s, 2 us", 2e-6, 12.5e9)]
RANKS_PER_HOST = 16


def profiled(cluster, mpiexec, ranks_per_host, cells, electrons, periods):
    """One run: its ms per step and each phase's ms per step on the slowest rank, and the
    bytes each host's interface sent."""
    sent = [cluster.sent_bytes(i) for i in range(cluster.count)]
    done = cluster.launch(mpiexec, ranks_per_host,
                          [sys.executable, DEMO, "--cells", cells, "--electrons", electrons,
                           "--periods", periods, "--profile"],
                          capture_output=True, text=True, timeout=600)
    if done.returncode:
        raise RuntimeError(done.stdout + done.stderr)
    phases = {m[1]: float(m[2]) for m in re.finditer(r"^  (\w+) +([\d.]+) ms per step",
                                                      done.stdout, re.M)}
    step = float(re.search(r"ms_per_step=([\d.]+)", done.stdout)[1])
    return step, phases, [cluster.sent_bytes(i) - s for i, s in enumerate(sent)]


def across(layout, mpiexec, cells, electrons, periods):
    """profiled's run on a layout of fresh simulated hosts."""
    count, ranks_per_host = layout
    with hosts.Hosts(count) as cluster:
        return profiled(cluster, mpiexec, ranks_per_host, cells, electrons, periods)


def faster(run, other_run):
    """Of two of profiled's runs, the one of the shorter step; the first at a tie."""
    return min(run, other_run, key=lambda r: r[0])


def transposes_seconds(cells, ranks, latency, bandwidth):
    """The model's time of one step's transposes: each rank's messages, one after another,
    and the bytes that leave a host through its link, 24 n^2 / R^2 to each rank elsewhere
    from each of its ranks."""
    here = min(RANKS_PER_HOST, ranks)
    leaving = here * (ranks - here) * 24 * cells**2 / ranks**2
    return 2 * (ranks - 1) * latency + leaving / bandwidth


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small problem, one repetition")
    args = parser.parse_args()
    why = hosts.missing()
    mpiexec = shutil.which("mpiexec")
    if why or mpiexec is None:
        raise SystemExit(why or "no mpiexec: pip install '.[mpi]'")
    cells, model_cells, electrons, periods, repeats = (64, 128, 65536, 0.5, 1) if args.quick \
        else (512, 2048, 4_194_304, 0.6, 3)

    # layout -> (ms per step, phases, bytes sent by each host) of its fastest run
    best = best_of({layout: lambda layout=layout: across(layout, mpiexec, cells, electrons,
                                                         periods)
                    for layout in LAYOUTS}, repeats, keep=faster)
    steps = int(round(periods * 2 * 3.141592653589793 / 0.1)) + 1
    lines = [(f"Across simulated hosts (network namespaces joined by a software bridge, hydra "
              f"over ssh): {electrons:,} electrons on {cells} x {cells} cells; "
              f"{cpu_name()}; NumPy {importlib.metadata.version('numpy')}; best of {repeats}, "
              "interleaved. ms per step, and each phase's on "
              "the slowest rank; MB sent by each host's interface per step:"), "",
             *table(["hosts x ranks", "step", *PHASES, "MB sent per host and step"],
                    "l" + "r" * (len(PHASES) + 2),
                    [(f"{count} x {per_host}", f"{step:.1f}",
                      *(f"{phases[p]:.2f}" for p in PHASES), f"{max(sent) / steps / 1e6:.2f}")
                     for (count, per_host), (step, phases, sent) in best.items()])]

    measured = best_of({"one rank": lambda: timed([command("domains", 1, model_cells, electrons,
                                                           0.3)])[0]}, repeats)["one rank"]
    one_rank = {2048: measured / 1e3, 8192: 16 * measured / 1e3}
    rows = []
    for n in (2048, 8192):
        for ranks in (16, 32, 64, 128, 256, 512, 1024):
            rest = one_rank[n] / ranks
            row = [f"{n} x {n}", str(ranks), str(max(ranks // RANKS_PER_HOST, 1)),
                   f"{rest * 1e3:.2f}"]
            for _, latency, bandwidth in LINKS:
                t = transposes_seconds(n, ranks, latency, bandwidth)
                row += [f"{t * 1e3:.2f}", f"{t / rest:.2f}"]
            rows.append(row)
    lines += ["", (f"Model of the transposes on real links, {RANKS_PER_HOST} ranks to a host "
                   f"(ms per step; the rest: the one-rank step over R, the one-rank step being "
                   f"{measured:.1f} ms at {model_cells} x {model_cells} with {electrons:,} "
                   "electrons, measured as bench/mpi_scaling.py measures it, and sixteen times "
                   "that at four times the cells along each axis; transposes / rest past 1 is "
                   "where they dominate):"), "",
              *table(["cells", "ranks", "hosts", "rest of the step",
                      *(column for name, _, _ in LINKS
                        for column in (f"transposes, {name}", "/ rest"))],
                     "r" * (4 + 2 * len(LINKS)), rows)]
    text = "\n".join(lines)
    print(text)
    if not args.quick:
        write_between_markers(ROOT / "bench" / "scaling.md", text, "mpi_hosts.py")


if __name__ == "__main__":
    main()
