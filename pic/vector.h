// What the vector bodies share: the run of a call in groups of a body's
// width, the pipeline whose stages overlap later groups' divisions with
// earlier groups' use of the grid, the sums and products that keep the first
// operand's NaN, and the prefetch of a cell's nodes. Each is inlined into the
// functions of the body that includes it, and compiled there for the body's
// instruction set: none of it is a function of its own.
#ifndef TAVMESH_VECTOR_H
#define TAVMESH_VECTOR_H

#include <algorithm>
#include <cstdint>

#include "kernels.h"

namespace tavmesh::vector {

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
template <Lag lag, typename Stages> [[gnu::always_inline]] inline void pipeline(Stages &stages, int32_t groups)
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
// Compiled for the instruction set that the including body names as
// TAVMESH_VECTOR_TARGET, whose vectors they take and return.
template <typename V> [[gnu::always_inline, gnu::target(TAVMESH_VECTOR_TARGET)]] inline V add_first(V a, V b)
{
    V sum;
    asm("vaddpd %2, %1, %0" : "=v"(sum) : "v"(a), "vm"(b));
    return sum;
}

template <typename V> [[gnu::always_inline, gnu::target(TAVMESH_VECTOR_TARGET)]] inline V mul_first(V a, V b)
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

}  // namespace tavmesh::vector

#endif
