// What the vector bodies share: the run of a call in groups of a body's
// width, the pipeline whose stages overlap later groups' divisions with
// earlier groups' use of the grid, the sums and products that keep the first
// operand's NaN, the prefetch of a cell's nodes, and the deposition's node
// updates in particle order. Each body that includes it has its own copy,
// compiled for the instruction set that the body names as
// TAVMESH_VECTOR_TARGET: in an unnamed namespace, so that the linker never
// takes one body's copy of a function for another's, whose CPU may lack the
// instructions.
#ifndef TAVMESH_VECTOR_H
#define TAVMESH_VECTOR_H

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "kernels.h"

#define TAVMESH_VECTOR [[gnu::target(TAVMESH_VECTOR_TARGET)]]

namespace tavmesh::vector {
namespace {

// Where y lies part of the way past a boundary of the body's vectors, as
// malloc leaves large blocks 16 bytes past one, some of its vectors straddle
// two cache lines: for the AVX2 body's scattered interpolation every other
// one, which took up to 1.9 times as long then (1024 x 1024 grids), and
// deposition about 6% longer. The particles before y's first boundary go
// through the scalar body, so that no vector load of y straddles a line; x,
// made as y was, mostly lies as y does. Those after the last whole group go
// through it too.
template <int lanes, typename Call, typename Groups> void in_groups(const Call &call, Groups groups_from)
{
    constexpr uintptr_t vector_bytes = lanes * sizeof(double);
    const auto past_boundary = reinterpret_cast<uintptr_t>(call.y) % vector_bytes;
    const auto before = static_cast<int32_t>((vector_bytes - past_boundary) % vector_bytes / sizeof(double));
    const int32_t first = std::min(call.n, before), groups = (call.n - first) / lanes;
    scalar_run(call, 0, first);
    groups_from(first, groups);
    scalar_run(call, first + lanes * groups, call.n);
}

// How many groups a group's cells and its use of the grid come after its
// quotients; the ring holds the groups in between.
struct Lag {
    int32_t cells, grid;
};

// The three stages over `groups` groups, in a ring of lag.grid groups: the
// quotients; the cells and what follows from them; the use of the grid. The
// stages of different groups are independent, so the long chains of
// dependent divisions of later groups overlap the grid work of earlier ones.
// Always inlined, so that the stages are the caller's local object, whose
// members (the copy of the call, a held cell) stay in registers: through a
// pointer, any store to the grid might change them, and they are reloaded
// after each (held cells went through memory, and cell-sorted deposition took
// 1.7 times as long).
template <Lag lag, typename Stages>
[[gnu::always_inline]] TAVMESH_VECTOR inline void pipeline(Stages &stages, int32_t groups)
{
    typename Stages::Group ring[lag.grid];
    for (int32_t g = 0; g < groups + lag.grid; ++g) {
        if (g >= lag.grid)
            stages.use_grid(ring[(g - lag.grid) % lag.grid], g - lag.grid);
        if (g >= lag.cells && g - lag.cells < groups)
            stages.find_cells(ring[(g - lag.cells) % lag.grid], g - lag.cells);
        if (g < groups)
            stages.find_quotients(ring[g % lag.grid], g);
    }
}

// a + b and a * b, lane by lane, with the first operand's NaN where both are
// NaN: the instruction's rule, kept by writing the operands in their order,
// which a compiler, taking + and * as commutative, would not otherwise keep.
template <typename V> TAVMESH_VECTOR inline V add_first(V a, V b)
{
    V sum;
    asm("vaddpd %2, %1, %0" : "=v"(sum) : "v"(a), "vm"(b));
    return sum;
}

template <typename V> TAVMESH_VECTOR inline V mul_first(V a, V b)
{
    V product;
    asm("vmulpd %2, %1, %0" : "=v"(product) : "v"(a), "vm"(b));
    return product;
}

// Fetches the four nodes of a cell from node on, ahead of their use: the
// lines of both node pairs, and the second line of a pair that straddles two,
// as one pair in eight does. Always inlined: GCC takes a function of
// prefetches alone for one without effect, and drops its calls wherever it
// has not inlined it first, as at -O2.
[[gnu::always_inline]] inline void prefetch_cell(const double *grid, int64_t node, int64_t stride)
{
    const char *low = reinterpret_cast<const char *>(grid + node);
    const char *high = reinterpret_cast<const char *>(grid + node + stride);
    __builtin_prefetch(low);
    __builtin_prefetch(low + sizeof(double));
    __builtin_prefetch(high);
    __builtin_prefetch(high + sizeof(double));
}

/* The deposition's node updates */

// Each takes a body's group of particles, which holds, by lane, each
// particle's node offset (-1 when outside, which the updates skip) and its
// shares: as two pairs of adjacent nodes, those of (i, j) and (i + 1, j) in
// `low` and those of (i, j + 1) and (i + 1, j + 1) in `high`, and node by node
// as the four corners' in turn, in `share`.
template <typename Group> constexpr int lanes_of = std::extent_v<decltype(Group::node)>;

// The node updates run in particle order. While particles follow each other
// in one cell, as they do in a grid kept sorted, the cell's two node pairs
// stay in registers and collect the same sums in the same order as the scalar
// body's read, add and write of each node; they are written back when the
// cell changes.
struct HeldCell {
    int64_t node = -1;  // -1 while no cell is held
    __m128d low, high;
};

TAVMESH_VECTOR inline void hold(double *rho, int64_t stride, HeldCell &held, int64_t node)
{
    if (held.node >= 0) {
        _mm_storeu_pd(rho + held.node, held.low);
        _mm_storeu_pd(rho + held.node + stride, held.high);
    }
    held.node = node;
    if (node >= 0) {
        held.low = _mm_loadu_pd(rho + node);
        held.high = _mm_loadu_pd(rho + node + stride);
    }
}

template <typename Group> TAVMESH_VECTOR inline void deposit_updates(const Deposit &d, const Group &g, HeldCell &held)
{
    for (int lane = 0; lane < lanes_of<Group>; ++lane) {
        const int64_t node = g.node[lane];
        if (node < 0)
            continue;
        if (node != held.node)
            hold(d.rho, d.grid.stride, held, node);
        held.low = add_first(held.low, g.low[lane]);
        held.high = add_first(held.high, g.high[lane]);
    }
}

// The same updates pair by pair, with no cell held: each particle's two node
// pairs read, added to and written.
TAVMESH_VECTOR inline void add_to_pair(double *pair, __m128d shares)
{
    _mm_storeu_pd(pair, add_first(_mm_loadu_pd(pair), shares));
}

template <typename Group> TAVMESH_VECTOR inline void deposit_pair_updates(const Deposit &d, const Group &g)
{
    for (int lane = 0; lane < lanes_of<Group>; ++lane) {
        const int64_t node = g.node[lane];
        if (node < 0)
            continue;
        add_to_pair(d.rho + node, g.low[lane]);
        add_to_pair(d.rho + node + d.grid.stride, g.high[lane]);
    }
}

// The same updates node by node, without holding cells: each node's read
// finds the write of the particle before whole, whichever neighbouring cell
// that particle was in.
inline void add_to_node(double *node, const double &share)
{
    double sum = *node;
    asm("vaddsd %2, %1, %0" : "=x"(sum) : "x"(sum), "m"(share));
    *node = sum;
}

template <typename Group> TAVMESH_VECTOR inline void deposit_node_updates(const Deposit &d, const Group &g)
{
    const int64_t stride = d.grid.stride;
    for (int lane = 0; lane < lanes_of<Group>; ++lane) {
        const int64_t node = g.node[lane];
        if (node < 0)
            continue;
        add_to_node(d.rho + node, g.share[0][lane]);
        add_to_node(d.rho + node + 1, g.share[1][lane]);
        add_to_node(d.rho + node + stride, g.share[2][lane]);
        add_to_node(d.rho + node + stride + 1, g.share[3][lane]);
    }
}

}  // namespace
}  // namespace tavmesh::vector

#undef TAVMESH_VECTOR

#endif
