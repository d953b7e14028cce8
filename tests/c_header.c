/* The exported symbols from C: this file, compiled as C99, includes the module's
   header and calls both kernels by address as a C or Fortran program would. Exits
   with status 1 on a wrong result. */
#include <stdio.h>

#include "tavmesh.h"

int main(void)
{
    /* A particle at (1.25, 0.5) in the 4 x 4 grid of unit spacing from the origin. */
    const int32_t nx = 4, ny = 4, one = 1;
    const double x_min = 0.0, y_min = 0.0, dx = 1.0, dy = 1.0, q = 2.0, x = 1.25, y = 0.5;
    double rho[16] = {0.0};
    deposit_cic_(&nx, &ny, &x_min, &y_min, &dx, &dy, &x, &y, &q, &one, rho);
    /* Column-major: node (i, j) at i + 4 j. */
    const int deposited = rho[1] == 0.75 && rho[2] == 0.25 && rho[5] == 0.75 && rho[6] == 0.25;

    /* A field that is i + 10 j at node (i, j), which bilinear weights give exactly. */
    double ex_grid[16], ey_grid[16], ex = -1.0, ey = -1.0;
    for (int k = 0; k < 16; ++k) {
        ex_grid[k] = (k % 4) + 10.0 * (k / 4);
        ey_grid[k] = -ex_grid[k];
    }
    const double x_max = 3.0, y_max = 3.0;
    interpolate_electric_field_(&nx, &ny, &one, &x_min, &x_max, &y_min, &y_max, &x, &y,
                                ex_grid, ey_grid, &ex, &ey);
    const int interpolated = ex == 6.25 && ey == -6.25;

    printf("deposit from C: %s; interpolation from C: %s\n", deposited ? "right" : "WRONG",
           interpolated ? "right" : "WRONG");
    return deposited && interpolated ? 0 : 1;
}
