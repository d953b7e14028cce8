// What runs a kernel's arithmetic (pic/steps.h) over a call, in groups of a
// body's width: the groups themselves, the pipeline whose stages overlap later
// groups' divisions with earlier groups' use of the grid, the deposition's
// node updates in particle order, and the prefetch of a cell's nodes. It names
// no instruction set: it works through the body's operations (pic/steps.h says
// which), and each body that includes it has its own copy, compiled for the
// instructions that the body names as TAVMESH_VECTOR_TARGET where it names
// any, in an unnamed namespace, so that the linker never takes one body's copy
// of a function for another's, whose CPU may lack the instructions.
#ifndef TAVMESH_VECTOR_H
#define TAVMESH_VECTOR_H

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "kernels.h"

#ifdef TAVMESH_VECTOR_TARGET
#define TAVMESH_VECTOR [[gnu::target(TAVMESH_VECTOR_TARGET)]]
#else
#define TAVMESH_VECTOR
#endif

namespace tavmesh::vector {
namespace {

/* The groups */

// Where a group's every lane holds a particle of the call, as in the groups
// that in_groups gives: no lane to leave out.
struct All {};

// Whole groups of `lanes` particles from the call's particle `first` on.
template <int lanes> struct From {
    int32_t first;

    int32_t start(int32_t k) const { return first + lanes * k; }
    All live(int32_t, int32_t) const { return {}; }
};

// Where y lies part of the way past a boundary of the body's vectors, as
// malloc leaves large blocks 16 bytes past one, some of its vectors straddle
// two cache lines: for four lanes' scattered interpolation every other one,
// which took up to 1.9 times as long then (1024 x 1024 grids), and deposition
// about 6% longer. The particles before y's first boundary go one at a time,
// so that no vector load of y straddles a line; x, made as y was, mostly lies
// as y does. Those after the last whole group go one at a time too.
template <int lanes, typename Call, typename Groups> void in_groups(const Call &call, Groups groups_from)
{
    constexpr uintptr_t vector_bytes = lanes * sizeof(double);
    const auto past_boundary = reinterpret_cast<uintptr_t>(call.y) % vector_bytes;
    const auto before = static_cast<int32_t>((vector_bytes - past_boundary) % vector_bytes / sizeof(double));
    const int32_t first = std::min(call.n, before), groups = (call.n - first) / lanes;
    one_at_a_time(call, 0, first);
    groups_from(first, groups);
    one_at_a_time(call, first + lanes * groups, call.n);
}

/* The pipeline */

// How many groups a group's cells and its use of the grid come after its
// quotients; the ring holds the groups in between. With no lag, each group's
// stages run in turn, before the next group's.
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
    if constexpr (lag.grid == 0) {
        for (int32_t g = 0; g < groups; ++g) {
            typename Stages::Group group;
            stages.find_quotients(group, g);
            stages.find_cells(group, g);
            stages.use_grid(group, g);
        }
    }
    else {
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

// The updates that suit particles in this order (pic/kernels.h says why);
// particles not sampled are taken to be in dense cell order, where the held
// cells cost least.
constexpr Updates updates_for(Order order)
{
    return order == Order::scattered      ? Updates::pairs
           : order == Order::sparse_cells ? Updates::node_by_node
                                          : Updates::held_cells;
}

// Each takes a body's group of particles, which holds, by lane, each
// particle's node offset (-1 when outside, which the updates skip) and its
// shares: as two pairs of adjacent nodes, those of (i, j) and (i + 1, j) in
// `low` and those of (i, j + 1) and (i + 1, j + 1) in `high`, and node by node
// as the four corners' in turn, in `share`.
template <typename Group> constexpr int lanes_of = std::extent_v<decltype(Group::node)>;

// The node updates run in particle order. While particles follow each other
// in one cell, as they do in a grid kept sorted, the cell's two node pairs
// stay in registers and collect the same sums in the same order as a read,
// add and write of each node would; they are written back when the cell
// changes.
template <typename Ops> struct HeldCell {
    int64_t node = -1;  // -1 while no cell is held
    typename Ops::Pair low, high;
};

template <typename Ops>
TAVMESH_VECTOR inline void hold(double *rho, int64_t stride, HeldCell<Ops> &held, int64_t node)
{
    if (held.node >= 0) {
        Ops::store_pair(rho + held.node, held.low);
        Ops::store_pair(rho + held.node + stride, held.high);
    }
    held.node = node;
    if (node >= 0) {
        held.low = Ops::load_pair(rho + node);
        held.high = Ops::load_pair(rho + node + stride);
    }
}

template <typename Ops, typename Group>
TAVMESH_VECTOR inline void deposit_updates(const Deposit &d, const Group &g, HeldCell<Ops> &held)
{
    for (int lane = 0; lane < lanes_of<Group>; ++lane) {
        const int64_t node = g.node[lane];
        if (node < 0)
            continue;
        if (node != held.node)
            hold(d.rho, d.grid.stride, held, node);
        held.low = Ops::add_first(held.low, g.low[lane]);
        held.high = Ops::add_first(held.high, g.high[lane]);
    }
}

// The same updates pair by pair, with no cell held: each particle's two node
// pairs read, added to and written.
template <typename Ops> TAVMESH_VECTOR inline void add_to_pair(double *pair, typename Ops::Pair shares)
{
    Ops::store_pair(pair, Ops::add_first(Ops::load_pair(pair), shares));
}

template <typename Ops, typename Group>
TAVMESH_VECTOR inline void deposit_pair_updates(const Deposit &d, const Group &g)
{
    for (int lane = 0; lane < lanes_of<Group>; ++lane) {
        const int64_t node = g.node[lane];
        if (node < 0)
            continue;
        add_to_pair<Ops>(d.rho + node, g.low[lane]);
        add_to_pair<Ops>(d.rho + node + d.grid.stride, g.high[lane]);
    }
}

// The same updates node by node, without holding cells: each node's read
// finds the write of the particle before whole, whichever neighbouring cell
// that particle was in.
template <typename Ops, typename Group>
TAVMESH_VECTOR inline void deposit_node_updates(const Deposit &d, const Group &g)
{
    const int64_t stride = d.grid.stride;
    for (int lane = 0; lane < lanes_of<Group>; ++lane) {
        const int64_t node = g.node[lane];
        if (node < 0)
            continue;
        Ops::add_to_node(d.rho + node, g.share[0][lane]);
        Ops::add_to_node(d.rho + node + 1, g.share[1][lane]);
        Ops::add_to_node(d.rho + node + stride, g.share[2][lane]);
        Ops::add_to_node(d.rho + node + stride + 1, g.share[3][lane]);
    }
}

}  // namespace
}  // namespace tavmesh::vector

#endif
