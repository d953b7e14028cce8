// The AVX2 body's tuning as its tests see it: the ways the body can go
// through memory, their numbers behind the Body interface, and the rule that
// picks one for a call from the call itself and the CPU's caches. None of it
// changes the results.
#ifndef TAVMESH_AVX2_H
#define TAVMESH_AVX2_H

#include "kernels.h"

#ifdef TAVMESH_AVX2

namespace tavmesh::avx2 {

// How the deposition's shares reach the nodes, in particle order.
// held_cells keeps a cell's four nodes in registers while consecutive
// particles stay in it, as they do in dense cell order. node_by_node reads,
// adds to and writes each node on its own: where particles in cell order share
// nodes with the one before from a neighbouring cell, as they do at a few
// particles per cell or fewer, the load of a node pair that overlaps the pair
// just stored must wait for that store to reach the cache, and the branch on
// each change of cell goes one way or the other at random. pairs reads, adds
// to and writes each particle's two node pairs, with nothing to track between
// particles: in scattered order consecutive particles share no nodes, and
// every instruction spent per particle shortens the reach of the out-of-order
// window over the misses.
enum class Updates : uint8_t { held_cells, node_by_node, pairs };

// A way through memory. prefetch: fetch the lines of the node pairs that
// later particles will use before they are needed, both lines where a pair
// straddles two, which pays where particles in scattered order meet grids much
// larger than the cache, and only adds work otherwise. The interpolation makes
// no updates: its traversals differ only in prefetching.
struct Traversal {
    bool prefetch = false;
    Updates updates = Updates::held_cells;
    bool operator==(const Traversal &) const = default;
};

// Their numbers behind the Body interface: 3 * prefetch + updates for the
// deposition's six, prefetch alone for the interpolation's two.
constexpr int deposit_traversals = 6, interpolation_traversals = 2;

constexpr Traversal deposit_traversal(int number)
{
    return {number >= 3, static_cast<Updates>(number % 3)};
}

constexpr Traversal interpolation_traversal(int number)
{
    return {number == 1};
}

// The data caches that the rule weighs a call's grids against: the core's own
// level 2, and the last level, the largest, which on AMD is the one the core's
// complex shares.
struct Caches {
    int64_t level_2, last_level;
};

// The caches as this CPU describes them, asked once as the module is loaded.
extern const Caches described_caches;

// The traversal that suits the call on a CPU with these caches.
Traversal traversal_for(const Deposit &, const Caches &);
Traversal traversal_for(const Interpolation &, const Caches &);

}  // namespace tavmesh::avx2

#endif  // TAVMESH_AVX2

#endif
