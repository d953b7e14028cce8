// What the kernel bodies share: the grid record, the cell rule, the inside
// test and the interface through which the dispatch runs a body.
//
// Fixed, because the results are fixed to the last bit, in every body:
// - each particle's operations, in the order and grouping of the scalar body,
//   each rounded on its own: no fused multiply-add, no reassociation, no
//   reciprocal in place of a division;
// - where two NaNs can meet (a node and a share, a grid value and a weight,
//   two products), the first operand's NaN, made quiet, as x86 gives it: the
//   operands keep the written order, which a compiler, taking + and * as
//   commutative, would not otherwise keep;
// - the cell rule below: the index is an integer, so the cell 0 of a quotient
//   of -0.0 or in (-1, 0) is +0.0 wherever the index takes part in arithmetic;
// - the deposition's node updates in particle order, each a read, one addition
//   and a write of the node;
// - the interpolation's +0.0 for every particle outside.
// Free: how many particles a body takes at once and how deep its pipeline is,
// which registers hold what, how it loads corners and holds nodes between
// particles, and what it computes for an outside particle, provided that it
// writes nothing for it (deposition) or +0.0 (interpolation).
#ifndef TAVMESH_KERNELS_H
#define TAVMESH_KERNELS_H

#include <cstdint>
#include <optional>
#include <span>

#if defined(__x86_64__) && !defined(TAVMESH_SCALAR_ONLY)
#define TAVMESH_AVX2 1
#endif

namespace tavmesh {

// Node (i, j) of a grid lies at (x_min + i*dx, y_min + j*dy) and at offset
// i + j*stride, formed in 64 bits: a grid may hold more than 2^31 nodes. The
// bodies run only on grids with two nodes or more on each axis.
struct Grid {
    int32_t nx, ny;
    double x_min, y_min, dx, dy;
    int64_t stride;
};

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

// Whether cell (i, j) has all four of its corner nodes in the grid.
inline bool inside(int32_t i, int32_t j, const Grid &g)
{
    return i >= 0 && i < g.nx - 1 && j >= 0 && j < g.ny - 1;
}

// How a body goes through memory in one call, which the dispatch chooses from
// the call's grid and first particles; it never changes the results.
// - prefetch: fetch the lines of the node pairs that later particles will use
//   before they are needed, both lines where a pair straddles two, which pays
//   where particles in scattered order meet grids much larger than the cache,
//   and only adds work otherwise.
// - updates (deposition): how the shares reach the nodes, in particle order.
//   held_cells keeps a cell's four nodes in registers while consecutive
//   particles stay in it, as they do in dense cell order. node_by_node reads,
//   adds to and writes each node on its own: where particles in cell order
//   share nodes with the one before from a neighbouring cell, as they do at a
//   few particles per cell or fewer, the load of a node pair that overlaps the
//   pair just stored must wait for that store to reach the cache, and the
//   branch on each change of cell goes one way or the other at random. pairs
//   reads, adds to and writes each particle's two node pairs, with nothing to
//   track between particles: in scattered order consecutive particles share no
//   nodes, and every instruction spent per particle shortens the reach of the
//   out-of-order window over the misses.
enum class Updates : uint8_t { held_cells, node_by_node, pairs };

struct Traversal {
    bool prefetch = false;
    Updates updates = Updates::held_cells;
};

struct Deposit {
    Grid grid;
    const double *x, *y;
    double q;
    double *rho;
    Traversal traversal;
};

struct Interpolation {
    Grid grid;
    const double *x, *y, *ex_grid, *ey_grid;
    double *ex, *ey;
    Traversal traversal;
};

// A body computes the particles [begin, end) of a call.
struct Body {
    const char *name;
    bool (*runs_here)();
    void (*deposit)(const Deposit &, int32_t begin, int32_t end);
    void (*interpolate)(const Interpolation &, int32_t begin, int32_t end);
};

extern const Body scalar_body;  // runs everywhere
#ifdef TAVMESH_AVX2
extern const Body avx2_body;
#endif

// Every body of this build, in priority order, so that the first one that
// runs here is the one chosen; the scalar body comes last.
std::span<const Body *const> bodies();
const Body &chosen_body();

// The two kernels, run on the given body in the given traversal, or in the
// one that suits the call where none is given; the exported symbols run them
// on the chosen body, in the traversal that suits the call.
void deposit_cic(const Body &body, std::optional<Traversal> traversal, const int32_t *nx,
                 const int32_t *ny, const double *x_min, const double *y_min, const double *dx,
                 const double *dy, const double *x, const double *y, const double *q,
                 const int32_t *n_particles, double *rho);
void interpolate_electric_field(const Body &body, std::optional<Traversal> traversal,
                                const int32_t *nx, const int32_t *ny,
                                const int32_t *n_particles, const double *x_min,
                                const double *x_max, const double *y_min, const double *y_max,
                                const double *x_particles, const double *y_particles,
                                const double *ex_grid, const double *ey_grid, double *ex_interp,
                                double *ey_interp);

}  // namespace tavmesh

#endif
