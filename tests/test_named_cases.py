"""The kernels' named cases, from tests/named_cases.txt, on the model and on the module
(the body that the CPU and the build choose), each held to the table's bits, the module
with each case at every place of a call. tests/kernel_bodies.cpp runs the same table on
every kernel body of its build."""
import math

import numpy as np
import pytest

import tavmesh
from tavmesh_dev.bits import same_bits
from tavmesh_dev.bodies import widest
from reference import deposit_cic as model_deposit
from reference import interpolate_electric_field as model_interpolate
from reference import named_cases

# Where a case's particles stand in a call: behind `lead` and before `trail` particles
# outside the grid (at x = -5, y = NaN), the arrays' first particle `offset` doubles
# past a boundary of the widest body's vectors. The offsets below its width in lanes and
# leads of up to two vectors put each of the case's particles in the head before a
# vector body's first whole vector and in every lane of a vector, and the trails in the
# tail after its last; whichever body the CPU chooses, no wider than the widest.
LANES = widest()
PLACEMENTS = [(lead, trail, offset) for offset in range(LANES) for lead in range(2 * LANES + 1)
              for trail in range(LANES)]


def cases_of(routine):
    cases = [(name, arguments, results)
             for of, name, arguments, results in named_cases() if of == routine]
    return pytest.mark.parametrize("arguments, results", [case[1:] for case in cases],
                                   ids=[case[0] for case in cases])


def placed(values, offset):
    """A float64 array of the values whose first lies `offset` doubles past a boundary of
    the widest vectors, used by the routines as it is."""
    buffer = np.empty(len(values) + LANES)
    start = (offset - buffer.ctypes.data % (8 * LANES) // 8) % LANES
    array = buffer[start:start + len(values)]
    array[:] = values
    return array


def particles(arguments, lead, trail, offset):
    """The case's particles behind `lead` and before `trail` particles outside."""
    x = [-5.0] * lead + arguments["x"] + [-5.0] * trail
    y = [math.nan] * lead + arguments["y"] + [math.nan] * trail
    return placed(x, offset), placed(y, offset)


def firsts(arguments):
    return {name: values[0] for name, values in arguments.items()}


def every(values, count):
    """The values of `count` nodes or particles: as listed, or one value for all."""
    return values * count if len(values) == 1 else values


def grid(values, nx, ny):
    return np.array(every(values, nx * ny)).reshape((nx, ny), order="F")


@cases_of("deposit_cic")
def test_deposition_gives_the_named_bits_wherever_the_case_stands(arguments, results):
    a = firsts(arguments)
    nx, ny = int(a["nx"]), int(a["ny"])
    expected = every(results["rho"], nx * ny)
    model = model_deposit(nx, ny, a["x_min"], a["y_min"], a["dx"], a["dy"], arguments["x"],
                          arguments["y"], a["q"], every(arguments["rho"], nx * ny))
    assert same_bits(model, expected)
    for lead, trail, offset in PLACEMENTS:
        x, y = particles(arguments, lead, trail, offset)
        rho = grid(arguments["rho"], nx, ny)
        tavmesh.deposit_cic(a["x_min"], a["y_min"], a["dx"], a["dy"], x, y, a["q"], rho)
        assert same_bits(rho.ravel(order="F"), expected), (lead, trail, offset)


@cases_of("interpolate_electric_field")
def test_interpolation_gives_the_named_bits_wherever_the_case_stands(arguments, results):
    a = firsts(arguments)
    nx, ny = int(a["nx"]), int(a["ny"])
    count = len(arguments["x"])
    own = [every(results[field], count) for field in ("ex", "ey")]
    grids = [grid(arguments[name], nx, ny) for name in ("ex_grid", "ey_grid")]
    bounds = a["x_min"], a["x_max"], a["y_min"], a["y_max"]
    model = model_interpolate(nx, ny, *bounds, arguments["x"], arguments["y"],
                              *(g.ravel(order="F").tolist() for g in grids))
    assert same_bits(model[0], own[0]) and same_bits(model[1], own[1])
    for lead, trail, offset in PLACEMENTS:
        x, y = particles(arguments, lead, trail, offset)
        fields = tavmesh.interpolate_electric_field(*bounds, x, y, *grids)
        for got, values in zip(fields, own):
            assert same_bits(got, [0.0] * lead + values + [0.0] * trail), (lead, trail, offset)
