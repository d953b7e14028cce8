"""The MPI demos' watchdog: it ends the job, with one line that names the rank, its host,
the step and the phase, when a rank makes no progress for longer than a bound.

A rank waits forever in a collective whose partner cannot answer. That happens when the
network to a host is cut, or a host stops answering without closing its connections.
MPICH and its network layers then never report an error, and the job holds its
allocation until the batch system's limit. The loop tells its watchdog where it is
(`step`, `phase`, and `long` around a phase known to be long). A thread of the
watchdog's own looks twice a second how long the rank has been in one place. Past the
bound it prints the line and calls MPI_Abort, which the launcher turns into the end of
every rank it can reach. A rank whose abort cannot reach the launcher, on a host cut off
from it, ends its own process: at once where the abort returns, and a few seconds later,
killed by a small process started just before the abort, where the abort waits.

The bounds. A step's is the one the run sets, by the option that `add_stall_timeout`
gives a demo's parser; otherwise many times the median of the last steps, never less
than a floor: a real run's steps come far below it, one slow step cannot raise it, and a
hung run ends in about a minute, not at the batch system's limit. Setup (from the
watchdog's making to the first step), the first step, which makes plans and first
touches memory, and every phase marked `long` (a verification, a checkpoint) get a bound
of their own, a few minutes, or the run's bound where that is longer; the time a step
spends in a long phase is not counted as the step's.

The time counted is the rank's own: where the whole process was stopped (SIGSTOP, a
batch system's suspend and resume), the thread's look comes far later than it was due,
and the gap counts as one look's period. The thread runs while the rank waits: mpi4py
releases the interpreter's lock in its MPI calls, though not in MPI_Abort.
"""
import argparse
import collections
import contextlib
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
from typing import NamedTuple

from mpi4py import MPI

# The bound of a step that the run does not set: FACTOR times the median of the last
# RECENT steps, at least FLOOR seconds. The bound of setup, of the first step and of the
# long phases: LONG seconds, or the run's bound where that is longer.
FACTOR, RECENT, FLOOR, LONG = 50.0, 15, 60.0, 300.0
# How often the thread looks; a look that comes more than HELD_UP seconds after the one
# before was held up with the whole process, and its gap counts as LOOK_EVERY.
LOOK_EVERY, HELD_UP = 0.5, 2.0
# How long the line has to reach the launcher before the abort, and how long a rank waits
# for its abort before it is killed.
LINE_TIME, ABORT_GRACE = 1.0, 5.0
# The process that kills this one (argv[1]) after argv[2] seconds, unless this one has
# ended by then and so closed the other end of its standard input.
KILLER = ("import os, select, signal, sys\n"
          "if not select.select([sys.stdin], [], [], float(sys.argv[2]))[0]:\n"
          "    os.kill(int(sys.argv[1]), signal.SIGKILL)\n")
STEP_START = "the start of the step"


class Place(NamedTuple):
    """Where the rank is: its step (None before the first), its phase, when it came there
    and the bound of its wait there. One object, replaced whole, so that the thread never
    reads half of a change."""
    step: int | None
    phase: str
    since: float
    bound: float


class Watchdog:
    """The watchdog of this rank of comm's job, from its making to `stop`; bound, in
    seconds, a step's where the run sets one."""

    def __init__(self, comm, bound=None):
        self.comm, self.bound = comm, bound
        # Read here, on the main thread: MPI lets the watching thread call MPI only where
        # the library runs with MPI_THREAD_MULTIPLE.
        self.rank, self.ranks = comm.Get_rank(), comm.Get_size()
        self.may_abort = MPI.Query_thread() >= MPI.THREAD_MULTIPLE
        self.long_bound = LONG if bound is None else max(LONG, bound)
        self.steps, self.recent = 0, collections.deque(maxlen=RECENT)
        now = time.monotonic()
        self.step_began = now
        self.place = Place(None, "setup", now, self.long_bound)
        self.seen, self.looked, self.waited = None, now, 0.0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.watch, name="watchdog", daemon=True)
        self.thread.start()

    def step(self, number):
        """The rank begins step `number`."""
        now = time.monotonic()
        if self.steps > 1:  # the step that ends is not the first
            self.recent.append(now - self.step_began)
        self.steps += 1
        self.step_began = now
        bound = self.long_bound if self.steps == 1 else self.step_bound()
        self.place = Place(number, STEP_START, now, bound)

    def phase(self, name):
        """The rank begins the phase `name` of its step, under the step's bound (or the
        long phase's it is in)."""
        self.place = self.place._replace(phase=name, since=time.monotonic())

    @contextlib.contextmanager
    def long(self, name):
        """A phase known to be long, under the long bound: every rank enters it, and it
        ends with what the ranks wait for each other in, so that none waits for another's
        long phase under a step's bound. On leaving it, the phase before resumes, and the
        step's clock, which did not count it."""
        before, began = self.place, time.monotonic()
        self.place = before._replace(phase=name, since=began, bound=self.long_bound)
        try:
            yield
        finally:
            now = time.monotonic()
            self.step_began += now - began
            self.place = before._replace(since=now)

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def step_bound(self):
        if self.bound is not None:
            return self.bound
        return max(FLOOR, FACTOR * statistics.median(self.recent)) if self.recent else FLOOR

    def watch(self):
        while not self.stopped.wait(LOOK_EVERY):
            self.look()

    def look(self):
        """One look of the thread: how long the rank has waited where it is, in time of its
        own, and the abort past the bound."""
        place, now = self.place, time.monotonic()
        gap, self.looked = now - self.looked, now
        counted = gap if gap <= HELD_UP else LOOK_EVERY
        if place is self.seen:
            self.waited += counted
        else:
            self.seen, self.waited = place, min(now - place.since, counted)
        if self.waited > place.bound:
            self.abort(place, self.waited)

    def abort(self, place, waited):
        where = "before the first step" if place.step is None else f"at step {place.step}"
        print(f"rank {self.rank} of {self.ranks} on {socket.gethostname()}: no progress for "
              f"{waited:.1f} s {where}, waiting in {place.phase}; aborting the job",
              file=sys.stderr, flush=True)
        # hydra ends the job as soon as it hears of the abort, and what a rank wrote just
        # before may not have reached the launcher's output by then.
        time.sleep(LINE_TIME)
        if self.may_abort:
            # Where the launcher cannot be reached, MPI_Abort may wait for it, holding the
            # interpreter's lock, or return: the killer ends the one, the exit the other.
            with contextlib.suppress(OSError):  # no process to be had: the abort alone
                self.kill_after(ABORT_GRACE)
            self.comm.Abort(1)
        # Where MPI may not be called from this thread, the launcher ends the job once it
        # sees this rank end.
        os._exit(1)

    def kill_after(self, seconds):
        """Starts the process that kills this one in `seconds` unless it has ended."""
        self.killer = subprocess.Popen([sys.executable, "-I", "-S", "-c", KILLER,
                                        str(os.getpid()), str(seconds)], stdin=subprocess.PIPE)


def add_stall_timeout(parser):
    """Adds --stall-timeout SECONDS, the bound of the run's watchdog, to an argparse parser,
    which refuses a bound that is not positive."""
    parser.add_argument("--stall-timeout", type=float, metavar="SECONDS", action=PositiveBound,
                        help="abort the job when a rank makes no progress in a step for this "
                             f"long (by default {FACTOR:g} times the median of the last "
                             f"steps, at least {FLOOR:g} s; setup, the first step and long "
                             f"phases get {LONG:g} s, or this where it is longer)")


class PositiveBound(argparse.Action):
    """Stores the option's value, refused by the parser's own error where it is not
    positive."""

    def __call__(self, parser, namespace, value, option_string=None):
        if not value > 0:
            parser.error(f"{option_string} {value}: the bound must be positive")
        setattr(namespace, self.dest, value)
