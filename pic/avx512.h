// The AVX-512 body's tuning as its tests see it: the ways the body can go
// through memory, their numbers behind the Body interface, and the rule that
// picks one for a call from the dispatch's reading of it, or declines the call
// where its ways do not pay. None of it changes the results.
#ifndef TAVMESH_AVX512_H
#define TAVMESH_AVX512_H

#include "kernels.h"

#ifdef TAVMESH_AVX512

namespace tavmesh::avx512 {

// The deposition's three ways of updating the nodes, numbered as Updates
// (pic/kernels.h), and the interpolation's one; none prefetches. Prefetching
// eight particles' node pairs at once took up to twice as long as prefetching
// none, where prefetching four at a time paid.
constexpr int deposit_traversals = 3, interpolation_traversals = 1;

// The rule's choice for a call: declined, or taken with these updates (the
// interpolation has only one way).
struct Choice {
    bool declined = false;
    Updates updates = Updates::held_cells;
    bool operator==(const Choice &) const = default;
};

// The choice for a call, from the dispatch's reading of it.
Choice for_deposit(const Reading &);
Choice for_interpolation(const Reading &);

}  // namespace tavmesh::avx512

#endif  // TAVMESH_AVX512

#endif
