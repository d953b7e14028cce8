"""Checkpoints, restarts and openPMD diagnostics of the demos (examples/checkpoints.py): a
run restarted from a checkpoint ends with the bits of one that never stopped, in one
process and on the same ranks, taking the run's options from the checkpoint; on other
numbers of ranks, with the charge kept and the fields to 1e-12; a process killed while it
writes a checkpoint, or one left half-written, leaves the previous one as the one a
restart takes; a damaged checkpoint, or another run's, is refused by name, in one line.
A write is synced and renamed in an order that a crash cannot break, and a write that
fails on any rank, on a full or read-only file system too, ends every rank at once with
one line; a second run is kept out of a checkpoint folder in use; a signal stops the run
with a checkpoint to restart from. openPMD-viewer reads the diagnostics, whose units are
the physical constants', and openPMD's validator passes them and the checkpoints'
indexes."""
import argparse
import contextlib
import errno
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from tavmesh_dev.bits import same_bits
from tavmesh_dev.examples import load
from test_mpi import descendants, within

pytestmark = pytest.mark.outside_leak_pass  # the demos run in other processes
h5py = pytest.importorskip("h5py", reason="h5py, of the openpmd and test extras, is not installed")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SINGLE = EXAMPLES / "plasma_oscillation.py"
# plasma_oscillation.py's steps: the last diagnostic is at LAST, the checkpoint of its end
# at END.
LAST, END = 314, 315
# The domain-decomposed and particle-decomposed demos' small runs: 189 steps.
DOMAINS = ["mpi_domain_decomposition.py", "--cells", "32", "--electrons", "16384",
           "--periods", "3", "--mode", "y"]
PARTICLES = ["mpi_plasma_oscillation.py", "--cells", "32", "--per-cell-axis", "2",
             "--periods", "3"]
MPI_LAST, MPI_END = 188, 189
# A demo run with a change of its own, then the demo and its options: the program that
# `patched` makes of the lines of Python given, which run first.
PATCHED = """
import pathlib, runpy, sys
demo = sys.argv[1]
sys.argv = sys.argv[1:]
sys.path.insert(0, str(pathlib.Path(demo).parent))
{patch}
runpy.run_path(demo, run_name="__main__")
"""
# Dies by SIGKILL as it renames a path into the name given, before or after the rename.
DIES_AT_A_RENAME = """
import os, signal
name, when = os.environ["RENAMED"], os.environ["WHEN"]
rename = pathlib.Path.rename
def dying(self, target):
    if when == "before" and pathlib.Path(target).name == name:
        os.kill(os.getpid(), signal.SIGKILL)
    renamed = rename(self, target)
    if when == "after" and pathlib.Path(target).name == name:
        os.kill(os.getpid(), signal.SIGKILL)
    return renamed
pathlib.Path.rename = dying
"""


def patched(patch):
    return [sys.executable, "-c", PATCHED.format(patch=patch)]


def single(folder, *options, check=True, program=(sys.executable,), env=None):
    """plasma_oscillation.py run in folder, its checkpoints and diagnostics there."""
    done = subprocess.run([*program, SINGLE, "--plot", "plot.png", *map(str, options)],
                          cwd=folder, capture_output=True, text=True, timeout=300,
                          env=env and {**os.environ, **env})
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


def mpi_command(mpiexec, ranks, demo, *options, program=(sys.executable,)):
    return [mpiexec, "-n", str(ranks), *program, EXAMPLES / demo[0], *demo[1:],
            *map(str, options)]


def mpi(mpiexec, folder, ranks, demo, *options, check=True):
    done = subprocess.run(mpi_command(mpiexec, ranks, demo, *options), cwd=folder,
                          capture_output=True, text=True, timeout=300)
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


def state(index, step):
    """The fields and the electrons of a diagnostic's iteration, through its index."""
    with h5py.File(index, "r") as f:
        iteration = f[f"data/{step}"]
        found = {name: iteration[f"meshes/{name}"][...] for name in ("rho", "E/x", "E/y")}
        for record in ("position/x", "position/y", "momentum/x", "momentum/y", "id"):
            if f"particles/electrons/{record}" in iteration:
                found[record] = iteration[f"particles/electrons/{record}"][...]
    return found


def ranks_files(folder, step):
    """Every array of every rank's file of a checkpoint, by file and key."""
    found = {}
    for path in sorted((folder / f"step-{step:06d}").iterdir()):
        with h5py.File(path, "r") as f:
            found.update({(path.name, key): f[key][...] for key in f})
    return found


def assert_same_bits(a, b):
    assert a.keys() == b.keys()
    for name in a:
        assert same_bits(a[name], b[name]), name


def refusal(done):
    """The one line of a refused restart, which says nothing of restarting."""
    errors = [line for line in done.stderr.splitlines() if ": error: " in line]
    assert done.returncode == 1 and len(errors) == 1, done.stdout + done.stderr
    assert "restarting from" not in done.stdout and "Traceback" not in done.stderr
    return errors[0]


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    """plasma_oscillation.py from start to end, checkpoints and diagnostics every 100 steps,
    and at its end and last step."""
    folder = tmp_path_factory.mktemp("uninterrupted")
    done = single(folder, "--checkpoint-every", 100, "--diagnostics-every", 100)
    return folder, done.stdout


def copy_checkpoints(source, folder):
    subprocess.run(["cp", "-r", source / "checkpoints", folder], check=True)


def same_end(folder, uninterrupted, step=LAST, diagnostics="diagnostics"):
    final = f"step-{step:06d}.h5"
    assert_same_bits(state(folder / diagnostics / final, step),
                     state(uninterrupted / "diagnostics" / final, step))


# Restarts.

@pytest.mark.parametrize("restart", ["checkpoints/step-000300.h5", "checkpoints/step-000300",
                                     "checkpoints/step-000300/"])
def test_a_restarted_run_ends_with_the_bits_of_one_that_never_stopped(uninterrupted, tmp_path,
                                                                     restart):
    """From the index or from the step's folder; the checkpoint's options (the
    diagnostics at the last step) stand where the command line leaves them out."""
    source, printed = uninterrupted
    copy_checkpoints(source, tmp_path)
    done = single(tmp_path, "--restart", restart)
    assert "restarting from checkpoints/step-000300.h5, step 300" in done.stdout
    assert "simulated 15 steps" in done.stdout
    same_end(tmp_path, source)
    frequency = re.compile(r"measured frequency.*")
    assert frequency.search(done.stdout)[0] == frequency.search(printed)[0]


def compare(first, second):
    return subprocess.run([sys.executable, EXAMPLES / "compare_iterations.py", first, second],
                          capture_output=True, text=True, timeout=300)


def test_compare_iterations_says_whether_two_runs_ended_the_same(uninterrupted, tmp_path):
    """A restarted run's last iteration against the run's that never stopped, electron
    by electron by their numbers; then with one electron's momentum changed by an ulp,
    and against an iteration of another step."""
    source = uninterrupted[0]
    copy_checkpoints(source, tmp_path)
    single(tmp_path, "--restart", "checkpoints/step-000300.h5")
    same = compare(tmp_path / "diagnostics", source / "diagnostics")
    assert (same.returncode, same.stdout) == (0, (
        "step 314: rho, E/x, E/y, id, position/x, position/y, momentum/x, momentum/y the same "
        "to the bit, 262,144 electrons\n")), same.stdout + same.stderr
    with h5py.File(tmp_path / "diagnostics" / "step-000314" / "rank-0000.h5", "r+") as f:
        f["vx"][1234] = np.nextafter(f["vx"][1234], np.inf)
    differs = compare(tmp_path / "diagnostics", source / "diagnostics")
    assert differs.returncode == 1, differs.stdout + differs.stderr
    assert differs.stdout.startswith("step 314: momentum/x differs, first at electron 1234: ")
    other = compare(source / "diagnostics" / "step-000300.h5", source / "diagnostics")
    assert other.returncode == 1 and "is step 300" in other.stdout, other.stdout


def test_a_checkpoint_of_the_last_step_but_one_is_taken(uninterrupted, tmp_path):
    single(tmp_path, "--checkpoint-every", LAST)
    done = single(tmp_path, "--restart", f"checkpoints/step-{LAST:06d}.h5",
                  "--diagnostics-every", LAST)
    assert f"restarting from checkpoints/step-{LAST:06d}.h5, step {LAST}" in done.stdout
    same_end(tmp_path, uninterrupted[0])


def test_a_restart_of_a_complete_run_says_that_it_is_complete(uninterrupted, tmp_path):
    copy_checkpoints(uninterrupted[0], tmp_path)
    done = single(tmp_path, "--restart")
    assert done.stdout.splitlines()[1:] == [
        "plasma_oscillation.py: the run is complete: checkpoints/step-000315.h5 is its end, "
        "step 315"], done.stdout
    assert done.stderr == "" and not (tmp_path / "diagnostics").exists()


@pytest.mark.parametrize("name, when, taken", [
    # The second checkpoint's files, whole and synced, not yet in place.
    ("step-000200", "before", 100),
    # Everything of the second checkpoint but its index.
    ("step-000200.h5", "before", 100),
    # The second checkpoint whole.
    ("step-000200.h5", "after", 200),
])
def test_a_process_killed_while_writing_a_checkpoint_leaves_the_previous_one_to_restart_from(
        uninterrupted, tmp_path, name, when, taken):
    killed = single(tmp_path, "--checkpoint-every", 100, program=patched(DIES_AT_A_RENAME),
                    env={"RENAMED": name, "WHEN": when}, check=False)
    assert killed.returncode == -9, killed.stdout + killed.stderr
    done = single(tmp_path, "--restart", "--diagnostics-every", LAST)
    assert f"restarting from checkpoints/step-{taken:06d}.h5, step {taken}" in done.stdout
    same_end(tmp_path, uninterrupted[0])


def test_half_written_files_of_a_checkpoint_are_never_taken(uninterrupted, tmp_path):
    """What a crash leaves of the run's end, step 315: its files' folder, a rank's file
    cut short, and its index cut short; and of step 500 a folder of whole files with no
    index."""
    copy_checkpoints(uninterrupted[0], tmp_path)
    checkpoints = tmp_path / "checkpoints"
    whole = (checkpoints / "step-000315.h5").read_bytes()
    rank_file = (checkpoints / "step-000315" / "rank-0000.h5").read_bytes()
    shutil.rmtree(checkpoints / "step-000315")
    (checkpoints / "step-000315.h5").unlink()
    (checkpoints / "step-000315.partial").mkdir()
    (checkpoints / "step-000315.partial" / "rank-0000.h5").write_bytes(rank_file[:1000])
    (checkpoints / "step-000315.h5.partial").write_bytes(whole[:len(whole) // 2])
    subprocess.run(["cp", "-r", checkpoints / "step-000300", checkpoints / "step-000500"],
                   check=True)
    done = single(tmp_path, "--restart")
    assert "restarting from checkpoints/step-000300.h5, step 300" in done.stdout


def flip(path, at):
    data = bytearray(path.read_bytes())
    data[at(data)] ^= 0x01
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("damaged, at, named, why", [
    # A byte among the electrons' positions.
    ("step-000300/rank-0000.h5", lambda data: len(data) // 2, "step-000300/rank-0000.h5",
     "is damaged: its SHA-256 is not the one that step-000300.h5 records"),
    # The last byte of the mode's history, the rank file's last array.
    ("step-000300/rank-0000.h5", lambda data: len(data) - 1, "step-000300/rank-0000.h5",
     "is damaged"),
    # A digit of the step in the index's record.
    ("step-000300.h5", lambda data: data.index(b'"step": 300') + 9, "step-000300.h5",
     "is damaged: its record does not match its SHA-256"),
    # The index's signature, which HDF5 reads first.
    ("step-000300.h5", lambda data: 1, "step-000300.h5", "is not a checkpoint that can be read"),
])
def test_a_damaged_checkpoint_is_refused_naming_the_file(uninterrupted, tmp_path, damaged, at,
                                                        named, why):
    copy_checkpoints(uninterrupted[0], tmp_path)
    flip(tmp_path / "checkpoints" / damaged, at)
    line = refusal(single(tmp_path, "--restart", "checkpoints/step-000300.h5", check=False))
    assert f"checkpoints/{named}" in line and why in line, line


def test_a_restart_without_a_checkpoint_is_refused(tmp_path):
    line = refusal(single(tmp_path, "--restart", check=False))
    assert "checkpoints: no such checkpoint" in line, line
    (tmp_path / "checkpoints").mkdir()
    line = refusal(single(tmp_path, "--restart", check=False))
    assert "checkpoints: no whole checkpoint in this folder" in line, line


@pytest.mark.parametrize("option, value, why", [
    ("--checkpoint-every", 0, "--checkpoint-every 0: the steps must be positive"),
    ("--diagnostics-every", -3, "--diagnostics-every -3: the steps must be positive"),
    ("--diagnostics-electrons", -1, "--diagnostics-electrons -1: K must be 0 or more"),
])
def test_options_that_make_no_sense_are_refused(tmp_path, option, value, why):
    done = single(tmp_path, option, value, check=False)
    assert done.returncode == 2 and why in done.stderr, done.stderr


def test_only_the_two_newest_checkpoints_are_kept(uninterrupted):
    assert sorted(p.name for p in (uninterrupted[0] / "checkpoints").iterdir()) == [
        "lock", "step-000300", "step-000300.h5", "step-000315", "step-000315.h5"]


# What a write does, and in which order: a unit of checkpoints.py in this process.

@pytest.fixture
def checkpoints(tmp_path, monkeypatch):
    """checkpoints.py, run in tmp_path; its signal handlers left out."""
    monkeypatch.chdir(tmp_path)
    module = load("checkpoints")
    monkeypatch.setattr(module.signal, "signal", lambda *arguments: None)
    return module


def output(checkpoints, comm=None, **options):
    args = argparse.Namespace(**{
        "checkpoint_dir": pathlib.Path("checkpoints"), "restart": None, "checkpoint_every": 100,
        "diagnostics_every": None, "diagnostics_dir": pathlib.Path("diagnostics"),
        "diagnostics_electrons": 1, "recorded": [], "checkpoint": None, **options})
    return checkpoints.Output(comm or checkpoints.OneProcess(), args, {"demo": "test"}, 8, 4,
                              0.1)


def electrons(step):
    """A rank's arrays at a step, a different state each step."""
    return {key: np.arange(8.0) + step + k for k, key in enumerate(("x", "y", "vx", "vy"))} | {
        "mode": np.full(step, 0.5)}


def test_every_file_is_synced_before_it_is_renamed_and_old_checkpoints_go_index_first(
        checkpoints, monkeypatch):
    """The events of writing checkpoint 300, where checkpoints 100 and 200 are whole: each
    file written, then synced, then renamed into place; each rename synced in its folder
    before what follows it; then checkpoint 100 removed, its index first, synced."""
    written = output(checkpoints)
    for step in (100, 200):
        written.write_checkpoint(step, electrons(step))
    events, paths = [], {}
    os_open, fsync, rename, unlink, rmtree = (os.open, os.fsync, pathlib.Path.rename,
                                              pathlib.Path.unlink, shutil.rmtree)
    File = checkpoints.h5py.File

    def opened(path, *arguments, **options):
        fd = os_open(path, *arguments, **options)
        paths[fd] = str(path)
        return fd

    class Recorded(File):
        def close(self):
            name = self.filename
            super().close()
            events.append(("written", name))

    monkeypatch.setattr(os, "open", opened)
    monkeypatch.setattr(os, "fsync", lambda fd: (events.append(("synced", paths[fd])), fsync(fd)))
    monkeypatch.setattr(pathlib.Path, "rename", lambda self, target: (
        events.append(("renamed", str(self), str(target))), rename(self, target))[1])
    monkeypatch.setattr(pathlib.Path, "unlink", lambda self, **k: (
        events.append(("removed", str(self))), unlink(self, **k)))
    monkeypatch.setattr(shutil, "rmtree", lambda path, **k: (
        events.append(("removed", str(path))), rmtree(path, **k)))
    monkeypatch.setattr(checkpoints.h5py, "File", Recorded)
    written.write_checkpoint(300, electrons(300))
    folder, files, own = "checkpoints", "checkpoints/step-000300.partial", "checkpoints/step-000300"
    rank_file, index = f"{files}/rank-0000.h5", "checkpoints/step-000300.h5.partial"
    assert events == [
        ("removed", files), ("removed", index),  # what a crash may have left
        ("written", rank_file), ("synced", rank_file),
        ("synced", files), ("removed", own), ("renamed", files, own), ("synced", folder),
        ("written", index), ("synced", index), ("renamed", index, "checkpoints/step-000300.h5"),
        ("synced", folder),
        ("removed", "checkpoints/step-000100.h5"), ("synced", folder),
        ("removed", "checkpoints/step-000100"),
    ], events


class Pair:
    """The communicator of rank 0 of two, whose rank 1 agrees with every stage of a write
    but the one that `fails` names, by its number from now on, where it gives `why`."""

    def __init__(self):
        self.stage, self.failing, self.why = 0, None, None

    def fails(self, stage, why):
        self.failing, self.why = self.stage + stage, why

    def Get_rank(self):
        return 0

    def Get_size(self):
        return 2

    def allgather(self, value):
        if isinstance(value, dict):  # the table of the ranks' files
            return [value, {**value, "file": value["file"].replace("0000", "0001")}]
        self.stage += 1
        return [value, self.why if self.stage == self.failing else None]


def raising(number):
    def fail(*arguments, **options):
        raise OSError(number, os.strerror(number))
    return fail


@pytest.mark.parametrize("where, number, named", [
    ("making the step's folder", errno.EROFS, "checkpoints"),
    ("the rank's file", errno.EACCES, "checkpoints/step-000200.partial/rank-0000.h5"),
    ("syncing the rank's file", errno.EIO, "checkpoints/step-000200.partial/rank-0000.h5"),
    ("the step's folder into place", errno.EROFS, "checkpoints/step-000200.partial"),
    ("the index", errno.ENOSPC, "checkpoints/step-000200.h5.partial"),
    ("removing an old checkpoint", errno.EIO, "checkpoints/step-000000.h5"),
    ("the other rank's file", errno.ENOSPC, "checkpoints/step-000200.partial/rank-0001.h5"),
])
def test_a_write_that_fails_on_any_rank_ends_every_rank_with_one_line(
        checkpoints, monkeypatch, capsys, where, number, named):
    """Rank 0's line names the file and the system's error; the checkpoint before stays
    whole and is the one a restart takes."""
    why = f"the checkpoint of step 200 not written: {named}: {os.strerror(number)}"
    pair = Pair()
    written = output(checkpoints, pair)
    for step in (0, 100):
        written.write_checkpoint(step, electrons(step))
    if where == "the other rank's file":
        pair.fails(2, why)  # its file's stage, after the folder's
    capsys.readouterr()
    File, unlink = checkpoints.h5py.File, pathlib.Path.unlink
    with monkeypatch.context() as patch:
        if where == "making the step's folder":
            patch.setattr(pathlib.Path, "mkdir", raising(number))
        elif where == "the rank's file":
            patch.setattr(checkpoints.h5py, "File", lambda path, mode: (
                raising(number) if "rank-" in str(path) else File)(path, mode))
        elif where == "syncing the rank's file":
            patch.setattr(checkpoints, "synced", lambda path: (
                raising(number) if "rank-" in str(path) else lambda p: None)(path))
        elif where == "the step's folder into place":
            patch.setattr(pathlib.Path, "rename", raising(number))
        elif where == "the index":
            patch.setattr(checkpoints.h5py, "File", lambda path, mode: (
                raising(number) if str(path).endswith(".h5.partial") else File)(path, mode))
        elif where == "removing an old checkpoint":
            patch.setattr(pathlib.Path, "unlink", lambda self, **k: (
                raising(number) if self.name == "step-000000.h5" else unlink)(self, **k))
        with pytest.raises(SystemExit) as ended:
            written.write_checkpoint(200, electrons(200))
        assert ended.value.code == 1
        assert capsys.readouterr().err == f"{sys.argv[0].split('/')[-1]}: error: {why}\n"
    kept = checkpoints.index_of(pathlib.Path("checkpoints"))
    whole = 200 if where == "removing an old checkpoint" else 100
    assert kept.name == f"step-{whole:06d}.h5"
    assert same_bits(checkpoints.Checkpoint.open(kept).arrays(0)["x"], electrons(whole)["x"])


# A write that fails on real file systems, with MPI: in a mount namespace of the test's
# own, whose mounts go when its processes end.

def in_mount_namespace(script, folder, timeout=300):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounting a file system for the test needs root and unshare")
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                           script], cwd=folder, capture_output=True, text=True,
                          timeout=timeout)


def quoted(command):
    return " ".join(f"'{part}'" for part in map(str, command))


def ended_at_once(done):
    """The job ended in one line from rank 0 and exit status 1, with no traceback, within
    a minute: the time the script printed, as `took MILLISECONDS ms`."""
    lines = [line for line in done.stderr.splitlines() if ": error: " in line]
    assert len(lines) == 1 and "Traceback" not in done.stderr, done.stdout + done.stderr
    took = int(re.search(r"took (\d+) ms", done.stdout)[1])
    assert took < 60_000, took
    return lines[0]


@pytest.mark.timed
def test_a_checkpoint_that_one_rank_cannot_write_on_a_full_file_system_ends_the_job_at_once(
        mpiexec, tmp_path):
    """The file system of the checkpoints, a tmpfs, has room for the files of one rank
    only: each file takes an inode, and two are left when the restart's first checkpoint
    begins, one for the step's folder and one for a rank's file. The job ends within a
    minute, with rank 0's line naming the file that failed; the checkpoints before stay
    whole, and once there is room a restart ends with the bits of a run that never
    stopped."""
    mpi(mpiexec, tmp_path, 2, DOMAINS, "--diagnostics-every", MPI_LAST, "--checkpoint-dir",
        "elsewhere", "--diagnostics-dir", "uninterrupted")
    restart = mpi_command(mpiexec, 2, DOMAINS, "--restart", "checkpoints/step-000150.h5",
                          "--checkpoint-every", 20)
    done = in_mount_namespace(f"""
        mkdir checkpoints && mount -t tmpfs -o size=64m tmpfs checkpoints
        {quoted(mpi_command(mpiexec, 2, DOMAINS, "--checkpoint-every", 50))} >/dev/null
        used=$(df --output=iused checkpoints | tail -n 1)
        mount -o remount,nr_inodes=$((used + 2)) checkpoints
        start=$(date +%s%N)
        status=0; {quoted(restart)} || status=$?
        echo "status $status took $((($(date +%s%N) - start) / 1000000)) ms"
        mount -o remount,nr_inodes=1000 checkpoints
        {quoted(restart)} --diagnostics-every {MPI_LAST} --diagnostics-dir restarted >/dev/null
        """, tmp_path)
    assert "status 1 took" in done.stdout, done.stdout + done.stderr
    line = ended_at_once(done)
    assert re.search(r"error: the checkpoint of step 160 not written: checkpoints/step-000160"
                     r"\.partial/rank-000[01]\.h5: No space left on device$", line), line
    final = f"step-{MPI_LAST:06d}.h5"
    assert_same_bits(state(tmp_path / "restarted" / final, MPI_LAST),
                     state(tmp_path / "uninterrupted" / final, MPI_LAST))


# Makes the checkpoints' file system read-only as rank 0 renames step 100's folder into
# place, before it writes the index: as a mount of its own over it, read-only, which the
# run's lock, held open through the mount below, does not keep from being made so.
READ_ONLY_UNDER_THE_INDEX = """
import subprocess
rename = pathlib.Path.rename
def renamed(self, target):
    done = rename(self, target)
    if pathlib.Path(target).name == "step-000100":
        for options in (["--bind"], ["-o", "remount,bind,ro"]):
            subprocess.run(["mount", *options, "checkpoints", "checkpoints"], check=True)
    return done
pathlib.Path.rename = renamed
"""


@pytest.mark.timed
def test_an_index_on_a_file_system_gone_read_only_ends_the_job_at_once(mpiexec, tmp_path):
    mpi(mpiexec, tmp_path, 2, DOMAINS, "--diagnostics-every", MPI_LAST, "--checkpoint-dir",
        "elsewhere", "--diagnostics-dir", "uninterrupted")
    run = mpi_command(mpiexec, 2, DOMAINS, "--checkpoint-every", 50,
                      program=patched(READ_ONLY_UNDER_THE_INDEX))
    done = in_mount_namespace(f"""
        mkdir checkpoints && mount -t tmpfs -o size=64m tmpfs checkpoints
        start=$(date +%s%N)
        status=0; {quoted(run)} || status=$?
        echo "status $status took $((($(date +%s%N) - start) / 1000000)) ms"
        umount checkpoints
        {quoted(mpi_command(mpiexec, 2, DOMAINS, "--restart", "--diagnostics-every", MPI_LAST,
                            "--diagnostics-dir", "restarted"))}
        """, tmp_path)
    assert "status 1 took" in done.stdout, done.stdout + done.stderr
    line = ended_at_once(done)
    assert line.endswith("error: the checkpoint of step 100 not written: "
                         "checkpoints/step-000100.h5.partial: Read-only file system"), line
    assert "restarting from checkpoints/step-000050.h5, step 50" in done.stdout
    final = f"step-{MPI_LAST:06d}.h5"
    assert_same_bits(state(tmp_path / "restarted" / final, MPI_LAST),
                     state(tmp_path / "uninterrupted" / final, MPI_LAST))


# One run per checkpoint folder.

def started(command, folder, until, env=None):
    """A job started in folder, its standard error sent into its standard output, once
    a line of its output has said `until`, with the lines so far."""
    job = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, env=env and {**os.environ, **env})
    lines = []
    return job, waited(job, lines, until)


def waited(job, lines, until, times=1):
    """The job's lines once `times` of them have said `until`."""
    for line in job.stdout:
        lines.append(line)
        times -= line.count(until)  # the ranks' lines may come joined
        if times <= 0:
            return lines
    job.wait()
    raise AssertionError("".join(lines))


def finished(job, lines, timeout=300):
    lines += job.stdout.read().splitlines(keepends=True)
    job.wait(timeout)
    return job.returncode, "".join(lines)


# Stops the run (SIGSTOP) at the end of step 100, once its checkpoint is whole.
STOPS_AFTER_STEP_100 = """
import os, signal
import checkpoints
step_done = checkpoints.Output.step_done
def stopping(self, done, *arguments):
    step_done(self, done, *arguments)
    if done == 100:
        os.kill(os.getpid(), signal.SIGSTOP)
checkpoints.Output.step_done = stopping
"""


def stopped(pid):
    """Whether the process is there and stopped by a signal."""
    with contextlib.suppress(OSError):
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "T"
    return False


def test_a_second_run_into_a_folder_in_use_is_refused_while_the_first_finishes(tmp_path):
    """The first run held stopped after its first checkpoint, with the folder's lock; a
    second is refused in one line and leaves the folder as it was; the first, let go on,
    finishes with its checkpoints."""
    first = subprocess.Popen([*patched(STOPS_AFTER_STEP_100), SINGLE, "--plot", "plot.png",
                              "--checkpoint-every", "100"], cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        held = within(300, lambda: stopped(first.pid) or first.poll() is not None)
        assert held and first.poll() is None
        held = refusal(single(tmp_path, "--checkpoint-every", 100, check=False))
        assert sorted(p.name for p in (tmp_path / "checkpoints").iterdir()) == [
            "lock", "step-000100", "step-000100.h5"]
    finally:
        first.send_signal(signal.SIGCONT)
        text = first.communicate(timeout=300)[0]
    assert re.fullmatch(r"plasma_oscillation\.py: error: checkpoints is in use by another run "
                        r"\(pid \d+ on \S+\): one run per checkpoint folder", held), held
    assert first.returncode == 0, text
    assert sorted(p.name for p in (tmp_path / "checkpoints").iterdir()) == [
        "lock", "step-000300", "step-000300.h5", "step-000315", "step-000315.h5"]


def test_the_lock_of_a_killed_run_is_gone_with_it(tmp_path):
    killed = single(tmp_path, "--checkpoint-every", 100, program=patched(DIES_AT_A_RENAME),
                    env={"RENAMED": "step-000200.h5", "WHEN": "after"}, check=False)
    assert killed.returncode == -9
    assert "restarting from checkpoints/step-000200.h5" in single(tmp_path, "--restart").stdout


# Signals: the run stops at the end of a step, everywhere, with a checkpoint. The ranks
# are held, each stopping itself at a moment of the test's choosing, while the signal
# comes, and let go on once it waits for them: the step it stops at is then the same
# however fast or slow the machine runs the job.

def held_at_step(step):
    """A patch of the MPI demos: each rank stops itself (SIGSTOP) as it tells its watchdog
    that it begins `step`."""
    return f"""
import os, signal
import mpi_watchdog
begin = mpi_watchdog.Watchdog.step
def held(self, number):
    begin(self, number)
    if number == {step}:
        os.kill(os.getpid(), signal.SIGSTOP)
mpi_watchdog.Watchdog.step = held
"""


def held_in_checkpoint(step):
    """A patch of the demos: each rank stops itself as it begins the checkpoint of
    `step`."""
    return f"""
import os, signal
import checkpoints
write = checkpoints.Output.write_checkpoint
def held(self, done, *arguments):
    if done == {step}:
        os.kill(os.getpid(), signal.SIGSTOP)
    return write(self, done, *arguments)
checkpoints.Output.write_checkpoint = held
"""


# A patch of the demos: each rank's checkpoint that a signal asks for says so and takes ten
# minutes longer.
SLOW_TO_STOP = """
import time
import checkpoints
write = checkpoints.Output.write_checkpoint
def slow(self, *arguments):
    if self.stopping[0] > 0:
        print("writing a checkpoint", flush=True)
        time.sleep(600)
    return write(self, *arguments)
checkpoints.Output.write_checkpoint = slow
"""


def ranks_of(job):
    """The ranks of a job hydra launched: the processes its proxy started."""
    return [rank for proxy in descendants(job.pid)[:1] for rank in descendants(proxy)]


def held_ranks(job, count=2):
    """The job's ranks, once all `count` of them are stopped."""
    assert within(300, lambda: job.poll() is not None or (
        len(ranks_of(job)) == count and all(map(stopped, ranks_of(job))))), job.poll()
    assert job.poll() is None
    return ranks_of(job)


def pending(pid, number):
    """Whether the signal waits for the process to take it."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    masks = re.findall(r"^(?:SigPnd|ShdPnd):\s*([0-9a-f]+)$", status, re.M)
    return any(int(mask, 16) >> (number - 1) & 1 for mask in masks)


def let_go(ranks, number):
    """Continues the ranks once each has the signal waiting."""
    assert within(60, lambda: all(pending(pid, number) for pid in ranks))
    for pid in ranks:
        os.kill(pid, signal.SIGCONT)


def killed(job):
    """Ends the job, where it runs on, and what it started."""
    with contextlib.suppress(ProcessLookupError):
        for pid in (job.pid, *descendants(job.pid)):
            os.kill(pid, signal.SIGKILL)
    job.wait()


def assert_stopped_at_step_101(job, text):
    """The job stopped with status 75 and one line, and nothing swallowed a signal."""
    assert job.returncode == 75, text
    assert INTERRUPTED.findall(text) == [("101", "000101")], text
    assert "Traceback" not in text and "Exception ignored" not in text, text


INTERRUPTED = re.compile(r"^interrupted at step (\d+); checkpoint checkpoints/step-(\d+)\.h5$",
                         re.MULTILINE)


@pytest.fixture(scope="module")
def whole_run(tmp_path_factory, mpiexec):
    """The domain-decomposed demo's small run from start to end on two ranks, diagnostics
    at its last step."""
    folder = tmp_path_factory.mktemp("whole")
    mpi(mpiexec, folder, 2, DOMAINS, "--diagnostics-every", MPI_LAST)
    return folder


@pytest.mark.parametrize("signalled, number", [
    ("every rank", signal.SIGTERM),
    ("one rank", signal.SIGUSR1),
    ("mpiexec", signal.SIGINT),
    ("mpiexec", signal.SIGTERM),
    ("mpiexec", signal.SIGUSR1),
])
def test_a_signal_stops_every_rank_with_a_checkpoint_from_which_the_run_ends_the_same(
        mpiexec, tmp_path, whole_run, signalled, number):
    """As a batch system preempts a job (SIGTERM to every task, or to the launcher, which
    hydra passes on), as Slurm's --signal=USR1@60 warns one, and as Ctrl-C on mpiexec,
    at step 100: the job exits with status 75 and one line, and a restart from the
    checkpoint ends with the bits of the run that never stopped."""
    job = subprocess.Popen(mpi_command(mpiexec, 2, DOMAINS,
                                       program=patched(held_at_step(100))),
                           cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    try:
        ranks = held_ranks(job)
        for pid in {"every rank": ranks, "one rank": ranks[-1:], "mpiexec": [job.pid]}[signalled]:
            os.kill(pid, number)
        let_go(ranks[-1:] if signalled == "one rank" else ranks, number)
        for pid in ranks[:-1] if signalled == "one rank" else []:
            os.kill(pid, signal.SIGCONT)
        text = job.communicate(timeout=300)[0]
    finally:
        killed(job)
    assert_stopped_at_step_101(job, text)
    done = mpi(mpiexec, tmp_path, 2, ["mpi_domain_decomposition.py"], "--restart",
               "--diagnostics-every", MPI_LAST)
    assert "restarting from checkpoints/step-000101.h5" in done.stdout
    assert "simulated 88 steps" in done.stdout
    same_end(tmp_path, whole_run, MPI_LAST)


@pytest.mark.timed
def test_a_second_signal_ends_the_run_at_once(mpiexec, tmp_path):
    """The first makes every rank write a checkpoint, which takes ten minutes here; the
    second ends them in the middle of it, leaving the checkpoint before whole."""
    job, lines = started(mpi_command(mpiexec, 2, DOMAINS, "--checkpoint-every", 50,
                                     program=patched(held_at_step(70) + SLOW_TO_STOP)),
                         tmp_path, "hosts: ")
    try:
        ranks = held_ranks(job)
        for pid in ranks:
            os.kill(pid, signal.SIGTERM)
        let_go(ranks, signal.SIGTERM)
        waited(job, lines, "writing a checkpoint", times=2)
        for pid in ranks:
            os.kill(pid, signal.SIGTERM)
        ended = time.monotonic()
        job.wait(timeout=60)
        took = time.monotonic() - ended
        status, text = finished(job, lines)
    finally:
        killed(job)
    assert status not in (0, 75) and took < 30, text
    assert not INTERRUPTED.search(text), text
    assert load("checkpoints").index_of(tmp_path / "checkpoints").name == "step-000050.h5"


def test_a_signal_during_a_checkpoint_is_not_swallowed(mpiexec, tmp_path):
    """Ctrl-C on mpiexec, which hydra passes on to every rank, as each writes the
    checkpoint of step 100: the run stops at the end of the next step."""
    job = subprocess.Popen(mpi_command(mpiexec, 2, DOMAINS, "--checkpoint-every", 100,
                                       program=patched(held_in_checkpoint(100))),
                           cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    try:
        ranks = held_ranks(job)
        job.send_signal(signal.SIGINT)
        let_go(ranks, signal.SIGINT)
        text = job.communicate(timeout=300)[0]
    finally:
        killed(job)
    assert_stopped_at_step_101(job, text)


# Diagnostics.

def test_diagnostics_are_read_by_openpmd_viewer_and_pass_the_validator(tmp_path):
    viewer = pytest.importorskip("openpmd_viewer", reason="openPMD-viewer, a test extra, "
                                                          "is not installed")
    validator = pytest.importorskip("openpmd_validator.check_h5",
                                    reason="openPMD-validator, a test extra, is not installed")
    checkpoints = load("checkpoints")
    single(tmp_path, "--diagnostics-every", 100, "--checkpoint-every", 150)
    series = viewer.OpenPMDTimeSeries(str(tmp_path / "diagnostics"), check_all_files=True)
    assert list(series.iterations) == [0, 100, 200, 300, LAST]
    raw = state(tmp_path / "diagnostics" / "step-000200.h5", 200)
    ex, info = series.get_field("E", "x", iteration=200)
    assert ex.shape == (128, 128) and list(info.axes.values()) == ["y", "x"]
    assert np.array_equal(ex, raw["E/x"] * checkpoints.FIELD_SI)
    rho, _ = series.get_field("rho", iteration=200)
    # The electrons' charge, all of it on the grid: a density over the box's area, one
    # length unit deep.
    box = (2 * np.pi * checkpoints.LENGTH_SI) ** 2 * checkpoints.LENGTH_SI
    charge = rho.mean() * box
    x, ux, w, q, ids = series.get_particle(["x", "ux", "w", "charge", "id"],
                                           species="electrons", iteration=200)
    assert x.size == 128 * 128 * 16 and np.array_equal(ids, np.arange(x.size))
    assert np.allclose(x, raw["position/x"] * checkpoints.LENGTH_SI, rtol=1e-15, atol=0)  # in m
    assert np.allclose(ux, raw["momentum/x"], rtol=1e-15, atol=0)  # in m_e c
    assert charge == pytest.approx(np.sum(w * q), rel=1e-12)
    for index in [*sorted((tmp_path / "diagnostics").glob("*.h5")),
                  *sorted((tmp_path / "checkpoints").glob("*.h5"))]:
        errors, _ = validator.check_file(str(index), verbose=False)
        assert errors == 0, index


@pytest.mark.parametrize("every", [0, 7])
def test_diagnostics_keep_every_kth_electron_or_the_fields_only(tmp_path, every):
    """Each electron kept stands for K, so that the charge is the grid's still; with K = 0
    there are no electrons, and the files are openPMD's and viewed all the same."""
    viewer = pytest.importorskip("openpmd_viewer", reason="openPMD-viewer, a test extra, "
                                                          "is not installed")
    validator = pytest.importorskip("openpmd_validator.check_h5",
                                    reason="openPMD-validator, a test extra, is not installed")
    single(tmp_path, "--diagnostics-every", 200, "--diagnostics-electrons", every,
           "--diagnostics-dir", "some")
    single(tmp_path, "--diagnostics-every", 200)
    kept, whole = (state(tmp_path / folder / "step-000200.h5", 200)
                   for folder in ("some", "diagnostics"))
    for mesh in ("rho", "E/x", "E/y"):
        assert same_bits(kept[mesh], whole[mesh]), mesh
    series = viewer.OpenPMDTimeSeries(str(tmp_path / "some"), check_all_files=True)
    assert series.get_field("E", "x", iteration=200)[0].shape == (128, 128)
    for index in sorted((tmp_path / "some").glob("*.h5")):
        assert validator.check_file(str(index), verbose=False)[0] == 0, index
    if every == 0:
        assert kept.keys() == {"rho", "E/x", "E/y"}
        assert series.avail_species is None
        return
    chosen = np.flatnonzero(whole["id"] % every == 0)
    assert np.array_equal(kept["id"], whole["id"][chosen])
    for record in ("position/x", "position/y", "momentum/x", "momentum/y"):
        assert same_bits(kept[record], whole[record][chosen]), record
    w, q = series.get_particle(["w", "charge"], species="electrons", iteration=200)
    whole_w, whole_q = viewer.OpenPMDTimeSeries(str(tmp_path / "diagnostics")).get_particle(
        ["w", "charge"], species="electrons", iteration=200)
    assert np.sum(w * q) == pytest.approx(np.sum(whole_w * whole_q), rel=1e-3)


def test_the_files_units_are_those_of_the_physical_constants(tmp_path):
    """Against SciPy's CODATA constants, for an electron plasma of 10^24 electrons per m^3
    (docs/mpi.md): lengths in c / omega_p, times in 1 / omega_p, momenta in m_e c, charge
    densities in e n, fields in m_e c omega_p / e."""
    constants = pytest.importorskip("scipy.constants")
    n = 1e24
    omega_p = np.sqrt(n * constants.e**2 / (constants.epsilon_0 * constants.m_e))
    length, time_unit = constants.c / omega_p, 1 / omega_p
    field = constants.m_e * constants.c * omega_p / constants.e
    single(tmp_path, "--diagnostics-every", 200)
    with h5py.File(tmp_path / "diagnostics" / "step-000200.h5") as f:
        iteration = f["data/200"]
        electrons = iteration["particles/electrons"]
        found = {"time": iteration.attrs["timeUnitSI"],
                 "grid": iteration["meshes/E"].attrs["gridUnitSI"],
                 "E": iteration["meshes/E/x"].attrs["unitSI"],
                 "rho": iteration["meshes/rho"].attrs["unitSI"],
                 "position": electrons["position/x"].attrs["unitSI"],
                 "momentum": electrons["momentum/x"].attrs["unitSI"],
                 "charge": electrons["charge"].attrs["value"],
                 "mass": electrons["mass"].attrs["value"]}
    assert found == pytest.approx({
        "time": time_unit, "grid": length, "E": field, "rho": constants.e * n,
        "position": length, "momentum": constants.m_e * constants.c, "charge": -constants.e,
        "mass": constants.m_e}, rel=1e-8)


@pytest.mark.parametrize("folder, iteration, offset", [
    ("diagnostics", 0, 0.0), ("diagnostics", 100, -0.5), ("checkpoints", 300, -0.5)])
def test_the_momenta_are_half_a_step_behind_the_positions_but_at_the_start(
        uninterrupted, folder, iteration, offset):
    """The electrons start at rest, both at time 0; after the first step's half kick the
    velocities stay half a step behind."""
    with h5py.File(uninterrupted[0] / folder / f"step-{iteration:06d}.h5") as f:
        it = f[f"data/{iteration}"]
        momentum = it["particles/electrons/momentum"].attrs["timeOffset"]
        assert momentum == offset * it.attrs["dt"] and it.attrs["dt"] == 0.1
        assert it["particles/electrons/position"].attrs["timeOffset"] == 0.0


def test_the_plot_of_the_diagnostics_reads_them_with_openpmd_viewer(tmp_path):
    pytest.importorskip("openpmd_viewer", reason="openPMD-viewer, a test extra, is not installed")
    single(tmp_path, "--diagnostics-every", 16)
    done = subprocess.run([sys.executable, EXAMPLES / "plot_diagnostics.py", "diagnostics",
                           "--plot", "diagnostics.png"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300, check=True)
    found = re.match(r"iteration 16: E_x on 128 x 128 nodes, \|E_x\| up to (\S+) V/m; "
                     r"262,144 electrons, \|u_x\| up to (\S+)", done.stdout)
    assert found, done.stdout
    # A quarter of a period into an oscillation of amplitude 0.05: u_x near 0.05.
    assert float(found[2]) == pytest.approx(0.05, rel=0.05)
    assert (tmp_path / "diagnostics.png").exists() or "matplotlib is not installed" in done.stdout


# The MPI demos, restarted on the ranks that wrote the checkpoint and on others.

def fields_agree(a, b):
    """The fields to 1e-12 relative to their largest value."""
    scale = max(np.abs(a["E/x"]).max(), np.abs(a["E/y"]).max())
    return all(np.abs(a[k] - b[k]).max() <= 1e-12 * scale for k in ("E/x", "E/y"))


@pytest.fixture(scope="module")
def mpi_uninterrupted(tmp_path_factory, mpiexec):
    """Each MPI demo's small run from start to end, on 2 and 3 ranks, with checkpoints
    every 50 steps and diagnostics at the last: its folder and output."""
    runs = {}

    def run(demo, ranks):
        if (demo[0], ranks) not in runs:
            folder = tmp_path_factory.mktemp("mpi")
            done = mpi(mpiexec, folder, ranks, demo, "--checkpoint-every", 50,
                       "--diagnostics-every", MPI_LAST)
            runs[demo[0], ranks] = folder, done.stdout
        return runs[demo[0], ranks]
    return run


FREQUENCY = re.compile(r"omega/omega_p=\S+|measured frequency.*")


@pytest.mark.parametrize("demo, ranks, restarted_on", [
    (DOMAINS, 3, 3), (DOMAINS, 3, 2), (DOMAINS, 2, 4), (PARTICLES, 2, 2), (PARTICLES, 2, 3)])
def test_an_mpi_run_restarted_ends_with_the_same_bits_and_on_other_ranks_too_on_tiles(
        mpiexec, mpi_uninterrupted, tmp_path, demo, ranks, restarted_on):
    """On the ranks that wrote the checkpoint, the same bits, the same mode history in
    the checkpoint of its end and the same frequency; the domain-decomposed demo's on any
    number of ranks (tests/test_tiles.py). On others, the particle-decomposed demo's sums
    of the ranks' charge come in another order (docs/mpi.md says why), so the charge is
    kept, every electron is there once, and the fields agree to 1e-12. The restart names
    no option but --restart and --verify: the run's are the checkpoint's."""
    source, printed = mpi_uninterrupted(demo, ranks)
    copy_checkpoints(source, tmp_path)
    done = mpi(mpiexec, tmp_path, restarted_on, demo[:1], "--restart",
               "checkpoints/step-000150.h5", "--verify")
    assert "restarting from checkpoints/step-000150.h5, step 150" in done.stdout
    assert "verified: True" in done.stdout or "bit-identical True" in done.stdout
    final = f"step-{MPI_LAST:06d}.h5"
    a, b = (state(folder / "diagnostics" / final, MPI_LAST) for folder in (source, tmp_path))
    if demo is DOMAINS or ranks == restarted_on:
        assert_same_bits(a, b)  # the electrons too, in tile order whatever the ranks
        assert FREQUENCY.search(done.stdout)[0] == FREQUENCY.search(printed)[0]
        if ranks == restarted_on:
            assert_same_bits(ranks_files(source / "checkpoints", MPI_END),
                             ranks_files(tmp_path / "checkpoints", MPI_END))
        return
    assert b["rho"].sum() == pytest.approx(a["rho"].sum(), rel=1e-12)
    assert fields_agree(a, b)
    assert np.array_equal(np.sort(b["id"]), np.sort(a["id"]))


@pytest.mark.parametrize("options, why", [
    (["--cells", "64"], "is a checkpoint of another run: its cells is 32, this run's 64"),
    (["--mode", "x"], "is a checkpoint of another run: its mode is y, this run's x"),
    (["--periods", "1"], "is at step 189, past this run's last, 63"),
])
def test_an_mpi_restart_from_another_runs_checkpoint_is_refused_once(mpiexec, mpi_uninterrupted,
                                                                    tmp_path, options, why):
    copy_checkpoints(mpi_uninterrupted(DOMAINS, 2)[0], tmp_path)
    line = refusal(mpi(mpiexec, tmp_path, 3, DOMAINS[:1], *options, "--restart", check=False))
    assert "checkpoints/step-000189.h5 " + why in line, line


# The demos' options.

@pytest.mark.parametrize("demo", ["plasma_oscillation.py", "mpi_plasma_oscillation.py",
                                  "mpi_domain_decomposition.py"])
def test_help_shows_the_default_of_every_option_that_takes_a_value(demo):
    shown = subprocess.run([sys.executable, EXAMPLES / demo, "--help"], capture_output=True,
                           text=True, timeout=60, check=True).stdout
    options = re.split(r"\n(?=  -)", shown.split("options:\n", 1)[1])
    taking = [o for o in options if re.match(r"\s+--[\w-]+ [A-Z\[]", o)]
    assert len(taking) >= 7, shown
    for option in taking:
        assert re.search(r"default", " ".join(option.split())), option
