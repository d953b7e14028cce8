"""Pure-Python models of the kernels' arithmetic.

Python floats are IEEE doubles and every operator rounds once, so evaluating the
kernels' expressions here, in their order and grouping, gives their results bit
for bit. Grids are flat lists in column-major order: node (i, j) is item i + j*nx.
"""
import math

import numpy as np

INT32_MIN = -(2**31)


def divide(a, b):
    """a / b with IEEE semantics, where Python would raise ZeroDivisionError."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def cell_index(quotient):
    """Truncation toward zero; NaN, infinities and 32-bit overflow give INT32_MIN."""
    if math.isnan(quotient) or math.isinf(quotient):
        return INT32_MIN
    i = math.trunc(quotient)
    return i if -(2**31) <= i < 2**31 else INT32_MIN


def deposit_cic(nx, ny, x_min, y_min, dx, dy, x, y, q, rho):
    """Adds the cloud-in-cell charge of the particles (x, y) into the flat list rho."""
    stride = max(nx, 0)
    for xp, yp in zip(x, y):
        xq = divide(xp - x_min, dx)
        yq = divide(yp - y_min, dy)
        i, j = cell_index(xq), cell_index(yq)
        if not (0 <= i < nx - 1 and 0 <= j < ny - 1):
            continue
        wx = xq - i
        wy = yq - j
        a0 = (1.0 - wx) * q
        a1 = wx * q
        rho[i + j * stride] += a0 * (1.0 - wy)
        rho[i + 1 + j * stride] += a1 * (1.0 - wy)
        rho[i + (j + 1) * stride] += a0 * wy
        rho[i + 1 + (j + 1) * stride] += a1 * wy
    return rho


def same_bits(a, b):
    """Equal to the last bit, NaN payloads included; a and b are flattened in memory order."""
    a = np.asarray(a, dtype=np.float64).ravel(order="K")
    b = np.asarray(b, dtype=np.float64).ravel(order="K")
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))
