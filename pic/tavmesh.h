// The particle-grid kernels of tavmesh, exported unmangled under the names a
// Fortran compiler would give them: every argument by address, arrays in
// column-major order, extents as 32-bit signed integers.
#ifndef TAVMESH_H
#define TAVMESH_H

#include <cstdint>

#define TAVMESH_EXPORT __attribute__((visibility("default")))

extern "C" {

// Adds the cloud-in-cell charge of n_particles particles of charge q into the
// nx-by-ny grid rho, whose node (i, j) lies at (x_min + i*dx, y_min + j*dy).
TAVMESH_EXPORT void deposit_cic_(const int32_t *nx, const int32_t *ny,
                                 const double *x_min, const double *y_min,
                                 const double *dx, const double *dy,
                                 const double *x, const double *y,
                                 const double *q, const int32_t *n_particles,
                                 double *rho);

}

#endif
