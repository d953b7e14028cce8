// The AVX2 body's tuning as its tests see it: the ways the body can go
// through memory, their numbers behind the Body interface, and the rule that
// picks one for a call from the dispatch's reading of it. None of it changes
// the results.
#ifndef TAVMESH_AVX2_H
#define TAVMESH_AVX2_H

#include "kernels.h"

#ifdef TAVMESH_AVX2

namespace tavmesh::avx2 {

// A way through memory: how the deposition's shares reach the nodes
// (pic/kernels.h), and whether to prefetch: fetch the lines of the node pairs
// that later particles will use before they are needed, both lines where a
// pair straddles two, which pays where particles in scattered order meet grids
// much larger than the cache, and only adds work otherwise. The interpolation
// makes no updates: its traversals differ only in prefetching.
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

// The traversal that suits a call, from the dispatch's reading of it.
Traversal for_deposit(const Reading &);
Traversal for_interpolation(const Reading &);

}  // namespace tavmesh::avx2

#endif  // TAVMESH_AVX2

#endif
