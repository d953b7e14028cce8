"""Where a vectorised body could part from the scalar one: particle counts that are
not multiples of the vector width or of the pipeline depth, runs of particles in one
cell that cross those boundaries, interleaved with neighbouring cells that share
nodes and with particles outside; the traversals of memory; and any float64 bits
(hypothesis), raw bit patterns among them. The module runs the body that the CPU and
the build choose (CI builds it once more with the scalar body alone); each is held to
the model. The bits that compare equal but differ (zeros of either sign, NaN
payloads) are named cases of tests/named_cases.txt.
"""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import tavmesh
from tavmesh_dev.bits import INVALID, NAN1, NAN2, NAN3, SNAN, from_bits, same_bits
from reference import deposit_cic as model_deposit
from reference import interpolate_electric_field as model_interpolate
from reference import wild_grid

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


def deposited(nx, ny, x_min, y_min, dx, dy, x, y, q, rho):
    """The module's rho and the model's, from one call; rho is any nx * ny values in
    column-major order."""
    rho = np.asfortranarray(np.array(rho, dtype=np.float64).reshape((nx, ny), order="F"))
    x, y = np.array(x, dtype=np.float64), np.array(y, dtype=np.float64)
    expected = model_deposit(nx, ny, x_min, y_min, dx, dy, x.tolist(), y.tolist(), q,
                             rho.ravel(order="F").tolist())
    tavmesh.deposit_cic(x_min, y_min, dx, dy, x, y, q, rho)
    return rho.ravel(order="F"), expected


def interpolated(nx, ny, x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid):
    """The module's fields and the model's, from one call, each as ex followed by ey."""
    grids = [np.asfortranarray(np.array(g, dtype=np.float64).reshape((nx, ny), order="F"))
             for g in (ex_grid, ey_grid)]
    x, y = np.array(x, dtype=np.float64), np.array(y, dtype=np.float64)
    expected = model_interpolate(nx, ny, x_min, x_max, y_min, y_max, x.tolist(), y.tolist(),
                                 *(g.ravel(order="F").tolist() for g in grids))
    got = tavmesh.interpolate_electric_field(x_min, x_max, y_min, y_max, x, y, *grids)
    return np.concatenate(got), expected[0] + expected[1]


def deposit_matches_model(x, y, rho, q=0.75):
    return same_bits(*deposited(*rho.shape, 0.0, 0.0, 1.0, 1.0, x, y, q, rho))


def interpolation_matches_model(x, y, ex_grid, ey_grid):
    nx, ny = ex_grid.shape
    return same_bits(*interpolated(nx, ny, 0.0, nx - 1.0, 0.0, ny - 1.0, x, y, ex_grid, ey_grid))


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


def cell_order(rng, nodes, per_cell):
    """Particles kept in cell order, as PIC codes keep them, `per_cell` of them on
    average in each cell of a nodes x nodes grid."""
    count = int(per_cell * (nodes - 1) ** 2)
    x, y = rng.uniform(0, nodes - 1, count), rng.uniform(0, nodes - 1, count)
    by_cell = np.argsort(np.floor(y) * nodes + np.floor(x), kind="stable")
    return x[by_cell], y[by_cell]


# Each call of 1,024 particles or more chooses how the body goes through memory from
# its first particles: in cell order, cells held in registers or nodes added one by
# one, depending on how many particles share a cell; scattered particles' node pairs
# added pair by pair, and prefetched on grids past a quarter of the last-level cache
# (8 MiB per grid suffices up to a 32 MiB one) for deposition, and past the core's
# level-2 cache (2.3 MiB for two 384 x 384 grids suffices up to a 2 MiB one) for
# interpolation.
@pytest.mark.parametrize("per_cell", [0.25, 1, 3, 16])
def test_deposit_in_cell_order(rng, per_cell):
    x, y = cell_order(rng, 80, per_cell)
    assert deposit_matches_model(x, y, wild_grid(rng, 80, 80))


@pytest.mark.parametrize("nodes", [384, 1024])
def test_scattered_particles_on_grids_past_the_cache(rng, nodes):
    x, y = rng.uniform(-1.0, nodes, 4099), rng.uniform(-1.0, nodes, 4099)
    rho, ex_grid, ey_grid = (np.asfortranarray(rng.standard_normal((nodes, nodes)))
                             for _ in range(3))
    assert deposit_matches_model(x, y, rho)
    assert interpolation_matches_model(x, y, ex_grid, ey_grid)


# Any float64 bits (hypothesis): raw bit patterns, special values, and positions on the
# grid's nodes and a few ulps either side of them.
SPECIALS = [0.0, -0.0, 1.0, -1.0, 0.5, np.inf, -np.inf, 5e-324, -5e-324, 2.2250738585072014e-308,
            1.7976931348623157e308, NAN1, NAN2, NAN3, SNAN, INVALID, 2147483648.0, -2147483649.0]
raw = st.integers(0, 2**64 - 1).map(from_bits)
values = st.one_of(raw, st.sampled_from(SPECIALS), st.integers(-8, 8).map(float))
ANY_BITS = settings(max_examples=600, deadline=None, derandomize=True,
                     suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def node_positions(nodes, origin, spacing):
    """Positions on an axis: any value, or a node (one before the first to one past
    the last), moved up to three ulps either way, or a place within a cell."""
    def near_node(k_ulps):
        k, ulps = k_ulps
        c = origin + k * spacing
        for _ in range(abs(ulps)):
            c = math.nextafter(c, math.inf if ulps > 0 else -math.inf)
        return c
    on_nodes = st.tuples(st.integers(-1, nodes), st.integers(-3, 3)).map(near_node)
    in_cells = st.tuples(st.integers(-1, nodes - 1), st.floats(0, 1)).map(
        lambda kf: origin + (kf[0] + kf[1]) * spacing)
    return st.one_of(values, on_nodes, in_cells)


@st.composite
def particles(draw, nodes, origin, spacing):
    """0 to 70 coordinates, some in runs of equal values."""
    drawn = draw(st.lists(st.tuples(node_positions(nodes, origin, spacing), st.integers(1, 6)),
                          max_size=24))
    return [c for c, run in drawn for _ in range(run)][:70]


def grids(nodes):
    return st.one_of(st.lists(values, min_size=nodes, max_size=nodes),
                     st.sampled_from([0.0, -0.0, NAN1]).map(lambda v: [v] * nodes))


extents = st.sampled_from([2, 3, 2, 3, 4, 5, 9])


@st.composite
def depositions(draw):
    nx, ny = draw(extents), draw(extents)
    x_min, y_min, dx, dy, q = (draw(values) for _ in range(5))
    x = draw(particles(nx, x_min, dx))
    y = draw(particles(ny, y_min, dy))
    n = min(len(x), len(y))
    return nx, ny, x_min, y_min, dx, dy, x[:n], y[:n], q, draw(grids(nx * ny))


@st.composite
def interpolations(draw):
    nx, ny = draw(extents), draw(extents)
    x_min, y_min = draw(values), draw(values)
    x_max = draw(st.one_of(values, values.map(lambda d: x_min + (nx - 1) * d)))
    y_max = draw(st.one_of(values, values.map(lambda d: y_min + (ny - 1) * d)))
    x = draw(particles(nx, x_min, (x_max - x_min) / (nx - 1)))
    y = draw(particles(ny, y_min, (y_max - y_min) / (ny - 1)))
    n = min(len(x), len(y))
    return nx, ny, x_min, x_max, y_min, y_max, x[:n], y[:n], draw(grids(nx * ny)), \
        draw(grids(nx * ny))


@pytest.mark.outside_leak_pass  # raw bits take no allocation path the others miss
@ANY_BITS
@given(depositions())
def test_deposition_of_any_bits_matches_the_model(arguments):
    assume(arguments[6])  # the routine refuses an empty y, and no particles show nothing
    got, expected = deposited(*arguments)
    assert same_bits(got, expected)


@pytest.mark.outside_leak_pass  # raw bits take no allocation path the others miss
@ANY_BITS
@given(interpolations())
def test_interpolation_of_any_bits_matches_the_model(arguments):
    assume(arguments[6])
    got, expected = interpolated(*arguments)
    assert same_bits(got, expected)

