"""The hard edges: grids past 2^31 nodes, extents and particle counts at the 32-bit
limits, grids and particles against pages that allow no access, and calls from several
threads at once."""
import concurrent.futures
import contextlib
import json
import math
import mmap
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import tavmesh
from tavmesh_dev.bits import same_bits
from tavmesh_dev.bodies import widest
from reference import deposit_cic as model_deposit
from reference import interpolate_electric_field as model_interpolate
from reference import wild_grid

ERROR = tavmesh._tavmesh_error


def lazy_zeros(shape):
    """A zero array whose pages the kernel never touches stay unallocated."""
    try:
        return np.zeros(shape, order="F")
    except MemoryError:
        pytest.skip(f"the system cannot reserve {np.prod(shape) * 8 / 2**30:.0f} GiB for the array")


def test_grid_beyond_two_to_the_31_nodes_deposits_at_64_bit_offsets():
    nx, ny = 65536, 32770  # 2**31 + 2**17 nodes, 16 GiB reserved, a few pages touched
    rho = lazy_zeros((nx, ny))
    i, j = nx - 2, ny - 2
    tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [i + 0.25], [j + 0.5], 8.0, rho)
    assert [rho[i, j], rho[i + 1, j], rho[i, j + 1], rho[i + 1, j + 1]] == [3.0, 1.0, 3.0, 1.0]
    assert i + j * nx >= 2**31
    wrapped = (i + j * nx) % 2**31  # where a 32-bit offset would have landed
    assert rho[wrapped % nx, wrapped // nx] == 0.0


def test_interpolation_beyond_two_to_the_31_nodes_reads_at_64_bit_offsets():
    nx, ny = 65536, 32770  # 2**31 + 2**17 nodes, of which only a cell's corners are touched
    grid = lazy_zeros((nx, ny))
    i, j = nx - 2, ny - 2
    grid[i, j], grid[i + 1, j], grid[i, j + 1], grid[i + 1, j + 1] = 1.0, 2.0, 3.0, 4.0
    ex, ey = tavmesh.interpolate_electric_field(0.0, nx - 1.0, 0.0, ny - 1.0, [i + 0.5] * 5,
                                                [j + 0.5] * 5, grid, grid)
    assert ex.tolist() == ey.tolist() == [2.5] * 5


@pytest.mark.parametrize("routine", ["deposit_cic", "interpolate_electric_field"])
@pytest.mark.parametrize("shape, keyword, value", [
    ((2**31, 1), "nx", -(2**31)),
    ((1, 2**31), "ny", -(2**31)),
])
def test_grid_extent_beyond_32_bits_fails_its_dimension_check(routine, shape, keyword, value):
    grid = lazy_zeros(shape)
    if routine == "deposit_cic":
        call = lambda: tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], 1.0, grid)
        axis = "rho, 0" if keyword == "nx" else "rho, 1"
    else:
        call = lambda: tavmesh.interpolate_electric_field(0.0, 1.0, 0.0, 1.0, [0.5], [0.5],
                                                          grid, grid)
        axis = "ex_grid, 0" if keyword == "nx" else "ex_grid, 1"
    ordinal = "1st" if keyword == "nx" else "2nd"
    message = (f"(shape({axis}) == {keyword}) failed for {ordinal} keyword {keyword}: "
               f"{routine}:{keyword}={value}")
    # Matched, not kept: the error's traceback would hold this frame, and with it the
    # reserved gigabytes, until a collection of cycles.
    with pytest.raises(ERROR, match=f"^{re.escape(message)}$"):
        call()


@pytest.mark.parametrize("routine", ["deposit_cic", "interpolate_electric_field"])
def test_particle_count_beyond_32_bits_fails_its_dimension_check(routine):
    x = lazy_zeros(2**31)
    grid = np.zeros((3, 3), order="F")
    with pytest.raises(ERROR, match=r"n_particles=-2147483648$"):
        if routine == "deposit_cic":
            tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, x, 1.0, grid)
        else:
            tavmesh.interpolate_electric_field(0.0, 2.0, 0.0, 2.0, x, x, grid, grid)


# Linux's flag on x86-64 and aarch64, which the mmap module names from CPython 3.13 on.
MAP_NORESERVE = getattr(mmap, "MAP_NORESERVE", 0x4000)


def zero_pages(count):
    """count float64 zeros that take no memory until a page is written: mapped without
    reserving swap for them, and read through the huge zero page, 2 MiB at a time, where
    the system has one (a fault at every 4 KiB read took longer than the call)."""
    region = mmap.mmap(-1, 8 * count, flags=mmap.MAP_PRIVATE | MAP_NORESERVE)
    with contextlib.suppress(OSError):  # a system without transparent huge pages
        region.madvise(mmap.MADV_HUGEPAGE)
    return np.frombuffer(region, np.float64)


# 2^31 - 1 particles with y two doubles past a 64-byte line, and 2^31 - 7 with y on one,
# all outside the 2 x 2 grid from (0, 5) but the last five: the AVX-512 body's groups,
# which start where y's lines do, then sum particle indices to 2^31
# (tests/kernel_bodies.cpp, which runs each vector body so, says how).
@pytest.mark.parametrize("n, y_offset", [(2**31 - 1, 2), (2**31 - 7, 0)])
def test_deposition_of_up_to_2_to_the_31_less_one_particles(n, y_offset):
    x, y = (zero_pages(n + 8)[y_offset:y_offset + n] for _ in range(2))
    y[-5:] = 5.5
    rho = np.zeros((2, 2), order="F")
    tavmesh.deposit_cic(0.0, 5.0, 1.0, 1.0, x, y, 1.0, rho)
    # Every particle before the last five is outside, and the model skips it.
    expected = model_deposit(2, 2, 0.0, 5.0, 1.0, 1.0, x[-5:].tolist(), y[-5:].tolist(), 1.0,
                             [0.0] * 4)
    assert same_bits(rho.ravel(order="F"), expected)
    assert expected == [2.5, 0.0, 2.5, 0.0]


def test_largest_extents_are_accepted():
    grid = lazy_zeros((2**31 - 1, 1))  # no cell along y: nothing is read or written
    assert tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], 1.0, grid, nx=2**31 - 1) is None
    x = lazy_zeros(2**31 - 1)
    assert tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, x, 1.0, np.zeros(3), n_particles=2**31 - 1) is None


# Calls in a process of their own, each array argument in pages of its own between two
# pages that allow no access, against the one after it (its last element right before
# it) or the one before (its first right after it): a read or write one element beyond
# an array faults and ends that process, not the test run. The calls come as JSON on
# standard input, arrays as their shapes and float64 bits; each call's results, rho or
# the two fields, go out as one line of their bits.
FENCED_CALLS = r"""
import ctypes, json, mmap, sys
import numpy as np
import tavmesh

PAGE = mmap.PAGESIZE
mprotect = ctypes.CDLL(None, use_errno=True).mprotect
mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]


def fenced(array, side):
    size = 8 * len(array["bits"])
    pages = max(1, -(-size // PAGE))
    region = mmap.mmap(-1, (pages + 2) * PAGE)
    start = np.frombuffer(region, np.uint8).ctypes.data
    for fence in start, start + (pages + 1) * PAGE:
        if mprotect(fence, PAGE, 0) != 0:
            raise OSError(ctypes.get_errno(), "mprotect")
    offset = PAGE if side == "before" else (pages + 1) * PAGE - size
    values = np.frombuffer(region, np.float64, len(array["bits"]), offset)
    values[:] = np.array(array["bits"], np.uint64).view(np.float64)
    return values.reshape(array["shape"], order="F")


for call in json.load(sys.stdin):
    arguments = [fenced(a, call["side"]) if isinstance(a, dict) else a for a in call["arguments"]]
    results = getattr(tavmesh, call["routine"])(*arguments)
    written = [arguments[7]] if results is None else results
    print(json.dumps([np.ravel(r, order="F").view(np.uint64).tolist() for r in written]),
          flush=True)
"""


def fenced_calls(routine, sides_and_arguments):
    """The results of routine(*arguments) for each (side, arguments), with every array
    argument against the no-access page on that side, as lists of arrays."""
    calls = [{"routine": routine, "side": side, "arguments": [
        {"shape": a.shape, "bits": a.ravel(order="F").view(np.uint64).tolist()}
        if isinstance(a, np.ndarray) else a for a in arguments]}
        for side, arguments in sides_and_arguments]
    run = subprocess.run([sys.executable, "-c", FENCED_CALLS], input=json.dumps(calls),
                         capture_output=True, text=True, timeout=120)
    lines = run.stdout.splitlines()
    if run.returncode != 0:
        ended = (f"died of {signal.Signals(-run.returncode).name}" if run.returncode < 0
                 else f"exited with status {run.returncode}")
        side, arguments = sides_and_arguments[len(lines)]
        pytest.fail(f"{routine} of {len(arguments[4])} particles, its arrays against the "
                    f"no-access page {side}, {ended}\n{run.stderr}")
    return [[np.array(bits, np.uint64).view(np.float64) for bits in json.loads(line)]
            for line in lines]


def edge_positions(nodes):
    """Positions along an axis of `nodes` nodes from 0 at unit spacing: less than a
    spacing before the first node, on it, in every cell, one ulp before the last node,
    on it, and at NaN."""
    return [-0.5, 0.0, *(cell + 0.5 for cell in range(nodes - 1)),
            math.nextafter(nodes - 1.0, -math.inf), nodes - 1.0, math.nan]


def at_every_edge(nx, ny):
    """A particle at each pair of edge positions, then up to one fewer more at NaN than
    the widest body has lanes: each call puts the particles in other lanes of the
    vectors."""
    x, y = (np.array(c) for c in zip(*((xp, yp) for yp in edge_positions(ny)
                                       for xp in edge_positions(nx))))
    return [(np.append(x, [math.nan] * more), np.append(y, [math.nan] * more))
            for more in range(widest())]


# Grids of no node, or of one, on an axis, where the kernels touch no grid, and grids
# whose every cell takes particles, the last one and those on its edges among them.
FENCED_SHAPES = pytest.mark.parametrize(
    "shape", [(1, 5), (5, 1), (4, 1), (1, 1), (0, 3), (3, 0), (0, 0), (2, 2), (5, 4), (3, 7)],
    ids=lambda shape: "{}x{}".format(*shape))
SIDES = ["after", "before"]


@pytest.mark.outside_leak_pass  # its work runs in another process
@FENCED_SHAPES
def test_deposition_touches_nothing_beyond_rho_and_the_particles(rng, shape):
    nx, ny = shape
    rho = wild_grid(rng, nx, ny)
    calls = [(side, [0.0, 0.0, 1.0, 1.0, x, y, 0.75, rho])
             for x, y in at_every_edge(nx, ny) for side in SIDES]
    for (side, arguments), [got] in zip(calls, fenced_calls("deposit_cic", calls), strict=True):
        x, y = arguments[4:6]
        expected = model_deposit(nx, ny, 0.0, 0.0, 1.0, 1.0, x.tolist(), y.tolist(), 0.75,
                                 rho.ravel(order="F").tolist())
        assert same_bits(got, expected), (side, len(x))


@pytest.mark.outside_leak_pass  # its work runs in another process
@FENCED_SHAPES
def test_interpolation_reads_nothing_beyond_the_grids_and_the_particles(rng, shape):
    """Where ex_grid has no node on an axis, the module takes an ey_grid of one there."""
    nx, ny = shape
    ex_grid, ey_grid = wild_grid(rng, nx, ny), wild_grid(rng, max(nx, 1), max(ny, 1))
    bounds = [0.0, nx - 1.0, 0.0, ny - 1.0]
    calls = [(side, [*bounds, x, y, ex_grid, ey_grid])
             for x, y in at_every_edge(nx, ny) for side in SIDES]
    for (side, arguments), got in zip(calls, fenced_calls("interpolate_electric_field", calls),
                                      strict=True):
        x, y = arguments[4:6]
        expected = model_interpolate(nx, ny, *bounds, x.tolist(), y.tolist(),
                                     *(g.ravel(order="F").tolist() for g in (ex_grid, ey_grid)))
        assert same_bits(np.concatenate(got), expected[0] + expected[1]), (side, len(x))


def test_calls_that_meet_mid_conversion_keep_to_their_own_arguments(rng):
    """Eight threads' calls, each with a q and an x_max of its own, wait for each other
    in the conversion of y, which runs Python code and so lets the others run: a call
    that kept any of its arguments or arrays anywhere but in its own frame would take
    another call's."""
    threads = 8
    meeting = threading.Barrier(threads, timeout=60)

    class Meeting:
        """A coordinate whose conversion waits until every thread's call reaches it."""

        def __init__(self, value):
            self.value = float(value)

        def __float__(self):
            meeting.wait()
            return self.value

    x, y = rng.uniform(-1, 33, 2000), rng.uniform(-1, 33, 2000)
    field = np.asfortranarray(rng.standard_normal((33, 33)))

    def calls(k, y):
        rho = np.zeros((33, 33), order="F")
        tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, y, 0.5 + k, rho)
        fields = tavmesh.interpolate_electric_field(0.0, 32.0 + k, 0.0, 32.0, x, y, field, rho)
        return [rho, *fields]

    expected = [calls(k, y) for k in range(threads)]
    meeting_y = [Meeting(y[0]), *y[1:]]
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        results = list(pool.map(lambda k: calls(k, meeting_y), range(threads)))
    for got, want in zip(results, expected):
        assert all(same_bits(g, w) for g, w in zip(got, want))
