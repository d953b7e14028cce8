"""The hard edges: grids past 2^31 nodes, extents and particle counts at the 32-bit
limits, and calls from several threads at once."""
import concurrent.futures
import threading

import numpy as np
import pytest

import tavmesh
from bits import same_bits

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
    with pytest.raises(ERROR) as caught:
        call()
    assert str(caught.value) == (f"(shape({axis}) == {keyword}) failed for {ordinal} keyword "
                                 f"{keyword}: {routine}:{keyword}={value}")


@pytest.mark.parametrize("routine", ["deposit_cic", "interpolate_electric_field"])
def test_particle_count_beyond_32_bits_fails_its_dimension_check(routine):
    x = lazy_zeros(2**31)
    grid = np.zeros((3, 3), order="F")
    with pytest.raises(ERROR, match=r"n_particles=-2147483648$"):
        if routine == "deposit_cic":
            tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, x, 1.0, grid)
        else:
            tavmesh.interpolate_electric_field(0.0, 2.0, 0.0, 2.0, x, x, grid, grid)


def test_largest_extents_are_accepted():
    grid = lazy_zeros((2**31 - 1, 1))  # no cell along y: nothing is read or written
    assert tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, [0.5], [0.5], 1.0, grid, nx=2**31 - 1) is None
    x = lazy_zeros(2**31 - 1)
    assert tavmesh.deposit_cic(0.0, 0.0, 1.0, 1.0, x, x, 1.0, np.zeros(3), n_particles=2**31 - 1) is None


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
