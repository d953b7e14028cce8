// The AVX-512 body: eight particles at a time, through the arithmetic of
// pic/steps.h on the operations below, so it gives the same bits. Groups of
// eight go through the three stages of pic/vector.h's pipeline: a 512-bit
// division costs what a 256-bit one does, so eight lanes halve the divisions'
// cost per particle of four lanes, and the pipeline's own work. The groups
// start where y's 64-byte lines do, and the first and the last group of a
// call mask off their lanes before its first particle and after its last: no
// particle goes one at a time, and no vector load of y straddles a line.
//
// The body also chooses, for each call, its way through memory, or declines
// the call where its ways do not pay (pic/avx512.h), from the dispatch's
// reading of the call: its tuning, which lives here.
#include "avx512.h"

#ifdef TAVMESH_AVX512

#include <cpuid.h>
// GCC 12's header makes the "undefined" vectors that some of its 512-bit
// intrinsics start from of a variable initialised with itself, which its own
// warnings take for a read of an uninitialised one.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

#include <algorithm>

#define TAVMESH_VECTOR_TARGET "avx512f,avx512dq,avx512vl,avx512bw"
#define AVX512 __attribute__((target(TAVMESH_VECTOR_TARGET)))

#include "steps.h"
#include "vector.h"
#include "x86.h"

namespace tavmesh::avx512 {

namespace {

using vector::Lag;

// Whether the CPU has AVX-512F, DQ, VL and BW (CPUID leaf 7), and the
// operating system saves and restores the opmask registers and all of the ZMM
// registers with the XMM and YMM ones: bits 1, 2, 5, 6 and 7 of XCR0, which
// XGETBV reads where CPUID says the system has enabled it (OSXSAVE).
bool cpu_and_system_support()
{
    unsigned eax, ebx, ecx, edx;
    constexpr unsigned osxsave = 1u << 27;  // leaf 1, ecx
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & osxsave))
        return false;
    constexpr unsigned f = 1u << 16, dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;  // leaf 7, ebx
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || (ebx & (f | dq | bw | vl)) != (f | dq | bw | vl))
        return false;
    unsigned low, high;
    asm("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    constexpr unsigned saved = 1u << 1 | 1u << 2 | 1u << 5 | 1u << 6 | 1u << 7;
    return (low & saved) == saved;
}

// Asked once, as the module is loaded, and never on a call: in a virtual
// machine each CPUID traps to the hypervisor, which takes microseconds.
const bool supported = cpu_and_system_support();

[[gnu::hot]] bool runs_here()
{
    return supported;
}

}  // namespace

/* The way through memory that suits a call */

// For particles in scattered order on a grid of a quarter of the last-level
// cache or more, four lanes with prefetching took as long as these eight
// without on such a grid of a quarter (1024 x 1024 in 32 MiB) and half as long
// on one the size of the cache: the call is declined. Everywhere else eight
// lanes took 10 to 15% less time than four, with the updates that suit the
// particles' order.
[[gnu::hot]] Choice for_deposit(const Reading &r)
{
    if (r.order == Order::scattered && r.grid_bytes >= r.caches.last_level / 4)
        return {true};
    return {false, vector::updates_for(r.order)};
}

// Scattered particles on two grids past the core's level 2 are best
// prefetched. Eight lanes without prefetching took a quarter less time than
// four with it where the two grids fill up to a quarter of the last-level
// cache (8 MiB in 32, 724 x 724 nodes), and as long or longer from half of it
// on, where the call is declined. Particles in cell order took 10% less time in
// eight lanes than in four while the grids fit in the cache, and 8% less past
// it (2048 x 2048), where the gain is too small to keep the body (it must take
// a tenth less time): the call is declined there.
[[gnu::hot]] Choice for_interpolation(const Reading &r)
{
    const bool prefetched = r.order == Order::scattered && r.grid_bytes > r.caches.level_2;
    return {r.grid_bytes > r.caches.last_level || (prefetched && r.grid_bytes > r.caches.last_level / 4)};
}

namespace {

/* The groups of a call */

constexpr int lanes = tavmesh::lanes::avx512;

// The first group starts at y's last 64-byte boundary at or before the call's
// first particle, so `first`, the call's index of the group's first lane, lies
// up to seven particles before the call's first, and the last group's lanes
// reach up to seven past its last. Those indices lie within int32_t, but near
// a call of 2^31 - 1 particles the sums that count the groups and place them
// pass it. Indices of 64 bits through the stages cost time: the deposition of
// particles in cell order at one per cell of a 2048 x 2048 grid took a tenth
// longer.
struct Groups {
    int32_t first, count;

    // The call's index of the first lane of group k, where lanes * k reaches
    // 2^31 in the last group of the largest calls. It is formed in uint32_t,
    // whose sums and products wrap, and comes out exact as int32_t. Formed in
    // 64 bits and converted back, it made scattered interpolation on 512 x 512
    // grids take up to a tenth longer.
    int32_t start(int32_t k) const
    {
        return static_cast<int32_t>(uint32_t{lanes} * static_cast<uint32_t>(k) +
                                    static_cast<uint32_t>(first));
    }

    // The lanes of the group from particle p on that hold the call's
    // particles, of the n; the lanes past the last are counted as p - (n -
    // lanes), which stays within int32_t where p + lanes passes it.
    __mmask8 live(int32_t p, int32_t n) const
    {
        const int32_t below = std::max(0, -p), above = std::max(0, p - (n - lanes));
        return static_cast<__mmask8>(0xff << below & 0xff >> above);
    }
};

inline Groups groups_of(const double *y, int32_t n)
{
    const auto before = static_cast<int32_t>(reinterpret_cast<uintptr_t>(y) % 64 / sizeof(double));
    return {-before, static_cast<int32_t>((int64_t{before} + n + lanes - 1) / lanes)};
}

// Where particle p of an array would lie, p from -7 on: a masked load or
// store there touches only its live lanes, which lie in the array, and the
// address is formed as an integer, since one before the array's first element
// is none that C++ lets a pointer hold. Only the first and the last group are
// masked: with every group's loads masked, cell-sorted deposition took 1.9
// times as long.
inline uintptr_t at(const double *array, int32_t p)
{
    return reinterpret_cast<uintptr_t>(array) + static_cast<intptr_t>(p) * sizeof(double);
}

/* The operations of pic/steps.h, eight lanes wide */

struct Ops : x86::FirstNaN {
    static constexpr int lanes = avx512::lanes;
    using Vec = __m512d;
    using Mask = __mmask8;
    using Live = __mmask8;
    using Offsets = __m512i;
    using Pair = __m128d;

    AVX512 static Vec set(double v) { return _mm512_set1_pd(v); }

    AVX512 static Vec load(const double *array, int32_t p, __mmask8 live)
    {
        if (live == 0xff)
            return _mm512_loadu_pd(array + p);
        return _mm512_maskz_loadu_pd(live, reinterpret_cast<const void *>(at(array, p)));
    }

    AVX512 static void store(double *array, int32_t p, __mmask8 live, Vec v)
    {
        if (live == 0xff)
            _mm512_storeu_pd(array + p, v);
        else
            _mm512_mask_storeu_pd(reinterpret_cast<void *>(at(array, p)), live, v);
    }

    AVX512 static Pair load_pair(const double *pair) { return _mm_loadu_pd(pair); }
    AVX512 static void store_pair(double *pair, Pair v) { _mm_storeu_pd(pair, v); }

    AVX512 static Mask within(Mask mask, Vec q, Vec low, Vec high)
    {
        return _mm512_mask_cmp_pd_mask(_mm512_mask_cmp_pd_mask(mask, q, low, _CMP_GT_OQ), q, high,
                                       _CMP_LT_OQ);
    }

    // The sign bit cleared, and the lanes outside cleared whole.
    AVX512 static Vec cell(Vec q, Mask inside)
    {
        constexpr int toward_zero = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
        return _mm512_maskz_andnot_pd(inside, _mm512_set1_pd(-0.0), _mm512_roundscale_pd(q, toward_zero));
    }

    AVX512 static Offsets offsets(Vec v) { return _mm512_cvttpd_epi64(v); }
    AVX512 static Vec zero_unless(Mask inside, Vec v) { return _mm512_maskz_mov_pd(inside, v); }

    // A group's node offsets and shares are stored 256 and 128 bits at a
    // time, as the updates read them. Where the updates read them from a
    // 512-bit store that had yet to reach the cache, as it may behind the
    // updates' own stores to nodes that miss it, each read waited for it, and
    // scattered deposition took 1.8 times as long.
    AVX512 static void store_nodes(int64_t *to, Offsets offsets, Mask inside)
    {
        const __m512i node = _mm512_mask_mov_epi64(_mm512_set1_epi64(-1), inside, offsets);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), _mm512_castsi512_si256(node));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + 4), _mm512_extracti64x4_epi64(node, 1));
    }

    AVX512 static void store_offsets(int64_t *to, Offsets offsets) { _mm512_storeu_si512(to, offsets); }

    AVX512 static void store_shares(double *to, Vec v)
    {
        _mm256_storeu_pd(to, _mm512_castpd512_pd256(v));
        _mm256_storeu_pd(to + 4, _mm512_extractf64x4_pd(v, 1));
    }

    // The pairs of lanes 0 to 3, then of lanes 4 to 7, each a's lane beside
    // b's.
    AVX512 static void store_pairs(Pair *to, Vec a, Vec b)
    {
        const __m512i first_four = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
        const __m512i last_four = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
        four_pairs(to, _mm512_permutex2var_pd(a, first_four, b));
        four_pairs(to + 4, _mm512_permutex2var_pd(a, last_four, b));
    }

    AVX512 static void four_pairs(Pair *to, Vec v)
    {
        to[0] = _mm512_castpd512_pd128(v), to[1] = _mm512_extractf64x2_pd(v, 1);
        to[2] = _mm512_extractf64x2_pd(v, 2), to[3] = _mm512_extractf64x2_pd(v, 3);
    }

    // Each node pair is one 128-bit load, and pairs of even and odd lanes
    // interleave into lane order. Eight-lane gathers of the corners took 1.4
    // to 2 times as long. The upper pairs are loaded from a pointer of their
    // own, one row on, so that the eight offsets serve both rows: with the
    // offsets one row on formed beside them, they no longer fitted the general
    // registers, and cell-sorted interpolation took 8% longer.
    AVX512 static void corners(const double *grid, const int64_t *node, int64_t stride, Vec e[4])
    {
        const double *const above = grid + stride;
        const __m512d low_even = node_pairs(grid, node, 0), low_odd = node_pairs(grid, node, 1);
        const __m512d high_even = node_pairs(above, node, 0), high_odd = node_pairs(above, node, 1);
        e[0] = _mm512_unpacklo_pd(low_even, low_odd);
        e[1] = _mm512_unpackhi_pd(low_even, low_odd);
        e[2] = _mm512_unpacklo_pd(high_even, high_odd);
        e[3] = _mm512_unpackhi_pd(high_even, high_odd);
    }

    // The four node pairs of lanes `lane`, `lane` + 2, + 4 and + 6 from
    // `nodes` on, each 128 bits of one vector.
    AVX512 static Vec node_pairs(const double *nodes, const int64_t *node, int lane)
    {
        const __m256d low = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(nodes + node[lane])),
                                                 _mm_loadu_pd(nodes + node[lane + 2]), 1);
        const __m256d high =
            _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(nodes + node[lane + 4])),
                                 _mm_loadu_pd(nodes + node[lane + 6]), 1);
        return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
    }
};

static_assert(Ops::lanes * sizeof(double) == sizeof(__m512d));

/* The kernels */

// How many groups of eight the stages lag: the times of both kernels moved with
// the lags by up to 1.7 times, unevenly, and these took the least on particles
// both cell-sorted and scattered.
constexpr Lag deposit_lag{4, 8}, interpolation_lag{6, 16};

// Each of the functions that run the pipeline starts a 4 KiB page of code, so
// that its loop lies within one page: where a loop crossed into the next page,
// the same bytes took up to 1.6 times as long in one copy of the module as in
// another, as the physical pages given to the copy fell. Where one started 16
// or 48 bytes into a 64-byte line, the same loop took up to 10% longer.
template <Updates updates> [[gnu::aligned(4096)]] AVX512 void deposit_groups(const Deposit &call)
{
    const Groups groups = groups_of(call.y, call.n);
    steps::deposition<Ops, deposit_lag, updates, false>(call, groups, groups.count);
}

[[gnu::hot]] int deposit_rule(const Reading &r)
{
    const Choice c = for_deposit(r);
    return c.declined ? declined : static_cast<int>(c.updates);
}

[[gnu::hot]] void deposit(const Deposit &call, int traversal)
{
    using Run = decltype(&deposit_groups<Updates::pairs>);
    constexpr Run by_updates[] = {deposit_groups<Updates::held_cells>,
                                  deposit_groups<Updates::node_by_node>, deposit_groups<Updates::pairs>};
    by_updates[traversal](call);
}

[[gnu::aligned(4096)]] AVX512 void interpolation_groups(const Interpolation &call)
{
    const Groups groups = groups_of(call.y, call.n);
    steps::interpolation<Ops, interpolation_lag, false>(call, groups, groups.count);
}

[[gnu::hot]] int interpolation_rule(const Reading &r)
{
    return for_interpolation(r).declined ? declined : 0;
}

[[gnu::hot]] void interpolate(const Interpolation &call, int)
{
    interpolation_groups(call);
}

}  // namespace
}  // namespace tavmesh::avx512

const tavmesh::Body tavmesh::avx512_body = {
    "avx512", avx512::runs_here, lanes::avx512, avx512::deposit_traversals, avx512::interpolation_traversals,
    avx512::deposit_rule, avx512::interpolation_rule, avx512::deposit, avx512::interpolate};

#endif  // TAVMESH_AVX512
