"""tavmesh.deposit_cic: the deposited bits, the accepted inputs, every failure. One
particle's shares are named cases of tests/named_cases.txt."""
import gc
import sys

import numpy as np
import pytest

import tavmesh
from reference import deposit_cic as model_deposit
from reference import hostile_coordinates, same_bits, wild_grid
from reference import CALL_STYLES, DEPOSIT_NAMES, calling, unknown_keyword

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


@pytest.mark.parametrize("style", CALL_STYLES)
@pytest.mark.parametrize(
    "extents",
    [
        {},
        {"nx": None, "ny": None, "n_particles": None},
        {"nx": 10, "ny": 8, "n_particles": 2},
        {"nx": 10.7, "ny": np.int16(8), "n_particles": [2]},
        {"ny": 8},
        {"nx": None, "n_particles": 2},
    ],
)
def test_given_extents_only_confirm_the_shapes(extents, style):
    rho = np.zeros((10, 8), order="F")
    deposit = calling(tavmesh.deposit_cic, DEPOSIT_NAMES, style)
    deposit(x_min=0.0, y_min=0.0, dx=1.0, dy=1.0, x=[1.0, 2.5], y=[1.0, 3.5], q=1.0, rho=rho,
            **extents)
    assert rho.sum() == 2.0


def test_no_particles_with_a_one_element_y_deposits_nothing():
    rho = np.zeros((4, 4), order="F")
    assert tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, np.empty(0), [1.0], 1.0, rho) is None
    assert not rho.any()


X5 = np.linspace(0.5, 2.5, 5)
C_ORDER = np.zeros((10, 8))
READ_ONLY = np.zeros((10, 8), order="F")
READ_ONLY.setflags(write=False)


def base_arguments():
    return dict(x_min=0.0, y_min=0.0, dx=1.0, dy=1.0, x=X5, y=X5, q=1.0,
                rho=np.full((10, 8), 0.5, order="F"))


FAILURES = [
    ("unknown keyword", {"n_particle": 5}, TypeError,
     unknown_keyword("tavmesh.deposit_cic", "n_particle", "n_particles")),
    ("missing rho", {"rho": None}, TypeError,
     "tavmesh.deposit_cic() missing required argument 'rho' (pos 8)"),
    ("x_min text", {"x_min": "abc"}, ValueError,
     "tavmesh.deposit_cic() 1st argument (x_min) can't be converted to double"),
    ("y_min None", {"y_min": None}, TypeError,
     "tavmesh.deposit_cic() 2nd argument (y_min) can't be converted to double"),
    ("dx empty", {"dx": []}, IndexError,
     "tavmesh.deposit_cic() 3rd argument (dx) can't be converted to double"),
    ("dy huge", {"dy": 10**400}, OverflowError,
     "tavmesh.deposit_cic() 4th argument (dy) can't be converted to double"),
    ("q dict before bad x", {"q": {}, "x": "abc"}, TypeError,
     "tavmesh.deposit_cic() 7th argument (q) can't be converted to double"),
    ("x text", {"x": "abc"}, ValueError, "could not convert string to float: 'abc'"),
    ("x strings", {"x": ["1", "b"]}, ValueError, "could not convert string to float: 'b'"),
    ("y two axes", {"y": np.zeros((5, 2))}, ValueError,
     "too many axes: 2 (effrank=2), expected rank=1\n"),
    ("rho C order", {"rho": C_ORDER}, ValueError,
     "failed to initialize intent(inout) array -- input not fortran contiguous"),
    ("rho float32", {"rho": np.zeros((10, 8), np.float32, order="F")}, ValueError,
     "failed to initialize intent(inout) array -- expected elsize=8 but got 4"),
    ("rho list", {"rho": [[0.0] * 8] * 10}, TypeError,
     "failed to initialize intent(inout|inplace|cache) array, input 'list' object is not an array"),
    ("rho read-only", {"rho": READ_ONLY}, ValueError,
     "failed to initialize intent(inout) array -- input not fortran contiguous"),
    ("nx text", {"nx": "ten"}, ValueError,
     "tavmesh.deposit_cic() 1st keyword (nx) can't be converted to int"),
    ("nx too large", {"nx": 2**31}, OverflowError, "Python int too large to convert to C int"),
    ("nx wrong", {"nx": 12}, ERROR,
     "(shape(rho, 0) == nx) failed for 1st keyword nx: deposit_cic:nx=12"),
    ("ny wrong", {"ny": -2147483648}, ERROR,
     "(shape(rho, 1) == ny) failed for 2nd keyword ny: deposit_cic:ny=-2147483648"),
    ("ny listed too large", {"ny": [2**31]}, OverflowError,
     "tavmesh.deposit_cic() 2nd keyword (ny) can't be converted to int"),
    ("n_particles fewer", {"n_particles": 3}, ERROR,
     "(shape(x, 0) == n_particles) failed for 3rd keyword n_particles: deposit_cic:n_particles=3"),
    ("y shorter", {"y": X5[:4]}, ValueError,
     "tavmesh.tavmesh.deposit_cic: failed to create array from the 6th argument `y`"
     " -- 0-th dimension must be fixed to 5 but got 4"),
    ("y single", {"y": X5[:1]}, ValueError,
     "unexpected array size: new_size=5, got array with arr_size=1\n"),
    ("no particles", {"x": np.empty(0), "y": np.empty(0)}, ValueError,
     "unexpected array size: new_size=1, got array with arr_size=0\n"),
    ("y text", {"y": "abc"}, ValueError, "could not convert string to float: 'abc'"),
    ("bad x_min and C rho", {"x_min": "abc", "rho": C_ORDER}, ValueError,
     "tavmesh.deposit_cic() 1st argument (x_min) can't be converted to double"),
    ("C rho and wrong nx", {"rho": C_ORDER, "nx": 12}, ValueError,
     "failed to initialize intent(inout) array -- input not fortran contiguous"),
    ("wrong nx and n_particles", {"nx": 12, "n_particles": 3}, ERROR,
     "(shape(rho, 0) == nx) failed for 1st keyword nx: deposit_cic:nx=12"),
]


@pytest.mark.parametrize("style", CALL_STYLES)
@pytest.mark.parametrize("overrides, exception, message", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_failure_raises_its_exact_error_and_leaves_rho_unchanged(overrides, exception, message,
                                                                 style):
    arguments = base_arguments()
    arguments.update(overrides)
    if arguments["rho"] is None:
        del arguments["rho"]
    grids = [a for a in arguments.values() if isinstance(a, np.ndarray) and a.ndim == 2]
    before = [g.copy(order="K") for g in grids]
    with pytest.raises(BaseException) as caught:
        calling(tavmesh.deposit_cic, DEPOSIT_NAMES, style)(**arguments)
    assert type(caught.value) is exception
    assert str(caught.value) == message
    for grid, saved in zip(grids, before):
        assert same_bits(grid, saved)


def test_twelfth_argument_is_refused_by_the_parser():
    rho = np.zeros((10, 8), order="F")
    with pytest.raises(TypeError, match=r"^tavmesh\.deposit_cic\(\) takes at most 11 arguments \(12 given\)$"):
        tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, X5, X5, 1.0, rho, 10, 8, 5, 1)
    assert not rho.any()


@pytest.mark.parametrize(
    "arguments, keywords, message",
    [
        ((), {}, "tavmesh.deposit_cic() missing required argument 'x_min' (pos 1)"),
        ((0.0, 0.0, 1.0, 1.0, X5, X5, 1.0), {"nx": 10},
         "tavmesh.deposit_cic() missing required argument 'rho' (pos 8)"),
        ((0.0, 0.0, 1.0, 1.0, X5, X5, 1.0, "rho"), {"x_min": 0.0},
         "argument for tavmesh.deposit_cic() given by name ('x_min') and position (1)"),
        ((0.0, 0.0, 1.0, 1.0, X5, X5, 1.0, "rho", None), {"nx": None},
         "argument for tavmesh.deposit_cic() given by name ('nx') and position (9)"),
    ],
    ids=["nothing", "seven and a keyword", "x_min twice", "nx twice"],
)
def test_call_the_parser_cannot_match_is_refused_before_any_conversion(arguments, keywords,
                                                                       message):
    with pytest.raises(TypeError) as caught:
        tavmesh.deposit_cic(*arguments, **keywords)
    assert str(caught.value) == message


def test_dimension_error_survives_removal_from_the_namespace():
    rho = np.zeros((10, 8), order="F")
    del tavmesh._tavmesh_error
    try:
        with pytest.raises(ERROR):
            tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, X5, X5, 1.0, rho, nx=3)
    finally:
        tavmesh._tavmesh_error = ERROR


NESTED_TOO_DEEP = [1.0]
for _ in range(32):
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


@pytest.mark.parametrize("style", CALL_STYLES)
@pytest.mark.outside_leak_pass  # repeats the calls above, 2000 times each
def test_calls_leak_neither_references_nor_memory(assert_no_leaks, style):
    x_list, y_array = [0.5, 1.5, 2.5], np.array([0.5, 1.5, 2.5])
    rho, c_rho = np.zeros((4, 4), order="F"), np.zeros((4, 4))
    dx, n = 1.0, 3
    arguments = dict(x_min=0.0, y_min=0.0, dx=dx, dy=dx, x=x_list, y=y_array, q=1.0, rho=rho,
                     n_particles=n)
    failing = [dict(rho=c_rho), dict(n_particles=2), dict(y=x_list[:2]), dict(dx="a"),
               dict(x=["a"])]
    assert_no_leaks(calling(tavmesh.deposit_cic, DEPOSIT_NAMES, style), arguments, failing)
