// What the kernel bodies share: the grid record, the cell rule, the inside
// test, the call records, x86's NaN, the dispatch's reading of a call that the
// bodies' rules take, and the interface through which the dispatch offers a
// call to a body.
//
// Fixed, because the results are fixed to the last bit, in every body:
// - each particle's operations, in the order and grouping of pic/steps.h,
//   which every body runs, each rounded on its own: no fused multiply-add, no
//   reassociation, no reciprocal in place of a division;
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

#include <bit>
#include <cstdint>
#include <span>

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

// The NaN that x86 gives of a + b and of a * b where the result is a NaN: the
// first operand's NaN made quiet, else the second's, else, for an invalid
// operation (inf - inf, 0 * inf), the "indefinite" NaN, whose sign is set.
// Every body gives it on every CPU. Off x86 the hardware has rules of its own
// (AArch64's NaN of an invalid operation has its sign clear, and it passes on
// a signalling NaN before a quiet one, whichever operand it is), so a body
// there puts this NaN in place of the one that comes out, on a path that no
// other result takes.
[[gnu::cold, gnu::noinline]] inline double x86_nan(double a, double b)
{
    constexpr uint64_t quiet = uint64_t{1} << 51, indefinite = 0xfff8000000000000;
    if (a != a)
        return std::bit_cast<double>(std::bit_cast<uint64_t>(a) | quiet);
    if (b != b)
        return std::bit_cast<double>(std::bit_cast<uint64_t>(b) | quiet);
    return std::bit_cast<double>(indefinite);
}

// a + b and a * b with x86's NaN, off x86: a NaN that comes out is replaced,
// a branch that no other result takes.
inline double x86_sum(double a, double b)
{
    const double sum = a + b;
    return sum == sum ? sum : x86_nan(a, b);
}

inline double x86_product(double a, double b)
{
    const double product = a * b;
    return product == product ? product : x86_nan(a, b);
}

// Each kernel's arithmetic one particle at a time on the particles [begin,
// end) of a call, each reading its inputs after the writes of the particles
// before it: the whole of the scalar body's run (pic/scalar.cpp), and the
// particles that a vector body leaves before and after its groups.
void one_at_a_time(const Deposit &, int32_t begin, int32_t end);
void one_at_a_time(const Interpolation &, int32_t begin, int32_t end);

/* The dispatch's reading of a call */

// The order of a call's particles, from its first ones inside the grid. In
// scattered order most of them lie more than a row of cells away from the one
// before; in dense cell order four in five or more stay in the cell of the one
// before, and in sparse cell order (up to about five particles per cell) more
// move on. A call of fewer than 1024 particles is not sampled: the sample would
// cost more than any body's choice could save.
enum class Order : uint8_t { unsampled, scattered, dense_cells, sparse_cells };

// The data caches that the bodies' rules weigh a call's grids against: the
// core's own level 2, and the last level, the largest, which on AMD is the one
// the core's complex shares.
struct Caches {
    int64_t level_2, last_level;
};

// A call as the dispatch reads it, once, before it offers the call to the
// bodies: the order of its particles, the bytes of the grids it reads (rho, or
// ex_grid and ey_grid together; a double, since the largest pass any integer
// type, exact below 2^53 bytes and beyond that far past any cache), and the
// CPU's caches.
struct Reading {
    Order order;
    double grid_bytes;
    Caches caches;
};

// The dispatch's reading of a call on a CPU with these caches
// (pic/tavmesh.cpp), and the caches as this CPU describes them, asked once as
// the module is loaded.
Reading reading_of(const Deposit &, const Caches &);
Reading reading_of(const Interpolation &, const Caches &);
extern const Caches described_caches;

// How the deposition's shares reach the nodes, in particle order
// (pic/vector.h). held_cells keeps a cell's four nodes in registers while
// consecutive particles stay in it, as they do in dense cell order.
// node_by_node reads, adds to and writes each node on its own: where particles
// in cell order share nodes with the one before from a neighbouring cell, as
// they do at a few particles per cell or fewer, the load of a node pair that
// overlaps the pair just stored must wait for that store to reach the cache,
// and the branch on each change of cell goes one way or the other at random.
// pairs reads, adds to and writes each particle's two node pairs, with nothing
// to track between particles: in scattered order consecutive particles share
// no nodes, and every instruction spent per particle shortens the reach of the
// out-of-order window over the misses.
enum class Updates : uint8_t { held_cells, node_by_node, pairs };

/* The bodies */

// A body: whether it runs on this CPU, its rules, and the two kernels on a
// call. How a body goes through memory is its own and never changes the
// results. A body with more than one way (its traversals, numbered from 0), or
// one that leaves some calls to the bodies after it, has a rule for each
// kernel, which gives the traversal that suits a call from the dispatch's
// reading of it, or `declined`, which leaves the call to the next body of the
// list that runs here; the tests run each traversal in turn. A body without a
// rule (null) takes every call in its traversal 0, and the dispatch reads
// nothing of the call for it.
//
// What runs on every call, the dispatch and each body's test of the CPU, its
// rules, its entries and the rules' readings, is marked hot, which places it
// together, apart from the kernels' loops, each of which starts a page of its
// own: where these functions lay between the loops, a call from Python of 16
// particles took 5% longer.
constexpr int declined = -1;

struct Body {
    const char *name;
    bool (*runs_here)();
    int lanes;  // how many particles it takes at once
    int deposit_traversals, interpolation_traversals;
    int (*deposit_rule)(const Reading &);
    int (*interpolation_rule)(const Reading &);
    void (*deposit)(const Deposit &, int traversal);
    void (*interpolate)(const Interpolation &, int traversal);
};

// Each body's width in lanes, from the list of pic/bodies.h.
namespace lanes {
#define TAVMESH_BODY(name, width, needs) inline constexpr int name = width;
#include "bodies.h"
#undef TAVMESH_BODY
}  // namespace lanes

// Each body of the list, defined in its own file, under a plain symbol of its
// own, tavmesh_NAME_body: the test program's link hands the dispatch's
// references to each body to a stand-in that counts its calls (meson.build).
#define TAVMESH_BODY(name, width, needs) extern const Body name##_body asm("tavmesh_" #name "_body");
#include "bodies.h"
#undef TAVMESH_BODY

// Every body of this build, in the list's order, so that the first one that
// runs here is the one chosen; the scalar body comes last.
std::span<const Body *const> bodies();
const Body &chosen_body();

// The two kernels as the exported symbols take them, on the given body in the
// given traversal, or in `its_choice`: the call offered, as the dispatch
// offers it, to that body and to those after it in the list that run here. The
// exported symbols offer it to the list's first body, and so to every body of
// the list that runs here, in turn, the chosen one first.
constexpr int its_choice = -2;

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
