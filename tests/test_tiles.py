"""The same bits on any split (examples/tiles.py): the domain-decomposed demo on any number
of ranks, restarted on another number, and the threaded demo on any number of threads,
end with the bits of one rank's run, the last openPMD iteration compared field by field
and electron by electron; and the tiles' edges, where no electron may fall outside its
tile's grid nor stay in a tile that does not own it."""
import pathlib
import platform
import subprocess
import sys

import numpy as np
import pytest
import scipy

from tavmesh_dev.examples import load

pytestmark = pytest.mark.outside_leak_pass  # the demos run in other processes

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
# A small run on 8 tiles, with the wave across the tiles' edges: 252 steps.
RUN = ["--cells", "64", "--electrons", "65536", "--periods", "4", "--mode", "y"]
LAST = 251


def demo(command, folder, *options):
    done = subprocess.run([*command, *RUN, *map(str, options)], cwd=folder,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def on_ranks(mpiexec, ranks):
    return [mpiexec, "-n", str(ranks), sys.executable, EXAMPLES / "mpi_domain_decomposition.py"]


def on_threads(threads):
    return [sys.executable, EXAMPLES / "threads.py", "--threads", str(threads)]


def the_same(first, second):
    """compare_iterations.py's line where the last iterations of two runs' diagnostics are
    the same to the bit; the assertion fails with its line otherwise."""
    done = subprocess.run([sys.executable, EXAMPLES / "compare_iterations.py", first, second],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def one_rank(tmp_path_factory, mpiexec):
    """The run on one rank, its diagnostics at the last step, and its output."""
    folder = tmp_path_factory.mktemp("one-rank")
    printed = demo(on_ranks(mpiexec, 1), folder, "--diagnostics-every", LAST)
    return folder / "diagnostics", printed.splitlines()[-1]


def frequency(line):
    return line.split("omega/omega_p=")[1].split()[0]


# What a run on tiles says its bits hold on.
WHERE = f"on {platform.machine()} with SciPy {scipy.__version__} and NumPy {np.__version__}"


@pytest.mark.parametrize("ranks", [2, 3, 4, 8])  # 3 on 8 tiles: runs of 3, 3 and 2
def test_a_run_on_any_number_of_ranks_ends_with_one_ranks_bits(mpiexec, one_rank, tmp_path,
                                                               ranks):
    printed = demo(on_ranks(mpiexec, ranks), tmp_path, "--diagnostics-every", LAST)
    line = the_same(tmp_path / "diagnostics", one_rank[0])
    assert line.startswith(f"step {LAST}: rho, E/x, E/y, id, position/x") and "65,536" in line
    assert frequency(printed.splitlines()[-1]) == frequency(one_rank[1])
    assert f"the same bits on any number of ranks or threads, {WHERE}" in printed


@pytest.mark.parametrize("threads", [1, 2, 4, 7])
def test_a_run_on_any_number_of_threads_ends_with_one_ranks_bits(one_rank, tmp_path, threads):
    printed = demo(on_threads(threads), tmp_path, "--diagnostics-every", LAST)
    the_same(tmp_path / "diagnostics", one_rank[0])
    assert frequency(printed.splitlines()[-1]) == frequency(one_rank[1])
    assert f"the same bits on any number of ranks or threads, {WHERE}" in printed


@pytest.mark.parametrize("written, restarted", [("2 ranks", "3 ranks"), ("3 ranks", "2 threads"),
                                                ("4 threads", "4 ranks")])
def test_a_run_restarted_on_another_split_ends_with_one_ranks_bits(mpiexec, one_rank, tmp_path,
                                                                   written, restarted):
    """A checkpoint written on one split, restarted on another, of ranks or threads."""
    command = {"ranks": lambda n: on_ranks(mpiexec, n), "threads": on_threads}
    count, kind = written.split()
    demo(command[kind](int(count)), tmp_path, "--checkpoint-every", 100)
    count, kind = restarted.split()
    done = subprocess.run([*command[kind](int(count)), "--restart", "checkpoints/step-000200.h5",
                           "--diagnostics-every", str(LAST)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "restarting from checkpoints/step-000200.h5, step 200" in done.stdout
    the_same(tmp_path / "diagnostics", one_rank[0])


# The mode's amplitude at every step of a run, from a demo's own simulate, as the SHA-256
# of its bits: on rank 0 of the MPI demo, with a watchdog that is told and does nothing,
# or from the threaded demo, on the threads given as the argument.
MODE = """
import contextlib, hashlib, sys
sys.path.insert(0, {examples!r})
if sys.argv[1] == "ranks":
    from mpi4py import MPI
    import mpi_domain_decomposition as demo
    class Told:
        step = phase = lambda self, *arguments: None
        long = lambda self, name: contextlib.nullcontext()
    mode = demo.simulate(MPI.COMM_WORLD, 64, 65536, 4.0, "y", Told())[2]
else:
    import threads
    mode = threads.simulate(64, 65536, 4.0, "y", int(sys.argv[2]))[2]
if mode is not None:
    print(hashlib.sha256(mode.tobytes()).hexdigest())
"""


@pytest.fixture(scope="module")
def modes(mpiexec):
    """The SHA-256 of the mode's amplitude of the run on ranks or threads."""
    def mode(kind, count):
        program = [sys.executable, "-c", MODE.format(examples=str(EXAMPLES)), kind, str(count)]
        command = [mpiexec, "-n", str(count), *program] if kind == "ranks" else program
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout.strip()
    return mode


@pytest.mark.parametrize("kind, count", [("ranks", 3), ("ranks", 8), ("threads", 5)])
def test_the_modes_amplitude_at_every_step_is_one_ranks_to_the_bit(modes, kind, count):
    """The diagnostic from which the frequency is measured: every tile's part of it at
    every step, summed in tile order."""
    assert modes(kind, count) == modes("ranks", 1)


def test_verify_holds_the_ranks_to_a_single_process_to_the_bit(mpiexec, tmp_path):
    printed = demo(on_ranks(mpiexec, 3), tmp_path, "--verify")
    assert "charge and field against a single process: the same bits True" in printed
    assert "verified: True" in printed


# The tiles' edges, on grids whose tiles take rows of several sizes.
CELLS = [100, 1536, 96, 3000, 512, 37, 32, 17, 16, 9]


@pytest.fixture(scope="module")
def tiles():
    return load("tiles")


@pytest.mark.parametrize("cells", CELLS)
def test_electrons_at_the_tiles_edges_fall_inside_their_tiles_grids(tiles, cells):
    """On each tile's first row, one ulp above it and one ulp below the next tile's, and
    at y = L: the electron is the tile's, all its charge is on the tile's grid, and it
    reads the tile's field. With a single guard row, one an ulp below the next tile is
    lost where its quotient rounds up onto the guard row."""
    length, layout = tiles.LENGTH, tiles.Layout(cells)
    tavmesh = pytest.importorskip("tavmesh")
    run = tiles.Run(layout, 0, layout.count)
    for k, tile in enumerate(run.tiles):
        top = tile.y_end if k + 1 < layout.count else length
        y = np.array([tile.y_min, np.nextafter(tile.y_min, np.inf), np.nextafter(top, 0.0),
                      *([length] if k + 1 == layout.count else [])])
        assert np.all(layout.tile_of(y) == k)
        x = np.array([0.0, np.nextafter(length, 0.0), length])
        x, y = (a.ravel() for a in np.meshgrid(x, y))
        tile.electrons = tiles.Electrons(np.stack([x, y, *np.zeros((3, x.size))]))
    tiles.deposit(run, lambda: [tiles.deposit_tile(tile, 1.0, tavmesh.deposit_cic)
                                for tile in run.tiles])
    run.ex[...] = run.ey[...] = 1.0
    for k, tile in enumerate(run.tiles):
        # The guard columns' charge is in the first two now as well.
        assert tile.rho[:tile.cells].sum() == pytest.approx(tile.electrons.n, rel=1e-12), \
            f"tile {k}"
        for field in tiles.interpolate(tile, tile.electrons.x, tile.electrons.y,
                                       tavmesh.interpolate_electric_field):
            assert np.all(field == pytest.approx(1.0)), f"tile {k}"


@pytest.mark.parametrize("cells", CELLS)
def test_a_tile_lets_go_of_exactly_the_electrons_another_tile_owns(tiles, cells):
    """Exactly on every tile edge, and one ulp either side: an electron that the push
    leaves outside a tile is one that tile_of() gives to another tile, and one it leaves
    inside is the tile's own, or the migration would send it to itself or keep one that
    is not its own."""
    layout = tiles.Layout(cells)
    edges = [*layout.bottoms, tiles.LENGTH]
    y = np.array([v for edge in edges for v in (np.nextafter(edge, -np.inf), edge,
                                                 np.nextafter(edge, np.inf))
                  if 0.0 <= v <= tiles.LENGTH])
    for k, tile in enumerate(tiles.Run(layout, 0, layout.count).tiles):
        leaving = np.zeros(y.size, dtype=bool)
        leaving[tile.outside(y)] = True
        elsewhere = layout.tile_of(y) != k
        assert np.array_equal(leaving, elsewhere), (f"tile {k}", y[leaving != elsewhere])


def migrated(tiles, cells, state, moved_to, workers):
    """Each tile's electrons after one migration of the electrons `state`, first placed
    in the tiles by their y, then moved to the y of `moved_to`, with the tiles shared out
    among `workers` workers, on threads of their own, each passing the electrons for the
    others' tiles through a board the others read once all have written."""
    import threading
    layout = tiles.Layout(cells)
    every = tiles.Run(layout, 0, layout.count).tiles
    for tile in every:
        tile.electrons = tiles.Electrons(state[:, layout.tile_of(state[1]) == tile.index])
        tile.electrons.y[...] = moved_to[tile.electrons.ids.astype(int)]
    runs = [every[a:b] for a, b in (layout.held(workers, w) for w in range(workers))]
    board, written = {}, threading.Barrier(workers)

    def elsewhere(worker, outgoing):
        board[worker] = outgoing
        written.wait()
        mine = {tile.index for tile in runs[worker]}
        came = {}
        for other, sent in board.items():
            for destination, states in sent.items():
                if other != worker and destination in mine:
                    came.setdefault(destination, {}).update(states)
        return came

    def work(worker):
        run = runs[worker]
        leaving = [tile.outside(tile.electrons.y) for tile in run]
        tiles.migrate(run, leaving, lambda outgoing: elsewhere(worker, outgoing))

    threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return [tile.electrons.now.copy() for tile in every]


@pytest.mark.parametrize("workers", [2, 3, 5, 8])
def test_migration_gives_each_tile_the_same_electrons_in_the_same_order_on_any_split(
        tiles, rng, workers):
    """Electrons that move up to three tiles either way, across the box's edge too, so
    that a tile takes electrons from tiles on both sides in the same step, held by other
    workers or its own: every tile ends with what one worker gives it, in its order."""
    cells, n = 64, 20_000
    y = rng.uniform(0, tiles.LENGTH, n)
    state = np.stack([rng.uniform(0, tiles.LENGTH, n), y, rng.standard_normal(n),
                      rng.standard_normal(n), np.arange(n, dtype=np.float64)])
    moved_to = np.mod(y + rng.uniform(-3, 3, n) * tiles.tile_rows(cells) * tiles.LENGTH / cells,
                      tiles.LENGTH)
    alone = migrated(tiles, cells, state, moved_to, 1)
    split = migrated(tiles, cells, state, moved_to, workers)
    for k, (a, b) in enumerate(zip(alone, split)):
        assert np.array_equal(a.view(np.uint64), b.view(np.uint64)), f"tile {k}"
