"""Checkpoints, restarts and openPMD diagnostics of the demos (examples/checkpoints.py): a
run restarted from a checkpoint ends with the bits of one that never stopped, in one
process and on the same ranks; on other numbers of ranks, with the charge kept and the
fields to 1e-12; a process killed while it writes a checkpoint, or one left half-written,
leaves the previous one as the one a restart takes; a damaged checkpoint, or another
run's, is refused by name; openPMD-viewer reads the diagnostics and openPMD's validator
passes them and the checkpoints' indexes."""
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from tavmesh_dev.bits import same_bits

pytestmark = pytest.mark.outside_leak_pass  # the demos run in other processes
h5py = pytest.importorskip("h5py", reason="h5py, of the openpmd and test extras, is not installed")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SINGLE = EXAMPLES / "plasma_oscillation.py"
LAST = 314  # plasma_oscillation.py's last step
# The domain-decomposed and particle-decomposed demos' small runs: 188 steps.
DOMAINS = ["mpi_domain_decomposition.py", "--cells", "32", "--electrons", "16384",
           "--periods", "3", "--mode", "y"]
PARTICLES = ["mpi_plasma_oscillation.py", "--cells", "32", "--per-cell-axis", "2",
             "--periods", "3"]
MPI_LAST = 188
# Dies by SIGKILL as it renames a path into the name given, before or after the rename,
# then runs the demo and its options: a process killed at that moment of a checkpoint.
DIES_AT_A_RENAME = """
import os, pathlib, runpy, signal, sys
name, when, demo = sys.argv[1:4]
rename = pathlib.Path.rename
def dying(self, target):
    if when == "before" and pathlib.Path(target).name == name:
        os.kill(os.getpid(), signal.SIGKILL)
    renamed = rename(self, target)
    if when == "after" and pathlib.Path(target).name == name:
        os.kill(os.getpid(), signal.SIGKILL)
    return renamed
pathlib.Path.rename = dying
sys.argv = sys.argv[3:]
sys.path.insert(0, str(pathlib.Path(demo).parent))
runpy.run_path(demo, run_name="__main__")
"""


def single(folder, *options, check=True):
    """plasma_oscillation.py run in folder, its checkpoints and diagnostics there."""
    done = subprocess.run([sys.executable, SINGLE, "--plot", "plot.png", *map(str, options)],
                          cwd=folder, capture_output=True, text=True, timeout=300)
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


def mpi(mpiexec, folder, ranks, demo, *options, check=True):
    done = subprocess.run([mpiexec, "-n", str(ranks), sys.executable, EXAMPLES / demo[0],
                           *demo[1:], *map(str, options)], cwd=folder, capture_output=True,
                          text=True, timeout=300)
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


def state(index, step):
    """The fields and the electrons of a diagnostic's iteration, through its index."""
    with h5py.File(index, "r") as f:
        iteration = f[f"data/{step}"]
        electrons = iteration["particles/electrons"]
        found = {name: iteration[f"meshes/{name}"][...] for name in ("rho", "E/x", "E/y")}
        for record in ("position/x", "position/y", "momentum/x", "momentum/y", "id"):
            if record in electrons:
                found[record] = electrons[record][...]
    return found


def assert_same_bits(a, b):
    assert a.keys() == b.keys()
    for name in a:
        assert same_bits(a[name], b[name]), name


def refusal(done):
    """The one line of a refused restart."""
    errors = [line for line in done.stderr.splitlines() if ": error: " in line]
    assert done.returncode == 1 and len(errors) == 1, done.stdout + done.stderr
    return errors[0]


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    """plasma_oscillation.py from start to end, checkpoints every 100 steps, diagnostics
    at its last step."""
    folder = tmp_path_factory.mktemp("uninterrupted")
    done = single(folder, "--checkpoint-every", 100, "--diagnostics-every", LAST)
    return folder, done.stdout


def copy_checkpoints(source, folder):
    subprocess.run(["cp", "-r", source / "checkpoints", folder], check=True)


@pytest.mark.parametrize("restart, step", [([], 300), (["checkpoints/step-000200.h5"], 200),
                                            (["checkpoints"], 300)])
def test_a_restarted_run_ends_with_the_bits_of_one_that_never_stopped(uninterrupted, tmp_path,
                                                                     restart, step):
    source, printed = uninterrupted
    copy_checkpoints(source, tmp_path)
    done = single(tmp_path, "--restart", *restart, "--diagnostics-every", LAST)
    assert f"restarting from checkpoints/step-{step:06d}.h5, step {step}" in done.stdout
    final = f"diagnostics/step-{LAST:06d}.h5"
    assert_same_bits(state(tmp_path / final, LAST), state(source / final, LAST))
    frequency = re.compile(r"measured frequency.*")
    assert frequency.search(done.stdout)[0] == frequency.search(printed)[0]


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
    killed = subprocess.run([sys.executable, "-c", DIES_AT_A_RENAME, name, when, SINGLE,
                             "--plot", "plot.png", "--checkpoint-every", "100"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert killed.returncode == -9, killed.stdout + killed.stderr
    done = single(tmp_path, "--restart", "--diagnostics-every", LAST)
    assert f"restarting from checkpoints/step-{taken:06d}.h5, step {taken}" in done.stdout
    final = f"diagnostics/step-{LAST:06d}.h5"
    assert_same_bits(state(tmp_path / final, LAST), state(uninterrupted[0] / final, LAST))


def test_half_written_files_of_a_checkpoint_are_never_taken(uninterrupted, tmp_path):
    """What a crash leaves of step 400: its files' folder, a rank's file cut short, and its
    index cut short; and of step 500 a folder of whole files with no index."""
    copy_checkpoints(uninterrupted[0], tmp_path)
    checkpoints = tmp_path / "checkpoints"
    whole = (checkpoints / "step-000300.h5").read_bytes()
    (checkpoints / "step-000400.partial").mkdir()
    rank_file = (checkpoints / "step-000300" / "rank-0000.h5").read_bytes()
    (checkpoints / "step-000400.partial" / "rank-0000.h5").write_bytes(rank_file[:1000])
    (checkpoints / "step-000400.h5.partial").write_bytes(whole[:len(whole) // 2])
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
    line = refusal(single(tmp_path, "--restart", check=False))
    assert f"checkpoints/{named}" in line and why in line, line


def test_a_restart_without_a_checkpoint_is_refused(tmp_path):
    line = refusal(single(tmp_path, "--restart", check=False))
    assert "checkpoints: no such checkpoint" in line, line
    (tmp_path / "checkpoints").mkdir()
    line = refusal(single(tmp_path, "--restart", check=False))
    assert "checkpoints: no whole checkpoint in this folder" in line, line


@pytest.mark.parametrize("option", ["--checkpoint-every", "--diagnostics-every"])
def test_steps_that_are_not_positive_are_refused(tmp_path, option):
    done = single(tmp_path, option, 0, check=False)
    assert done.returncode == 2 and f"{option} 0: the steps must be positive" in done.stderr


def test_only_the_two_newest_checkpoints_are_kept(uninterrupted):
    assert sorted(p.name for p in (uninterrupted[0] / "checkpoints").iterdir()) == [
        "step-000200", "step-000200.h5", "step-000300", "step-000300.h5"]


def test_diagnostics_are_read_by_openpmd_viewer_and_pass_the_validator(tmp_path):
    viewer = pytest.importorskip("openpmd_viewer", reason="openPMD-viewer, a test extra, "
                                                          "is not installed")
    validator = pytest.importorskip("openpmd_validator.check_h5",
                                    reason="openPMD-validator, a test extra, is not installed")
    checkpoints = load_checkpoints()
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
    x, ux, w, q = series.get_particle(["x", "ux", "w", "charge"], species="electrons",
                                      iteration=200)
    assert x.size == 128 * 128 * 16
    assert np.allclose(x, raw["position/x"] * checkpoints.LENGTH_SI, rtol=1e-15, atol=0)  # in m
    assert np.allclose(ux, raw["momentum/x"], rtol=1e-15, atol=0)  # in m_e c
    assert charge == pytest.approx(np.sum(w * q), rel=1e-12)
    for index in [*sorted((tmp_path / "diagnostics").glob("*.h5")),
                  *sorted((tmp_path / "checkpoints").glob("*.h5"))]:
        errors, _ = validator.check_file(str(index), verbose=False)
        assert errors == 0, index


def load_checkpoints():
    from tavmesh_dev.examples import load
    return load("checkpoints")


# The MPI demos, restarted on the ranks that wrote the checkpoint and on others.

def fields_agree(a, b):
    """The fields to 1e-12 relative to their largest value."""
    scale = max(np.abs(a["E/x"]).max(), np.abs(a["E/y"]).max())
    return all(np.abs(a[k] - b[k]).max() <= 1e-12 * scale for k in ("E/x", "E/y"))


@pytest.mark.parametrize("demo, ranks, restarted_on", [
    (DOMAINS, 3, 3), (DOMAINS, 3, 2), (DOMAINS, 2, 4), (PARTICLES, 2, 2), (PARTICLES, 2, 3)])
def test_an_mpi_run_restarted_on_the_same_ranks_ends_with_the_same_bits_and_on_others_close(
        mpiexec, tmp_path, demo, ranks, restarted_on):
    """On the ranks that wrote the checkpoint, the same bits. On others, the electrons'
    sums come in another order (docs/mpi.md says why), so the charge is kept, every
    electron is there once, and the fields agree to 1e-12."""
    mpi(mpiexec, tmp_path, ranks, demo, "--checkpoint-every", 50, "--diagnostics-every",
        MPI_LAST, "--diagnostics-dir", "uninterrupted")
    done = mpi(mpiexec, tmp_path, restarted_on, demo, "--restart", "checkpoints/step-000100.h5",
               "--diagnostics-every", MPI_LAST, "--diagnostics-dir", "restarted", "--verify")
    assert "restarting from checkpoints/step-000100.h5, step 100" in done.stdout
    final = f"step-{MPI_LAST:06d}.h5"
    a, b = (state(tmp_path / run / final, MPI_LAST) for run in ("uninterrupted", "restarted"))
    if ranks == restarted_on:
        assert_same_bits(a, b)
        return
    assert b["rho"].sum() == pytest.approx(a["rho"].sum(), rel=1e-12)
    assert fields_agree(a, b)
    if "id" in b:
        assert np.array_equal(np.sort(b["id"]), np.arange(16384))
    assert "verified: True" in done.stdout or "bit-identical True" in done.stdout


@pytest.mark.parametrize("options, why", [
    (["--cells", "64"], "is a checkpoint of another run: its cells is 32, this run's 64"),
    (["--mode", "x"], "is a checkpoint of another run: its mode is y, this run's x"),
    (["--periods", "1"], "is at step 150, past this run's last, 63"),
])
def test_an_mpi_restart_from_another_runs_checkpoint_is_refused_once(mpiexec, tmp_path,
                                                                    options, why):
    mpi(mpiexec, tmp_path, 2, DOMAINS, "--checkpoint-every", 50)
    demo = [*DOMAINS]
    for option, value in zip(options[::2], options[1::2]):
        demo[demo.index(option) + 1] = value
    line = refusal(mpi(mpiexec, tmp_path, 3, demo, "--restart", check=False))
    assert "checkpoints/step-000150.h5 " + why in line, line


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
