"""The kernels' arithmetic for one particle, as plain functions of floats and ints, each
operation rounded on its own in the kernels' order and grouping. The pure-Python model
(tests/reference.py) runs them as they are and the numba peers (bench/peer_routines.py)
compile them into their loops, so that the peers time the arithmetic the tests hold the
module to. Where two NaNs could meet in them, both are the NaN that an invalid operation
makes, and either gives the same bits; the sums over the grid's values, where the first
operand's NaN must pass on, stay with the model.
"""

INT32_MIN = -(2**31)


def cell_index(quotient):
    """Truncation toward zero; NaN, infinities and 32-bit overflow give INT32_MIN."""
    if -2147483649.0 < quotient < 2147483648.0:
        return int(quotient)
    return INT32_MIN


def inside(i, j, nx, ny):
    """Whether (i, j) is a cell of a grid of nx x ny nodes."""
    return 0 <= i < nx - 1 and 0 <= j < ny - 1


def deposit_shares(xq, yq, i, j, q):
    """The shares of the charge q at the corners (i, j), (i + 1, j), (i, j + 1) and
    (i + 1, j + 1) of the cell of a particle at the quotients (xq, yq)."""
    wx = xq - i
    wy = yq - j
    a0 = (1.0 - wx) * q
    a1 = wx * q
    return a0 * (1.0 - wy), a1 * (1.0 - wy), a0 * wy, a1 * wy


def interpolation_weights(xp, yp, i, j, x_min, y_min, dx, dy):
    """The weights of the same corners at a particle (xp, yp) of the cell (i, j)."""
    x_rel = (xp - (i * dx + x_min)) / dx
    y_rel = (yp - (j * dy + y_min)) / dy
    return ((1.0 - x_rel) * (1.0 - y_rel), x_rel * (1.0 - y_rel), (1.0 - x_rel) * y_rel,
            x_rel * y_rel)
