"""The domain-decomposed demo across simulated hosts (tavmesh_dev/simulated_hosts.py), launched
by hydra over ssh from a host file as on a cluster: it verifies against a single process,
ends with one rank's bits, its data crosses each host's network interface, and nothing is
left behind; a host that
dies or whose link is cut mid-run ends the job in bounded time, with nothing of it left on
any host; and restarted from its last checkpoint, across hosts again, the run ends with the
bits of one that never stopped."""
import contextlib
import os
import pathlib
import signal
import subprocess
import sys

import pytest

from tavmesh_dev import simulated_hosts as hosts
from test_mpi import (ENDS_PAST_THE_BOUND, LOOP_BEGINS_WITHIN, NOTHING_LEFT_WITHIN, STALL_TIMEOUT,
                      STALLED, Output, descendants, ends_within, within)

pytestmark = pytest.mark.outside_leak_pass  # its work runs in other processes

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "mpi_domain_decomposition.py"


@pytest.fixture(scope="module")
def mpiexec(mpiexec):
    """The shared mpiexec, where simulated hosts can be made."""
    why = hosts.missing()
    if why:
        pytest.skip(why)
    return mpiexec


def leftovers(cluster):
    """What the simulated hosts left: their switch's namespace, processes that name their
    folder (the sshds and hydra's proxies do), mounts from it, the folder itself."""
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                           env=hosts.TOOLS_ENVIRONMENT).stdout
    processes = []
    for cmdline in pathlib.Path("/proc").glob("[0-9]*/cmdline"):
        with contextlib.suppress(OSError):
            processes.append(cmdline.read_bytes().replace(b"\0", b" ").decode(errors="replace"))
    mounts = pathlib.Path("/proc/self/mounts").read_text()
    folder = str(cluster.folder)
    return {"namespaces": [line for line in netns.splitlines() if line.split()[0] == cluster.switch],
            "processes": [line for line in processes if folder in line],
            "mounts": [line for line in mounts.splitlines() if folder in line],
            "folder": [folder] if cluster.folder.exists() else []}


@pytest.mark.parametrize("count, ranks_per_host, mode", [(2, 2, "x"), (2, 2, "y"), (3, 1, "x")])
def test_tiles_across_hosts_verify_end_with_one_ranks_bits_and_their_data_crosses_the_network(
        mpiexec, tmp_path, count, ranks_per_host, mode):
    """Against a single process at the first step, and at the last against a run of one
    rank on the launching host, to the bit (tests/test_tiles.py)."""
    run = [DEMO, "--cells", "64", "--electrons", "65536", "--periods", "2", "--mode", mode,
           "--diagnostics-every", "125"]
    subprocess.run([mpiexec, "-n", "1", sys.executable, *run, "--diagnostics-dir", "one-rank"],
                   cwd=tmp_path, check=True, capture_output=True, timeout=120)
    with hosts.Hosts(count) as cluster:
        sent = [cluster.sent_bytes(i) for i in range(count)]
        done = cluster.launch(mpiexec, ranks_per_host,
                              [sys.executable, *run, "--verify", "--diagnostics-dir",
                               tmp_path / "hosts"], capture_output=True, text=True, timeout=120)
        sent = [cluster.sent_bytes(i) - s for i, s in enumerate(sent)]
    same = subprocess.run([sys.executable, DEMO.parent / "compare_iterations.py",
                           tmp_path / "hosts", tmp_path / "one-rank"], capture_output=True,
                          text=True, timeout=120)
    assert same.returncode == 0, same.stdout + same.stderr
    assert leftovers(cluster) == {"namespaces": [], "processes": [], "mounts": [], "folder": []}
    assert done.returncode == 0, done.stdout + done.stderr
    assert "verified: True" in done.stdout.splitlines()
    assert done.stdout.splitlines()[1] == "hosts: " + ", ".join(
        f"{hosts.name(i)} ({ranks_per_host} rank{'s' * (ranks_per_host > 1)})"
        for i in range(count))
    assert done.stdout.splitlines()[-1].startswith(f"ranks={count * ranks_per_host} cells=64x64")
    # Shared memory between the ranks of two hosts would leave a few kB on the wire.
    assert all(s > 1_000_000 for s in sent), sent


@pytest.mark.timed
@pytest.mark.parametrize("fault", [
    # Every process of the third host killed: hydra sees its connection close and ends the
    # job at once, before any watchdog.
    "kill",
    # The third host's link down: nothing closes, every rank waits in its collective
    # until its watchdog ends the job.
    "cut",
])
def test_a_lost_host_ends_the_job_in_bounded_time(mpiexec, fault):
    with hosts.Hosts(3) as cluster:
        job = subprocess.Popen(
            cluster.launcher(mpiexec, 1, [sys.executable, DEMO, "--cells", "64", "--electrons",
                                          "65536", "--periods", "100000", "--stall-timeout",
                                          STALL_TIMEOUT]),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = Output(job)
        try:
            assert output.loop_runs(), output.text()
            if fault == "kill":
                cluster.run(2, ["sh", "-c", "kill -KILL -1"])
            else:
                cluster.run(2, ["ip", "link", "set", "eth0", "down"], check=True)
            ended = ends_within(job, STALL_TIMEOUT + ENDS_PAST_THE_BOUND)
        finally:
            job.kill()  # where it runs on; leaving the hosts ends what it started on them
        nothing_left = within(NOTHING_LEFT_WITHIN,
                              lambda: not any(cluster.left_of_a_run(DEMO).values()))
        left = cluster.left_of_a_run(DEMO)
    text = output.text()
    assert ended, text
    assert job.returncode != 0, text
    assert bool(STALLED.search(text)) == (fault == "cut"), text
    assert nothing_left, left


FAULTS = {"kill": ["sh", "-c", "kill -KILL -1"], "cut": ["ip", "link", "set", "eth0", "down"]}


@pytest.mark.timed
@pytest.mark.parametrize("fault", FAULTS)
def test_a_run_that_lost_a_host_after_a_checkpoint_restarts_and_ends_with_the_same_bits(
        mpiexec, tmp_path, fault):
    """The third host killed, or its link cut, with every rank at the start of step 50,
    its first checkpoint whole: the job ends; the same command with --restart, on three
    new hosts, ends from that checkpoint with the fields and electrons of a run that never
    stopped, to the bit. The ranks are held there, stopped, while the fault strikes: left
    to run, they write a checkpoint every few milliseconds, and a link cut while they wait
    for each other inside one waits out the long phases' bound of minutes, not the
    step's."""
    pytest.importorskip("h5py", reason="h5py, of the openpmd and test extras, is not installed")
    from test_checkpoints import assert_same_bits, held_at_step, patched, state, stopped
    demo = [sys.executable, DEMO, "--cells", "32", "--electrons", "16384", "--mode", "y",
            "--periods", "30"]
    last, checkpoints = 1885, tmp_path / "checkpoints"
    subprocess.run([mpiexec, "-n", "3", *demo, "--diagnostics-every", str(last),
                    "--diagnostics-dir", tmp_path / "uninterrupted"],
                   check=True, capture_output=True, timeout=300)
    held = patched(held_at_step(50))  # once the first checkpoint is whole
    with hosts.Hosts(3) as cluster:
        # The job's stopped processes: below its launcher, which starts the first host's
        # ranks, and below the hosts' own processes, whose sshds start the others'.
        pids = lambda: [p for p in (*descendants(job.pid), *(
            p for host in cluster.holders for p in descendants(host.pid))) if stopped(p)]
        job = subprocess.Popen(
            cluster.launcher(mpiexec, 1, [*held, *demo[1:], "--checkpoint-every", "50",
                                          "--checkpoint-dir", checkpoints, "--stall-timeout",
                                          STALL_TIMEOUT]),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = Output(job)
        try:
            assert within(LOOP_BEGINS_WITHIN, lambda: job.poll() is not None
                          or len(pids()) == 3), output.text()
            assert job.poll() is None, output.text()
            ranks = pids()
            cluster.run(2, FAULTS[fault])
            for pid in ranks:
                with contextlib.suppress(ProcessLookupError):  # the killed host's
                    os.kill(pid, signal.SIGCONT)
            ended = ends_within(job, STALL_TIMEOUT + ENDS_PAST_THE_BOUND)
        finally:
            job.kill()
    text = output.text()
    assert ended and job.returncode != 0, text
    with hosts.Hosts(3) as cluster:
        done = cluster.launch(mpiexec, 1, [*demo, "--checkpoint-dir", checkpoints, "--restart",
                                           "--diagnostics-every", str(last), "--diagnostics-dir",
                                           tmp_path / "restarted"],
                              capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"restarting from {checkpoints / 'step-000050.h5'}, step 50" in done.stdout, done.stdout
    final = f"step-{last:06d}.h5"
    assert_same_bits(state(tmp_path / "restarted" / final, last),
                     state(tmp_path / "uninterrupted" / final, last))
