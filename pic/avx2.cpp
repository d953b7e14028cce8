// The AVX2 body: four particles at a time, through the arithmetic of
// pic/steps.h on the operations below, so it gives the same bits. Groups of
// four go through the three stages of pic/vector.h's pipeline: the quotients;
// the cells and what follows from them; the use of the grid, each stage some
// groups behind the one before (`Lag`). Where the traversal asks for it, the
// second stage prefetches the lines of the grid that the third will use. The
// particles before y's first 32-byte boundary and those after the last group
// of four go one at a time.
//
// The body also chooses its traversal (pic/avx2.h) for each call, from the
// dispatch's reading of the call: the order of its particles and the size of
// its grids against the CPU's caches. Its tuning lives here and nowhere else.
#include "avx2.h"

#ifdef TAVMESH_AVX2

#include <immintrin.h>

#define TAVMESH_VECTOR_TARGET "avx2"
#define AVX2 __attribute__((target(TAVMESH_VECTOR_TARGET)))

#include "steps.h"
#include "vector.h"
#include "x86.h"

namespace tavmesh::avx2 {

/* The traversal that suits a call */

// Prefetching pays where the grid fills a quarter of the last-level cache or
// more and most updates would miss it; on a grid in the cache its instructions
// cost more than the misses they save.
[[gnu::hot]] Traversal for_deposit(const Reading &r)
{
    const bool large = r.grid_bytes >= r.caches.last_level / 4;
    return {r.order == Order::scattered && large, vector::updates_for(r.order)};
}

// Prefetching pays where the two grids do not fit in the core's own level-2
// cache: the corner loads that would wait on the levels beyond it fill the
// reorder buffer otherwise.
[[gnu::hot]] Traversal for_interpolation(const Reading &r)
{
    return {r.order == Order::scattered && r.grid_bytes > r.caches.level_2};
}

namespace {

using vector::All, vector::From, vector::Lag;

[[gnu::hot]] bool runs_here()
{
    return __builtin_cpu_supports("avx2");
}

/* The operations of pic/steps.h, four lanes wide */

struct Ops : x86::FirstNaN {
    static constexpr int lanes = tavmesh::lanes::avx2;
    using Vec = __m256d;
    using Mask = __m256d;  // all ones where a lane passes
    using Live = All;
    using Offsets = __m256i;
    using Pair = __m128d;

    AVX2 static Vec set(double v) { return _mm256_set1_pd(v); }
    AVX2 static Vec load(const double *array, int32_t p, All) { return _mm256_loadu_pd(array + p); }
    AVX2 static void store(double *array, int32_t p, All, Vec v) { _mm256_storeu_pd(array + p, v); }
    AVX2 static Pair load_pair(const double *pair) { return _mm_loadu_pd(pair); }
    AVX2 static void store_pair(double *pair, Pair v) { _mm_storeu_pd(pair, v); }

    AVX2 static Mask within(All, Vec q, Vec low, Vec high)
    {
        return _mm256_and_pd(_mm256_cmp_pd(q, low, _CMP_GT_OQ), _mm256_cmp_pd(q, high, _CMP_LT_OQ));
    }

    AVX2 static Mask within(Mask mask, Vec q, Vec low, Vec high)
    {
        return _mm256_and_pd(mask, within(All{}, q, low, high));
    }

    // The sign bit cleared with those of the lanes outside.
    AVX2 static Vec cell(Vec q, Mask inside)
    {
        constexpr int toward_zero = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
        return _mm256_and_pd(_mm256_round_pd(q, toward_zero), _mm256_andnot_pd(_mm256_set1_pd(-0.0), inside));
    }

    // Adding 2^52 puts an integer below it in the low bits of the mantissa,
    // from which it is read as a 64-bit integer.
    AVX2 static Offsets offsets(Vec v)
    {
        const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
        return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(v, two52)), _mm256_castpd_si256(two52));
    }

    AVX2 static Vec zero_unless(Mask inside, Vec v) { return _mm256_and_pd(v, inside); }

    AVX2 static void store_nodes(int64_t *to, Offsets offsets, Mask inside)
    {
        const __m256d nowhere = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        _mm256_storeu_pd(reinterpret_cast<double *>(to),
                         _mm256_blendv_pd(nowhere, _mm256_castsi256_pd(offsets), inside));
    }

    AVX2 static void store_offsets(int64_t *to, Offsets offsets)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), offsets);
    }

    AVX2 static void store_shares(double *to, Vec v) { _mm256_storeu_pd(to, v); }

    AVX2 static void store_pairs(Pair *to, Vec a, Vec b)
    {
        const __m256d even = _mm256_unpacklo_pd(a, b), odd = _mm256_unpackhi_pd(a, b);
        to[0] = _mm256_castpd256_pd128(even), to[1] = _mm256_castpd256_pd128(odd);
        to[2] = _mm256_extractf128_pd(even, 1), to[3] = _mm256_extractf128_pd(odd, 1);
    }

    // The nodes (i, j) and (i + 1, j) are adjacent in memory, and so are
    // (i, j + 1) and (i + 1, j + 1), so each pair is one 128-bit load.
    AVX2 static void corners(const double *grid, const int64_t *node, int64_t stride, Vec e[4])
    {
        const __m256d low02 = _mm256_set_m128d(_mm_loadu_pd(grid + node[2]), _mm_loadu_pd(grid + node[0]));
        const __m256d low13 = _mm256_set_m128d(_mm_loadu_pd(grid + node[3]), _mm_loadu_pd(grid + node[1]));
        const __m256d high02 = _mm256_set_m128d(_mm_loadu_pd(grid + node[2] + stride),
                                                _mm_loadu_pd(grid + node[0] + stride));
        const __m256d high13 = _mm256_set_m128d(_mm_loadu_pd(grid + node[3] + stride),
                                                _mm_loadu_pd(grid + node[1] + stride));
        e[0] = _mm256_unpacklo_pd(low02, low13);
        e[1] = _mm256_unpackhi_pd(low02, low13);
        e[2] = _mm256_unpacklo_pd(high02, high13);
        e[3] = _mm256_unpackhi_pd(high02, high13);
    }
};

static_assert(Ops::lanes * sizeof(double) == sizeof(__m256d));

/* The pipeline's lags */

constexpr Lag usual_lag{8, 16};

// Scattered particles on a grid past the cache are prefetched 16 groups
// before their updates. On a grid in the cache their updates follow 8 groups
// after their quotients: the window of instructions in flight, not the
// misses, is the limit there, and a shorter ring holds fewer groups in it.
template <bool prefetch, Updates updates> constexpr Lag deposit_lag()
{
    if constexpr (prefetch)
        return {8, 24};
    else if constexpr (updates == Updates::pairs)
        return {4, 8};
    return usual_lag;
}

/* The kernels */

// Each of the functions that run the pipeline starts a 4 KiB page of code, so
// that its loop lies within one page: where the interpolation's loop crossed
// into the next page, the same bytes took up to 2.4 times as long in one copy
// of the module as in another, as the physical pages given to the copy fell.
template <bool prefetch, Updates updates>
[[gnu::aligned(4096)]] AVX2 void deposit_groups(const Deposit &call, int32_t first, int32_t groups)
{
    steps::deposition<Ops, deposit_lag<prefetch, updates>(), updates, prefetch>(call, From<Ops::lanes>{first},
                                                                                groups);
}

[[gnu::hot]] int deposit_rule(const Reading &r)
{
    const Traversal t = for_deposit(r);
    return 3 * t.prefetch + static_cast<int>(t.updates);
}

[[gnu::hot]] void deposit(const Deposit &call, int traversal)
{
    using Groups = decltype(&deposit_groups<false, Updates::pairs>);
    constexpr Groups by_traversal[2][3] = {
        {deposit_groups<false, Updates::held_cells>, deposit_groups<false, Updates::node_by_node>,
         deposit_groups<false, Updates::pairs>},
        {deposit_groups<true, Updates::held_cells>, deposit_groups<true, Updates::node_by_node>,
         deposit_groups<true, Updates::pairs>}};
    const Traversal t = deposit_traversal(traversal);
    const Groups groups = by_traversal[t.prefetch][static_cast<int>(t.updates)];
    vector::in_groups<Ops::lanes>(call, [&](int32_t first, int32_t count) { groups(call, first, count); });
}

template <bool prefetch>
[[gnu::aligned(4096)]] AVX2 void interpolation_groups(const Interpolation &call, int32_t first,
                                                      int32_t groups)
{
    steps::interpolation<Ops, usual_lag, prefetch>(call, From<Ops::lanes>{first}, groups);
}

[[gnu::hot]] int interpolation_rule(const Reading &r)
{
    return for_interpolation(r).prefetch;
}

[[gnu::hot]] void interpolate(const Interpolation &call, int traversal)
{
    const Traversal t = interpolation_traversal(traversal);
    vector::in_groups<Ops::lanes>(call, [&](int32_t first, int32_t groups) {
        if (t.prefetch)
            interpolation_groups<true>(call, first, groups);
        else
            interpolation_groups<false>(call, first, groups);
    });
}

}  // namespace
}  // namespace tavmesh::avx2

const tavmesh::Body tavmesh::avx2_body = {"avx2", avx2::runs_here, lanes::avx2, avx2::deposit_traversals,
    avx2::interpolation_traversals, avx2::deposit_rule, avx2::interpolation_rule, avx2::deposit,
    avx2::interpolate};

#endif  // TAVMESH_AVX2
