// What the kernel bodies share: the grid record, the cell rule, the inside
// test, the call records, the scalar arithmetic and the interface through
// which the dispatch runs a body.
//
// Fixed, because the results are fixed to the last bit, in every body:
// - each particle's operations, in the order and grouping of the scalar body,
//   each rounded on its own: no fused multiply-add, no reassociation, no
//   reciprocal in place of a division;
// - where two NaNs can meet (a node and a share, a grid value and a weight,
//   two products), the first operand's NaN, made quiet, as x86 gives it: the
//   operands keep the written order, which a compiler, taking + and * as
//   commutative, would not otherwise keep;
// - where an operation makes a NaN of numbers (inf - inf, 0 * inf), x86's
//   "indefinite" NaN, its sign set: on every CPU, x86's NaNs;
// - the cell rule below: the index is an integer, so the cell 0 of a quotient
//   of -0.0 or in (-1, 0) is +0.0 wherever the index takes part in arithmetic;
// - the deposition's node updates in particle order, each a read, one addition
//   and a write of the node;
// - the interpolation's +0.0 for every particle outside.
// Free: how many particles a body takes at once, how deep its pipeline is and
// how it goes through memory, which registers hold what, how it loads corners
// and holds nodes between particles, and what it computes for an outside
// particle, provided that it writes nothing for it (deposition) or +0.0
// (interpolation). Those choices, and the tuning behind them, are each body's
// own.
#ifndef TAVMESH_KERNELS_H
#define TAVMESH_KERNELS_H

#include <cstdint>
#include <span>

#if defined(__x86_64__) && !defined(TAVMESH_SCALAR_ONLY)
#define TAVMESH_AVX2 1
// Defined by meson.build where the compiler can compile for AVX-512F, DQ, VL
// and BW; a build without it has the other bodies.
#ifdef TAVMESH_COMPILER_TARGETS_AVX512
#define TAVMESH_AVX512 1
#endif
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

// One call of a kernel: its grid, its n particles and its arrays.
struct Deposit {
    Grid grid;
    int32_t n;
    const double *x, *y;
    double q;
    double *rho;
};

struct Interpolation {
    Grid grid;
    int32_t n;
    const double *x, *y, *ex_grid, *ey_grid;
    double *ex, *ey;
};

// The scalar body's arithmetic on the particles [begin, end) of a call: what
// every body gives, and what a vector body runs before and after its vectors.
void scalar_run(const Deposit &, int32_t begin, int32_t end);
void scalar_run(const Interpolation &, int32_t begin, int32_t end);

// A body: whether it runs on this CPU, and the two kernels on a call. How a
// body goes through memory is its own and never changes the results; a body
// with more than one way (its traversals, numbered from 0) takes the one that
// suits the call when asked for `its_choice`, and the tests run each in turn.
constexpr int its_choice = -1;

struct Body {
    const char *name;
    bool (*runs_here)();
    int lanes;  // how many particles it takes at once
    int deposit_traversals, interpolation_traversals;
    void (*deposit)(const Deposit &, int traversal);
    void (*interpolate)(const Interpolation &, int traversal);
};

// Each body's width in lanes, from the list of pic/bodies.h.
namespace lanes {
#define TAVMESH_BODY(name, width) inline constexpr int name = width;
#include "bodies.h"
#undef TAVMESH_BODY
}  // namespace lanes

// Each body of the list, defined in its own file, under a plain symbol of its
// own, tavmesh_NAME_body: the test program's link hands the dispatch's
// references to each body to a stand-in that counts its calls (meson.build).
#define TAVMESH_BODY(name, width) extern const Body name##_body asm("tavmesh_" #name "_body");
#include "bodies.h"
#undef TAVMESH_BODY

// Every body of this build, in the list's order, so that the first one that
// runs here is the one chosen; the scalar body comes last.
std::span<const Body *const> bodies();
const Body &chosen_body();

// The two kernels as the exported symbols take them, run on the given body in
// the given traversal; the exported symbols run them on the chosen body, in
// its choice.
void deposit_cic(const Body &body, int traversal, const int32_t *nx, const int32_t *ny,
                 const double *x_min, const double *y_min, const double *dx, const double *dy,
                 const double *x, const double *y, const double *q, const int32_t *n_particles,
                 double *rho);
void interpolate_electric_field(const Body &body, int traversal, const int32_t *nx,
                                const int32_t *ny, const int32_t *n_particles,
                                const double *x_min, const double *x_max, const double *y_min,
                                const double *y_max, const double *x_particles,
                                const double *y_particles, const double *ex_grid,
                                const double *ey_grid, double *ex_interp, double *ey_interp);

}  // namespace tavmesh

#endif
