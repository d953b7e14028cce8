// The particle-grid kernels of tavmesh, exported unmangled under the names a
// Fortran compiler would give them: every argument by address, arrays in
// column-major order, extents as 32-bit signed integers. C and C++ both include it.
#ifndef TAVMESH_H
#define TAVMESH_H

#include <stdint.h>

#define TAVMESH_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Adds the cloud-in-cell charge of n_particles particles of charge q into the
// nx-by-ny grid rho, whose node (i, j) lies at (x_min + i*dx, y_min + j*dy).
// x and y may lie in rho's memory, wholly or in part: each particle's position
// is then read at its turn, after the charge of the particles before it has
// been added, and the call takes the particles one at a time, which is slower.
TAVMESH_EXPORT void deposit_cic_(const int32_t *nx, const int32_t *ny,
                                 const double *x_min, const double *y_min,
                                 const double *dx, const double *dy,
                                 const double *x, const double *y,
                                 const double *q, const int32_t *n_particles,
                                 double *rho);

// Evaluates the nx-by-ny field grids ex_grid and ey_grid, whose nodes span
// [x_min, x_max] x [y_min, y_max], at n_particles particles by bilinear
// interpolation into ex_interp and ey_interp; zero for particles outside.
// ex_interp and ey_interp may share memory with each other, with the
// positions or with the grids: the call then takes the particles one at a
// time, which is slower, each after the writes of those before it, reading its
// position and its cell's ex_grid nodes, writing its ex_interp, then reading
// its ey_grid nodes and writing its ey_interp.
TAVMESH_EXPORT void interpolate_electric_field_(const int32_t *nx, const int32_t *ny,
                                                const int32_t *n_particles,
                                                const double *x_min, const double *x_max,
                                                const double *y_min, const double *y_max,
                                                const double *x_particles,
                                                const double *y_particles,
                                                const double *ex_grid, const double *ey_grid,
                                                double *ex_interp, double *ey_interp);

#ifdef __cplusplus
}
#endif

#endif
