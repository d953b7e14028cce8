// The AVX-512 body's tuning as its tests see it: the ways the body can go
// through memory, their numbers behind the Body interface, and the rule that
// picks one for a call, or hands the call to the AVX2 body where the AVX2
// body's way is the faster. None of it changes the results.
#ifndef TAVMESH_AVX512_H
#define TAVMESH_AVX512_H

#include "avx2.h"

#ifdef TAVMESH_AVX512

namespace tavmesh::avx512 {

// The body's own ways are the AVX2 body's without prefetching (pic/avx2.h),
// eight particles at a time: the deposition's three ways of updating the
// nodes, numbered as avx2::Updates, and the interpolation's one. Prefetching
// eight particles' node pairs at once took up to twice as long as prefetching
// none, where the AVX2 body's prefetching of four at a time paid.
constexpr int deposit_traversals = 3, interpolation_traversals = 1;

// The rule's choice for a call: the AVX2 body, in its own choice, or the
// body's own way with these updates (the interpolation has only one way).
struct Choice {
    bool avx2 = false;
    avx2::Updates updates = avx2::Updates::held_cells;
    bool operator==(const Choice &) const = default;
};

// The choice for the call on a CPU with these caches.
Choice choice_for(const Deposit &, const avx2::Caches &);
Choice choice_for(const Interpolation &, const avx2::Caches &);

}  // namespace tavmesh::avx512

#endif  // TAVMESH_AVX512

#endif
