"""What both routines' calls share, written once and run on each: every failure with its
exact exception and message, leaving the caller's grids unchanged; the calls the
parser refuses before any conversion; extents that only confirm the shapes; and calls
that leak neither references nor memory. Each routine is described once, below: its
argument names, a valid call, and its tables."""
import dataclasses
from collections.abc import Callable

import numpy as np
import pytest

import tavmesh
from tavmesh_dev.bits import same_bits
from reference import X5, CALL_STYLES, DEPOSIT_NAMES, INTERPOLATE_NAMES, calling, ramp_grid
from reference import unknown_keyword

ERROR = tavmesh._tavmesh_error
MISSING = object()  # in a failure's overrides: the argument is left out


@dataclasses.dataclass
class Routine:
    name: str
    names: tuple  # its arguments, in order
    base: Callable[[], dict]  # a valid call's arguments, which each failure overrides
    failures: list  # (what, overrides, exception, message)
    refusals: list  # (what, positional arguments, keywords, message)
    # A call with the given extents, through the given callable, and what it gave.
    with_extents: Callable[[Callable, dict], object]
    with_extents_gives: object
    extents: list
    # A valid call's arguments, and overrides that each make it fail.
    leak_calls: Callable[[], tuple[dict, list]]

    def called(self, style):
        return calling(getattr(tavmesh, self.name), self.names, style)


# deposit_cic

C_ORDER = np.zeros((10, 8))
READ_ONLY = np.zeros((10, 8), order="F")
READ_ONLY.setflags(write=False)
RHO = np.zeros((10, 8), order="F")


def deposit_base():
    return dict(x_min=0.0, y_min=0.0, dx=1.0, dy=1.0, x=X5, y=X5, q=1.0,
                rho=np.full((10, 8), 0.5, order="F"))


def deposit_with_extents(deposit, extents):
    rho = np.zeros((10, 8), order="F")
    deposit(x_min=0.0, y_min=0.0, dx=1.0, dy=1.0, x=[1.0, 2.5], y=[1.0, 3.5], q=1.0, rho=rho,
            **extents)
    return rho.sum()


# The leak calls give the double arguments floats, ints and NumPy scalars, and the
# extents Python and NumPy integers, each of which the converters take by another path;
# an extent that fails its check lies past the small ints that Python caches, so that
# the int made from it would show if it were kept.
def deposit_leak_calls():
    x_list, y_array = [0.5, 1.5, 2.5], np.array([0.5, 1.5, 2.5])
    rho, c_rho = np.zeros((4, 4), order="F"), np.zeros((4, 4))
    dx, n = 1.0, 3
    arguments = dict(x_min=0, y_min=np.float32(0.0), dx=dx, dy=np.int64(1), x=x_list, y=y_array,
                     q=1, rho=rho, n_particles=np.int64(n))
    failing = [dict(rho=c_rho), dict(n_particles=2), dict(nx=np.int32(1000)), dict(y=x_list[:2]),
               dict(dx="a"), dict(x=["a"])]
    return arguments, failing


DEPOSIT = Routine(
    name="deposit_cic",
    names=DEPOSIT_NAMES,
    base=deposit_base,
    failures=[
        ("unknown keyword", {"n_particle": 5}, TypeError,
         unknown_keyword("tavmesh.deposit_cic", "n_particle", "n_particles")),
        ("missing rho", {"rho": MISSING}, TypeError,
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
        ("n_particles dict", {"n_particles": {}}, TypeError,
         "tavmesh.deposit_cic() 3rd keyword (n_particles) can't be converted to int"),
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
    ],
    refusals=[
        ("nothing", (), {}, "tavmesh.deposit_cic() missing required argument 'x_min' (pos 1)"),
        ("seven and a keyword", (0.0, 0.0, 1.0, 1.0, X5, X5, 1.0), {"nx": 10},
         "tavmesh.deposit_cic() missing required argument 'rho' (pos 8)"),
        ("x_min twice", (0.0, 0.0, 1.0, 1.0, X5, X5, 1.0, "rho"), {"x_min": 0.0},
         "argument for tavmesh.deposit_cic() given by name ('x_min') and position (1)"),
        ("nx twice", (0.0, 0.0, 1.0, 1.0, X5, X5, 1.0, "rho", None), {"nx": None},
         "argument for tavmesh.deposit_cic() given by name ('nx') and position (9)"),
        ("twelve", (0.0, 0.0, 1.0, 1.0, X5, X5, 1.0, RHO, 10, 8, 5, 1), {},
         "tavmesh.deposit_cic() takes at most 11 arguments (12 given)"),
    ],
    with_extents=deposit_with_extents,
    with_extents_gives=2.0,
    extents=[
        {},
        {"nx": None, "ny": None, "n_particles": None},
        {"nx": 10, "ny": 8, "n_particles": 2},
        {"nx": 10.7, "ny": np.int16(8), "n_particles": [2]},
        {"ny": 8},
        {"nx": None, "n_particles": 2},
    ],
    leak_calls=deposit_leak_calls,
)

# interpolate_electric_field

GRID = np.zeros((10, 8), order="F")
MESSAGE = "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the "


def interpolation_base():
    return dict(x_min=0.0, x_max=9.0, y_min=0.0, y_max=7.0, x_particles=X5, y_particles=X5,
                ex_grid=GRID, ey_grid=GRID)


def interpolation_with_extents(interpolate, extents):
    grid = ramp_grid()
    ex, _ = interpolate(x_min=0.0, x_max=2.0, y_min=0.0, y_max=2.0, x_particles=[0.5, 1.0],
                        y_particles=[1.5, 1.0], ex_grid=grid, ey_grid=-grid, **extents)
    return ex.tolist()


def interpolation_leak_calls():
    x_list, y_array, grid, c_grid = [0.5, 1.5], np.array([0.5, 1.5]), ramp_grid(), np.zeros((3, 3))
    arguments = dict(x_min=0.0, x_max=2, y_min=np.int8(0), y_max=np.float16(2.0),
                     x_particles=x_list, y_particles=y_array, ex_grid=grid, ey_grid=c_grid,
                     ny=np.uint8(3))
    failing = [dict(n_particles=1), dict(n_particles=np.int16(1000)),
               dict(y_particles=[1.0] * 3), dict(ey_grid=np.zeros(2)), dict(x_max="a"),
               dict(x_particles=["a"])]
    return arguments, failing


INTERPOLATION = Routine(
    name="interpolate_electric_field",
    names=INTERPOLATE_NAMES,
    base=interpolation_base,
    failures=[
        ("unknown keyword", {"ex_grd": GRID}, TypeError,
         unknown_keyword("tavmesh.interpolate_electric_field", "ex_grd", "ex_grid")),
        ("missing ey_grid", {"ey_grid": MISSING}, TypeError,
         "tavmesh.interpolate_electric_field() missing required argument 'ey_grid' (pos 8)"),
        ("x_min text", {"x_min": "abc"}, ValueError,
         "tavmesh.interpolate_electric_field() 1st argument (x_min) can't be converted to double"),
        ("x_max None", {"x_max": None}, TypeError,
         "tavmesh.interpolate_electric_field() 2nd argument (x_max) can't be converted to double"),
        ("y_min empty", {"y_min": ()}, IndexError,
         "tavmesh.interpolate_electric_field() 3rd argument (y_min) can't be converted to double"),
        ("y_max and bad ex_grid", {"y_max": "?", "ex_grid": "abc"}, ValueError,
         "tavmesh.interpolate_electric_field() 4th argument (y_max) can't be converted to double"),
        ("x_particles text", {"x_particles": "abc"}, ValueError,
         "could not convert string to float: 'abc'"),
        ("ex_grid text", {"ex_grid": [["a"]]}, ValueError,
         "could not convert string to float: 'a'"),
        ("ex_grid four axes merged", {"ex_grid": np.zeros((10, 8, 2, 2))}, ValueError,
         MESSAGE + "8th argument `ey_grid` -- 1-th dimension must be fixed to 32 but got 8"),
        ("nx text", {"nx": "ten"}, ValueError,
         "tavmesh.interpolate_electric_field() 1st keyword (nx) can't be converted to int"),
        ("nx too large", {"nx": 2**31}, OverflowError, "Python int too large to convert to C int"),
        ("nx wrong", {"nx": 12}, ERROR,
         "(shape(ex_grid, 0) == nx) failed for 1st keyword nx: interpolate_electric_field:nx=12"),
        ("ny empty", {"ny": []}, IndexError,
         "tavmesh.interpolate_electric_field() 2nd keyword (ny) can't be converted to int"),
        ("n_particles text", {"n_particles": "five"}, ValueError,
         "tavmesh.interpolate_electric_field() 3rd keyword (n_particles) can't be converted to "
         "int"),
        ("ny wrong", {"ny": -1}, ERROR,
         "(shape(ex_grid, 1) == ny) failed for 2nd keyword ny: interpolate_electric_field:ny=-1"),
        ("n_particles fewer", {"n_particles": 3}, ERROR,
         "(shape(x_particles, 0) == n_particles) failed for 3rd keyword n_particles: "
         "interpolate_electric_field:n_particles=3"),
        ("n_particles lowest", {"n_particles": -(2**31)}, ERROR,
         "(shape(x_particles, 0) == n_particles) failed for 3rd keyword n_particles: "
         "interpolate_electric_field:n_particles=-2147483648"),
        ("y_particles shorter", {"y_particles": X5[:4]}, ValueError,
         MESSAGE + "6th argument `y_particles` -- 0-th dimension must be fixed to 5 but got 4"),
        ("no particles", {"x_particles": [], "y_particles": []}, ValueError,
         "unexpected array size: new_size=1, got array with arr_size=0\n"),
        ("ey_grid narrower", {"ey_grid": np.zeros((10, 7))}, ValueError,
         MESSAGE + "8th argument `ey_grid` -- 1-th dimension must be fixed to 8 but got 7"),
        ("ey_grid single row", {"ey_grid": np.zeros((1, 8))}, ValueError,
         "unexpected array size: new_size=80, got array with arr_size=8\n"),
        ("wrong nx and bad ey_grid", {"nx": 12, "ey_grid": np.zeros((10, 7))}, ERROR,
         "(shape(ex_grid, 0) == nx) failed for 1st keyword nx: interpolate_electric_field:nx=12"),
        ("bad y_particles and ey_grid", {"y_particles": X5[:4], "ey_grid": np.zeros((10, 7))},
         ValueError,
         MESSAGE + "6th argument `y_particles` -- 0-th dimension must be fixed to 5 but got 4"),
    ],
    refusals=[
        ("nothing", (), {},
         "tavmesh.interpolate_electric_field() missing required argument 'x_min' (pos 1)"),
        ("seven and a keyword", (0.0, 9.0, 0.0, 7.0, X5, X5, GRID), {"nx": 10},
         "tavmesh.interpolate_electric_field() missing required argument 'ey_grid' (pos 8)"),
        ("x_min twice", (0.0, 9.0, 0.0, 7.0, X5, X5, GRID, "ey_grid"), {"x_min": 0.0},
         "argument for tavmesh.interpolate_electric_field() given by name ('x_min') and "
         "position (1)"),
        ("nx twice", (0.0, 9.0, 0.0, 7.0, X5, X5, GRID, "ey_grid", None), {"nx": None},
         "argument for tavmesh.interpolate_electric_field() given by name ('nx') and "
         "position (9)"),
        ("twelve", (0.0, 9.0, 0.0, 7.0, X5, X5, GRID, GRID, 10, 8, 5, 1), {},
         "tavmesh.interpolate_electric_field() takes at most 11 arguments (12 given)"),
    ],
    with_extents=interpolation_with_extents,
    with_extents_gives=[6.5, 11.0],
    extents=[
        {},
        {"nx": None, "ny": None, "n_particles": None},
        {"nx": 3, "ny": 3.9, "n_particles": np.int8(2)},
        {"ny": 3},
        {"nx": None, "n_particles": 2},
    ],
    leak_calls=interpolation_leak_calls,
)

ROUTINES = [DEPOSIT, INTERPOLATION]


def each(table, names):
    """Parameters for every row of each routine's table, named by the routine and the row."""
    return pytest.mark.parametrize(
        ["routine", *names],
        [pytest.param(routine, *row[1:], id=f"{routine.name}: {row[0]}")
         for routine in ROUTINES for row in getattr(routine, table)])


def grids_in(values):
    """The two-axis arrays among the values, and a copy of each."""
    grids = [v for v in values if isinstance(v, np.ndarray) and v.ndim == 2]
    return grids, [g.copy(order="K") for g in grids]


@pytest.mark.parametrize("style", CALL_STYLES)
@each("failures", ["overrides", "exception", "message"])
def test_failure_raises_its_exact_error_and_leaves_the_grids_unchanged(routine, overrides,
                                                                       exception, message, style):
    arguments = {name: value for name, value in {**routine.base(), **overrides}.items()
                 if value is not MISSING}
    grids, before = grids_in(arguments.values())
    with pytest.raises(BaseException) as caught:
        routine.called(style)(**arguments)
    assert type(caught.value) is exception
    assert str(caught.value) == message
    for grid, saved in zip(grids, before):
        assert same_bits(grid, saved)


@each("refusals", ["arguments", "keywords", "message"])
def test_call_the_parser_cannot_match_is_refused_before_any_conversion(routine, arguments,
                                                                       keywords, message):
    grids, before = grids_in(arguments)
    with pytest.raises(TypeError) as caught:
        getattr(tavmesh, routine.name)(*arguments, **keywords)
    assert str(caught.value) == message
    for grid, saved in zip(grids, before):
        assert same_bits(grid, saved)


@pytest.mark.parametrize("style", CALL_STYLES)
@pytest.mark.parametrize("routine, extents", [
    pytest.param(routine, extents, id=f"{routine.name}: {extents}")
    for routine in ROUTINES for extents in routine.extents])
def test_given_extents_only_confirm_the_shapes(routine, extents, style):
    assert routine.with_extents(routine.called(style), extents) == routine.with_extents_gives


@pytest.mark.parametrize("style", CALL_STYLES)
@pytest.mark.parametrize("routine", ROUTINES, ids=[routine.name for routine in ROUTINES])
@pytest.mark.outside_leak_pass  # repeats the calls above, 2000 times each
def test_calls_leak_neither_references_nor_memory(assert_no_leaks, routine, style):
    arguments, failing = routine.leak_calls()
    assert_no_leaks(routine.called(style), arguments, failing)
