"""Checkpoints and openPMD diagnostics of the plasma demos: --checkpoint-every N,
--restart [PATH] and --diagnostics-every N.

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
two newest are kept.

A checkpoint's index also holds, as JSON beside its SHA-256, what a restart reads: the
run it belongs to, the step, and each rank's file with its SHA-256, its electrons and its
node rows. A restart checks the JSON and every file it reads against their SHA-256
before it uses them, and refuses a damaged checkpoint, naming the file.

Units in the files are SI, through openPMD's unitSI: the demos' units (eps0 = 1,
omega_p = 1, |q|/m = 1) are those of an electron plasma of DENSITY, with time in 1/omega_p
and length in c/omega_p, whose SI values the run does not depend on.
"""
import hashlib
import json
import os
import pathlib
import re
import shutil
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
STEP = re.compile(r"step-(\d{6,})\.h5")
CHECKPOINTS_KEPT = 2


class Refused(Exception):
    """A restart that cannot take a checkpoint, with the reason, which names the file."""


class OneProcess:
    """What the files ask of a communicator, for a program that runs without MPI."""

    def Get_rank(self):
        return 0

    def Get_size(self):
        return 1

    def allgather(self, value):
        return [value]

    def bcast(self, value, root=0):
        return value


def add_options(parser):
    """The options of a demo's checkpoints and diagnostics."""
    parser.add_argument("--checkpoint-every", type=int, metavar="N",
                        help="write a checkpoint every N steps")
    parser.add_argument("--checkpoint-dir", default="checkpoints", type=pathlib.Path,
                        metavar="DIR", help="where checkpoints go (checkpoints)")
    parser.add_argument("--restart", nargs="?", const="", metavar="PATH",
                        help="resume from a checkpoint: the newest whole one in "
                             "--checkpoint-dir, or the one PATH names")
    parser.add_argument("--diagnostics-every", type=int, metavar="N",
                        help="write the fields and electrons in openPMD every N steps "
                             "and at the last")
    parser.add_argument("--diagnostics-dir", default="diagnostics", type=pathlib.Path,
                        metavar="DIR", help="where diagnostics go (diagnostics)")


def check_options(parser, args):
    """Refuses, through the parser, what the options of add_options cannot do."""
    for option in ("checkpoint_every", "diagnostics_every"):
        every = getattr(args, option)
        if every is not None and every < 1:
            parser.error(f"--{option.replace('_', '-')} {every}: the steps must be positive")
    wanted = args.checkpoint_every or args.diagnostics_every or args.restart is not None
    if wanted and h5py is None:
        parser.error("checkpoints and diagnostics need h5py: pip install '.[openpmd]'")


class Output:
    """A run's checkpoints and diagnostics, as its options ask for them. run: what makes
    the run the one a checkpoint belongs to (the demo and its physical options), a dict
    of JSON values; electrons: the number in the box; cells: along each axis."""

    def __init__(self, comm, args, run, electrons, cells, dt):
        self.comm, self.rank = comm, comm.Get_rank()
        self.args, self.run = args, run
        self.electrons, self.cells, self.dt = electrons, cells, dt

    def restart(self, steps):
        """The checkpoint that --restart names, checked on every rank, or None without
        --restart. Where it is refused on any rank, rank 0 says why, in one line, and
        every rank exits with status 1."""
        if self.args.restart is None:
            return None
        checkpoint = collectively(self.comm, lambda: Checkpoint.open(
            newest(self.args.restart or self.args.checkpoint_dir), self.run, steps))
        if self.rank == 0:
            print(f"restarting from {checkpoint.path}, step {checkpoint.step}", flush=True)
        return checkpoint

    def read(self, checkpoint, ranks):
        """The arrays of the checkpoint's files of those ranks, checked, as dicts."""
        return collectively(self.comm, lambda: [checkpoint.arrays(r) for r in ranks])

    def checkpoint_due(self, done, steps):
        every = self.args.checkpoint_every
        return bool(every) and done % every == 0 and done <= steps

    def diagnostics_due(self, step, steps):
        every = self.args.diagnostics_every
        return bool(every) and (step % every == 0 or step == steps)

    def write_checkpoint(self, done, arrays, rows=None):
        """The state before step `done`: this rank's arrays (the electrons' x, y, vx, vy
        and, where they are named, id; and whatever else the next steps read), and the
        node rows [j0, j1) that it owns, where the grid is divided."""
        folder = self.args.checkpoint_dir
        written = write_iteration(self.comm, folder, done, self.dt, arrays, rows,
                                  self.electrons, self.cells,
                                  lambda files: {"run": self.run, "step": done, "files": files})
        if self.rank == 0:
            for old in sorted(steps_in(folder))[:-CHECKPOINTS_KEPT]:
                remove_step(folder, old)
        return written

    def write_diagnostics(self, step, arrays, rows=None):
        """The electrons' arrays at `step`, and the mesh rows of rho, ex and ey, as
        (rows, cells) arrays, y slowest, of the node rows [j0, j1) in `rows`, on the ranks
        that write the mesh."""
        return write_iteration(self.comm, self.args.diagnostics_dir, step, self.dt, arrays,
                               rows, self.electrons, self.cells)


def collectively(comm, work):
    """work() on every rank; where a Refused comes from it on any rank, rank 0 says why,
    in one line, and every rank exits with status 1, so that none waits for the rest."""
    try:
        result, why = work(), None
    except Refused as refused:
        result, why = None, str(refused)
    whys = [w for w in comm.allgather(why) if w]
    if whys:
        if comm.Get_rank() == 0:
            print(f"{pathlib.Path(sys.argv[0]).name}: error: {whys[0]}", file=sys.stderr,
                  flush=True)
        sys.exit(1)
    return result


def steps_in(folder):
    """The steps of the whole iterations in a folder."""
    if not folder.is_dir():
        return []
    return [int(m[1]) for m in map(STEP.fullmatch, os.listdir(folder)) if m]


def newest(path):
    """The index of the newest whole checkpoint in a folder, or the file named."""
    path = pathlib.Path(path)
    if not path.is_dir():
        if not path.exists():
            raise Refused(f"{path}: no such checkpoint")
        return path
    steps = steps_in(path)
    if not steps:
        raise Refused(f"{path}: no whole checkpoint in this folder")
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


def write_iteration(comm, folder, step, dt, arrays, rows, electrons, cells, restart=None):
    """Collective: one step's files, each rank's own, then rank 0's index, renamed into
    place; restart, given the table of the ranks' files, makes the JSON of a checkpoint.
    Returns the index's path."""
    rank = comm.Get_rank()
    name = folder / index_name(step)
    own, partial = name.with_suffix(""), name.with_suffix(".partial")
    if rank == 0:
        folder.mkdir(parents=True, exist_ok=True)
        # What a crash left of this step before, or what a run left that this one, restarted
        # from an older step, writes again: its index goes first.
        if name.exists():
            remove_step(folder, step)
        shutil.rmtree(partial, ignore_errors=True)
        name.with_suffix(".h5.partial").unlink(missing_ok=True)
        partial.mkdir()
    comm.bcast(None)  # the folder is there for every rank
    path = partial / f"rank-{rank:04d}.h5"
    with h5py.File(path, "w") as f:
        for key, a in arrays.items():
            f.create_dataset(key, data=a.astype(np.uint64) if key == "id" else a)
        if rows is not None:
            f.attrs["rows"] = rows
    synced(path)
    entry = {"file": f"{own.name}/{path.name}", "sha256": sha256(path),
             "electrons": int(arrays["x"].size), "rows": None if rows is None else list(rows),
             "arrays": list(arrays)}
    files = comm.allgather(entry)
    if rank == 0:
        synced(partial)
        shutil.rmtree(own, ignore_errors=True)
        partial.rename(own)
        synced(folder)
        write_index(name, step, dt, files, electrons, cells,
                    None if restart is None else restart(files))
    return name


def write_index(name, step, dt, files, electrons, cells, restart):
    """Rank 0's openPMD file of the step, over the ranks' files, written beside its place
    and renamed into it."""
    partial = name.with_suffix(".h5.partial")
    with h5py.File(partial, "w") as f:
        f.attrs.update({
            "openPMD": np.bytes_("1.1.0"), "openPMDextension": np.uint32(0),
            "basePath": np.bytes_("/data/%T/"), "particlesPath": np.bytes_("particles/"),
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
        species = iteration.create_group("particles/electrons")
        write_particles(species, files, dt, electrons)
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


def write_particles(species, files, dt, electrons):
    """The electrons: positions, momenta at the step before (the velocities live half a
    step behind the positions), ids where the ranks have them; charge, mass and weighting,
    the same for every electron."""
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
        attributes = species[record_name].attrs
        attributes.update({"unitDimension": dimension(powers), "macroWeighted": np.uint32(0),
                           "weightingPower": 1.0 if record_name == "momentum" else 0.0,
                           "timeOffset": -0.5 * dt if record_name == "momentum" else 0.0})
    # Each electron of the demos stands for the plasma's electrons in its share of the box,
    # one length unit deep.
    weighting = DENSITY * LENGTH_SI**3 * LENGTH**2 / electrons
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
    """A checkpoint's index, checked: its run, step and the ranks' files."""

    def __init__(self, path, record):
        self.path, self.step, self.files = path, record["step"], record["files"]

    @classmethod
    def open(cls, path, run, steps):
        """The checkpoint at path, for the run; Refused where it is damaged or another
        run's, or has no step left to run."""
        try:
            with h5py.File(path, "r") as f:
                text, digest = (f.attrs[k].decode() for k in ("restart", "restart_sha256"))
        except (OSError, KeyError, AttributeError) as e:
            raise Refused(f"{path} is not a checkpoint that can be read ({e})") from None
        if hashlib.sha256(text.encode()).hexdigest() != digest:
            raise Refused(f"{path} is damaged: its record does not match its SHA-256")
        record = json.loads(text)
        for key, value in run.items():
            theirs = record["run"].get(key)
            if theirs != value:
                raise Refused(f"{path} is a checkpoint of another run: its {key} is "
                              f"{theirs}, this run's {value}")
        if record["step"] > steps:
            raise Refused(f"{path} is at step {record['step']}, past this run's last, {steps}")
        return cls(path, record)

    def arrays(self, rank):
        """Rank `rank`'s arrays, from its file, checked against its SHA-256."""
        entry = self.files[rank]
        path = self.path.parent / entry["file"]
        try:
            digest = sha256(path)
        except OSError as e:
            raise Refused(f"{path}, a file of checkpoint {self.path}, cannot be read ({e})") from None
        if digest != entry["sha256"]:
            raise Refused(f"{path} is damaged: its SHA-256 is not the one that "
                          f"{self.path.name} records")
        with h5py.File(path, "r") as f:
            return {key: f[key][...].astype(np.float64) if key == "id" else f[key][...]
                    for key in entry["arrays"]}
