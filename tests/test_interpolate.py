"""tavmesh.interpolate_electric_field: the interpolated bits, the accepted inputs, the
results it hands over, and a result that cannot be made. The field at one particle is
a named case of tests/named_cases.txt; every failure's exact error, and what else both
routines share, is in tests/test_calls.py."""
import sys

import numpy as np
import pytest

import tavmesh
from tavmesh_dev.bits import same_bits
from reference import CALL_STYLES, INTERPOLATE_NAMES, calling
from reference import hostile_coordinates, ramp_grid, wild_grid
from reference import interpolate_electric_field as model_interpolate

def expected_fields(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid):
    nx, ny = ex_grid.shape
    return model_interpolate(nx, ny, x_min, x_max, y_min, y_max,
                             np.asarray(x, float).tolist(), np.asarray(y, float).tolist(),
                             ex_grid.ravel(order="F").tolist(), ey_grid.ravel(order="F").tolist())


def with_infinities(rng, grid):
    grid = grid.copy(order="F")
    grid.flat[rng.integers(0, grid.size, max(1, grid.size // 20))] = np.inf
    grid.flat[rng.integers(0, grid.size, max(1, grid.size // 20))] = -np.inf
    return grid


@pytest.mark.parametrize(
    "nx, ny, x_min, x_max, y_min, y_max",
    [
        (3, 3, 0.0, 2.0, 0.0, 2.0),
        (17, 9, -3.7, 1.1, 12.25, 13.0),
        (8, 2, 0.0, 0.9, 0.0, 1.0),
        (6, 5, 3.0, -2.0, 0.0, 1.0),
        (2, 2, 0.0, 1.0, -1.0, 1.0),
        (1, 5, 0.0, 1.0, 0.0, 1.0),
        (5, 1, 0.0, 1.0, 0.0, 1.0),
        (5, 5, 1.0, 1.0, 0.0, 1.0),
        (9, 7, 1e15, 1e15 + 3.0, -1e-300, 1e-300),
        (4, 4, 0.0, 1e308, 0.0, 1.0),
    ],
)
# Wild grids' values differ so much in magnitude that one of a sum's terms decides it;
# ordinary ones, of one magnitude, round at every sum, and so show its grouping.
@pytest.mark.parametrize("fields", ["wild", "infinite", "ordinary"])
def test_interpolation_matches_model_bit_for_bit(rng, nx, ny, x_min, x_max, y_min, y_max,
                                                 fields):
    n = 4000
    hx = (x_max - x_min) / (nx - 1) if nx > 1 else 1.0
    hy = (y_max - y_min) / (ny - 1) if ny > 1 else 1.0
    x = hostile_coordinates(rng, n, nx, x_min, hx, exact=(x_min, x_max))
    y = hostile_coordinates(rng, n, ny, y_min, hy, exact=(y_min, y_max))
    if fields == "ordinary":
        ex_grid = np.asfortranarray(rng.standard_normal((nx, ny)))
        ey_grid = np.asfortranarray(rng.standard_normal((nx, ny)))
    else:
        ex_grid, ey_grid = wild_grid(rng, nx, ny), wild_grid(rng, nx, ny)
    if fields == "infinite":
        ex_grid, ey_grid = with_infinities(rng, ex_grid), with_infinities(rng, ey_grid)
    ex, ey = tavmesh.interpolate_electric_field(x_min, x_max, y_min, y_max, x, y,
                                                ex_grid, ey_grid)
    expected_ex, expected_ey = expected_fields(x_min, x_max, y_min, y_max, x, y,
                                               ex_grid, ey_grid)
    assert same_bits(ex, expected_ex)
    assert same_bits(ey, expected_ey)


def test_agrees_with_an_independent_bilinear_interpolator(rng):
    interpolate = pytest.importorskip("scipy.interpolate",
                                      reason="SciPy, a test extra, is not installed")
    nx, ny = 33, 21
    xs, ys = np.linspace(-1.0, 2.0, nx), np.linspace(0.5, 1.5, ny)
    gx, gy = np.meshgrid(xs, ys, indexing="ij")
    ex_grid = np.asfortranarray(np.sin(3 * gx) * np.cos(2 * gy))
    ey_grid = np.asfortranarray(gx**2 - gy)
    x, y = rng.uniform(-1.0, 2.0, 5000), rng.uniform(0.5, 1.5, 5000)
    ex, ey = tavmesh.interpolate_electric_field(-1.0, 2.0, 0.5, 1.5, x, y, ex_grid, ey_grid)
    points = np.column_stack([x, y])
    for result, grid in ((ex, ex_grid), (ey, ey_grid)):
        independent = interpolate.RegularGridInterpolator((xs, ys), grid)(points)
        np.testing.assert_allclose(result, independent, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "convert",
    [
        lambda g: np.ascontiguousarray(g),
        lambda g: g.tolist(),
        lambda g: np.round(g).astype(np.int32),
        lambda g: g.astype(np.float32),
        lambda g: g.astype(">f8"),
        lambda g: np.asfortranarray(np.repeat(g, 2, axis=0))[::2],
        lambda g: g.reshape(g.shape + (1,)),
    ],
    ids=["C order", "nested list", "int32", "float32", "byteswapped", "strided", "trailing axis"],
)
def test_grids_in_any_form_give_the_bits_of_column_major_float64(rng, convert):
    ex_grid = np.asfortranarray(rng.uniform(-5, 5, (7, 6)))
    ey_grid = np.asfortranarray(rng.uniform(-5, 5, (7, 6)))
    x, y = rng.uniform(-1, 7, 100), rng.uniform(-1, 6, 100)
    given = tavmesh.interpolate_electric_field(0.0, 6.0, 0.0, 5.0, x.tolist(), y,
                                               convert(ex_grid), convert(ey_grid))
    float64 = [np.asfortranarray(np.asarray(convert(g), dtype=np.float64).reshape(7, 6))
               for g in (ex_grid, ey_grid)]
    reference = tavmesh.interpolate_electric_field(0.0, 6.0, 0.0, 5.0, x, y, *float64)
    assert same_bits(given[0], reference[0]) and same_bits(given[1], reference[1])
    assert np.count_nonzero(reference[0]) > 50


def test_results_are_new_arrays_owned_only_by_the_tuple():
    grid = ramp_grid()
    x = np.array([0.5, 1.5])
    result = tavmesh.interpolate_electric_field(0.0, 2.0, 0.0, 2.0, x, x, grid, grid)
    assert type(result) is tuple and len(result) == 2
    owners = [sys.getrefcount(result[0]) - 1, sys.getrefcount(result[1]) - 1]
    assert owners == [1, 1]  # the tuple alone
    again = tavmesh.interpolate_electric_field(0.0, 2.0, 0.0, 2.0, x, x, grid, grid)
    arrays = [*result, *again]
    assert len({id(a) for a in arrays}) == 4
    for a in arrays:
        assert type(a) is np.ndarray and a.dtype == np.float64 and a.shape == (2,)
        assert a.flags.writeable and a.flags.owndata and a.flags.f_contiguous
        assert not np.shares_memory(a, x) and not np.shares_memory(a, grid)
    assert same_bits(result[0], again[0])
    assert ramp_grid().tolist() == grid.tolist()


def allocations_failing_from(k, routine, arguments):
    """routine(**arguments) with the allocation numbered k from the start of the call
    failing, and with no two-item tuple left free, so that its result's is allocated.
    Gives the result and the number of allocations the call made, or (None, None) after
    a MemoryError."""
    testcapi = pytest.importorskip("_testcapi",
                                   reason="this Python has no _testcapi, its C API test module")
    bounds = (k, k + 1)  # made here, so that setting the hook frees no two-item tuple
    kept = [divmod(i, 7) for i in range(2100)]
    result, after = None, 0
    testcapi.set_nomemory(*bounds)
    try:
        result = routine(**arguments)
        while after <= k:  # small ints, which take no allocation
            object()
            after += 1
    except MemoryError:
        return (None, None) if result is None else (result, k - after)
    finally:
        testcapi.remove_mem_hooks()
        del kept
    raise AssertionError(f"allocation {k} did not fail")


@pytest.mark.parametrize("style", CALL_STYLES)
def test_result_tuple_that_cannot_be_made_raises_memory_error_and_leaks_neither_array(style):
    interpolate = calling(tavmesh.interpolate_electric_field, INTERPOLATE_NAMES, style)
    grid, x = ramp_grid(), np.array([0.5, 1.5])
    arguments = dict(x_min=0.0, x_max=2.0, y_min=0.0, y_max=2.0, x_particles=x,
                     y_particles=x, ex_grid=grid, ey_grid=-grid)
    # Counted as the failing call will run: its results released at once, so that
    # NumPy's caches of small blocks are as full before each call.
    made = [allocations_failing_from(200, interpolate, arguments)[1] for _ in range(3)]
    assert made[1] == made[2]
    watched = [*arguments.values(), np.dtype(np.float64)]
    counts = [sys.getrefcount(v) for v in watched]
    # The tuple is the call's last allocation.
    assert allocations_failing_from(made[2] - 1, interpolate, arguments) == (None, None)
    assert [sys.getrefcount(v) for v in watched] == counts
    result, _ = allocations_failing_from(made[2], interpolate, arguments)
    assert [r.tolist() for r in result] == [[5.5, 16.5], [-5.5, -16.5]]


def test_no_particles_with_a_one_element_y_gives_empty_results():
    grid = ramp_grid()
    ex, ey = tavmesh.interpolate_electric_field(0.0, 2.0, 0.0, 2.0, np.empty(0), [1.0],
                                                grid, grid)
    assert ex.shape == ey.shape == (0,)
