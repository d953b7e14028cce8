"""The fixed tiles of the domain-decomposed demos' grid, and the steps of the PIC loop on
them, whose bits do not depend on how the tiles are shared out: among MPI ranks
(mpi_domain_decomposition.py), among threads (threads.py), or not at all.

The tiles. The periodic grid of N x N cells, of spacing h = L / N, is cut along y into
count(N) tiles of whole cell rows, tile_rows(N) each or one more: a number that follows
from the grid alone. Tile k owns the node rows j0 <= j < j1 (block(N, count(N), k)) and the
electrons with j0 h <= y < j1 h (the last tile also those at y = L, where a wrapped
position can round to). Its grids, column-major, have N + 2 nodes along x and j1 - j0 + 2
along y, from (0, j0 h): two guard columns, copies of its first two, and two guard rows,
copies of the next tile's first two. The second guard row takes an electron just below the
next tile whose quotient (y - j0 h) / h rounds up to the first, where it would count as
outside the grid. A worker, an MPI rank or a program's threads, holds whole tiles, one run
of them (Run): the tiles' charge grids lie one after another in one block of memory, and
their field grids are views of one pair of grids over the run's rows, each tile's guard
rows the next tile's first two themselves, so that the steps that copy or add rows and
columns take every tile of the run at once.

Why the bits do not depend on the split: each step is a step of each tile on its own, or
an exchange between neighbouring tiles, each defined between tiles and done in the same
way whichever worker holds them.
1. deposit: each tile's electrons, in their order, into its own rho, from zero, with the
   tile's own first row as y_min;
2. fold: each tile's guard columns into its first two, then the previous tile's guard
   rows into its first two rows;
3. solve (Solver): rfft along x of each row and fft along y of each column, SciPy's
   one-dimensional transforms, whose bits for a row or a column do not depend on the
   others transformed with it, then the same back;
4. refresh: each tile's field guard rows from the next tile's first two rows, its guard
   columns from its own first two;
5. interpolate and push: each tile's electrons in its own field, a block at a time;
6. migrate: an electron that left its tile goes to the one it is in now; those that came
   to a tile, in the order of the tiles they came from, each tile's in its order, fill the
   holes of those that left, in order, then follow the last: an order that follows from
   the tile's electrons and the tiles around it alone, the canonical order.
The quiet start gives each tile its electrons in the order of their numbers, and every
diagnostic sums the tiles' parts in tile order.
"""
import platform

import numpy as np
import scipy
import scipy.fft

from periodic_box import BLOCK, field_factors, kick_and_move
from plasma import LENGTH, Q_OVER_M, electron_charge, seed_wave

# The rows of a tile, at the least: enough that each tile's calls, spread over its rows'
# electrons, cost little beside them, few enough that a grid has tiles for a few ranks or
# threads. Grids of more than TILES * TILE_ROWS rows have TILES tiles: more would cost
# calls, fewer would leave ranks waiting for the one that holds one tile more.
TILE_ROWS, TILES = 8, 128


def add_options(parser):
    """The options of a run on tiles: the grid, the electrons, the run's length and the
    seeded wave."""
    parser.add_argument("--cells", type=int, default=512,
                        help="cells along each axis (default: %(default)s)")
    parser.add_argument("--electrons", type=int, default=4_194_304,
                        help="electrons in the box (default: %(default)s)")
    parser.add_argument("--periods", type=float, default=5.0,
                        help="plasma periods to run (default: %(default)s)")
    parser.add_argument("--mode", choices=["x", "y"], default="x",
                        help="the direction of the seeded wave; y crosses tile edges "
                             "(default: %(default)s)")


# add_options' options, which a checkpoint records.
OPTIONS = ("cells", "electrons", "mode", "periods")


def check_options(parser, args, ranks=1):
    """Refuses, through the parser, the run that add_options' options cannot make on this
    many MPI ranks, each holding whole tiles."""
    if args.cells < 2:
        parser.error(f"--cells {args.cells}: the grid needs at least two cells along each axis")
    if ranks > count(args.cells):
        parser.error(f"{ranks} ranks need at least {ranks} tiles of {TILE_ROWS} cell rows, "
                     f"{TILE_ROWS * ranks} cells along each axis (--cells {args.cells}): "
                     f"each rank holds whole tiles")
    if args.electrons < 1:
        parser.error(f"--electrons {args.electrons}: there must be electrons")
    a, b = lattice_shape(args.electrons)
    if b < args.cells:
        parser.error(f"--electrons {args.electrons}: the quiet start puts them on a lattice "
                     f"of {a} x {b}, fewer than the {args.cells} cell rows")
    if not args.periods > 0:
        parser.error(f"--periods {args.periods}: the run needs a positive length")


def run(args, dt):
    """What makes a run on tiles the one a checkpoint belongs to: the same for every
    program that runs them, which restart from each other's checkpoints."""
    return {"demo": "tiles", "cells": args.cells, "electrons": args.electrons,
            "mode": args.mode, "dt": dt, "tile_rows": tile_rows(args.cells)}


def where_the_bits_hold():
    """The line a run on tiles prints on what its bits do not depend on, and what they do."""
    return (f"the same bits on any number of ranks or threads, on {platform.machine()} with "
            f"SciPy {scipy.__version__} and NumPy {np.__version__}: another architecture "
            "or other versions of either may give other bits")


def block(n, parts, index):
    """[start, stop) of part `index` of n items in `parts` near-equal blocks, the first
    n % parts one longer."""
    size, rest = divmod(n, parts)
    start = index * size + min(index, rest)
    return start, start + size + (index < rest)


def tile_rows(cells):
    """The cell rows of each tile of a grid of `cells` cell rows (or one more)."""
    return max(TILE_ROWS, cells // TILES)


def count(cells):
    """The number of tiles of a grid of `cells` cell rows."""
    return max(1, cells // tile_rows(cells))


def node_rows(grid, first, last):
    """Grid rows first to last - 1 of a column-major grid, as the one block of memory they are."""
    return grid[:, first:last].ravel(order="K")


class Electrons:
    """A tile's electrons: x, y, vx, vy and a number that names each one, as the rows of
    one array whose first n columns are in use."""

    ROWS = 5

    def __init__(self, state):
        self.state, self.n = np.empty((self.ROWS, 0)), 0
        self.make_room(state.shape[1])
        self.n = state.shape[1]
        self.state[:, :self.n] = state

    def make_room(self, n):
        """Room for n electrons, with a quarter more to spare, keeping those there are."""
        if n <= self.state.shape[1]:
            return
        grown = np.empty((self.ROWS, max(n + n // 4, 1024)))
        grown[:, :self.n] = self.state[:, :self.n]
        self.state = grown

    def settle(self, holes, arrivals):
        """The electrons at `holes` gone and `arrivals` (a state) come: arrivals fill the
        holes, in order, then go after the last; where holes are left, the last electrons
        fill them. The cost follows the movers, not the population."""
        n, filled = self.n, min(holes.size, arrivals.shape[1])
        self.state[:, holes[:filled]] = arrivals[:, :filled]
        if arrivals.shape[1] > holes.size:
            self.make_room(n + arrivals.shape[1] - holes.size)
            self.state[:, n:n + arrivals.shape[1] - holes.size] = arrivals[:, filled:]
            self.n = n + arrivals.shape[1] - holes.size
        elif holes.size > arrivals.shape[1]:
            empty = holes[filled:]
            kept = n - empty.size
            low = empty[empty < kept]
            tail = np.setdiff1d(np.arange(kept, n), empty, assume_unique=True)
            self.state[:, low] = self.state[:, tail]
            self.n = kept

    x = property(lambda self: self.state[0, :self.n])
    y = property(lambda self: self.state[1, :self.n])
    vx = property(lambda self: self.state[2, :self.n])
    vy = property(lambda self: self.state[3, :self.n])
    ids = property(lambda self: self.state[4, :self.n])
    now = property(lambda self: self.state[:, :self.n])


class Layout:
    """The tiles of a grid of cells x cells: where each begins along y, and which holds a
    position, the one rule of ownership, wherever it is applied."""

    def __init__(self, cells):
        self.cells, self.h, self.count = cells, LENGTH / cells, count(cells)
        self.rows = [block(cells, self.count, k) for k in range(self.count)]
        self.bottoms = np.array([j0 for j0, _ in self.rows]) * self.h

    def tile_of(self, y):
        """The tile that holds electrons at y."""
        return np.searchsorted(self.bottoms, y, side="right") - 1

    def held(self, workers, worker):
        """The tiles that worker `worker` of `workers` holds: [first, last)."""
        return block(self.count, workers, worker)

    def first_of(self, j0):
        """The tile whose first node row is j0."""
        return [first for first, _ in self.rows].index(j0)


class Tile:
    """Tile `index` of a layout: its node rows [j0, j1), its grids, column-major views that
    its run (Run) gives it, and its electrons."""

    def __init__(self, layout, index, rho, ex, ey):
        self.layout, self.index = layout, index
        self.cells, self.h = layout.cells, layout.h
        self.j0, self.j1 = layout.rows[index]
        self.rows = self.j1 - self.j0
        self.y_min = layout.bottoms[index]
        self.y_end = layout.bottoms[index + 1] if index + 1 < layout.count else np.inf
        self.rho, self.ex, self.ey = rho, ex, ey
        self.electrons = Electrons(np.empty((Electrons.ROWS, 0)))

    def guard_rows(self, grid):
        return node_rows(grid, self.rows, self.rows + 2)

    def outside(self, y):
        """Where the y are that lie outside the tile."""
        return np.flatnonzero((y < self.y_min) | (y >= self.y_end))


class Run:
    """Tiles first to last - 1 of a layout, as a worker holds them (`tiles`). Their charge
    grids, each (N + 2) x (its rows + 2), are the consecutive columns of one grid, rho, so
    that every tile's guard columns fold in one operation and every grid is zeroed in
    one; each must be a grid of its own, since a node that two tiles share is the sum of
    the two tiles' charges, whoever holds them. Their fields are views of one pair of
    grids over the run's rows and two guard rows, ex and ey, each tile's guard rows the
    next tile's first two themselves."""

    def __init__(self, layout, first, last):
        n = self.cells = layout.cells
        rows = layout.rows[first:last]
        self.j0, self.j1 = rows[0][0], rows[-1][1]
        starts = np.cumsum([0] + [j1 - j0 + 2 for j0, j1 in rows])
        self.rho = np.zeros((n + 2, starts[-1]), order="F")
        self.ex, self.ey = (np.zeros((n + 2, self.j1 - self.j0 + 2), order="F")
                            for _ in range(2))
        self.tiles = [Tile(layout, k, self.rho[:, a:b],
                           *(f[:, j0 - self.j0:j1 - self.j0 + 2] for f in (self.ex, self.ey)))
                      for k, (j0, j1), a, b in zip(range(first, last), rows, starts, starts[1:])]
        # Each tile's guard rows, then the first two rows of the next tile, into which fold
        # adds them.
        self.folds = [(t.guard_rows(t.rho), node_rows(after.rho, 0, 2))
                      for t, after in zip(self.tiles, self.tiles[1:])]


# The steps of a run of tiles.

def deposit(run, deposit_tiles):
    """Step 1, and step 2's first part: the run's charge from zero, deposit_tiles()
    depositing each tile's electrons into its own grid (deposit_tile, on every tile or on a
    pool of threads), then each tile's guard columns folded into its first two."""
    run.rho[...] = 0.0
    deposit_tiles()
    run.rho[:2, :] += run.rho[run.cells:, :]


def deposit_tile(tile, q, deposit_cic):
    """The tile's electrons, in their order, into its charge grid, from its own first row."""
    e = tile.electrons
    if e.n:  # the routine refuses empty particle arrays
        deposit_cic(0.0, tile.y_min, tile.h, tile.h, e.x, e.y, q, tile.rho)


def fold(run, previous_guard=None):
    """Step 2's second part: each tile's guard rows, their charge folded along x, into the
    next tile's first two rows; the first tile takes previous_guard, the guard rows of the
    tile before the run, or, where the run is every tile, the last tile's."""
    if previous_guard is None:
        previous_guard = run.tiles[-1].guard_rows(run.tiles[-1].rho)
    for guard, first_rows in run.folds:
        first_rows += guard
    node_rows(run.tiles[0].rho, 0, 2)[...] += previous_guard


def refresh(run, next_rows=None):
    """Step 4: the field's guard nodes. Each tile's guard rows are the next tile's first
    two already; the last tile's come from next_rows, the first field rows of the tile
    after the run (first_field_rows), or, where the run is every tile, from the first
    tile's; then every row's guard columns from its first two."""
    last = run.ex.shape[1] - 2
    for field, rows in zip((run.ex, run.ey), (None, None) if next_rows is None else
                           np.split(next_rows, 2)):
        node_rows(field, last, last + 2)[...] = node_rows(field, 0, 2) if rows is None else rows
        field[run.cells:, :] = field[:2, :]


def first_field_rows(run, out):
    """What refresh takes of the run after it: its first two rows of ex, then of ey, into
    one block, out."""
    n = out.size // 2
    out[:n], out[n:] = node_rows(run.ex, 0, 2), node_rows(run.ey, 0, 2)
    return out


# The steps of one tile.

def interpolate(tile, x, y, interpolate_electric_field):
    """The field at electrons of this tile."""
    return interpolate_electric_field(0.0, (tile.cells + 1) * tile.h, tile.y_min,
                                      tile.y_min + (tile.rows + 1) * tile.h, x, y,
                                      tile.ex, tile.ey)


def push(tile, kick, dt, interpolate_electric_field, kicked=kick_and_move):
    """Step 5, a block of electrons at a time, so that a block's positions and its field
    stay in the cache from the interpolation to the push (kicked, periodic_box's
    kick_and_move, or what times it); returns where the electrons are that left the
    tile."""
    e, leaving = tile.electrons, []
    for start in range(0, e.n, BLOCK):
        part = slice(start, start + BLOCK)
        ex, ey = interpolate(tile, e.x[part], e.y[part], interpolate_electric_field)
        leaving.append(start + moved(tile, ex, ey, kick, dt, part, kicked))
    return np.concatenate(leaving) if leaving else np.empty(0, dtype=np.intp)


def moved(tile, ex, ey, kick, dt, part=slice(None), kicked=kick_and_move):
    """The push of the tile's electrons `part` in the field (ex, ey) at them; where the
    electrons are, in the part, that left the tile."""
    e = tile.electrons
    kicked(e.x[part], e.y[part], e.vx[part], e.vy[part], ex, ey, kick, dt, LENGTH, LENGTH)
    return tile.outside(e.y[part])


def departures(tile, leaving):
    """The electrons at `leaving`, those that left the tile, by the tile they are in now,
    each group in their order: {destination tile: state}."""
    if not leaving.size:
        return {}
    gone = tile.electrons.state[:, leaving]
    destinations = tile.layout.tile_of(gone[1])
    return {int(d): gone[:, destinations == d] for d in np.unique(destinations)}


def settle(tile, leaving, arrivals):
    """Step 6's end: the electrons at `leaving` gone from the tile, and those that came,
    {source tile: state}, in the order of the tiles they came from."""
    if not (leaving.size or arrivals):
        return
    came = [arrivals[s] for s in sorted(arrivals)]
    tile.electrons.settle(leaving, np.concatenate(came, axis=1) if came else
                          np.empty((Electrons.ROWS, 0)))


def migrate(tiles, leaving, elsewhere=None):
    """Step 6 among these tiles, leaving[k] the electrons that left tiles[k]. Those for
    tiles elsewhere, {destination: {source: state}}, go to elsewhere(them), which returns
    what came from other workers' tiles for these, in the same form."""
    here = {tile.index for tile in tiles}
    moving = {}
    for tile, gone in zip(tiles, leaving):
        for destination, state in departures(tile, gone).items():
            moving.setdefault(destination, {})[tile.index] = state
    if elsewhere is not None:
        came = elsewhere({d: states for d, states in moving.items() if d not in here})
        for destination, states in came.items():
            moving.setdefault(destination, {}).update(states)
    for tile, gone in zip(tiles, leaving):
        settle(tile, gone, moving.get(tile.index, {}))


def quiet_start(layout, tiles, electrons, mode, amplitude):
    """The electrons of these tiles of a regular lattice over the box, at rest, seeded with
    a wave along x or y (plasma.seed_wave), each tile's in the order of their numbers;
    then their charge q, q/m and omega_p. The lattice is as near square as the number
    allows, a x b with a >= b, its numbers running along x fastest, as the grid's memory
    does; each worker makes the electrons of its own tiles alone."""
    a, b = lattice_shape(electrons)
    along_x = (np.arange(a) + 0.5) * (LENGTH / a)
    along_y = (np.arange(b) + 0.5) * (LENGTH / b)
    seed_wave(along_x if mode == "x" else along_y, amplitude)  # each a lattice's column or row
    row_tiles = layout.tile_of(along_y)
    for tile in tiles:
        rows = np.flatnonzero(row_tiles == tile.index)
        x, y = (c.ravel() for c in np.meshgrid(along_x, along_y[rows]))
        ids = (np.arange(a)[None, :] + a * rows[:, None]).ravel().astype(np.float64)
        tile.electrons = Electrons(np.stack([x, y, np.zeros_like(x), np.zeros_like(x), ids]))
    q, omega_p = electron_charge(electrons)
    return q, Q_OVER_M, omega_p


def lattice_shape(electrons):
    """The quiet start's lattice of a x b electrons, a >= b, as near square as a * b =
    electrons allows."""
    b = int(np.sqrt(electrons))
    while electrons % b:
        b -= 1
    return electrons // b, b


def arrays(tiles):
    """A run of tiles' electrons' arrays, tile after tile, and how many each tile has: what
    a checkpoint or a diagnostic of them holds."""
    state = np.concatenate([tile.electrons.now for tile in tiles], axis=1)
    return {**dict(zip(("x", "y", "vx", "vy", "id"), state)),
            "tile_electrons": np.array([tile.electrons.n for tile in tiles])}


def restored(tiles, checkpoint, files, saved):
    """The electrons of a run of tiles, and their parts of the mode's history, from the
    arrays `saved` of a checkpoint's files `files` (every file that holds one of the tiles):
    each tile's from the file that holds it, in their order."""
    layout = tiles[0].layout
    mine = {tile.index: j for j, tile in enumerate(tiles)}
    parts = np.zeros((checkpoint.step, len(tiles)))
    for entry, saved_arrays in zip(files, saved):
        first = layout.first_of(entry["rows"][0])
        ends = np.cumsum(saved_arrays["tile_electrons"])
        state = np.stack([saved_arrays[k] for k in ("x", "y", "vx", "vy", "id")])
        for k, (start, end) in enumerate(zip([0, *ends[:-1]], ends)):
            if first + k in mine:
                j = mine[first + k]
                tiles[j].electrons = Electrons(state[:, start:end])
                parts[:, j] = saved_arrays["mode"][:, k]
    return parts


def mesh(tiles):
    """A run of tiles' own nodes of rho, as a charge density, ex and ey, as a diagnostic
    holds them: (rows, cells) arrays, y slowest."""
    n, h = tiles[0].cells, tiles[0].h
    return {"rho": np.concatenate([t.rho[:n, :t.rows].T for t in tiles]) * (1.0 / (h * h)),
            "ex": np.concatenate([t.ex[:n, :t.rows].T for t in tiles]),
            "ey": np.concatenate([t.ey[:n, :t.rows].T for t in tiles])}


def holding(tiles, entry):
    """Whether a checkpoint's file holds node rows of a run of tiles."""
    return entry["rows"][0] < tiles[-1].j1 and entry["rows"][1] > tiles[0].j0


def mode_part(tile, mode, shape):
    """The tile's part of the amplitude of the seeded mode of E_x (along x) or E_y (along
    y): a sum over its own nodes, which the run adds up in tile order."""
    n = tile.cells
    if mode == "x":
        return shape @ tile.ex[:n, :tile.rows].sum(axis=1)
    return tile.ey[:n, :tile.rows].sum(axis=0) @ shape[tile.j0:tile.j1]


class Solver:
    """The field of these tiles' folded charge in their grids' own nodes, by SciPy's FFTs:
    a real FFT along x of the tiles' rows, a transpose that gives this worker a block of
    the kx columns over all rows, FFTs along y, the spectra of E = -grad(phi) over a
    neutralising background, and the same steps back. A one-dimensional transform's bits
    do not depend on the others computed in the same call, so each call along x takes the
    rows of as many tiles as hold about BLOCK values, as periodic_box's solve does: fewer
    calls, each costing microseconds beside its work, and results that stay in the cache
    until they are copied. The buffers are made once. The transposes are a subclass's
    where the tiles are spread over several workers (mpi_tiles.py); here one worker holds
    them all, and the spectra of its rows are the columns over all rows already.
    `workers` threads take the transforms."""

    name = "SciPy FFTs"

    def __init__(self, tiles, cells, columns=None, workers=1):
        self.tiles, self.cells, self.workers = tiles, cells, workers
        n, h = cells, LENGTH / cells
        self.columns = columns or (0, n // 2 + 1)
        c0, c1 = self.columns
        self.factors = np.stack([f[:, c0:c1] for f in field_factors(n, n, h, h)], axis=1)
        self.first_row = tiles[0].j0
        self.rows = tiles[-1].j1 - self.first_row
        per_call = max(BLOCK // (n * tiles[0].rows), 1)
        self.groups = [tiles[k:k + per_call] for k in range(0, len(tiles), per_call)]
        self.charge = np.empty((self.rows, n))  # the tiles' own rows
        self.spectra = np.empty((self.rows, n // 2 + 1), dtype=complex)
        self.product = np.empty((n, 2, c1 - c0), dtype=complex)

    def rows_of(self, group):
        return slice(group[0].j0 - self.first_row, group[-1].j1 - self.first_row)

    def solve(self):
        n, first = self.cells, self.first_row
        for group in self.groups:
            for tile in group:
                self.charge[tile.j0 - first:tile.j1 - first] = tile.rho.T[:tile.rows, :n]
            rows = self.rows_of(group)
            self.spectra[rows] = scipy.fft.rfft(self.charge[rows], axis=1, workers=self.workers)
        rho_k = scipy.fft.fft(self.forward(self.spectra), axis=0, overwrite_x=True,
                              workers=self.workers)
        np.multiply(rho_k[:, None, :], self.factors, out=self.product)
        fields = scipy.fft.ifft(self.product, axis=0, overwrite_x=True, workers=self.workers)
        back = self.backward(fields)
        for group in self.groups:
            along_x = scipy.fft.irfft(back[self.rows_of(group)], n=n, axis=2,
                                      workers=self.workers)
            for tile in group:
                r0 = tile.j0 - group[0].j0
                tile.ex.T[:tile.rows, :n] = along_x[r0:r0 + tile.rows, 0]
                tile.ey.T[:tile.rows, :n] = along_x[r0:r0 + tile.rows, 1]

    def forward(self, spectra):
        """The spectra of the columns of this worker's block, over all rows."""
        return spectra

    def backward(self, fields):
        """Both fields' spectra of this worker's rows, (rows, 2, n // 2 + 1)."""
        return fields
