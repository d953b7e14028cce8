"""What each failure does to a run of the domain-decomposed demo across simulated hosts:
how long after the fault the job ends, its exit status, and what of it is left.

Run (as root, with iproute2 and openssh-server):
      pip install '.[mpi]' && python -m bench.mpi_faults [--quick]

3 simulated hosts x 2 ranks (tavmesh_dev/simulated_hosts.py, hydra over ssh from a host file)
run examples/mpi_domain_decomposition.py on 256 x 256 cells with 1,048,576 electrons,
long enough that no run ends by itself. Its --stall-timeout is left at its default, the
bound a user gets (the quick run sets 5 s). Once the loop runs (rank 0 has printed its
first step line), one fault strikes the third host. A host dies: every process in its
PID namespace is killed. A rank dies: one of the host's ranks is killed. The link is
cut: its interface is set down, and nothing closes. Each fault is run twice. The exit
status is the launcher's, which passes on what it heard of first (a rank's abort, the
signal that killed a rank, a connection that closed). Left: what of the run (ranks,
hydra's proxies, the launcher's ssh sessions) is still on any host LEFT_WITHIN seconds
after the job's end, looked for from its end until nothing is. The table is printed and,
for a full run, written between its markers in bench/scaling.md.
"""
import argparse
import shutil
import subprocess
import sys
import time

from bench.harness import ROOT
from tavmesh_dev import simulated_hosts as hosts
from bench.report import cpu_name, table, write_between_markers

DEMO = ROOT / "examples" / "mpi_domain_decomposition.py"
FAULTS = {
    "the third host dies": ["sh", "-c", "kill -KILL -1"],
    "a rank of the third host dies": ["sh", "-c", f"kill -KILL $(pgrep -f {DEMO.name} | head -1)"],
    "the third host's link is cut": ["ip", "link", "set", "eth0", "down"],
}
# How long after the job's end the run is looked for on the hosts, in seconds: past the
# seconds in which the ranks cut off end themselves (examples/mpi_watchdog.py).
LEFT_WITHIN = 10.0


def run_with(fault, mpiexec, cells, electrons, options):
    """(seconds from the fault to the job's end, exit status, what was left LEFT_WITHIN
    seconds after its end)."""
    with hosts.Hosts(3) as cluster:
        job = subprocess.Popen(
            cluster.launcher(mpiexec, 2, [sys.executable, DEMO, "--cells", cells,
                                          "--electrons", electrons, "--periods", "100000",
                                          *options]),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        before = []
        for line in job.stdout:
            if line.lstrip().startswith("step"):
                break
            before.append(line)
        else:
            raise RuntimeError("the job ended before its loop ran:\n" + "".join(before))
        struck = time.monotonic()
        cluster.run(2, FAULTS[fault])
        try:
            job.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            job.kill()
            job.communicate()
            return None, None, "the job still ran 300 s later"
        ended = time.monotonic()
        took = ended - struck
        found = cluster.left_of_a_run(DEMO)
        while any(found.values()) and time.monotonic() < ended + LEFT_WITHIN:
            time.sleep(0.2)
            found = cluster.left_of_a_run(DEMO)
        left = [f"{host}: {len(on_host)}" for host, on_host in found.items() if on_host]
    return took, job.returncode, ", ".join(left) or "nothing"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small problem, one run each")
    args = parser.parse_args()
    why = hosts.missing()
    mpiexec = shutil.which("mpiexec")
    if why or mpiexec is None:
        raise SystemExit(why or "no mpiexec: pip install '.[mpi]'")
    cells, electrons, runs, options = ((64, 65536, 1, ["--stall-timeout", "5"]) if args.quick
                                       else (256, 1_048_576, 2, []))
    rows = []
    for fault in FAULTS:
        for run in range(runs):
            took, status, left = run_with(fault, mpiexec, cells, electrons, options)
            rows.append((fault, str(run + 1), "" if took is None else f"{took:.1f}",
                         "" if status is None else str(status), left))
    text = "\n".join([
        (f"Faults across 3 simulated hosts x 2 ranks, {electrons:,} electrons on {cells} x "
         f"{cells} cells, the watchdog's bound {options[-1] + ' s' if options else 'its default'}; "
         f"{cpu_name()}. Seconds from the "
         f"fault to the job's end, its exit status, and what of the run was still on any host "
         f"{LEFT_WITHIN:g} s after the job's end, looked for until nothing was:"),
        "", *table(["fault", "run", "s to the end", "exit status", "left"], "lrrrl", rows)])
    print(text)
    if not args.quick:
        write_between_markers(ROOT / "bench" / "scaling.md", text, "mpi_faults.py")


if __name__ == "__main__":
    main()
