"""A build's two kernels through their exported symbols, called as a C or Fortran program
calls them: every argument by address, in the symbols' order, None for a null pointer."""
import ctypes


def _by_address(kind, value):
    return None if value is None else ctypes.byref(kind(value))


def address(array):
    """The address of an array's first element, for a C function; None, a null pointer."""
    return None if array is None else ctypes.c_void_p(array.ctypes.data)


class ExportedKernels:
    """deposit_cic_ and interpolate_electric_field_ of the module file at path."""

    def __init__(self, path):
        library = ctypes.CDLL(str(path))
        self._deposit = library.deposit_cic_
        self._interpolate = library.interpolate_electric_field_
        self._deposit.restype = self._interpolate.restype = None

    def deposit_cic(self, nx, ny, x_min, y_min, dx, dy, x, y, q, n_particles, rho):
        i32, f64 = ctypes.c_int32, ctypes.c_double
        self._deposit(_by_address(i32, nx), _by_address(i32, ny),
                      *(_by_address(f64, v) for v in (x_min, y_min, dx, dy)),
                      address(x), address(y), _by_address(f64, q), _by_address(i32, n_particles),
                      address(rho))

    def interpolate_electric_field(self, nx, ny, n_particles, x_min, x_max, y_min, y_max,
                                   x_particles, y_particles, ex_grid, ey_grid, ex_interp,
                                   ey_interp):
        i32, f64 = ctypes.c_int32, ctypes.c_double
        self._interpolate(*(_by_address(i32, v) for v in (nx, ny, n_particles)),
                          *(_by_address(f64, v) for v in (x_min, x_max, y_min, y_max)),
                          *(address(a) for a in (x_particles, y_particles, ex_grid, ey_grid,
                                               ex_interp, ey_interp)))
