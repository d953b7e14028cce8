"""Where a vectorised body could part from the scalar one: particle counts that are
not multiples of the vector width or of the pipeline depth, and runs of particles
in one cell that cross those boundaries, interleaved with neighbouring cells that
share nodes and with particles outside. The suite runs on both bodies (CI builds
the module once more with the scalar body alone); each is held to the model.
"""
import numpy as np
import pytest

import tavmesh
from reference import deposit_cic as model_deposit
from reference import interpolate_electric_field as model_interpolate
from reference import same_bits, wild_grid

COUNTS = [*range(1, 21), 31, 63, 64, 65, 127, 128, 129, 255, 257, 1023]


def cell_runs(rng, count, cells):
    """Particles in runs of random length, each run in one of the given cells (None:
    outside), at random places inside the cell."""
    which = []
    while len(which) < count:
        which += [rng.integers(len(cells))] * int(rng.geometric(0.15))
    x, y = np.empty(count), np.empty(count)
    for p, c in enumerate(which[:count]):
        i, j = cells[c] if cells[c] is not None else (-5, 2)
        x[p], y[p] = i + rng.random(), j + rng.random()
    return x, y


NEIGHBOURS = [(1, 1), (2, 1), (1, 2), (2, 2), (1, 1), None]


def deposit_matches_model(x, y, rho, q=0.75):
    nx, ny = rho.shape
    expected = model_deposit(nx, ny, 0.0, 0.0, 1.0, 1.0, x.tolist(), y.tolist(), q,
                             rho.ravel(order="F").tolist())
    tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, q, rho)
    return same_bits(rho, np.array(expected).reshape((nx, ny), order="F"))


def interpolation_matches_model(x, y, ex_grid, ey_grid):
    nx, ny = ex_grid.shape
    expected = model_interpolate(nx, ny, 0.0, nx - 1.0, 0.0, ny - 1.0, x.tolist(), y.tolist(),
                                 ex_grid.ravel(order="F").tolist(),
                                 ey_grid.ravel(order="F").tolist())
    ex, ey = tavmesh.interpolate_electric_field(0.0, nx - 1.0, 0.0, ny - 1.0, x, y,
                                                ex_grid, ey_grid)
    return same_bits(ex, expected[0]) and same_bits(ey, expected[1])


@pytest.mark.parametrize("count", COUNTS)
def test_deposit_at_every_count(rng, count):
    x, y = rng.uniform(-1.5, 6.5, count), rng.uniform(-1.5, 5.5, count)
    assert deposit_matches_model(x, y, wild_grid(rng, 6, 5))


@pytest.mark.parametrize("count", COUNTS)
def test_interpolation_at_every_count(rng, count):
    x, y = rng.uniform(-1.5, 6.5, count), rng.uniform(-1.5, 5.5, count)
    assert interpolation_matches_model(x, y, wild_grid(rng, 6, 5), wild_grid(rng, 6, 5))


@pytest.mark.parametrize("count", [7, 64, 65, 301, 5000])
def test_deposit_runs_in_shared_cells(rng, count):
    x, y = cell_runs(rng, count, NEIGHBOURS)
    assert deposit_matches_model(x, y, wild_grid(rng, 5, 5))


@pytest.mark.parametrize("count", [7, 64, 65, 301, 5000])
def test_interpolation_runs_in_shared_cells(rng, count):
    x, y = cell_runs(rng, count, NEIGHBOURS)
    assert interpolation_matches_model(x, y, wild_grid(rng, 5, 5), wild_grid(rng, 5, 5))


def test_deposit_of_one_long_run_spanning_many_groups(rng):
    x, y = 1 + rng.random(1001), 1 + rng.random(1001)
    assert deposit_matches_model(x, y, wild_grid(rng, 3, 3), q=1e-3)
