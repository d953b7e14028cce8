"""Type information for tavmesh: cloud-in-cell deposition and bilinear field
interpolation on a uniform 2-D grid, for particle-in-cell codes."""
import numpy as np
import numpy.typing as npt

__version__: str
__f2py_numpy_version__: str

class _tavmesh_error(Exception):
    """Raised when a given extent disagrees with an array's shape; its class name is error."""

def deposit_cic(
    x_min: float,
    y_min: float,
    dx: float,
    dy: float,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    q: float,
    rho: npt.NDArray[np.float64],
    nx: int | None = None,
    ny: int | None = None,
    n_particles: int | None = None,
) -> None:
    """Adds the cloud-in-cell charge of the particles (x, y), each of charge q, into the
    column-major float64 grid rho, whose node (i, j) lies at (x_min + i*dx, y_min + j*dy)."""

def interpolate_electric_field(
    x_min: float,
    x_max: float,
    y_min: float,
    y_max: float,
    x_particles: npt.ArrayLike,
    y_particles: npt.ArrayLike,
    ex_grid: npt.ArrayLike,
    ey_grid: npt.ArrayLike,
    nx: int | None = None,
    ny: int | None = None,
    n_particles: int | None = None,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The fields ex_grid and ey_grid, given at the nodes spanning [x_min, x_max] x
    [y_min, y_max], at the particles (x_particles, y_particles): (ex_interp, ey_interp),
    zero for particles outside the grid."""
