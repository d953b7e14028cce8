// The exported kernels and the one place where a body is chosen: on every
// call, the first body of the list of pic/bodies.h that runs on this CPU,
// which then goes through memory in the way that suits the call; or, for a
// call that writes memory it also reads, the scalar body.
#include "tavmesh.h"

#include <algorithm>
#include <cstdint>

#include "kernels.h"

namespace tavmesh {

namespace {

constexpr const Body *by_priority[] = {
#define TAVMESH_BODY(name, width) &name##_body,
#include "bodies.h"
#undef TAVMESH_BODY
};

// Whether the `a_count` doubles from a and the `b_count` from b share a byte,
// from their addresses as integers: C++ orders the pointers of different
// arrays in no way it guarantees.
bool overlap(const double *a, int64_t a_count, const double *b, int64_t b_count)
{
    const auto a_begin = reinterpret_cast<uintptr_t>(a), b_begin = reinterpret_cast<uintptr_t>(b);
    return a_begin < b_begin + b_count * sizeof(double) && b_begin < a_begin + a_count * sizeof(double);
}

}  // namespace

std::span<const Body *const> bodies()
{
    return by_priority;
}

const Body &chosen_body()
{
    for (const Body *body : by_priority) {
        if (body->runs_here())
            return *body;
    }
    return scalar_body;
}

void deposit_cic(const Body &body, int traversal, const int32_t *nx, const int32_t *ny,
                 const double *x_min, const double *y_min, const double *dx, const double *dy,
                 const double *x, const double *y, const double *q, const int32_t *n_particles,
                 double *rho)
{
    const int32_t nodes_x = *nx, nodes_y = *ny, count = *n_particles;
    // Without two nodes on each axis there is no cell, and every particle is
    // skipped.
    if (count <= 0 || nodes_x < 2 || nodes_y < 2)
        return;
    const Grid g{nodes_x, nodes_y, *x_min, *y_min, *dx, *dy, nodes_x};
    // Positions in rho's memory change as the particles before them deposit.
    // Only the scalar body reads each at its particle's turn, after those
    // deposits; the vector bodies read them groups ahead.
    const int64_t nodes = int64_t{nodes_x} * nodes_y;
    const bool shared = overlap(x, count, rho, nodes) || overlap(y, count, rho, nodes);
    (shared ? scalar_body : body).deposit({g, count, x, y, *q, rho}, traversal);
}

void interpolate_electric_field(const Body &body, int traversal, const int32_t *nx,
                                const int32_t *ny, const int32_t *n_particles,
                                const double *x_min, const double *x_max, const double *y_min,
                                const double *y_max, const double *x_particles,
                                const double *y_particles, const double *ex_grid,
                                const double *ey_grid, double *ex_interp, double *ey_interp)
{
    const int32_t nodes_x = *nx, nodes_y = *ny;
    const double x0 = *x_min, y0 = *y_min;
    // Once per call; with a single node on an axis this divides by zero.
    const double dx = (*x_max - x0) / static_cast<double>(int64_t{nodes_x} - 1);
    const double dy = (*y_max - y0) / static_cast<double>(int64_t{nodes_y} - 1);
    const int32_t count = *n_particles;
    if (count <= 0)
        return;
    // Without two nodes on each axis there is no cell, and every particle gets
    // +0.0; the grids are not read.
    if (nodes_x < 2 || nodes_y < 2) {
        std::fill(ex_interp, ex_interp + count, 0.0);
        std::fill(ey_interp, ey_interp + count, 0.0);
        return;
    }
    const Grid g{nodes_x, nodes_y, x0, y0, dx, dy, nodes_x};
    // Results written over the positions, the grids or each other change what
    // later particles read, and which of two results stays. Only the scalar
    // body takes the particles one at a time, each reading its inputs after
    // the writes of those before it and writing its ex before its ey.
    const int64_t nodes = int64_t{nodes_x} * nodes_y;
    const auto meets_an_input = [&](const double *result) {
        return overlap(result, count, x_particles, count) || overlap(result, count, y_particles, count) ||
               overlap(result, count, ex_grid, nodes) || overlap(result, count, ey_grid, nodes);
    };
    const bool shared = meets_an_input(ex_interp) || meets_an_input(ey_interp) ||
                        overlap(ex_interp, count, ey_interp, count);
    (shared ? scalar_body : body)
        .interpolate({g, count, x_particles, y_particles, ex_grid, ey_grid, ex_interp, ey_interp},
                     traversal);
}

}  // namespace tavmesh

extern "C" void deposit_cic_(const int32_t *nx, const int32_t *ny, const double *x_min,
                             const double *y_min, const double *dx, const double *dy,
                             const double *x, const double *y, const double *q,
                             const int32_t *n_particles, double *rho)
{
    tavmesh::deposit_cic(tavmesh::chosen_body(), tavmesh::its_choice, nx, ny, x_min, y_min, dx,
                         dy, x, y, q, n_particles, rho);
}

extern "C" void interpolate_electric_field_(const int32_t *nx, const int32_t *ny,
                                            const int32_t *n_particles, const double *x_min,
                                            const double *x_max, const double *y_min,
                                            const double *y_max, const double *x_particles,
                                            const double *y_particles, const double *ex_grid,
                                            const double *ey_grid, double *ex_interp,
                                            double *ey_interp)
{
    tavmesh::interpolate_electric_field(tavmesh::chosen_body(), tavmesh::its_choice, nx, ny,
                                        n_particles, x_min, x_max, y_min, y_max, x_particles,
                                        y_particles, ex_grid, ey_grid, ex_interp, ey_interp);
}
