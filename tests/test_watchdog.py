"""The MPI demos' watchdog (examples/mpi_watchdog.py) on a communicator and a clock of the
test's own: the test lets the watching thread look every LOOK_EVERY seconds of its
clock, and records what the watchdog would do to the process. One table
says when a run ends, after which wait in which place; another how the watchdog ends it.
Then the process that kills a rank whose abort waits, for real: it ends such a process,
and leaves one that has ended."""
import argparse
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

from tavmesh_dev.examples import load
from tavmesh_dev.simulated_hosts import running
from test_mpi import within

pytestmark = pytest.mark.outside_leak_pass  # the killer's tests run other processes

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
# The watchdog's bounds and period (examples/mpi_watchdog.py), in seconds.
FLOOR, LONG, LOOK_EVERY = 60.0, 300.0, 0.5


@pytest.fixture(scope="module")
def watchdog():
    pytest.importorskip("mpi4py", reason="mpi4py, the mpi extra, is not installed")
    return load("mpi_watchdog")


class Job:
    """MPI and the communicator of rank 2 of 3 as the watchdog sees them: MPI's thread
    level, MPI_THREAD_MULTIPLE unless a test sets another, and every call after the
    watchdog's making recorded."""

    def __init__(self):
        from mpi4py import MPI
        self.THREAD_MULTIPLE = self.level = MPI.THREAD_MULTIPLE
        self.events, self.made = [], False

    def Query_thread(self):
        self.record("Query_thread")
        return self.level

    def Get_rank(self):
        self.record("Get_rank")
        return 2

    def Get_size(self):
        self.record("Get_size")
        return 3

    def Abort(self, code):
        self.record(f"Abort({code})")

    def record(self, event):
        if self.made:
            self.events.append(event)


@pytest.fixture
def job(watchdog, monkeypatch):
    """The job, the watchdog's MPI."""
    job = Job()
    monkeypatch.setattr(watchdog, "MPI", job, raising=False)
    return job


@pytest.fixture
def signals(monkeypatch):
    """What the watchdog does to the program's signals and alarms: a list of the calls."""
    calls = []
    for name in ("alarm", "setitimer", "signal", "pthread_kill"):
        monkeypatch.setattr(signal, name, lambda *a, name=name: calls.append((name, *a)))
    return calls


class Ended(Exception):
    """The process ended."""


class Run:
    """A rank's run on the test's clock: the main thread's calls to its watchdog, the
    watching thread's looks when they are due, and what the watchdog does to the
    process, to its end. The watchdog runs as it is, on a thread of its own, through the
    test's clock, sleep, exit, processes and thread events: each wait of its thread for
    the next look returns when the test's clock has reached it, and the test waits for the
    look to end before its clock goes on."""

    def __init__(self, watchdog, job, monkeypatch, bound=None):
        self.now, self.due, self.events = 0.0, LOOK_EVERY, job.events
        # When the rank began to wait for good, and when its process ended.
        self.stalled, self.ended = None, None
        self.looking, self.looked = threading.Semaphore(0), threading.Semaphore(0)
        self.stopping, self.failure = False, None
        run = self

        class Clock:
            def monotonic(self):
                return run.now

            def sleep(self, seconds):
                run.events.append(f"pause {seconds:g}")

        class Process:
            def __getattr__(self, name):
                return getattr(os, name)

            def _exit(self, status):
                run.events.append("exit")
                raise Ended

        class Processes:
            PIPE = subprocess.PIPE

            def Popen(self, command, **options):
                run.events.append(f"kill after {float(command[-1]):g}")

        class Looks:
            """The watchdog's thread and its event, driven by the test."""

            def Thread(self, target, **options):
                return threading.Thread(target=run.watching, args=(target,), daemon=True)

            def Event(self):
                return run

        for name, fake in (("time", Clock()), ("os", Process()), ("subprocess", Processes()),
                           ("threading", Looks())):
            monkeypatch.setattr(watchdog, name, fake, raising=False)
        self.dog = watchdog.Watchdog(job, bound)
        self.looked.acquire()  # the thread waits for its first look
        job.made = True

    # The watchdog's event, as its thread and its stop see it.

    def wait(self, timeout):
        self.looked.release()
        self.looking.acquire()
        return self.stopping

    def set(self):
        self.stopping = True
        self.looking.release()

    def watching(self, watch):
        try:
            watch()
        except Ended:
            self.ended = self.now
        except BaseException as failure:  # raised again on the test's thread
            self.failure = failure
        self.looked.release()

    def finish(self):
        if self.ended is None and self.failure is None:
            self.dog.stop()

    def busy(self, seconds):
        """The main thread works, or waits, for that long."""
        end = self.now + seconds
        while self.ended is None and self.due <= end:
            self.now, self.due = self.due, self.due + LOOK_EVERY
            self.looking.release()
            self.looked.acquire()
            if self.failure is not None:
                raise self.failure
        self.now = max(self.now, end)

    def stall(self):
        """The main thread waits for longer than any bound here."""
        self.stalled = self.now
        self.busy(3 * LONG)

    def stopped(self, seconds):
        """The whole process stopped for that long, then continued: the look that fell due
        meanwhile comes at once."""
        self.now += seconds
        self.due = max(self.due, self.now)

    def play(self, script):
        for action, *arguments in script:
            if self.ended is not None:
                return
            if action == "long":
                name, inner = arguments
                with self.dog.long(name):
                    self.play(inner)
            elif action in ("busy", "stall", "stopped"):
                getattr(self, action)(*arguments)
            else:
                getattr(self.dog, action)(*arguments)


@pytest.fixture
def run(watchdog, job, monkeypatch):
    """Makes runs of the watchdog, `run(bound)`, and ends their threads afterwards."""
    runs = []

    def make(bound=None):
        runs.append(Run(watchdog, job, monkeypatch, bound))
        return runs[-1]

    yield make
    for made in runs:
        made.finish()


def steps(first, count, seconds, slow=()):
    """Steps first to first + count - 1, each `seconds` long but those in `slow`, a
    dictionary of their numbers and times."""
    return [action for n in range(first, first + count)
            for action in (("step", n), ("busy", dict(slow).get(n, seconds)))]


STALL = ("stall",)
AT_THE_STEP_START = "waiting in the start of the step"

# Each run ends in a stall: the job must end neither before it, nor before the stall has
# lasted the bound, and within a look of the bound; its line says where it waited.
RUNS = [
    pytest.param(None, [("step", 0), ("busy", 10.0), *steps(1, 40, 0.005), ("step", 41), STALL],
                 FLOOR, f"at step 41, {AT_THE_STEP_START}",
                 id="the slowest step, step 0 included, does not set the bound: 60 s, not 500"),
    pytest.param(None, [("step", 0), ("busy", 10.0), ("step", 1), STALL],
                 FLOOR, f"at step 1, {AT_THE_STEP_START}",
                 id="a slow step 0 is not the median of the step after it: 60 s, not 500"),
    pytest.param(None, [("step", 0), ("busy", 0.5), *steps(1, 40, 3.0), *steps(41, 20, 0.1),
                        ("step", 61), STALL],
                 FLOOR, f"at step 61, {AT_THE_STEP_START}",
                 id="the median is of the last 15 steps: 60 s after fast ones, not 150"),
    pytest.param(None, [("step", 0), ("busy", 0.5), *steps(1, 30, 2.0, slow={25: 8.0}),
                        ("step", 31), ("phase", "solve"), STALL],
                 50 * 2.0, "at step 31, waiting in solve",
                 id="the default bound: 50 times the median step, one slow step aside"),
    pytest.param(None, [("phase", "the start"), ("busy", 200.0), ("step", 0), ("busy", 0.1),
                        *steps(1, 5, 0.01), ("step", 6), STALL],
                 FLOOR, f"at step 6, {AT_THE_STEP_START}",
                 id="a setup of 200 s is not ended"),
    pytest.param(None, [("phase", "the start"), STALL],
                 LONG, "before the first step, waiting in the start",
                 id="a stalled setup ends at the long bound"),
    pytest.param(None, [("step", 0), ("busy", 200.0), *steps(1, 5, 0.01), ("step", 6), STALL],
                 FLOOR, f"at step 6, {AT_THE_STEP_START}",
                 id="a first step of 200 s is not ended"),
    pytest.param(None, [*steps(0, 11, 0.01), ("step", 11), ("phase", "deposit"),
                        ("long", "checkpoint", [("busy", 200.0)]), ("busy", 0.005),
                        *steps(12, 10, 0.01), ("step", 22), STALL],
                 FLOOR, f"at step 22, {AT_THE_STEP_START}",
                 id="a long phase of 200 s is not ended"),
    pytest.param(None, [*(a for n in range(20) for a in (("step", n), ("busy", 0.01), (
                            "long", "diagnostics", [("busy", 10.0)]))), ("step", 20), STALL],
                 FLOOR, f"at step 20, {AT_THE_STEP_START}",
                 id="a step's time in a long phase is not the step's"),
    pytest.param(None, [*steps(0, 11, 0.01), ("step", 11), ("phase", "deposit"),
                        ("long", "checkpoint", [STALL])],
                 LONG, "at step 11, waiting in checkpoint",
                 id="a stalled long phase ends at the long bound"),
    pytest.param(None, [*steps(0, 11, 0.01), ("step", 11), ("phase", "deposit"),
                        ("long", "checkpoint", [("busy", 200.0)]), STALL],
                 FLOOR, "at step 11, waiting in deposit",
                 id="after a long phase, the step's phase and its bound resume"),
    pytest.param(5.0, [("phase", "the start"), ("busy", 100.0), ("step", 0), ("busy", 30.0),
                       *steps(1, 5, 0.01), ("step", 6), STALL],
                 5.0, f"at step 6, {AT_THE_STEP_START}",
                 id="the run's bound is a step's: setup and the first step keep theirs"),
    pytest.param(2.0, [*steps(0, 101, 0.01), ("step", 101), ("busy", 0.003), ("stopped", 4.0),
                       ("busy", 0.007), *steps(102, 100, 0.01), ("step", 202), STALL],
                 2.0, f"at step 202, {AT_THE_STEP_START}",
                 id="a process stopped for 4 s within a step is not ended"),
    pytest.param(None, [*steps(0, 51, 0.01), ("step", 51), ("phase", "the sum of the charge"),
                        ("busy", 1.0), ("stopped", 3600.0), ("busy", 1.0),
                        *steps(52, 10, 0.01), ("step", 62), ("phase", "push"), STALL],
                 FLOOR, "at step 62, waiting in push",
                 id="a job suspended for an hour while it waits is not ended"),
    pytest.param(None, [*steps(0, 19, 0.01), ("step", 19), STALL],
                 FLOOR, f"at step 19, {AT_THE_STEP_START}",
                 id="a loop that names no phase: not 'waiting in setup'"),
    pytest.param(None, [*steps(0, 18, 0.01), ("phase", "push"), ("busy", 0.01), ("step", 19),
                        STALL],
                 FLOOR, f"at step 19, {AT_THE_STEP_START}",
                 id="a step begun: not the last step's phase"),
]


@pytest.mark.parametrize("bound, script, wait, where", RUNS)
def test_a_run_ends_once_a_rank_has_waited_its_bound(run, capsys, bound, script, wait, where):
    run = run(bound)
    run.play(script)
    assert run.ended is not None, "the job never ended"
    assert run.stalled is not None, f"the job ended at {run.ended:.2f} s, before the stall"
    assert run.stalled + wait < run.ended <= run.stalled + wait + LOOK_EVERY, (
        run.ended - run.stalled)
    line = capsys.readouterr().err
    assert f" {where}; aborting the job\n" in line, line


# How the job ends, by the thread level that MPI gives: what the watchdog does after its
# line, in order, to the process, to MPI and to the program's signals and alarms.
ABORTS = [
    pytest.param("THREAD_MULTIPLE", ["pause 1", "kill after 5", "Abort(1)", "exit"],
                 id="killed by a process of its own where the abort waits; no alarm touched"),
    pytest.param("THREAD_SERIALIZED", ["pause 1", "exit"],
                 id="no MPI call from the thread below MPI_THREAD_MULTIPLE: the process ends"),
    pytest.param("THREAD_SINGLE", ["pause 1", "exit"],
                 id="no MPI call from the thread in MPI_THREAD_SINGLE: the process ends"),
]


@pytest.mark.parametrize("level, events", ABORTS)
def test_a_stalled_rank_ends_the_job_as_its_mpi_allows(run, job, signals, capsys, level,
                                                       events):
    from mpi4py import MPI
    job.level = getattr(MPI, level)
    run = run(bound=1.0)
    run.play([*steps(0, 3, 0.01), ("step", 3), ("phase", "deposit"), STALL])
    assert run.events + signals == events
    line = capsys.readouterr().err
    assert re.fullmatch(r"rank 2 of 3 on \S+: no progress for 1\.5 s at step 3, waiting in "
                        r"deposit; aborting the job\n", line), line


def test_a_bound_past_the_long_one_bounds_setup_too(run):
    run = run(bound=2 * LONG)
    run.play([("busy", 1.5 * LONG), ("step", 0), ("busy", 0.1), ("step", 1), STALL])
    assert run.ended is not None and run.ended > 1.5 * LONG + 2 * LONG


def killed_process(seconds, then):
    """A process that starts the watchdog's killer for `seconds`, prints its pid and then
    runs `then`."""
    program = (f"import ctypes, sys\nsys.path.insert(0, {str(EXAMPLES)!r})\n"
               "import mpi_watchdog\n"
               "class Comm:\n"
               "    def Get_rank(self): return 0\n"
               "    def Get_size(self): return 1\n"
               "dog = mpi_watchdog.Watchdog(Comm())\n"
               f"dog.kill_after({seconds})\n"
               "print(dog.killer.pid, flush=True)\n" + then)
    return subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, text=True)


def test_the_killer_ends_a_process_whose_abort_waits_holding_the_lock(watchdog):
    # A call from ctypes.PyDLL keeps the interpreter's lock, as MPI_Abort does.
    process = killed_process(0.1, "ctypes.PyDLL(None).pause()\n")
    try:
        assert process.wait(timeout=120) == -signal.SIGKILL
    finally:
        process.kill()
        process.wait()


def test_the_killer_leaves_a_process_that_has_ended(watchdog):
    process = killed_process(3600, "")
    killer = int(process.stdout.readline())
    try:
        assert process.wait(timeout=120) == 0
        assert within(60, lambda: not running(killer))
    finally:
        if running(killer):  # it would kill whatever process has the pid an hour later
            os.kill(killer, signal.SIGKILL)


class SlowIndex:
    """The communicator of rank 1 of 2, on a run's clock, whose rank 0 takes `seconds` to
    write a checkpoint's index once the ranks' files are gathered: every collective of
    rank 1's waits for it till then."""

    def __init__(self, run, seconds):
        self.run, self.seconds, self.ready = run, seconds, 0.0

    def Get_rank(self):
        return 1

    def Get_size(self):
        return 2

    def wait(self):
        self.run.busy(max(0.0, self.ready - self.run.now))

    def allgather(self, value):
        if isinstance(value, dict):  # the table of the ranks' files
            self.ready = self.run.now + self.seconds
            return [{**value, "file": value["file"].replace("0001", "0000")}, value]
        self.wait()
        return [None, value]

    def Allreduce(self, sendbuf, recvbuf):
        self.wait()
        recvbuf[...] = sendbuf


def test_a_slow_index_keeps_the_other_ranks_in_the_checkpoints_long_phase(
        run, tmp_path, monkeypatch):
    """Rank 0 takes 5 s over the index of a checkpoint, in a run whose steps are bounded
    by 2 s: the other rank waits for it inside the checkpoint, and the run goes on."""
    pytest.importorskip("h5py", reason="h5py, of the openpmd and test extras, is not installed")
    monkeypatch.chdir(tmp_path)
    checkpoints = load("checkpoints")
    monkeypatch.setattr(checkpoints.signal, "signal", lambda *arguments: None)
    run = run(bound=2.0)
    comm = SlowIndex(run, 5.0)
    args = argparse.Namespace(checkpoint_dir=pathlib.Path("checkpoints"), restart=None,
                              checkpoint_every=12, diagnostics_every=None,
                              diagnostics_electrons=1, recorded=[], checkpoint=None)
    output = checkpoints.Output(comm, args, {"demo": "test"}, 4, 4, 0.1, run.dog)
    (tmp_path / "checkpoints" / "step-000012.partial").mkdir(parents=True)  # rank 0's
    arrays = {key: np.zeros(4) for key in ("x", "y", "vx", "vy")}
    run.play(steps(0, 12, 0.01))
    output.step_done(12, 100, lambda: arrays)
    run.play([("step", 12), ("phase", "deposit")])
    comm.Allreduce(np.zeros(1), np.zeros(1))  # the step's first collective
    run.play([("busy", 0.01), ("step", 13), STALL])
    assert run.stalled is not None and run.ended > run.stalled, run.ended
    assert (tmp_path / "checkpoints" / "step-000012.partial" / "rank-0001.h5").exists()
