"""The model's own arithmetic where the host is not x86: X86Double, with which it then
computes, gives x86's NaN wherever one comes out, and with it the model gives the bits
that x86 gives it."""
import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from reference import NUMBER, X86Double
from reference import deposit_cic as model_deposit
from reference import interpolate_electric_field as model_interpolate
from tavmesh_dev.bits import INVALID, NAN1, NAN2, NAN3, SNAN, from_bits, same_bits
from test_vector_paths import ANY_BITS, depositions, interpolations

pytestmark = pytest.mark.outside_leak_pass  # the model alone

QUIET_SNAN = from_bits(0x7FF8000000000005)
INF = math.inf
X = X86Double


@pytest.mark.parametrize("operation, expected", [
    # Two NaNs: the first operand's, made quiet, whichever side is an X86Double.
    (lambda: X(NAN1) + SNAN, NAN1),
    (lambda: NAN1 + X(SNAN), NAN1),
    (lambda: SNAN * X(NAN2), QUIET_SNAN),
    (lambda: X(NAN3) - NAN1, NAN3),
    (lambda: NAN2 / X(NAN3), NAN2),
    # One NaN: that one, made quiet.
    (lambda: 1.0 - X(SNAN), QUIET_SNAN),
    (lambda: X(2.0) * NAN3, NAN3),
    (lambda: 3 * X(NAN1), NAN1),
    # No NaN in, a NaN out: the indefinite NaN, its sign set.
    (lambda: X(INF) * 0.0, INVALID),
    (lambda: 0 * X(INF), INVALID),
    (lambda: X(INF) - INF, INVALID),
    (lambda: -INF + X(INF), INVALID),
    (lambda: X(INF) / -INF, INVALID),
    # Numbers as the host gives them.
    (lambda: X(0.1) + 0.2, 0.1 + 0.2),
    (lambda: X(-0.0) * 5.0, -0.0),
    (lambda: 1 - X(1.0), 0.0),
])
def test_x86_double_gives_x86s_nans(operation, expected):
    result = operation()
    assert type(result) is X86Double
    assert same_bits(result, expected)


@pytest.mark.skipif(NUMBER is not float, reason="off x86 the model computes with X86Double, "
                                                "which the other tests hold to the module")
@ANY_BITS
@given(st.one_of(depositions().map(lambda a: (model_deposit, a)),
                 interpolations().map(lambda a: (model_interpolate, a))))
def test_with_x86_doubles_the_model_gives_x86s_bits(call):
    model, arguments = call
    fresh = lambda: [list(a) if isinstance(a, list) else a for a in arguments]  # rho changes
    assert same_bits(model(*fresh()), model(*fresh(), number=X86Double))
