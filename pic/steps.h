// Each kernel's arithmetic, written once: the stages of a group of particles,
// over the operations of a body (`Ops`), which each body defines for its
// instructions and its width, one lane for the scalar body. Every body runs
// these, so every body gives these bits.
//
// Arithmetic that no NaN can reach, or only one where one meets a number, is
// written with the vector's own operators: a compiler may swap the operands of
// + and *, and none of the bits changes. What the operations are:
// - `lanes`, and the types: `Vec`, a double a lane; `Mask`, whether a lane
//   passes a test; `Live`, which lanes of a group hold particles of the call
//   (vector::All where all do); `Offsets`, a 64-bit integer a lane; `Pair`,
//   two adjacent nodes, where the body updates nodes in pairs;
// - set(v), every lane v; load(array, p, live) and store(array, p, live, v),
//   the group from particle p on, which may start before the array's first
//   where a body masks lanes off;
// - within(mask, q, low, high), the lanes of the mask where low < q < high,
//   false for a NaN; cell(q, inside), q truncated toward zero, +0.0 for -0.0,
//   and 0 where not inside; offsets(v), the exact integers v as 64-bit ones;
//   zero_unless(inside, v), v where inside and +0.0 elsewhere;
// - add_first(a, b) and mul_first(a, b), a + b and a * b with x86's NaN
//   (x86_nan in pic/kernels.h), and add_to_node(node, share), the node's read,
//   add_first and write;
// - where the group's offsets and shares go for its use of the grid:
//   store_nodes(to, offsets, inside), with -1 where not inside, and
//   store_offsets(to, offsets); store_shares(to, v), a corner's share by
//   lane; store_pairs(to, a, b), lane k's (a, b) as pair k; load_pair and
//   store_pair, a pair of nodes;
// - corners(grid, node, stride, e), the four corner values of each lane's
//   cell, E00, E10, E01 and E11 in e[0] to e[3].
#ifndef TAVMESH_STEPS_H
#define TAVMESH_STEPS_H

#include <type_traits>

#include "kernels.h"
#include "vector.h"

namespace tavmesh::steps {
namespace {

using vector::HeldCell, vector::Lag, vector::prefetch_cell;

template <typename Ops> using Vec = typename Ops::Vec;

/* What both kernels share */

// The grid in vectors, made once per call.
template <typename Ops> struct Axes {
    Vec<Ops> x_min, y_min, dx, dy, last_x, last_y, stride;
};

template <typename Ops> TAVMESH_VECTOR inline Axes<Ops> axes(const Grid &g)
{
    return {Ops::set(g.x_min), Ops::set(g.y_min), Ops::set(g.dx),
            Ops::set(g.dy),    Ops::set(g.nx - 1), Ops::set(g.ny - 1),
            Ops::set(static_cast<double>(g.stride))};
}

// The cells of a group's particles, found in the floating-point domain:
// trunc(q) lies in [0, n - 2] exactly when -1 < q < n - 1, and a NaN fails
// both tests, so this is cell_index and inside. The truncated quotients are
// the cell indices as doubles, exact since they are below 2^31 in magnitude,
// once a quotient of -0.0 or in (-1, 0), which truncates to -0.0, has the
// integer index's +0.0. Particles outside, and lanes that hold none, get index
// 0, so that every offset formed from them stays inside the grid.
template <typename Ops> struct Cells {
    Vec<Ops> i, j;
    typename Ops::Mask inside;
};

template <typename Ops, typename Live>
TAVMESH_VECTOR inline Cells<Ops> locate(Vec<Ops> xq, Vec<Ops> yq, Live live, const Axes<Ops> &a)
{
    const Vec<Ops> before = Ops::set(-1.0);
    const auto inside = Ops::within(Ops::within(live, xq, before, a.last_x), yq, before, a.last_y);
    return {Ops::cell(xq, inside), Ops::cell(yq, inside), inside};
}

// Offsets i + j*stride of a group's nodes: an integer below the number of
// nodes, hence below 2^52 and exact in a double.
template <typename Ops>
TAVMESH_VECTOR inline typename Ops::Offsets offsets(const Cells<Ops> &c, const Axes<Ops> &a)
{
    return Ops::offsets(c.j * a.stride + c.i);
}

template <typename Ops, typename Live>
TAVMESH_VECTOR inline void quotients(const double *x, const double *y, const Axes<Ops> &a, int32_t p,
                                     Live live, Vec<Ops> &xq, Vec<Ops> &yq)
{
    xq = (Ops::load(x, p, live) - a.x_min) / a.dx;
    yq = (Ops::load(y, p, live) - a.y_min) / a.dy;
}

/* Charge deposition */

// A group of particles: which lanes hold the call's particles and their
// quotients, then what the updates of pic/vector.h take: each particle's node
// offset (-1 when outside or in no lane of the call) and its shares, as node
// pairs in lane order, or node by node, the four corners' in turn, by lane.
// Each way's group holds only its own shares: with both, eight lanes' held
// cells took 5% longer on particles in dense cell order. A group of pairs
// starts a 64-byte line of the pipeline's ring: four lanes' groups of 224
// bytes, every other one starting in the middle of a line, made the scattered
// deposition with prefetching take 5 to 13% longer (1024 x 1024 and 2048 x
// 2048 grids) than groups of 256 bytes, wherever the code lay.
template <typename Ops> struct LocatedGroup {
    [[no_unique_address]] typename Ops::Live live;
    Vec<Ops> xq, yq;
    int64_t node[Ops::lanes];
};
template <typename Ops> struct alignas(64) PairsGroup : LocatedGroup<Ops> {
    typename Ops::Pair low[Ops::lanes], high[Ops::lanes];
};
template <typename Ops> struct NodesGroup : LocatedGroup<Ops> {
    double share[4][Ops::lanes];
};
template <typename Ops, Updates updates>
using DepositGroup = std::conditional_t<updates == Updates::node_by_node, NodesGroup<Ops>, PairsGroup<Ops>>;

// The cell that the held cells' updates keep between groups, and nothing for
// the other updates.
struct NoCell {};
template <typename Ops, Updates updates>
using Held = std::conditional_t<updates == Updates::held_cells, HeldCell<Ops>, NoCell>;

// Inside, the quotients and the fractions are finite: the NaNs of q and of
// rho, and those that q's infinities make, come in at the products and the
// sums. Where the traversal asks for it, the nodes' lines are prefetched for
// the updates to come.
template <typename Ops, Updates updates, bool prefetch>
TAVMESH_VECTOR inline void deposit_shares(const Deposit &d, const Axes<Ops> &a, DepositGroup<Ops, updates> &g)
{
    const Vec<Ops> one = Ops::set(1.0), q = Ops::set(d.q);
    const Cells<Ops> c = locate(g.xq, g.yq, g.live, a);
    const Vec<Ops> wx = g.xq - c.i, wy = g.yq - c.j;
    const Vec<Ops> a0 = Ops::mul_first(one - wx, q), a1 = Ops::mul_first(wx, q);
    const Vec<Ops> below = one - wy;
    const Vec<Ops> c00 = Ops::mul_first(a0, below), c10 = Ops::mul_first(a1, below);
    const Vec<Ops> c01 = Ops::mul_first(a0, wy), c11 = Ops::mul_first(a1, wy);
    Ops::store_nodes(g.node, offsets(c, a), c.inside);
    if constexpr (prefetch) {
        for (const int64_t node : g.node) {
            if (node >= 0)
                prefetch_cell(d.rho, node, d.grid.stride);
        }
    }
    if constexpr (updates == Updates::node_by_node) {
        Ops::store_shares(g.share[0], c00), Ops::store_shares(g.share[1], c10);
        Ops::store_shares(g.share[2], c01), Ops::store_shares(g.share[3], c11);
    }
    else {
        Ops::store_pairs(g.low, c00, c10);
        Ops::store_pairs(g.high, c01, c11);
    }
}

template <typename Ops, typename Groups, Updates updates, bool prefetch> struct DepositStages {
    using Group = DepositGroup<Ops, updates>;
    const Deposit d;  // a copy of its own, which no store to rho can change
    const Axes<Ops> a;
    const Groups groups;
    [[no_unique_address]] Held<Ops, updates> held;

    TAVMESH_VECTOR void find_quotients(Group &g, int32_t k)
    {
        const int32_t p = groups.start(k);
        g.live = groups.live(p, d.n);
        quotients(d.x, d.y, a, p, g.live, g.xq, g.yq);
    }

    TAVMESH_VECTOR void find_cells(Group &g, int32_t) { deposit_shares<Ops, updates, prefetch>(d, a, g); }

    TAVMESH_VECTOR void use_grid(const Group &g, int32_t)
    {
        if constexpr (updates == Updates::held_cells)
            vector::deposit_updates(d, g, held);
        else if constexpr (updates == Updates::pairs)
            vector::deposit_pair_updates<Ops>(d, g);
        else
            vector::deposit_node_updates<Ops>(d, g);
    }
};

// The deposition of `count` groups, from the first that `groups` places on,
// through the pipeline of pic/vector.h with the body's lags; a cell still held
// at the end is written back.
template <typename Ops, Lag lag, Updates updates, bool prefetch, typename Groups>
[[gnu::always_inline]] TAVMESH_VECTOR inline void deposition(const Deposit &call, Groups groups,
                                                             int32_t count)
{
    DepositStages<Ops, Groups, updates, prefetch> stages{call, axes<Ops>(call.grid), groups, {}};
    vector::pipeline<lag>(stages, count);
    if constexpr (updates == Updates::held_cells)
        vector::hold(stages.d.rho, stages.d.grid.stride, stages.held, -1);
}

/* Field interpolation */

// A group of particles: their quotients, then the in-cell fractions measured
// from each cell's own node, which particles are inside, which lanes hold the
// call's particles, and the corner offsets. A particle outside, and a lane
// that holds none, reads the corners of cell (0, 0); an outside particle's
// results become +0.0. The vectors come first: with the mask of four lanes
// before them, scattered interpolation on 1024 x 1024 grids took a sixth
// longer. The offsets, stored as one vector, start a vector's boundary, where
// the store lies within one cache line.
template <typename Ops> struct InterpolationGroup {
    Vec<Ops> xq, yq, x_rel, y_rel;
    typename Ops::Mask inside;
    [[no_unique_address]] typename Ops::Live live;
    alignas(Vec<Ops>) int64_t node[Ops::lanes];
};

// The fractions are measured from the node's own position, not taken as the
// quotient's remainder. Inside, the one NaN that can arise in them is the
// node's position, 0 * inf where a spacing is infinite, which the weights pass
// on: every other operation here meets at most one NaN, which every CPU passes
// on made quiet, and makes none.
template <typename Ops, bool prefetch>
TAVMESH_VECTOR inline void interpolation_cells(const Interpolation &f, const Axes<Ops> &a, int32_t p,
                                               InterpolationGroup<Ops> &g)
{
    const Vec<Ops> xp = Ops::load(f.x, p, g.live), yp = Ops::load(f.y, p, g.live);
    const Cells<Ops> c = locate(g.xq, g.yq, g.live, a);
    g.x_rel = (xp - (Ops::mul_first(c.i, a.dx) + a.x_min)) / a.dx;
    g.y_rel = (yp - (Ops::mul_first(c.j, a.dy) + a.y_min)) / a.dy;
    g.inside = c.inside;
    Ops::store_offsets(g.node, offsets(c, a));
    if constexpr (prefetch) {
        for (const int64_t node : g.node) {
            prefetch_cell(f.ex_grid, node, f.grid.stride);
            prefetch_cell(f.ey_grid, node, f.grid.stride);
        }
    }
}

// ((E00*w00 + E10*w10) + E01*w01) + E11*w11 of one grid.
template <typename Ops> TAVMESH_VECTOR inline Vec<Ops> bilinear(const Vec<Ops> e[4], const Vec<Ops> w[4])
{
    return Ops::add_first(
        Ops::add_first(Ops::add_first(Ops::mul_first(e[0], w[0]), Ops::mul_first(e[1], w[1])),
                       Ops::mul_first(e[2], w[2])),
        Ops::mul_first(e[3], w[3]));
}

// Each particle reads its cell's ex_grid nodes and writes its ex before it
// reads the ey_grid nodes and writes its ey. Always inlined: GCC otherwise
// calls it, from each group's use of the grid, after clearing the upper halves
// of the vector registers, which the call's convention takes as lost, so that
// the grid's vectors are reloaded each time.
template <typename Ops>
[[gnu::always_inline]] TAVMESH_VECTOR inline void interpolation_sums(const Interpolation &f, int32_t p,
                                                                    const InterpolationGroup<Ops> &g)
{
    const Vec<Ops> one = Ops::set(1.0);
    const Vec<Ops> left = one - g.x_rel, below = one - g.y_rel;
    const Vec<Ops> w[4] = {left * below, g.x_rel * below, left * g.y_rel, g.x_rel * g.y_rel};
    Vec<Ops> e[4];
    Ops::corners(f.ex_grid, g.node, f.grid.stride, e);
    Ops::store(f.ex, p, g.live, Ops::zero_unless(g.inside, bilinear<Ops>(e, w)));
    Ops::corners(f.ey_grid, g.node, f.grid.stride, e);
    Ops::store(f.ey, p, g.live, Ops::zero_unless(g.inside, bilinear<Ops>(e, w)));
}

template <typename Ops, typename Groups, bool prefetch> struct InterpolationStages {
    using Group = InterpolationGroup<Ops>;
    const Interpolation f;  // a copy of its own, which no store of a result can change
    const Axes<Ops> a;
    const Groups groups;

    TAVMESH_VECTOR void find_quotients(Group &g, int32_t k)
    {
        const int32_t p = groups.start(k);
        g.live = groups.live(p, f.n);
        quotients(f.x, f.y, a, p, g.live, g.xq, g.yq);
    }

    TAVMESH_VECTOR void find_cells(Group &g, int32_t k)
    {
        interpolation_cells<Ops, prefetch>(f, a, groups.start(k), g);
    }

    TAVMESH_VECTOR void use_grid(const Group &g, int32_t k) { interpolation_sums(f, groups.start(k), g); }
};

// The interpolation of `count` groups, from the first that `groups` places on,
// through the pipeline of pic/vector.h with the body's lags.
template <typename Ops, Lag lag, bool prefetch, typename Groups>
[[gnu::always_inline]] TAVMESH_VECTOR inline void interpolation(const Interpolation &call, Groups groups,
                                                                int32_t count)
{
    InterpolationStages<Ops, Groups, prefetch> stages{call, axes<Ops>(call.grid), groups};
    vector::pipeline<lag>(stages, count);
}

}  // namespace
}  // namespace tavmesh::steps

#undef TAVMESH_VECTOR

#endif
