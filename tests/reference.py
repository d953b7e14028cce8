"""Pure-Python models of the kernels' arithmetic, and inputs that exercise it.

Python floats are IEEE doubles and every operator rounds once, so evaluating the
kernels' expressions here, in their order and grouping, gives their results bit
for bit; each particle's own arithmetic is tavmesh_dev/kernel_arithmetic.py's, which the
numba peers of the benchmark compile. Where two NaNs can meet, the kernels give the
first operand's, as x86 does; Python's own + and * may give either, so those
operations go through add and mul. Where a NaN comes out, the kernels give x86's on
every CPU; off x86, where the hardware makes other NaNs, the model computes with
X86Double, whose operations give x86's.
Grids are flat lists in column-major order: node (i, j) is item i + j*nx.
Then the kernels' named cases, read from their table, and last the three ways the
tests pass arguments to a routine.
"""
import math
import pathlib
import platform
import struct
import sys

import numpy as np
from tavmesh_dev.bits import INVALID, from_bits
from tavmesh_dev.kernel_arithmetic import cell_index, deposit_shares, inside, interpolation_weights

# The most axes an array of the running NumPy may have: 32 up to NumPy 1.26, 64 from
# NumPy 2.
MAX_AXES = 64 if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else 32


class X86Double(float):
    """A double whose +, - , * and / give x86's NaN where one comes out, as the kernels
    do on every CPU: the first operand's NaN made quiet, else the second's, else, for an
    invalid operation (inf - inf, 0 * inf, 0 / 0), the "indefinite" NaN, its sign set.
    Other numbers come out as the host's floating point gives them, which rounds as
    x86's does."""

    def __add__(self, other):
        return x86(float.__add__(self, other), self, other)

    def __radd__(self, other):
        return x86(float.__radd__(self, other), other, self)

    def __sub__(self, other):
        return x86(float.__sub__(self, other), self, other)

    def __rsub__(self, other):
        return x86(float.__rsub__(self, other), other, self)

    def __mul__(self, other):
        return x86(float.__mul__(self, other), self, other)

    def __rmul__(self, other):
        return x86(float.__rmul__(self, other), other, self)

    def __truediv__(self, other):
        return x86(float.__truediv__(self, other), self, other)

    def __rtruediv__(self, other):
        return x86(float.__rtruediv__(self, other), other, self)


def x86(result, a, b):
    """The result of an operation on a and b as x86 gives it, an X86Double."""
    if result is NotImplemented or result == result:
        return result if result is NotImplemented else X86Double(result)
    for operand in (a, b):
        if operand != operand:
            bits = struct.unpack("<Q", struct.pack("<d", operand))[0] | 1 << 51
            return X86Double(from_bits(bits))
    return X86Double(INVALID)


# The model's numbers: on x86, Python's own floats, whose NaNs are x86's.
NUMBER = float if platform.machine() in ("x86_64", "AMD64") else X86Double


def divide(a, b):
    """a / b with IEEE semantics, where Python would raise ZeroDivisionError."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def add(a, b):
    """a + b, with the first operand's NaN (made quiet) when both are NaN."""
    return a + (0.0 if a != a else b)


def mul(a, b):
    """a * b, with the first operand's NaN (made quiet) when both are NaN."""
    return a * (1.0 if a != a else b)


def corners(i, j, stride):
    """Where the corners of cell (i, j) are in a flat grid, in the order of their shares
    and weights."""
    return i + j * stride, i + 1 + j * stride, i + (j + 1) * stride, i + 1 + (j + 1) * stride


def deposit_cic(nx, ny, x_min, y_min, dx, dy, x, y, q, rho, number=NUMBER):
    """Adds the cloud-in-cell charge of the particles (x, y) into the flat list rho,
    computing with the numbers of the given type. Each particle's position is read at
    its turn, after the particles before it have deposited: x and y may be iterators
    that read it from rho itself."""
    x_min, y_min, dx, dy, q = map(number, (x_min, y_min, dx, dy, q))
    rho[:] = map(number, rho)
    stride = max(nx, 0)
    for xp, yp in zip(map(number, x), map(number, y)):
        xq = divide(xp - x_min, dx)
        yq = divide(yp - y_min, dy)
        i, j = cell_index(xq), cell_index(yq)
        if not inside(i, j, nx, ny):
            continue
        for node, share in zip(corners(i, j, stride), deposit_shares(xq, yq, i, j, q)):
            rho[node] = add(rho[node], share)
    return rho


def interpolate_electric_field(nx, ny, x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid,
                               number=NUMBER):
    """The fields at the particles (x, y), bilinear in the cell, zero outside, computed
    with the numbers of the given type."""
    x_min, x_max, y_min, y_max = map(number, (x_min, x_max, y_min, y_max))
    x, y, ex_grid, ey_grid = (list(map(number, values)) for values in (x, y, ex_grid, ey_grid))
    dx = divide(x_max - x_min, float(nx - 1))
    dy = divide(y_max - y_min, float(ny - 1))
    stride = max(nx, 0)
    ex, ey = [], []
    for xp, yp in zip(x, y):
        i = cell_index(divide(xp - x_min, dx))
        j = cell_index(divide(yp - y_min, dy))
        if not inside(i, j, nx, ny):
            ex.append(0.0)
            ey.append(0.0)
            continue
        w00, w10, w01, w11 = interpolation_weights(xp, yp, i, j, x_min, y_min, dx, dy)
        for grid, out in ((ex_grid, ex), (ey_grid, ey)):
            e00, e10, e01, e11 = (grid[k] for k in corners(i, j, stride))
            out.append(add(add(add(mul(e00, w00), mul(e10, w10)), mul(e01, w01)), mul(e11, w11)))
    return ex, ey


def hostile_coordinates(rng, count, nodes, origin, spacing, exact=()):
    """Positions along one axis that exercise the cell rule: uniform over and around
    the grid, exactly on nodes (the first, the last, one before), one ulp either side
    of them, NaN, infinities, quotients beyond 32 bits, and the given exact values."""
    u = rng.uniform(-1.5, nodes + 0.5, count)
    kind = rng.integers(0, 7, count)
    on_node = kind == 1
    u[on_node] = rng.integers(-1, nodes + 1, on_node.sum())
    c = origin + u * spacing
    c[kind == 2] = np.nextafter(c[kind == 2], np.inf)
    c[kind == 3] = np.nextafter(c[kind == 3], -np.inf)
    wild = kind == 4
    c[wild] = rng.choice([np.nan, np.inf, -np.inf, origin + 3e9 * spacing,
                          origin - 3e9 * spacing, origin - spacing], wild.sum())
    if exact:
        chosen = kind == 5
        c[chosen] = rng.choice(exact, chosen.sum())
    return c


# Five particles along the diagonal, inside any grid of 4 x 4 nodes or more at unit
# spacing from (0, 0): the arguments of calls that test what the routine makes of the
# others.
X5 = np.linspace(0.5, 2.5, 5)


def ramp_grid():
    """The 3 x 3 column-major grid whose node (i, j) holds 10*i + j, as in the named
    cases."""
    i, j = np.meshgrid(np.arange(3.0), np.arange(3.0), indexing="ij")
    return np.asfortranarray(10 * i + j)


def wild_grid(rng, nx, ny):
    """A column-major grid of values of very different magnitudes and signs."""
    values = rng.standard_normal(nx * ny) * 10.0 ** rng.integers(-300, 300, nx * ny)
    return np.asfortranarray(values.reshape((nx, ny), order="F"))


NAMED_CASES = pathlib.Path(__file__).with_name("named_cases.txt")


def named_cases():
    """The cases of the table, which tests/kernel_bodies.cpp reads too (the table's
    opening comment says how it is written), as (routine, name, arguments, results),
    each argument and result a list of doubles."""
    def value(text):
        return from_bits(int(text, 16)) if text.startswith("0x") else float(text)

    def fields(part):
        return {name: [value(v) for v in values.split(",")]
                for name, values in (field.split("=") for field in part.split())}

    cases = []
    for line in NAMED_CASES.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            routine, name, arguments, results = (part.strip() for part in line.split("|"))
            cases.append((routine, name, fields(arguments), fields(results)))
    return cases


DEPOSIT_NAMES = ("x_min", "y_min", "dx", "dy", "x", "y", "q", "rho", "nx", "ny", "n_particles")
INTERPOLATE_NAMES = ("x_min", "x_max", "y_min", "y_max", "x_particles", "y_particles",
                     "ex_grid", "ey_grid", "nx", "ny", "n_particles")
CALL_STYLES = ["keywords", "positions", "positions, empty keywords"]


def calling(routine, names, style):
    """routine taking its arguments by keyword, to be passed in the given style. By
    position, the names it has are passed in its order, an optional extent omitted
    before one given passed as None; any other name goes by keyword. With "empty
    keywords" the call's keyword dict is there and empty when nothing goes by keyword;
    without, a call by position alone has no keyword dict at all."""
    if style == "keywords":
        return routine

    def call(**arguments):
        count = max((names.index(k) + 1 for k in arguments if k in names), default=0)
        positional = [arguments.pop(k, None) for k in names[:count]]
        if arguments or style == "positions, empty keywords":
            return routine(*positional, **arguments)
        return routine(*positional)

    return call


def unknown_keyword(routine, given, meant):
    """CPython's own message for a keyword that routine does not take, which 3.13
    words anew with the nearest name it does take."""
    if sys.version_info >= (3, 13):
        return f"{routine}() got an unexpected keyword argument '{given}'. Did you mean '{meant}'?"
    return f"'{given}' is an invalid keyword argument for {routine}()"
