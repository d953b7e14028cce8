// The particle-grid kernels. Every result is fixed to the last bit: each
// operation is rounded on its own, in the order and grouping written here, so
// the file is compiled without contraction into fused multiply-adds.
#include "tavmesh.h"

#include <algorithm>
#include <cstdint>

namespace {

// The cell of a quotient (x - x_min) / dx: truncated toward zero, not floored,
// so a particle less than one spacing before the first node still lands in
// cell 0. A NaN, an infinity or a truncation outside the 32-bit range gives
// INT32_MIN, which no inside test accepts; the bounds are tested first because
// converting such a value is undefined in C++.
inline int32_t cell_index(double quotient)
{
    if (quotient > -2147483649.0 && quotient < 2147483648.0)
        return static_cast<int32_t>(quotient);
    return INT32_MIN;
}

// Whether cell index i has both of its nodes among the n nodes of an axis.
// The bound is formed in 64 bits so that no extent can overflow it.
inline bool in_cells(int32_t i, int32_t n)
{
    return i >= 0 && i < int64_t{n} - 1;
}

}  // namespace

extern "C" void deposit_cic_(const int32_t *nx, const int32_t *ny,
                             const double *x_min, const double *y_min,
                             const double *dx, const double *dy,
                             const double *x, const double *y,
                             const double *q, const int32_t *n_particles,
                             double *rho)
{
    const int32_t nodes_x = *nx, nodes_y = *ny, count = *n_particles;
    if (count <= 0)
        return;
    const double x0 = *x_min, y0 = *y_min, hx = *dx, hy = *dy, charge = *q;
    // Offsets of node (i, j) are i + j*S in 64 bits: the grid may hold more
    // than 2^31 nodes.
    const int64_t stride = std::max(nodes_x, 0);

    for (int32_t p = 0; p < count; ++p) {
        const double xq = (x[p] - x0) / hx;
        const double yq = (y[p] - y0) / hy;
        const int32_t i = cell_index(xq), j = cell_index(yq);
        if (!in_cells(i, nodes_x) || !in_cells(j, nodes_y))
            continue;
        const double wx = xq - i, wy = yq - j;
        const double a0 = (1.0 - wx) * charge, a1 = wx * charge;
        double *node = rho + (i + j * stride);
        node[0] += a0 * (1.0 - wy);
        node[1] += a1 * (1.0 - wy);
        node[stride] += a0 * wy;
        node[stride + 1] += a1 * wy;
    }
}

extern "C" void interpolate_electric_field_(const int32_t *nx, const int32_t *ny,
                                            const int32_t *n_particles,
                                            const double *x_min, const double *x_max,
                                            const double *y_min, const double *y_max,
                                            const double *x_particles,
                                            const double *y_particles,
                                            const double *ex_grid, const double *ey_grid,
                                            double *ex_interp, double *ey_interp)
{
    const int32_t nodes_x = *nx, nodes_y = *ny;
    const double x0 = *x_min, y0 = *y_min;
    // Once per call; with a single node on an axis this divides by zero, and
    // the resulting infinity or NaN puts every particle outside.
    const double hx = (*x_max - x0) / static_cast<double>(int64_t{nodes_x} - 1);
    const double hy = (*y_max - y0) / static_cast<double>(int64_t{nodes_y} - 1);
    const int32_t count = *n_particles;
    if (count <= 0)
        return;
    const int64_t stride = std::max(nodes_x, 0);

    for (int32_t p = 0; p < count; ++p) {
        const double xp = x_particles[p], yp = y_particles[p];
        const int32_t i = cell_index((xp - x0) / hx), j = cell_index((yp - y0) / hy);
        if (!in_cells(i, nodes_x) || !in_cells(j, nodes_y)) {
            ex_interp[p] = 0.0;
            ey_interp[p] = 0.0;
            continue;
        }
        // The fractions are measured from the node's own position, not taken
        // as the quotient's remainder.
        const double x_rel = (xp - (i * hx + x0)) / hx;
        const double y_rel = (yp - (j * hy + y0)) / hy;
        const double w00 = (1.0 - x_rel) * (1.0 - y_rel), w10 = x_rel * (1.0 - y_rel);
        const double w01 = (1.0 - x_rel) * y_rel, w11 = x_rel * y_rel;
        const int64_t node = i + j * stride;
        ex_interp[p] = ((ex_grid[node] * w00 + ex_grid[node + 1] * w10) +
                        ex_grid[node + stride] * w01) + ex_grid[node + stride + 1] * w11;
        ey_interp[p] = ((ey_grid[node] * w00 + ey_grid[node + 1] * w10) +
                        ey_grid[node + stride] * w01) + ey_grid[node + stride + 1] * w11;
    }
}
