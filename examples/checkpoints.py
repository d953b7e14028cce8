"""Checkpoints and openPMD diagnostics of the plasma demos: --checkpoint-every N,
--restart [PATH], --diagnostics-every N; and the end of a run that a signal asks for.

Both are series of openPMD iterations (file-based), one file for each step written, in
a folder of their own:

    FOLDER/step-000120.h5             iteration 120's openPMD file, the index
    FOLDER/step-000120/rank-0003.h5   rank 3's own arrays, which the index's datasets map

Each rank writes its own file, all at once and with nothing gathered; rank 0 then writes
the index, whose particle and mesh records are HDF5 virtual datasets over the ranks'
files, so that openPMD-viewer, ParaView, VisIt and yt read the iteration as one.
docs/mpi.md says why the ranks' own files and not one file written through openpmd-api.

A step is whole once its index is there: the ranks' files are written into
step-000120.partial/ and synced, the folder is renamed into place, and the index is
written as step-000120.h5.partial, synced and renamed; each rename is synced in its
folder. A crash at any moment leaves the whole steps as they were and a partial one
that nothing reads, which the next write of that step clears. Of the checkpoints, the
two newest are kept, the older ones removed index first. The ranks agree after each
stage of a write: where a system error (a full or read-only file system, a failing
disk) stops it on any rank, rank 0 names the file and the error in one line and every
rank exits with status 1, leaving the checkpoints before as they were.

A checkpoint's index also holds, as JSON beside its SHA-256, what a restart reads: the
run it belongs to, the options it was run with, the step, and each rank's file with its
SHA-256, its electrons and its node rows. A restart checks the JSON and every file it
reads against their SHA-256 before it uses them, and refuses a damaged checkpoint,
naming the file. A run that keeps checkpoints holds a lock on their folder, which the
system releases when the process ends, however it ends: one run per folder.

SIGTERM, SIGINT or SIGUSR1 (a batch system's preemption, Ctrl-C, Slurm's --signal) on
any rank make every rank stop at the end of the step, write a checkpoint and exit with
status INTERRUPTED, from which --restart resumes; a second signal ends the process at
once.

Units in the files are SI, through openPMD's unitSI: the demos' units (eps0 = 1,
omega_p = 1, |q|/m = 1) are those of an electron plasma of DENSITY, with time in 1/omega_p
and length in c/omega_p, whose SI values the run does not depend on.
"""
import argparse
import contextlib
import fcntl
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import sys
import time

import numpy as np

from plasma import LENGTH

try:
    import h5py
except ImportError:  # the openpmd extra; the demos run without it, writing nothing
    h5py = None

# The electron plasma that gives the demos' units their SI values, in electrons per m^3,
# and the constants (CODATA 2018) that turn it into them.
DENSITY = 1e24
ELEMENTARY_CHARGE, ELECTRON_MASS = 1.602176634e-19, 9.1093837015e-31
SPEED_OF_LIGHT, EPSILON_0 = 299792458.0, 8.8541878128e-12
OMEGA_P = np.sqrt(DENSITY * ELEMENTARY_CHARGE**2 / (EPSILON_0 * ELECTRON_MASS))
TIME_SI, LENGTH_SI = 1 / OMEGA_P, SPEED_OF_LIGHT / OMEGA_P
# Velocities are in c, so a momentum m v in m_e c; charge densities in e DENSITY; fields
# in m_e c omega_p / e.
MOMENTUM_SI = ELECTRON_MASS * SPEED_OF_LIGHT
CHARGE_DENSITY_SI = ELEMENTARY_CHARGE * DENSITY
FIELD_SI = ELECTRON_MASS * SPEED_OF_LIGHT * OMEGA_P / ELEMENTARY_CHARGE
# openPMD's unitDimension: the powers of length, mass, time, current, temperature, amount
# and luminous intensity.
LENGTH_DIMENSION = (1, 0, 0, 0, 0, 0, 0)
MOMENTUM_DIMENSION = (1, 1, -1, 0, 0, 0, 0)
CHARGE_DIMENSION = (0, 0, 1, 1, 0, 0, 0)
MASS_DIMENSION = (0, 1, 0, 0, 0, 0, 0)
NO_DIMENSION = (0,) * 7
CHARGE_DENSITY_DIMENSION = (-3, 0, 1, 1, 0, 0, 0)
FIELD_DIMENSION = (1, 1, -3, -1, 0, 0, 0)

# The particle records and their components, from the arrays of the ranks' files.
PARTICLE_RECORDS = {
    "position": ({"x": "x", "y": "y"}, LENGTH_DIMENSION, LENGTH_SI),
    "momentum": ({"x": "vx", "y": "vy"}, MOMENTUM_DIMENSION, MOMENTUM_SI),
    "id": ({"": "id"}, NO_DIMENSION, 1.0),
}
MESHES = {"rho": ({"": "rho"}, CHARGE_DENSITY_DIMENSION, CHARGE_DENSITY_SI),
          "E": ({"x": "ex", "y": "ey"}, FIELD_DIMENSION, FIELD_SI)}
# The arrays of the electrons in a rank's file.
ELECTRONS = ("x", "y", "vx", "vy", "id")
STEP = re.compile(r"step-(\d{6,})\.h5")
CHECKPOINTS_KEPT = 2
# The exit status of a run that a signal stopped, once its checkpoint is written: EX_TEMPFAIL
# of sysexits.h, a failure that a retry, here --restart, may get past.
INTERRUPTED = 75
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1)
# The options of add_options that a checkpoint records, and that a restart takes from it
# where the command line leaves them out.
RECORDED = ("checkpoint_every", "diagnostics_every", "diagnostics_electrons")
UNSET = object()  # an option that the command line leaves out


class Failed(Exception):
    """A checkpoint, a restart or a diagnostic that cannot go on, with the reason, which
    names the file: the one line that rank 0 prints before every rank exits."""


class OneProcess:
    """What the files ask of a communicator, for a program that runs without MPI."""

    def Get_rank(self):
        return 0

    def Get_size(self):
        return 1

    def allgather(self, value):
        return [value]

    def Allreduce(self, sendbuf, recvbuf):
        recvbuf[...] = sendbuf


def add_options(parser):
    """The options of a demo's checkpoints and diagnostics."""
    parser.add_argument("--checkpoint-every", type=int, metavar="N",
                        help="write a checkpoint every N steps and at the last (default: "
                             "none, but where a signal stops the run)")
    parser.add_argument("--checkpoint-dir", default="checkpoints", type=pathlib.Path,
                        metavar="DIR", help="where checkpoints go (default: %(default)s)")
    parser.add_argument("--restart", nargs="?", const="", metavar="PATH",
                        help="resume from a checkpoint, the newest whole one in "
                             "--checkpoint-dir or the one PATH names (an index or a "
                             "step's folder), with the options it records where these "
                             "leave them out (default: a new run)")
    parser.add_argument("--diagnostics-every", type=int, metavar="N",
                        help="write the fields and electrons in openPMD every N steps "
                             "and at the last (default: none)")
    parser.add_argument("--diagnostics-dir", default="diagnostics", type=pathlib.Path,
                        metavar="DIR", help="where diagnostics go (default: %(default)s)")
    parser.add_argument("--diagnostics-electrons", type=int, default=1, metavar="K",
                        help="write every K-th electron by its number, 0 for none, the "
                             "fields only (default: %(default)s, every electron)")


def parse(parser, comm, recorded):
    """The command line's options, checked, with those of add_options. With --restart,
    the checkpoint it names (args.checkpoint), and where the command line leaves out one
    of the options `recorded` (the names of the demo's own options that a checkpoint
    records) or RECORDED, the checkpoint's value of it; where it is refused on any rank,
    rank 0 says why, in one line, and every rank exits with status 1."""
    names = [*recorded, *RECORDED]
    args = parser.parse_args(namespace=argparse.Namespace(**dict.fromkeys(names, UNSET)))
    args.recorded, args.checkpoint = names, None
    needs_h5py = "checkpoints and diagnostics need h5py: pip install '.[openpmd]'"
    if args.restart is not None:
        if h5py is None:
            parser.error(needs_h5py)
        args.checkpoint = collectively(comm, lambda: Checkpoint.open(
            index_of(args.restart or args.checkpoint_dir)))
    for name in names:
        if getattr(args, name) is UNSET:
            kept = args.checkpoint.options if args.checkpoint else {}
            setattr(args, name, kept.get(name, parser.get_default(name)))
    for option in ("checkpoint_every", "diagnostics_every"):
        every = getattr(args, option)
        if every is not None and every < 1:
            parser.error(f"--{option.replace('_', '-')} {every}: the steps must be positive")
    if args.diagnostics_electrons < 0:
        parser.error(f"--diagnostics-electrons {args.diagnostics_electrons}: K must be 0 "
                     f"or more")
    if (args.checkpoint_every or args.diagnostics_every) and h5py is None:
        parser.error(needs_h5py)
    return args


class Output:
    """A run's checkpoints and diagnostics, as its options (parse's) ask for them, and its
    end where a signal asks for it. run: what makes the run the one a checkpoint belongs
    to (the demo and its physical options), a dict of JSON values; electrons: the number
    in the box; cells: along each axis; watchdog: the run's, whose long phases the writes
    are, where it has one."""

    def __init__(self, comm, args, run, electrons, cells, dt, watchdog=None):
        self.comm, self.rank = comm, comm.Get_rank()
        self.args, self.run = args, run
        self.options = {name: getattr(args, name) for name in args.recorded}
        self.electrons, self.cells, self.dt = electrons, cells, dt
        self.long = watchdog.long if watchdog else lambda phase: contextlib.nullcontext()
        # The lock, an open file held as long as the run, once the folder is taken.
        self.lock, self.folder_taken = None, False
        if args.checkpoint_every or args.restart is not None:
            self.take_folder()
        # Whether a signal has come to this rank, and to any, as the ranks add it up.
        self.signalled, self.stopping = np.zeros(1), np.zeros(1)
        for number in SIGNALS:
            signal.signal(number, self.interrupted)

    def take_folder(self):
        """The lock of the checkpoint folder, on rank 0, held until the process ends; where
        another run holds it, rank 0 says so, in one line, and every rank exits with
        status 1."""
        if not self.folder_taken:
            self.lock = collectively(self.comm, lambda: lock(self.args.checkpoint_dir)
                                     if self.rank == 0 else None)
            self.folder_taken = True

    def interrupted(self, number, frame):
        """A signal's handler: the run stops at the end of the step. A second signal, of
        any of the three, ends the process at once, as if none were caught."""
        self.signalled[0] = 1.0
        for other in SIGNALS:
            signal.signal(other, signal.SIG_DFL)

    def resume(self, steps, wanted):
        """The checkpoint that --restart names, checked for this run of `steps` steps on
        every rank, and the arrays of its files wanted(files) gives, read and checked; or
        None without --restart. Where the checkpoint is refused on any rank, rank 0 says
        why, in one line, and every rank exits with status 1; where it is the run's end,
        rank 0 says that the run is complete, and every rank exits with status 0."""
        checkpoint = self.args.checkpoint
        if checkpoint is None:
            return None
        collectively(self.comm, lambda: checkpoint.check(self.run, steps))
        if checkpoint.step == steps + 1:
            if self.rank == 0:
                print(f"{program()}: the run is complete: {checkpoint.path} is its end, "
                      f"step {checkpoint.step}", flush=True)
            sys.exit(0)
        arrays = collectively(self.comm, lambda: [checkpoint.arrays(r)
                                                  for r in wanted(checkpoint.files)])
        if self.rank == 0:
            print(f"restarting from {checkpoint.path}, step {checkpoint.step}", flush=True)
        return checkpoint, arrays

    def checkpoint_due(self, done, steps):
        every = self.args.checkpoint_every
        return bool(every) and (done % every == 0 or done == steps + 1) and done <= steps + 1

    def diagnostics_due(self, step, steps):
        every = self.args.diagnostics_every
        return bool(every) and (step % every == 0 or step == steps)

    def step_done(self, done, steps, arrays, rows=None):
        """The end of a step, `done` steps into the run: a checkpoint where one is due, of
        the arrays that arrays() gives (write_checkpoint's); and where a signal has come to
        any rank, a checkpoint on every rank, rank 0's line that says where the run
        stopped and the end of the run, with status INTERRUPTED."""
        self.comm.Allreduce(self.signalled, self.stopping)
        stopped = self.stopping[0] > 0 and done <= steps
        if not (stopped or self.checkpoint_due(done, steps)):
            return
        if h5py is None:  # only a signal gets here without h5py
            if self.rank == 0:
                print(f"interrupted at step {done}; no checkpoint, without h5py "
                      f"(pip install '.[openpmd]')", file=sys.stderr, flush=True)
            sys.exit(1)
        with self.long("checkpoint"):
            self.take_folder()
            written = self.write_checkpoint(done, arrays(), rows)
        if stopped:
            if self.rank == 0:
                print(f"interrupted at step {done}; checkpoint {written}", flush=True)
            sys.exit(INTERRUPTED)

    def write_checkpoint(self, done, arrays, rows=None):
        """The state before step `done`: this rank's arrays (the electrons' x, y, vx, vy
        and, where they are named, id; and whatever else the next steps read), and the
        node rows [j0, j1) that it owns, where the grid is divided."""
        return write_iteration(self.comm, self.args.checkpoint_dir, done, "checkpoint",
                               arrays, rows, self.index(done, checkpoint=True),
                               CHECKPOINTS_KEPT)

    def write_diagnostics(self, step, arrays, rows=None):
        """The electrons' arrays at `step`, every K-th by its number (the `id` among them)
        as --diagnostics-electrons asks, and the mesh rows of rho, ex and ey, as
        (rows, cells) arrays, y slowest, of the node rows [j0, j1) in `rows`, on the ranks
        that write the mesh."""
        every = self.args.diagnostics_electrons
        kept = arrays["id"] % every == 0 if every else slice(0)
        arrays = {key: a[kept] if key in ELECTRONS else a for key, a in arrays.items()}
        return write_iteration(self.comm, self.args.diagnostics_dir, step, "diagnostics",
                               arrays, rows, self.index(step, every))

    def index(self, step, every=1, checkpoint=False):
        """What writes the index of step's iteration, given the table of the ranks' files;
        a checkpoint's holds the JSON that a restart reads."""
        def write(name, files, what):
            record = {"run": self.run, "options": self.options, "step": step,
                      "files": files} if checkpoint else None
            write_index(name, step, self.dt, files, what, self.electrons, self.cells, every,
                        record)
        return write


def program():
    return pathlib.Path(sys.argv[0]).name


def collectively(comm, work):
    """work() on every rank, and what it returned on this rank; where a Failed comes from it
    on any rank, rank 0 says why, in one line, and every rank exits with status 1, so that
    none waits for the rest."""
    try:
        result, why = work(), None
    except Failed as failed:
        result, why = None, str(failed)
    whys = [w for w in comm.allgather(why) if w]
    if whys:
        if comm.Get_rank() == 0:
            print(f"{program()}: error: {whys[0]}", file=sys.stderr, flush=True)
        sys.exit(1)
    return result


@contextlib.contextmanager
def writing(what, path):
    """A system error while the block writes path, as the Failed that names both."""
    try:
        yield
    except OSError as error:
        reason = os.strerror(error.errno) if error.errno else str(error)
        raise Failed(f"{what} not written: {path}: {reason}") from None


def lock(folder):
    """The lock of a checkpoint folder, an open file that the system unlocks when the
    process ends; the file says which process holds it. Where another run holds it,
    Failed; where the file system locks no files, a line that says so, and no lock."""
    path = folder / "lock"
    with writing(f"the lock of {folder}", path):
        folder.mkdir(parents=True, exist_ok=True)
        held = open(path, "a+")
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        held.seek(0)
        holder = held.read().strip() or "another process"
        held.close()
        raise Failed(f"{folder} is in use by another run ({holder}): one run per "
                     f"checkpoint folder") from None
    except OSError as error:  # as on some cluster file systems mounted without locks
        print(f"{program()}: {path}: {os.strerror(error.errno)}: nothing keeps another run "
              f"out of {folder}", file=sys.stderr, flush=True)
        held.close()
        return False
    held.truncate(0)
    held.write(f"pid {os.getpid()} on {socket.gethostname()}\n")
    held.flush()
    return held


def steps_in(folder):
    """The steps of the whole iterations in a folder."""
    if not folder.is_dir():
        return []
    return [int(m[1]) for m in map(STEP.fullmatch, os.listdir(folder)) if m]


def index_of(path):
    """The index of the newest whole checkpoint in a folder, of the step whose folder path
    is, or the file named."""
    path = pathlib.Path(path)
    if re.fullmatch(r"step-\d{6,}", path.name):  # a step's folder: its index beside it
        path = path.parent / f"{path.name}.h5"
    if not path.is_dir():
        if not path.exists():
            raise Failed(f"{path}: no such checkpoint")
        return path
    steps = steps_in(path)
    if not steps:
        raise Failed(f"{path}: no whole checkpoint in this folder")
    return path / index_name(max(steps))


def index_name(step):
    return f"step-{step:06d}.h5"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def synced(path):
    """The file or folder's data and entries on the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_iteration(comm, folder, step, what, arrays, rows, index, keep=None):
    """Collective: one step's files, each rank's own, then rank 0's index, written by
    index(name, files) and renamed into place; then, where `keep` is given, all but the
    newest `keep` whole steps of the folder removed. The ranks agree after each stage, and
    where a system error stops one on any rank, every rank exits (collectively). Returns
    the index's path."""
    rank = comm.Get_rank()
    name = folder / index_name(step)
    own, partial = name.with_suffix(""), name.with_suffix(".partial")
    what = f"the {what} of step {step}"

    def prepare():
        with writing(what, folder):
            folder.mkdir(parents=True, exist_ok=True)
            # What a crash left of this step before, or what a run left that this one,
            # restarted from an older step, writes again: its index goes first.
            if name.exists():
                remove_step(folder, step)
            shutil.rmtree(partial, ignore_errors=True)
            name.with_suffix(".h5.partial").unlink(missing_ok=True)
            partial.mkdir()

    def write_own():
        path = partial / f"rank-{rank:04d}.h5"
        with writing(what, path):
            with h5py.File(path, "w") as f:
                for key, a in arrays.items():
                    f.create_dataset(key, data=a.astype(np.uint64) if key == "id" else a)
                if rows is not None:
                    f.attrs["rows"] = rows
            synced(path)
            digest = sha256(path)
        return {"file": f"{own.name}/{path.name}", "sha256": digest,
                "electrons": int(arrays["x"].size) if "x" in arrays else 0,
                "rows": None if rows is None else list(rows), "arrays": list(arrays)}

    def complete(files):
        with writing(what, partial):
            synced(partial)
            shutil.rmtree(own, ignore_errors=True)
            partial.rename(own)
            synced(folder)
        index(name, files, what)
        if keep:
            for old in sorted(steps_in(folder))[:-keep]:
                with writing(what, folder / index_name(old)):
                    remove_step(folder, old)

    collectively(comm, lambda: prepare() if rank == 0 else None)
    files = comm.allgather(collectively(comm, write_own))
    # Every rank waits here for rank 0's index: inside the write, and so inside whatever
    # bounds it.
    collectively(comm, lambda: complete(files) if rank == 0 else None)
    return name


def write_index(name, step, dt, files, what, electrons, cells, every, restart):
    """Rank 0's openPMD file of the step, over the ranks' files, written beside its place
    and renamed into it; every: the K of the electrons kept, every K-th. A system error is
    the Failed that names `what` and the file."""
    partial = name.with_suffix(".h5.partial")
    with writing(what, partial):
        with h5py.File(partial, "w") as f:
            f.attrs.update({
                "openPMD": np.bytes_("1.1.0"), "openPMDextension": np.uint32(0),
                "basePath": np.bytes_("/data/%T/"),
                "iterationEncoding": np.bytes_("fileBased"),
                "iterationFormat": np.bytes_("step-%06T.h5"),
                "author": np.bytes_("the tavmesh developers"),
                "software": np.bytes_("tavmesh examples"),
                "softwareVersion": np.bytes_(version()),
                "date": np.bytes_(time.strftime("%Y-%m-%d %H:%M:%S %z"))})
            iteration = f.create_group(f"data/{step}")
            iteration.attrs.update({"time": step * dt, "dt": dt, "timeUnitSI": TIME_SI})
            meshed = [entry for entry in files if "rho" in entry["arrays"]]
            if meshed:
                f.attrs["meshesPath"] = np.bytes_("meshes/")
                write_meshes(iteration.create_group("meshes"), meshed, cells)
            if every:
                f.attrs["particlesPath"] = np.bytes_("particles/")
                species = iteration.create_group("particles/electrons")
                write_particles(species, files, step, dt, electrons, every)
            if restart is not None:
                text = json.dumps(restart)
                f.attrs["restart"] = np.bytes_(text)
                f.attrs["restart_sha256"] = np.bytes_(hashlib.sha256(text.encode()).hexdigest())
        synced(partial)
        partial.rename(name)
        synced(name.parent)


def version():
    from importlib import metadata
    try:
        return metadata.version("tavmesh")
    except metadata.PackageNotFoundError:  # the demos of a tree whose module is elsewhere
        return "unknown"


def dimension(powers):
    return np.array(powers, dtype=np.float64)


def concatenated(files, key, shape_of):
    """A virtual dataset's layout: the arrays `key` of the files one after the other along
    their first axis."""
    shapes = [shape_of(entry) for entry in files]
    total = (sum(s[0] for s in shapes), *shapes[0][1:])
    layout = h5py.VirtualLayout(shape=total, dtype=np.uint64 if key == "id" else np.float64)
    start = 0
    for entry, shape in zip(files, shapes):
        if shape[0]:
            layout[start:start + shape[0]] = h5py.VirtualSource(entry["file"], key, shape=shape)
        start += shape[0]
    return layout


def write_particles(species, files, step, dt, electrons, every):
    """The electrons: positions, momenta, ids where the ranks have them; charge, mass and
    weighting, the same for every electron. The velocities live half a step behind the
    positions, but at the start, where the electrons are at rest and both are at time 0.
    Each of every K-th electron stands for K."""
    total = sum(entry["electrons"] for entry in files)
    for record_name, (components, powers, unit) in PARTICLE_RECORDS.items():
        if not all(name in entry["arrays"] for entry in files for name in components.values()):
            continue
        record = species.create_group(record_name) if "" not in components else None
        for component, key in components.items():
            layout = concatenated(files, key, lambda entry: (entry["electrons"],))
            target = record if record is not None else species
            dataset = target.create_virtual_dataset(component or record_name, layout)
            dataset.attrs["unitSI"] = unit
        behind = record_name == "momentum" and step > 0
        attributes = species[record_name].attrs
        attributes.update({"unitDimension": dimension(powers), "macroWeighted": np.uint32(0),
                           "weightingPower": 1.0 if record_name == "momentum" else 0.0,
                           "timeOffset": -0.5 * dt if behind else 0.0})
    # Each electron of the demos stands for the plasma's electrons in its share of the box,
    # one length unit deep.
    weighting = DENSITY * LENGTH_SI**3 * LENGTH**2 / electrons * every
    constants = {"positionOffset": ({"x": 0.0, "y": 0.0}, LENGTH_DIMENSION, LENGTH_SI, 0.0),
                 "charge": ({"": -ELEMENTARY_CHARGE}, CHARGE_DIMENSION, 1.0, 1.0),
                 "mass": ({"": ELECTRON_MASS}, MASS_DIMENSION, 1.0, 1.0),
                 "weighting": ({"": weighting}, NO_DIMENSION, 1.0, 1.0)}
    for record_name, (components, powers, unit, weighting_power) in constants.items():
        record = species.create_group(record_name)
        for component, value in components.items():
            target = record.create_group(component) if component else record
            target.attrs.update({"value": value, "shape": np.array([total], dtype=np.uint64),
                                 "unitSI": unit})
        record.attrs.update({"unitDimension": dimension(powers), "macroWeighted": np.uint32(0),
                             "weightingPower": weighting_power, "timeOffset": 0.0})


def write_meshes(meshes, meshed, cells):
    """rho and E on the periodic grid's nodes, y slowest, from the rows the ranks wrote."""
    h = LENGTH / cells
    for mesh_name, (components, powers, unit) in MESHES.items():
        record = meshes.create_group(mesh_name) if "" not in components else None
        for component, key in components.items():
            layout = concatenated(meshed, key, lambda entry: (
                entry["rows"][1] - entry["rows"][0], cells))
            target = record if record is not None else meshes
            dataset = target.create_virtual_dataset(component or mesh_name, layout)
            dataset.attrs.update({"unitSI": unit, "position": np.zeros(2)})
        meshes[mesh_name].attrs.update({
            "unitDimension": dimension(powers), "timeOffset": 0.0, "geometry": np.bytes_("cartesian"),
            "dataOrder": np.bytes_("C"), "axisLabels": np.array([b"y", b"x"]),
            "gridSpacing": np.array([h, h]), "gridGlobalOffset": np.zeros(2),
            "gridUnitSI": LENGTH_SI})


def mesh_rows(rho, ex, ey, h):
    """The arrays of a diagnostic's mesh rows from a grid's own nodes (column-major,
    x fastest, guard nodes left out): rho as a charge density, each y slowest."""
    return {"rho": rho.T * (1.0 / (h * h)), "ex": ex.T.copy(), "ey": ey.T.copy()}


def remove_step(folder, step):
    """A whole step's files, its index first, so that no index outlives its files."""
    name = folder / index_name(step)
    name.unlink()
    synced(folder)
    shutil.rmtree(name.with_suffix(""), ignore_errors=True)


class Checkpoint:
    """A checkpoint's index, checked: its run, options, step and the ranks' files."""

    def __init__(self, path, record):
        self.path, self.record = path, record
        self.step, self.files = record["step"], record["files"]
        self.options = record["options"]

    @classmethod
    def open(cls, path):
        """The checkpoint at path; Failed where it is damaged or none."""
        try:
            with h5py.File(path, "r") as f:
                text, digest = (f.attrs[k].decode() for k in ("restart", "restart_sha256"))
        except (OSError, KeyError, AttributeError) as e:
            raise Failed(f"{path} is not a checkpoint that can be read ({e})") from None
        if hashlib.sha256(text.encode()).hexdigest() != digest:
            raise Failed(f"{path} is damaged: its record does not match its SHA-256")
        return cls(path, json.loads(text))

    def check(self, run, steps):
        """Failed where the checkpoint is another run's, or past the end of this one of
        `steps` steps, whose last checkpoint is at steps + 1."""
        for key, value in run.items():
            theirs = self.record["run"].get(key)
            if theirs != value:
                raise Failed(f"{self.path} is a checkpoint of another run: its {key} is "
                             f"{theirs}, this run's {value}")
        if self.step > steps + 1:
            raise Failed(f"{self.path} is at step {self.step}, past this run's last, "
                         f"{steps}")

    def arrays(self, rank):
        """Rank `rank`'s arrays, from its file, checked against its SHA-256."""
        entry = self.files[rank]
        path = self.path.parent / entry["file"]
        try:
            digest = sha256(path)
        except OSError as e:
            raise Failed(f"{path}, a file of checkpoint {self.path}, cannot be read ({e})") from None
        if digest != entry["sha256"]:
            raise Failed(f"{path} is damaged: its SHA-256 is not the one that "
                         f"{self.path.name} records")
        with h5py.File(path, "r") as f:
            return {key: f[key][...].astype(np.float64) if key == "id" else f[key][...]
                    for key in entry["arrays"]}
