"""The MPI demos: particle decomposition across two processes, and domain decomposition
across two and three (uneven runs of tiles), with the wave along x and along y (across
the tiles' edges), against a single process, each naming the host its ranks ran on; their
options refused once; and a rank that stops, which ends the job within the watchdog's
bound. The jobs' output, their ends and what they leave are read here as the tests across
simulated hosts read them; tests/test_tiles.py has the same bits on any number of
ranks."""
import contextlib
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from tavmesh_dev.simulated_hosts import running

pytestmark = pytest.mark.outside_leak_pass  # its work runs in other processes

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run(mpiexec, ranks, demo, *options):
    return subprocess.run([mpiexec, "-n", str(ranks), sys.executable, str(EXAMPLES / demo),
                           *options], check=False, capture_output=True, text=True, timeout=300)


def test_two_ranks_oscillate_and_agree_with_one_process(mpiexec):
    done = run(mpiexec, 2, "mpi_plasma_oscillation.py", "--cells", "32", "--per-cell-axis", "2",
               "--periods", "3", "--verify")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("2 ranks, 4,096 electrons")
    assert done.stdout.splitlines()[1] == f"hosts: {socket.gethostname()} (2 ranks)"
    difference = float(re.search(r"relative difference\s+= ([\d.]+)%", done.stdout)[1])
    assert difference < 2.0
    grid = float(re.search(r"single process: relative difference (\S+)", done.stdout)[1])
    assert grid <= 1e-12
    assert "fields against a single process: bit-identical True" in done.stdout
    assert "the last bits depend on the number of ranks" in done.stdout


@pytest.mark.parametrize("ranks", [2, 3])
@pytest.mark.parametrize("mode", ["x", "y"])
def test_slabs_oscillate_and_agree_with_one_process(mpiexec, ranks, mode):
    done = run(mpiexec, ranks, "mpi_domain_decomposition.py", "--cells", "32", "--electrons",
               "16384", "--periods", "3", "--mode", mode, "--verify", "--profile")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    last = re.fullmatch(rf"ranks={ranks} cells=32x32 electrons=16384 omega/omega_p=(\S+) "
                        r"ms_per_step=(\S+)", lines[-1])
    assert last, lines[-1]
    assert abs(float(last[1]) - 1.0) < 0.01
    assert lines[1] == f"hosts: {socket.gethostname()} ({ranks} ranks)"
    assert "every electron on exactly one rank: True" in lines
    assert "verified: True" in lines
    for phase in ("deposit", "exchange", "solve", "refresh", "interpolate", "push", "migrate"):
        assert any(line.split()[0] == phase for line in lines if line.startswith("  ")), phase


DOMAINS, PARTICLES = "mpi_domain_decomposition.py", "mpi_plasma_oscillation.py"


@pytest.mark.parametrize("demo, options, message", [
    (DOMAINS, ["--cells", "16"], "3 ranks need at least 3 tiles of 8 cell rows, 24 cells along "
                                 "each axis (--cells 16): each rank holds whole tiles"),
    (DOMAINS, ["--electrons", "-5"], "--electrons -5: there must be electrons"),
    (DOMAINS, ["--electrons", "31"],
     "--electrons 31: the quiet start puts them on a lattice of 31 x 1"),
    (DOMAINS, ["--mode", "z"], "argument --mode: invalid choice: 'z'"),
    (DOMAINS, ["--sideways"], "unrecognized arguments: --sideways"),
    (DOMAINS, ["--stall-timeout", "0"], "--stall-timeout 0.0: the bound must be positive"),
    (PARTICLES, ["--cells", "0"], "--cells 0: the grid needs at least one cell along each axis"),
    (PARTICLES, ["--cells", "-4"], "--cells -4: the grid needs at least one cell"),
    (PARTICLES, ["--per-cell-axis", "0"], "--per-cell-axis 0: there must be electrons"),
    (PARTICLES, ["--cells", "1", "--per-cell-axis", "1"],
     "--cells 1 --per-cell-axis 1: 3 ranks need at least 3 electrons, one each (these make 1)"),
    (PARTICLES, ["--periods", "0"], "--periods 0.0: the run needs a positive length"),
    (PARTICLES, ["--periods", "-1"], "--periods -1.0: the run needs a positive length"),
    (PARTICLES, ["--cells", "many"], "argument --cells: invalid int value: 'many'"),
    (PARTICLES, ["--sideways"], "unrecognized arguments: --sideways"),
    (PARTICLES, ["--stall-timeout", "-2"], "--stall-timeout -2.0: the bound must be positive"),
])
def test_nonsense_is_refused_once_and_every_rank_exits(mpiexec, demo, options, message):
    done = run(mpiexec, 3, demo, *options)
    assert done.returncode == 2
    errors = [line for line in done.stderr.splitlines() if ": error: " in line]
    assert len(errors) == 1 and message in errors[0], done.stderr


# Bounds on what comes in a second or two, beyond any delay of a loaded machine: only a
# job that hangs, or leaves something behind, reaches them. In seconds: for a job's loop
# to begin, and for nothing of a job to be left once it has ended.
LOOP_BEGINS_WITHIN, NOTHING_LEFT_WITHIN = 300.0, 30.0
# How long past its watchdog's bound a stalled job may take to end: the watchdog's look
# (twice a second) and the second its line is given before the abort, which
# docs/clusters.md states, the launcher's teardown, and room for a loaded machine.
ENDS_PAST_THE_BOUND = 10.0


class Output:
    """A job's output, read as it comes by a thread of its own, its standard error sent
    into its standard output."""

    def __init__(self, job):
        self.lines, self.news = [], threading.Event()
        self.thread = threading.Thread(target=self.read, args=(job.stdout,))
        self.thread.start()

    def read(self, stream):
        for line in stream:
            self.lines.append(line)
            if looping(line):
                self.news.set()
        self.news.set()

    def loop_runs(self):
        """Whether the job's loop runs: rank 0 prints a step line once every rank has been
        through a step's collectives. False where the job ended first."""
        self.news.wait(LOOP_BEGINS_WITHIN)
        return any(map(looping, self.lines))

    def text(self):
        """What has come; once the job has ended, all of it."""
        self.thread.join(NOTHING_LEFT_WITHIN)
        return "".join(self.lines)


def looping(line):
    return line.lstrip().startswith("step")


def ends_within(job, seconds):
    try:
        job.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return False
    return True


def end(job):
    """Kills the job, where it runs on, and what it started."""
    if job.poll() is None:  # not yet reaped: its pid is still its own
        for pid in [job.pid, *descendants(job.pid)]:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        job.wait()


def within(seconds, done):
    """Whether done() comes true within that many seconds."""
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def descendants(pid):
    """The processes below pid, from /proc."""
    try:
        children = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:
        return []
    return [int(c) for c in children] + [d for c in children for d in descendants(int(c))]


def command_line(pid):
    with contextlib.suppress(OSError):
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
    return ""


# The demos' bound on a rank's wait without progress, in the runs below, in seconds: far
# above the wait of a rank whose partners, on a loaded machine, are still starting.
STALL_TIMEOUT = 5.0
# A watchdog's line in a job's output. The launcher passes each rank's output on in pieces
# as they come, so one rank's line may begin in the middle of another's.
STALLED = re.compile(r"rank \d of 3 on \S+?: no progress for [\d.]+ s at step \d+, "
                     r"waiting in [\w ]+?; aborting the job")


@pytest.mark.timed
@pytest.mark.parametrize("demo, options", [
    ("mpi_plasma_oscillation.py", ["--cells", "32", "--per-cell-axis", "2"]),
    ("mpi_domain_decomposition.py", ["--cells", "32", "--electrons", "16384"]),
])
def test_a_rank_that_stops_ends_the_job_within_the_stall_timeout(mpiexec, demo, options):
    """One rank of three stopped mid-run: the others wait for it in a collective, with the
    interpreter's lock released, until a watchdog says where it waits and aborts the
    job."""
    job = subprocess.Popen([mpiexec, "-n", "3", sys.executable, str(EXAMPLES / demo), *options,
                            "--periods", "100000", "--stall-timeout", str(STALL_TIMEOUT)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = Output(job)
    try:
        assert output.loop_runs(), output.text()
        ranks = [p for p in descendants(job.pid) if demo in command_line(p)]
        assert len(ranks) == 3, ranks
        os.kill(ranks[-1], signal.SIGSTOP)
        ended = ends_within(job, STALL_TIMEOUT + ENDS_PAST_THE_BOUND)
    finally:
        end(job)
    text = output.text()
    assert ended, text
    assert job.returncode != 0, text
    assert STALLED.search(text), text
    assert within(NOTHING_LEFT_WITHIN, lambda: not any(map(running, ranks))), [
        pathlib.Path(f"/proc/{p}/stat").read_text() for p in ranks if running(p)]
