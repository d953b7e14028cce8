"""The MPI demos' watchdog: it ends the job, with one line that names the rank, its host,
the step and the phase, when a rank makes no progress for longer than a bound.

A rank waits forever in a collective whose partner cannot answer. That happens when the
network to a host is cut, or a host stops answering without closing its connections.
MPICH and its network layers then never report an error, and the job holds its
allocation until the batch system's limit. The loop tells its watchdog where it is
(`step`, `phase`). A thread of the watchdog's own checks twice a second how long the rank
has been in one place. Past the bound it prints the line and calls MPI_Abort, which the
launcher turns into the end of every rank it can reach. A rank whose abort cannot reach
the launcher, on a host cut off from it, ends its own process: at once where the abort
returns, and a few seconds later, by an alarm signal whose default action needs neither
Python nor MPI, where the abort waits.

The thread runs while the rank waits: mpi4py releases the interpreter's lock in its MPI
calls. The bound is fixed where the run sets one, by the option that `add_stall_timeout`
gives a demo's parser. Otherwise it is many times the slowest step seen so far, and never
less than a floor: a real run's slowest step comes far below it, but a hung one ends in
about a minute, not at the batch system's limit.
"""
import argparse
import contextlib
import os
import signal
import socket
import sys
import threading
import time

# The bound that the run does not set: FACTOR times the slowest step so far, at least
# FLOOR seconds.
FACTOR, FLOOR = 50.0, 60.0
# How often the thread looks, how long its line has to reach the launcher before the
# abort, and how long a rank waits for its abort before it ends itself.
LOOK_EVERY, LINE_TIME, ABORT_GRACE = 0.5, 1.0, 5


class Watchdog:
    """The watchdog of this rank of comm's job, from its making to `stop`; bound, in
    seconds, where the run sets one."""

    def __init__(self, comm, bound=None):
        self.comm, self.bound = comm, bound
        self.step_number, self.phase_name = None, "setup"
        self.since = self.step_began = time.monotonic()
        self.slowest = 0.0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.watch, name="watchdog", daemon=True)
        self.thread.start()

    def step(self, number):
        """The rank begins step `number`."""
        now = time.monotonic()
        if self.step_number is not None:
            self.slowest = max(self.slowest, now - self.step_began)
        self.step_number, self.step_began, self.since = number, now, now

    def phase(self, name):
        """The rank begins the phase `name` of its step."""
        self.phase_name, self.since = name, time.monotonic()

    @contextlib.contextmanager
    def long(self, name):
        """A phase known to be long; on leaving it, the previous phase resumes."""
        previous = self.phase_name
        self.phase(name)
        yield
        self.phase(previous)

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def limit(self):
        return self.bound if self.bound is not None else max(FLOOR, FACTOR * self.slowest)

    def watch(self):
        while not self.stopped.wait(LOOK_EVERY):
            waited = time.monotonic() - self.since
            if waited > self.limit():
                self.abort(waited)

    def abort(self, waited):
        rank, ranks = self.comm.Get_rank(), self.comm.Get_size()
        print(f"rank {rank} of {ranks} on {socket.gethostname()}: no progress for "
              f"{waited:.1f} s at step {self.step_number}, waiting in {self.phase_name}; "
              "aborting the job", file=sys.stderr, flush=True)
        # hydra ends the job as soon as it hears of the abort, and what a rank wrote just
        # before may not have reached the launcher's output by then.
        time.sleep(LINE_TIME)
        # Where the launcher cannot be reached, MPI_Abort may wait for it, or return:
        # the alarm ends the one, the exit the other.
        signal.alarm(ABORT_GRACE)
        self.comm.Abort(1)
        os._exit(1)


def add_stall_timeout(parser):
    """Adds --stall-timeout SECONDS, the bound of the run's watchdog, to an argparse parser,
    which refuses a bound that is not positive."""
    parser.add_argument("--stall-timeout", type=float, metavar="SECONDS", action=PositiveBound,
                        help="abort the job when a rank makes no progress for this long "
                             f"(by default {FACTOR:g} times the slowest step, at least "
                             f"{FLOOR:g} s)")


class PositiveBound(argparse.Action):
    """Stores the option's value, refused by the parser's own error where it is not
    positive."""

    def __call__(self, parser, namespace, value, option_string=None):
        if not value > 0:
            parser.error(f"{option_string} {value}: the bound must be positive")
        setattr(namespace, self.dest, value)
