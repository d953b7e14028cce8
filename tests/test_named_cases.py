"""The kernels' named cases, from tests/named_cases.txt, on the module (the body that
the CPU and the build choose) and on the model, each held to the table's bits.
tests/kernel_bodies.cpp runs the same table on every kernel body of its build."""
import math

import numpy as np
import pytest

import tavmesh
from reference import deposit_cic as model_deposit
from reference import interpolate_electric_field as model_interpolate
from reference import named_cases, same_bits

# Each case's particles come after `lead` particles outside, so that they meet every
# lane of a vector and the scalar remainder.
LEADS = range(9)


def cases_of(routine):
    cases = [(name, arguments, results)
             for of, name, arguments, results in named_cases() if of == routine]
    return pytest.mark.parametrize("arguments, results", [case[1:] for case in cases],
                                   ids=[case[0] for case in cases])


def behind(lead, arguments):
    """The case's first value of each argument, and its particles behind `lead`
    particles outside."""
    firsts = {name: values[0] for name, values in arguments.items()}
    return firsts, [-5.0] * lead + arguments["x"], [math.nan] * lead + arguments["y"]


def every(values, count):
    """The values of `count` nodes or particles: as listed, or one value for all."""
    return values * count if len(values) == 1 else values


def grid(values, nx, ny):
    return np.array(every(values, nx * ny)).reshape((nx, ny), order="F")


@pytest.mark.parametrize("lead", LEADS)
@cases_of("deposit_cic")
def test_deposition_gives_the_named_bits(lead, arguments, results):
    a, x, y = behind(lead, arguments)
    nx, ny = int(a["nx"]), int(a["ny"])
    expected = every(results["rho"], nx * ny)
    rho = grid(arguments["rho"], nx, ny)
    model = model_deposit(nx, ny, a["x_min"], a["y_min"], a["dx"], a["dy"], x, y, a["q"],
                          rho.ravel(order="F").tolist())
    tavmesh.deposit_cic(a["x_min"], a["y_min"], a["dx"], a["dy"], x, y, a["q"], rho)
    assert same_bits(model, expected)
    assert same_bits(rho.ravel(order="F"), expected)


@pytest.mark.parametrize("lead", LEADS)
@cases_of("interpolate_electric_field")
def test_interpolation_gives_the_named_bits(lead, arguments, results):
    a, x, y = behind(lead, arguments)
    nx, ny = int(a["nx"]), int(a["ny"])
    count = len(arguments["x"])
    expected = [[0.0] * lead + every(results[field], count) for field in ("ex", "ey")]
    grids = [grid(arguments[name], nx, ny) for name in ("ex_grid", "ey_grid")]
    bounds = a["x_min"], a["x_max"], a["y_min"], a["y_max"]
    model = model_interpolate(nx, ny, *bounds, x, y, *(g.ravel(order="F").tolist() for g in grids))
    fields = tavmesh.interpolate_electric_field(*bounds, x, y, *grids)
    assert same_bits(model[0], expected[0]) and same_bits(model[1], expected[1])
    assert same_bits(fields[0], expected[0]) and same_bits(fields[1], expected[1])
