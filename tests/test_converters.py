"""The scalar arguments: what converts to an int or a double, and how failures read.

The int converter is observed through nx, whose dimension-check message shows the
converted value; the double converter through q, which a particle on a node
deposits there unchanged. A conversion that fails leaves the grid as it was.
"""
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import tavmesh
from tavmesh_dev.bits import same_bits
from hostile import SELF_FIRST, Boom, RaisingNumber, RaisingSequence, nested

ERROR = tavmesh._tavmesh_error
NX_MESSAGE = "tavmesh.deposit_cic() 1st keyword (nx) can't be converted to int"
Q_MESSAGE = "tavmesh.deposit_cic() 7th argument (q) can't be converted to double"


@pytest.fixture
def rho():
    return np.zeros((5, 4), order="F")


def converted_nx(value, rho):
    try:
        tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [1.0], [1.0], 1.0, rho, nx=value)
    except ERROR as e:
        return int(str(e).rsplit("=", 1)[1])
    return rho.shape[0]


def converted_q(value, rho):
    tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [1.0], [1.0], value, rho)
    return rho[1, 1]


class IntSubclass(int):
    pass


class FloatSubclass(float):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (5, 5), (True, 1), (IntSubclass(9), 9), (np.int64(6), 6),
        (2**31 - 1, 2**31 - 1), (-(2**31), -(2**31)), (-1, -1),
        (3.9, 3), (-3.9, -3), (np.float32(4.5), 4), (Fraction(7, 2), 3), (Decimal("8.9"), 8),
        ("12", 12), (b"12", 12), (2.5 + 1j, 2), ([7], 7), ((7, 8), 7), ([[7]], 7),
        (nested(200, 7), 7),
    ],
)
def test_int_conversion(value, expected, rho):
    assert converted_nx(value, rho) == expected


@pytest.mark.parametrize(
    "value, exception, message",
    [
        (2**31, OverflowError, "Python int too large to convert to C int"),
        (-(2**31) - 1, OverflowError, "Python int too large to convert to C int"),
        (2.0**40, OverflowError, "Python int too large to convert to C int"),
        ([2**31], OverflowError, NX_MESSAGE),
        ("abc", ValueError, NX_MESSAGE),
        ("1.5", ValueError, NX_MESSAGE),
        # Never the bytes' items: b"abc"[0] is 97, b"\x05"[0] the grid's own 5.
        (b"abc", ValueError, NX_MESSAGE),
        (b"\x05", ValueError, NX_MESSAGE),
        ([], IndexError, NX_MESSAGE),
        (None.__class__, TypeError, NX_MESSAGE),
        ({}, TypeError, NX_MESSAGE),
        (float("nan"), ValueError, NX_MESSAGE),
        (float("inf"), OverflowError, NX_MESSAGE),
        (RaisingNumber(), Boom, NX_MESSAGE),
        (RaisingSequence(), Boom, NX_MESSAGE),
        (SELF_FIRST, RecursionError, NX_MESSAGE),
        (nested(100_000, 7), RecursionError, NX_MESSAGE),
    ],
)
def test_int_conversion_failure(value, exception, message, rho):
    with pytest.raises(BaseException) as caught:
        converted_nx(value, rho)
    assert type(caught.value) is exception
    assert caught.value.args == (message,)
    assert same_bits(rho, np.zeros_like(rho))


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, 1.0), (True, 1.0), (-1.0, -1.0), (FloatSubclass(2.5), 2.5), (2**1000, 2.0**1000),
        ("2.5", 2.5), (b"2.5", 2.5), (" -7e-3 ", -7e-3), (3 + 4j, 3.0), ([1j], 0.0), ([1.5, 2], 1.5),
        ([[0.25]], 0.25), (np.float32(0.1), float(np.float32(0.1))), (Fraction(1, 3), 1 / 3),
        (Decimal("0.1"), 0.1), ("inf", float("inf")),
    ],
)
def test_double_conversion(value, expected, rho):
    assert converted_q(value, rho) == expected


def test_nan_converts_to_nan(rho):
    assert np.isnan(converted_q(float("nan"), rho))


@pytest.mark.parametrize(
    "value, exception",
    [
        ("x", ValueError), (b"x", ValueError), (10**400, OverflowError), ([], IndexError),
        (None, TypeError),
        (object(), TypeError), (RaisingNumber(), Boom), (RaisingSequence(), Boom),
        (SELF_FIRST, RecursionError),
    ],
)
def test_double_conversion_failure(value, exception, rho):
    with pytest.raises(BaseException) as caught:
        converted_q(value, rho)
    assert type(caught.value) is exception
    assert caught.value.args == (Q_MESSAGE,)
    assert same_bits(rho, np.zeros_like(rho))
