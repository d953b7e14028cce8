"""tavmesh.deposit_cic: the deposited bits, the accepted inputs, the grid it adds into,
and what its failures must leave alone. One particle's shares are named cases of
tests/named_cases.txt; every failure's exact error, and what else both routines share,
is in tests/test_calls.py."""
import gc
import sys

import numpy as np
import pytest

import tavmesh
from tavmesh_dev.bits import same_bits
from reference import deposit_cic as model_deposit
from reference import X5, hostile_coordinates, wild_grid
from reference import CALL_STYLES, DEPOSIT_NAMES, MAX_AXES, calling

ERROR = tavmesh._tavmesh_error


def expected_rho(rho, x_min, y_min, dx, dy, x, y, q):
    nx, ny = rho.shape
    flat = model_deposit(nx, ny, x_min, y_min, dx, dy, np.asarray(x, float).tolist(),
                         np.asarray(y, float).tolist(), q, rho.ravel(order="F").tolist())
    return np.array(flat).reshape((nx, ny), order="F")


@pytest.mark.parametrize(
    "nx, ny, x_min, y_min, dx, dy, q",
    [
        (4, 4, 0.0, 0.0, 1.0, 1.0, 2.0),
        (17, 9, -3.7, 12.25, 0.3, 1 / 7, -1.602e-19),
        (6, 5, 3.0, 0.0, -1.0, 0.5, 1.0),
        (2, 2, 0.0, 0.0, 1.0, 1.0, 1.0),
        (33, 1, 0.0, 0.0, 1.0, 1.0, 1.0),
        (1, 7, 0.0, 0.0, 1.0, 1.0, 1.0),
        (5, 5, 0.0, 0.0, 0.0, 1.0, 1.0),
        (5, 5, 0.0, 0.0, 1e-300, 1e300, 3.0),
        (8, 8, 1e15, -1e15, 1e-3, 7.0, 1e308),
        (8, 8, 0.0, 0.0, 1.0, 1.0, np.nan),
    ],
)
def test_deposit_matches_model_bit_for_bit(rng, nx, ny, x_min, y_min, dx, dy, q):
    n = 4000
    x = hostile_coordinates(rng, n, nx, x_min, dx)
    y = hostile_coordinates(rng, n, ny, y_min, dy)
    rho = wild_grid(rng, nx, ny)
    expected = expected_rho(rho, x_min, y_min, dx, dy, x, y, q)
    assert tavmesh.deposit_cic(x_min, y_min, dx, dy, x, y, q, rho) is None
    assert same_bits(rho, expected)


def test_many_particles_in_one_cell_add_in_particle_order(rng):
    rho = wild_grid(rng, 4, 4)
    x = 1 + rng.random(20000)
    y = 2 + rng.random(20000) ** 8
    expected = expected_rho(rho, 0.0, 0.0, 1.0, 1.0, x, y, 1e-3)
    tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 1e-3, rho)
    assert same_bits(rho, expected)


# Positions in rho's memory, as (where rho, x and y start) in one buffer, from the grid's
# N nodes and the n particles: views of rho's nodes, and an x whose last element alone is
# rho's first node.
IN_RHO = {
    "x in rho": lambda N, n: (0, 0, N),
    "y in rho": lambda N, n: (0, N, N - n),
    "x and y in rho, sharing half": lambda N, n: (0, 0, n // 2),
    "x and y the same nodes of rho": lambda N, n: (0, N - n, N - n),
    "x's last on rho's first node": lambda N, n: (n - 1, 0, n - 1 + N),
}


@pytest.mark.parametrize("nodes, n", [(18, 200), (90, 5000)])
@pytest.mark.parametrize("layout", IN_RHO.values(), ids=IN_RHO.keys())
def test_positions_in_rho_are_read_at_each_particles_turn(rng, nodes, n, layout):
    """After the charge of the particles before it, as the model reads them: the vector
    bodies, which read positions ahead, would give bits of their own."""
    grid = nodes * nodes
    rho_at, x_at, y_at = layout(grid, n)
    memory = rng.uniform(-1.0, nodes, max(rho_at + grid, x_at + n, y_at + n))
    rho = memory[rho_at:rho_at + grid].reshape((nodes, nodes), order="F")
    before = memory.tolist()
    model_rho = before[rho_at:rho_at + grid]

    def read_at_turn(start):
        return (model_rho[k - rho_at] if rho_at <= k < rho_at + grid else before[k]
                for k in range(start, start + n))

    expected = model_deposit(nodes, nodes, 0.0, 0.0, 1.0, 1.0, read_at_turn(x_at),
                             read_at_turn(y_at), 1e-3, model_rho)
    tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, memory[x_at:x_at + n], memory[y_at:y_at + n], 1e-3,
                        rho)
    assert same_bits(rho.ravel(order="F"), expected)


def test_repeated_calls_accumulate_into_the_callers_grid():
    rho = np.zeros((4, 4), order="F")
    rho[0, 0] = 5.0
    for _ in range(3):
        tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, np.array([0.0]), np.array([0.0]), 2.0, rho)
    assert rho[0, 0] == 11.0


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="None is immortal from Python 3.12 on: its reference count does not move")
@pytest.mark.parametrize("style", CALL_STYLES)
def test_each_call_returns_a_reference_of_its_own_to_none(style):
    deposit = calling(tavmesh.deposit_cic, DEPOSIT_NAMES, style)
    arguments = dict(x_min=0.0, y_min=0.0, dx=1.0, dy=1.0, x=np.array([0.5]), y=np.array([0.5]),
                     q=1.0, rho=np.zeros((4, 4), order="F"))
    before = sys.getrefcount(None)
    results = [deposit(**arguments) for _ in range(1000)]
    # One for each result held, give or take the interpreter's own, which have come to
    # nearly a hundred: a call that kept a reference, or gave one it did not own, would
    # move the count by a whole thousand.
    assert abs(sys.getrefcount(None) - before - 1000) < 500
    assert results == [None] * 1000


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.tolist(),
        lambda a: tuple(a.tolist()),
        lambda a: a.astype(np.float32),
        lambda a: np.round(a).astype(np.int64),
        lambda a: np.repeat(a, 2)[::2],
        lambda a: a.astype(">f8"),
        lambda a: a.reshape(-1, 1),
    ],
    ids=["list", "tuple", "float32", "int64", "strided", "byteswapped", "column"],
)
def test_particles_in_any_form_give_the_bits_of_float64(rng, convert):
    x = rng.uniform(-1, 9, 50)
    y = rng.uniform(-1, 9, 50)
    given, reference = np.zeros((8, 8), order="F"), np.zeros((8, 8), order="F")
    tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, convert(x), convert(y), 1.0, given)
    as_float64 = np.asarray(convert(x), dtype=np.float64).ravel()
    tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, as_float64,
                        np.asarray(convert(y), dtype=np.float64).ravel(), 1.0, reference)
    assert same_bits(given, reference)
    assert reference.any()


def test_transpose_of_a_c_ordered_grid_is_accepted():
    storage = np.zeros((6, 4))  # C order, shape (ny, nx)
    tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [1.0], [2.0], 3.0, storage.T)
    assert storage[2, 1] == 3.0


def test_one_axis_grid_is_a_single_row_of_nodes():
    rho = np.ones(5)
    assert tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [1.5], [0.0], 1.0, rho) is None
    assert rho.tolist() == [1.0] * 5


def test_no_particles_with_a_one_element_y_deposits_nothing():
    rho = np.zeros((4, 4), order="F")
    assert tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, np.empty(0), [1.0], 1.0, rho) is None
    assert not rho.any()


def test_dimension_error_survives_removal_from_the_namespace():
    rho = np.zeros((10, 8), order="F")
    del tavmesh._tavmesh_error
    try:
        with pytest.raises(ERROR):
            tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, X5, X5, 1.0, rho, nx=3)
    finally:
        tavmesh._tavmesh_error = ERROR


NESTED_TOO_DEEP = [1.0]
for _ in range(MAX_AXES):
    NESTED_TOO_DEEP = [NESTED_TOO_DEEP]


@pytest.mark.parametrize("position", ["x", "y"])
def test_unconvertible_particles_leave_the_float64_dtype_alone(position):
    float64 = np.dtype(np.float64)
    rho = np.zeros((4, 4), order="F")
    gc.collect()
    before = sys.getrefcount(float64)
    for bad in ["abc", ["1.0", "x"], NESTED_TOO_DEEP] * 1000:
        arguments = dict(x=[1.0], y=[1.0])
        arguments[position] = bad
        with pytest.raises(ValueError):
            tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, q=1.0, rho=rho, **arguments)
    gc.collect()
    assert sys.getrefcount(float64) == before
    assert not rho.any()
