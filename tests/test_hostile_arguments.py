"""Both routines under hostile arguments of every kind: every call returns the
documented result or raises one of the exceptions that refuse an argument, a failed
deposition leaves the bytes of rho as they were, and a successful interpolation hands
over two new float64 arrays of the particle count."""
import datetime
import decimal
import fractions

import hypothesis.extra.numpy as hnp
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tavmesh
from hostile import SELF_FIRST, Boom, Hostile, RaisingNumber, nested
from reference import DEPOSIT_NAMES, INTERPOLATE_NAMES

pytestmark = [
    # Thousands of calls down the paths that the other tests take.
    pytest.mark.outside_leak_pass,
    # The hostile arguments include complex arrays, whose conversion to float64 drops
    # the imaginary part, and arrays of one item given for a scalar, a conversion that
    # NumPy deprecates: both warn, as they should, on the way to a result.
    pytest.mark.filterwarnings(
        "ignore:Casting complex values to real:numpy.exceptions.ComplexWarning",
        "ignore:Conversion of an array with ndim > 0 to a scalar:DeprecationWarning"),
]

# What a refused call raises: the converters pass on what the conversion raised (an
# empty sequence's IndexError, a self-holding list's RecursionError, a hook's Boom);
# the arrays' conversion raises TypeError or ValueError; the dimension checks raise the
# module's error. Anything else, a SystemError above all, is a fault.
REFUSALS = (TypeError, ValueError, OverflowError, IndexError, RecursionError, Boom,
            tavmesh._tavmesh_error)

MANY_CALLS = settings(max_examples=1500, deadline=None, derandomize=True,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


class Subclass(np.ndarray):
    pass


DEEP = nested(10_000, 1.0)

numpy_scalars = st.one_of(
    st.floats(width=32).map(np.float32), st.floats().map(np.float64),
    st.integers(-(2**63), 2**63 - 1).map(np.int64), st.integers(0, 255).map(np.uint8),
    st.booleans().map(np.bool_), st.complex_numbers().map(np.complex128),
    st.just(np.datetime64("2026-12-22")), st.just(np.str_("7")),
)

scalars = st.one_of(
    st.integers(-(2**70), 2**70), st.integers(-3, 12), st.booleans(),
    st.floats(allow_nan=True, allow_infinity=True), st.complex_numbers(),
    st.fractions(), st.decimals(allow_nan=True, allow_infinity=True), numpy_scalars,
    st.text(max_size=4), st.sampled_from(["12", "1e400", "nan", " 3 "]), st.binary(max_size=4),
    st.none(), st.just(Hostile()), st.just(RaisingNumber()), st.just(SELF_FIRST), st.just(DEEP),
    st.just(decimal.Decimal("sNaN")), st.just(fractions.Fraction(10**400, 3)),
    st.just(datetime.date(2026, 12, 22)), st.builds(object), st.dictionaries(st.text(max_size=1), st.integers(), max_size=2),
)

dtypes = st.one_of(
    hnp.scalar_dtypes(), hnp.byte_string_dtypes(max_len=3), hnp.unicode_string_dtypes(max_len=3),
    hnp.datetime64_dtypes(), st.just(np.dtype(object)), st.just(np.dtype(">f8")),
    st.just(np.dtype([("a", "f8"), ("b", "i4")])), st.just(np.dtype(np.float64)),
)
shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5)


@st.composite
def ndarrays(draw):
    """Arrays of any dtype and rank 0 to 3, in either order, strided, read-only or
    of a subclass."""
    a = draw(hnp.arrays(draw(dtypes), draw(shapes)))
    if draw(st.booleans()):
        a = np.asfortranarray(a)
    if draw(st.booleans()) and a.ndim:
        a = np.repeat(a, 2, axis=0)[::2]
    if draw(st.booleans()):
        a = a.view(Subclass)
    if draw(st.booleans()):
        a.setflags(write=False)
    return a


@st.composite
def good_grids(draw):
    """Grids that a call accepts as they are: column-major float64."""
    shape = draw(hnp.array_shapes(min_dims=1, max_dims=2, min_side=0, max_side=6))
    values = draw(hnp.arrays(np.float64, shape, elements=st.floats(-1e6, 1e6)))
    return np.asfortranarray(values)


def nested_lists(elements):
    return st.recursive(elements, lambda inner: st.lists(inner, max_size=4), max_leaves=12)


hostile = st.one_of(
    scalars, ndarrays(), good_grids(),
    nested_lists(st.floats() | st.integers(-5, 5) | st.text(max_size=2)),
)
finite = st.floats(-10, 10)
OMITTED = object()


@st.composite
def particle_arrays(draw, n):
    """n coordinates as a float64 array, or in a form that converts to one."""
    values = draw(hnp.arrays(np.float64, n, elements=st.floats(-3, 9)))
    form = draw(st.sampled_from(["array", "list", "float32", "strided", "column"]))
    return {"array": values, "list": values.tolist(), "float32": values.astype(np.float32),
            "strided": np.repeat(values, 2)[::2], "column": values.reshape(-1, 1)}[form]


@st.composite
def calls(draw, names, grid_names, scalar_names):
    """A valid call, then with some of its arguments replaced by hostile values or
    left out: none, one, two, or any number of them."""
    n = draw(st.integers(0, 9))
    grid = draw(good_grids())
    shape = grid.shape + (1,) * (2 - grid.ndim)
    kwargs = {name: draw(finite) for name in scalar_names}
    kwargs[names[4]] = draw(particle_arrays(n))
    kwargs[names[5]] = draw(particle_arrays(n or 1))  # no particles: y still has one element
    kwargs.update({name: grid.copy(order="F") for name in grid_names})
    for name, extent in zip(names[-3:], shape + (n,)):
        form = draw(st.sampled_from(["omitted", "None", "equal"]))
        if form != "omitted":
            kwargs[name] = None if form == "None" else extent
    changed = draw(st.sampled_from([0, 1, 1, 2, len(names)]))
    for name in draw(st.lists(st.sampled_from(names), max_size=changed, unique=True)):
        value = draw(hostile | st.just(OMITTED))
        if value is OMITTED:
            kwargs.pop(name, None)
        else:
            kwargs[name] = value
    return kwargs


deposit_arguments = calls(DEPOSIT_NAMES, ["rho"], ["x_min", "y_min", "dx", "dy", "q"])
interpolate_arguments = calls(INTERPOLATE_NAMES, ["ex_grid", "ey_grid"],
                              ["x_min", "x_max", "y_min", "y_max"])


def raw_bytes(a):
    return a.tobytes(order="A") if a.dtype != object else repr(a.tolist())


@MANY_CALLS
@given(deposit_arguments)
def test_deposit_returns_none_or_fails_cleanly(kwargs):
    rho = kwargs.get("rho")
    before = raw_bytes(rho) if isinstance(rho, np.ndarray) else None
    try:
        result = tavmesh.deposit_cic(**kwargs)
    except REFUSALS:
        if before is not None:
            assert raw_bytes(rho) == before
    else:
        assert result is None
        assert isinstance(rho, np.ndarray) and rho.dtype == np.float64


@MANY_CALLS
@given(interpolate_arguments)
def test_interpolation_returns_new_fields_or_fails_cleanly(kwargs):
    try:
        result = tavmesh.interpolate_electric_field(**kwargs)
    except REFUSALS:
        return
    particles = np.asarray(kwargs["x_particles"], dtype=np.float64).size
    assert type(result) is tuple and len(result) == 2
    for field in result:
        assert type(field) is np.ndarray and field.dtype == np.float64
        assert field.shape == (particles,) and field.flags.owndata
    assert result[0] is not result[1]


@MANY_CALLS
@given(st.integers(1, 40), st.floats(-1e3, 1e3), st.floats(1e-3, 10), st.data())
def test_accepted_particles_deposit_exactly_the_charge_inside(n, x_min, spacing, data):
    rho = np.zeros((7, 5), order="F")
    x = data.draw(hnp.arrays(np.float64, n, elements=st.floats(x_min - 2 * spacing, x_min + 8 * spacing)))
    y = data.draw(hnp.arrays(np.float64, n, elements=st.floats(-2.0, 6.0)))
    tavmesh.deposit_cic(x_min, 0.0, spacing, 1.0, x, y, 1.0, rho)
    xq, yq = (x - x_min) / spacing, y
    inside = (xq > -1) & (xq < 6) & (yq > -1) & (yq < 4)
    assert abs(rho.sum() - inside.sum()) <= 1e-9 * max(1, n)
