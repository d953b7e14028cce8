"""The routines bench/peers.py times tavmesh against, as a PIC user would write or pick
them instead: numba @njit loops of exactly tavmesh's arithmetic, NumPy vectorised versions
(np.add.at and np.bincount for deposition, fancy indexing for interpolation) and
scipy.interpolate.RegularGridInterpolator; and the checks that the numba loops give
tavmesh's bits and ran on its layouts only. The numba loops compile each particle's
arithmetic from tavmesh_dev/kernel_arithmetic.py, the model's own, which numba inlines
into them."""
import numba
import numpy as np
import tavmesh
from scipy.interpolate import RegularGridInterpolator
from tavmesh_dev import kernel_arithmetic
from tavmesh_dev.bits import same_bits

cell_index, inside, deposit_shares, interpolation_weights = (
    numba.njit(function, error_model="numpy")
    for function in (kernel_arithmetic.cell_index, kernel_arithmetic.inside,
                     kernel_arithmetic.deposit_shares, kernel_arithmetic.interpolation_weights))


@numba.njit(error_model="numpy")
def deposit_numba(x_min, y_min, dx, dy, x, y, q, rho):
    nx, ny = rho.shape
    for p in range(x.size):
        xq = (x[p] - x_min) / dx
        yq = (y[p] - y_min) / dy
        i = cell_index(xq)
        j = cell_index(yq)
        if not inside(i, j, nx, ny):
            continue
        s00, s10, s01, s11 = deposit_shares(xq, yq, i, j, q)
        rho[i, j] += s00
        rho[i + 1, j] += s10
        rho[i, j + 1] += s01
        rho[i + 1, j + 1] += s11


@numba.njit(error_model="numpy")
def interpolate_numba_into(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid, ex, ey):
    nx, ny = ex_grid.shape
    dx = (x_max - x_min) / (nx - 1)
    dy = (y_max - y_min) / (ny - 1)
    for p in range(x.size):
        xp = x[p]
        yp = y[p]
        i = cell_index((xp - x_min) / dx)
        j = cell_index((yp - y_min) / dy)
        if not inside(i, j, nx, ny):
            ex[p] = 0.0
            ey[p] = 0.0
            continue
        w00, w10, w01, w11 = interpolation_weights(xp, yp, i, j, x_min, y_min, dx, dy)
        ex[p] = ((ex_grid[i, j] * w00 + ex_grid[i + 1, j] * w10) + ex_grid[i, j + 1] * w01) \
            + ex_grid[i + 1, j + 1] * w11
        ey[p] = ((ey_grid[i, j] * w00 + ey_grid[i + 1, j] * w10) + ey_grid[i, j + 1] * w01) \
            + ey_grid[i + 1, j + 1] * w11


@numba.njit(error_model="numpy")
def interpolate_numba(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid):
    ex = np.empty(x.size)
    ey = np.empty(x.size)
    interpolate_numba_into(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid, ex, ey)
    return ex, ey


def cells_numpy(x, y, origin, spacing, nx, ny):
    """Cell indices by the same rule, vectorised; -1 where the particle is outside."""
    xq = (x - origin[0]) / spacing[0]
    yq = (y - origin[1]) / spacing[1]
    with np.errstate(invalid="ignore"):
        i = np.where(np.abs(xq) < 2147483648.0, np.trunc(xq), -1).astype(np.int64)
        j = np.where(np.abs(yq) < 2147483648.0, np.trunc(yq), -1).astype(np.int64)
    inside = (i >= 0) & (i < nx - 1) & (j >= 0) & (j < ny - 1)
    return xq, yq, i, j, inside


def deposit_weights(x_min, y_min, dx, dy, x, y, q, shape):
    nx, ny = shape
    xq, yq, i, j, inside = cells_numpy(x, y, (x_min, y_min), (dx, dy), nx, ny)
    xq, yq, i, j = xq[inside], yq[inside], i[inside], j[inside]
    wx, wy = xq - i, yq - j
    a0, a1 = (1.0 - wx) * q, wx * q
    node = i + j * nx
    return node, ((0, a0 * (1.0 - wy)), (1, a1 * (1.0 - wy)), (nx, a0 * wy), (nx + 1, a1 * wy))


def deposit_add_at(x_min, y_min, dx, dy, x, y, q, rho):
    node, shares = deposit_weights(x_min, y_min, dx, dy, x, y, q, rho.shape)
    flat = rho.ravel(order="K")
    for shift, share in shares:
        np.add.at(flat, node + shift, share)


def deposit_bincount(x_min, y_min, dx, dy, x, y, q, rho):
    node, shares = deposit_weights(x_min, y_min, dx, dy, x, y, q, rho.shape)
    flat = rho.ravel(order="K")
    for shift, share in shares:
        flat += np.bincount(node + shift, share, minlength=flat.size)


def interpolate_numpy(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid):
    nx, ny = ex_grid.shape
    dx, dy = (x_max - x_min) / (nx - 1), (y_max - y_min) / (ny - 1)
    _, _, i, j, inside = cells_numpy(x, y, (x_min, y_min), (dx, dy), nx, ny)
    i, j = np.where(inside, i, 0), np.where(inside, j, 0)
    x_rel = (x - (i * dx + x_min)) / dx
    y_rel = (y - (j * dy + y_min)) / dy
    w = ((1.0 - x_rel) * (1.0 - y_rel), x_rel * (1.0 - y_rel), (1.0 - x_rel) * y_rel, x_rel * y_rel)
    node = i + j * nx
    results = []
    for grid in (ex_grid, ey_grid):
        flat = grid.ravel(order="K")
        e = ((flat[node] * w[0] + flat[node + 1] * w[1]) + flat[node + nx] * w[2]) \
            + flat[node + nx + 1] * w[3]
        results.append(np.where(inside, e, 0.0))
    return tuple(results)


def interpolate_scipy(x_min, x_max, y_min, y_max, x, y, ex_grid, ey_grid):
    nx, ny = ex_grid.shape
    axes = (np.linspace(x_min, x_max, nx), np.linspace(y_min, y_max, ny))
    points = np.column_stack([x, y])
    return tuple(RegularGridInterpolator(axes, g, bounds_error=False, fill_value=0.0)(points)
                 for g in (ex_grid, ey_grid))


def check_numba_bits(rng):
    """The numba loops give tavmesh's bits, on hostile inputs as on the workload."""
    nodes = 17
    x = rng.uniform(-2, nodes + 1, 20000)
    y = rng.uniform(-2, nodes + 1, 20000)
    x[::7], y[::11] = np.round(x[::7]), np.nan
    x[::13] = np.nextafter(nodes - 1.0, 0.0)
    grid = np.asfortranarray(rng.standard_normal((nodes, nodes)))
    rho_t, rho_n = grid.copy(order="F"), grid.copy(order="F")
    tavmesh.deposit_cic(-0.5, 0.25, 0.9, 1.1, x, y, 1.7, rho_t)
    deposit_numba(-0.5, 0.25, 0.9, 1.1, x, y, 1.7, rho_n)
    fields_t = tavmesh.interpolate_electric_field(-0.5, 15.0, 0.25, 16.0, x, y, grid, -grid)
    fields_n = interpolate_numba(-0.5, 15.0, 0.25, 16.0, x, y, grid, -grid)
    fields_p = interpolate_numpy(-0.5, 15.0, 0.25, 16.0, x, y, grid, -grid)
    assert same_bits(rho_t, rho_n), "numba deposition differs from tavmesh"
    assert all(same_bits(a, b) for a, b in zip(fields_t, fields_n)), "numba interpolation differs"
    return all(same_bits(a, b) for a, b in zip(fields_t, fields_p))


def check_numba_layouts():
    """The numba functions ran only on 2-D Fortran-ordered grids, as tavmesh does."""
    grid = numba.types.Array(numba.float64, 2, "F")
    for function, grid_arguments in ((deposit_numba, (7,)), (interpolate_numba_into, (6, 7)),
                                     (interpolate_numba, (6, 7))):
        for signature in function.signatures:
            assert all(signature[k] == grid for k in grid_arguments), \
                f"{function.__name__} compiled for {signature}"
