"""What the domain-decomposed demo's checkpoints cost: write and read times, file sizes,
and the share of a run that a checkpoint every N steps takes; beside them, the format that
was not kept, one openPMD file written through openpmd-api.

Run:  pip install '.[mpi,bench]' && python -m bench.checkpoints [--quick]

4,194,304 electrons on 512 x 512 and 2048 x 2048 cells, on 1, 2 and 4 ranks (mpiexec):
each rank sets up its slab and electrons as examples/mpi_domain_decomposition.py does and
runs a few of its steps, timed. Then, each best of 3, timed on the slowest rank:
- per-rank files (examples/checkpoints.py, the demos' format): a checkpoint written (each
  rank's own file, synced, and rank 0's openPMD index, renamed into place), and read back
  as a restart reads it, each file checked against its SHA-256;
- one openPMD file through openpmd-api (its PyPI wheel, which has no MPI): the electrons
  gathered on rank 0, written by it into one HDF5 file and synced; read back by rank 0
  and scattered to the ranks.
The size is that of the files on the disk. The cost of a checkpoint every N steps is its
write time over N steps' time. The tables are printed and, for a full run, written to
bench/checkpoints.md.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from bench.report import machine, table

ROOT = pathlib.Path(__file__).resolve().parent.parent
REPEATS = 3
EVERY = (10, 100, 1000)


class NoWatchdog:
    """What the demo's loop tells a watchdog, told to no one."""

    def step(self, number):
        pass

    def phase(self, name):
        pass

    def long(self, name):
        import contextlib
        return contextlib.nullcontext()


def slowest(comm, run):
    """run() on every rank at once; the slowest rank's seconds."""
    from mpi4py import MPI
    comm.Barrier()
    start = MPI.Wtime()
    run()
    return comm.allreduce(MPI.Wtime() - start, op=MPI.MAX)


def size_of(paths):
    return sum(p.stat().st_size for path in paths
               for p in ([path] if path.is_file() else path.rglob("*")) if p.is_file())


def worker(cells, electrons_in_box, folder):
    """On every rank of the job: the step's time, and both formats' times and sizes;
    printed by rank 0 as one JSON line."""
    import numpy as np
    from mpi4py import MPI
    import openpmd_api as io
    from tavmesh_dev.examples import load
    demo, checkpoints = load("mpi_domain_decomposition"), load("checkpoints")
    comm = MPI.COMM_WORLD
    rank, ranks = comm.Get_rank(), comm.Get_size()

    # The step, on a run of its own: its time per step, which a few steps settle.
    per_step = demo.simulate(comm, cells, electrons_in_box, 0.1, "x", NoWatchdog())[3]
    tiles = load("tiles")
    domain = demo.Domain(comm, cells)
    tiles.quiet_start(domain.layout, domain.tiles, electrons_in_box, "x", 0.05)
    arrays = {**tiles.arrays(domain.tiles), "mode": np.zeros((100, len(domain.tiles)))}
    electrons = arrays["x"].size

    args = argparse.Namespace(checkpoint_dir=folder / "per-rank", restart=None,
                              checkpoint_every=None, diagnostics_every=None,
                              diagnostics_electrons=1, recorded=[], checkpoint=None)
    run = {"demo": "bench"}
    output = checkpoints.Output(comm, args, run, electrons_in_box, cells, 0.1)
    results = {"step": per_step}
    writes, reads = [], []
    for repeat in range(REPEATS):
        writes.append(slowest(comm, lambda: output.write_checkpoint(100 + repeat, arrays,
                                                                    (domain.j0, domain.j1))))
        newest = checkpoints.index_of(args.checkpoint_dir)
        reads.append(slowest(comm, lambda: checkpoints.Checkpoint.open(newest).arrays(rank)))
    results["per-rank"] = (min(writes), min(reads), size_of(
        [newest, newest.with_suffix("")]) if rank == 0 else 0)

    one_file = folder / "one-file.h5"
    keys = ("x", "y", "vx", "vy", "id")
    counts = np.array(comm.allgather(electrons))

    def gathered(key):
        whole = np.empty(counts.sum()) if rank == 0 else None
        comm.Gatherv(np.ascontiguousarray(arrays[key]), (whole, counts) if rank == 0 else None)
        return whole

    def write_one_file():
        wholes = {key: gathered(key) for key in keys}
        if rank != 0:
            return
        series = io.Series(str(one_file), io.Access.create)
        species = series.iterations[100].particles["electrons"]
        for key, whole in wholes.items():
            component = species[key][io.Record_Component.SCALAR]
            component.reset_dataset(io.Dataset(whole.dtype, whole.shape))
            component.store_chunk(whole)
        series.flush()
        series.close()
        checkpoints.synced(one_file)

    def read_one_file():
        if rank == 0:
            series = io.Series(str(one_file), io.Access.read_only)
            species = series.iterations[100].particles["electrons"]
            chunks = {key: species[key][io.Record_Component.SCALAR].load_chunk() for key in keys}
            series.flush()
            series.close()
        for key in keys:
            comm.Scatterv((chunks[key], counts) if rank == 0 else None, np.empty(electrons))

    writes, reads = [], []
    for _ in range(REPEATS):
        writes.append(slowest(comm, write_one_file))
        reads.append(slowest(comm, read_one_file))
    results["one file"] = (min(writes), min(reads), one_file.stat().st_size if rank == 0 else 0)
    if rank == 0:
        print(json.dumps(results), flush=True)


def measured(cells, electrons, ranks):
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run(["mpiexec", "-n", str(ranks), sys.executable, "-m",
                               "bench.checkpoints", "--worker", str(cells), str(electrons),
                               folder], capture_output=True, text=True, cwd=ROOT, check=False)
    if done.returncode:
        raise RuntimeError(f"{cells} cells on {ranks} ranks failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small problem, 1 and 2 ranks")
    parser.add_argument("--worker", nargs=3, metavar=("CELLS", "ELECTRONS", "FOLDER"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        cells, electrons, folder = args.worker
        worker(int(cells), int(electrons), pathlib.Path(folder))
        return
    grids, electrons, counts = (([64], 65536, [1, 2]) if args.quick
                                else ([512, 2048], 4_194_304, [1, 2, 4]))
    results = {(cells, r): measured(cells, electrons, r) for cells in grids for r in counts}

    mb = lambda size: f"{size / 1e6:.1f}"
    largest = grids[-1]
    rows = []
    for r in counts:
        found = results[largest, r]
        rows.append((str(r), *(cell for key in ("per-rank", "one file")
                               for cell in (f"{found[key][0]:.3f}", f"{found[key][1]:.3f}",
                                            mb(found[key][2])))))
    lines = [f"{machine()}; best of {REPEATS}, the slowest rank's time.", "",
             (f"The two formats, {electrons:,} electrons on {largest} x {largest} cells: each "
              "rank's own file beside an openPMD index (the demos'), and one openPMD file "
              "through openpmd-api, gathered on rank 0 (seconds, MB):"), "",
             *table(["ranks", "per-rank files: write", "read", "size",
                     "one file: write", "read", "size"], "r" * 7, rows), ""]
    rows = []
    for (cells, r), found in results.items():
        write, read, size = found["per-rank"]
        step = found["step"]
        rows.append((f"{cells} x {cells}", str(r), f"{step * 1e3:.1f}", f"{write:.3f}",
                     f"{read:.3f}", mb(size), *(f"{write / (n * step):.1%}" for n in EVERY)))
    lines += [(f"Checkpoints of the demo's format, {electrons:,} electrons (ms per step; "
               "seconds to write and to read one; MB; its write over N steps' time):"), "",
              *table(["cells", "ranks", "step", "write", "read", "size",
                      *(f"every {n} steps" for n in EVERY)], "lr" + "r" * (4 + len(EVERY)),
                     rows)]
    text = "\n".join(lines)
    print(text)
    if not args.quick:
        (ROOT / "bench" / "checkpoints.md").write_text(
            "Written by `python -m bench.checkpoints`.\n\n" + text + "\n")


if __name__ == "__main__":
    main()
