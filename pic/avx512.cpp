// The AVX-512 body: eight particles at a time, each lane doing the scalar
// body's operations in its order, so it gives the same bits. Groups of eight
// go through the three stages of pic/vector.h's pipeline, as the AVX2 body's
// groups of four do: a 512-bit division costs what a 256-bit one does, so
// eight lanes halve the divisions' cost per particle, and the pipeline's own
// work. The groups start where y's 64-byte lines do, and the first and the
// last group of a call mask off their lanes before its first particle and
// after its last: no particle goes through the scalar body, and no vector load
// of y straddles a line.
//
// The body also chooses, for each call, its own way through memory or the
// AVX2 body (pic/avx512.h), from the AVX2 body's reading of the call and the
// size of its grids against the CPU's caches: its tuning, which lives here.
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
#include <type_traits>

#define TAVMESH_VECTOR_TARGET "avx512f,avx512dq,avx512vl,avx512bw"
#define AVX512 __attribute__((target(TAVMESH_VECTOR_TARGET)))

#include "vector.h"

namespace tavmesh::avx512 {

namespace {

using avx2::Caches, avx2::Updates;
using vector::add_first, vector::deposit_node_updates, vector::deposit_pair_updates,
    vector::deposit_updates, vector::HeldCell, vector::hold, vector::Lag, vector::mul_first,
    vector::pipeline;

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

bool runs_here()
{
    return supported;
}

}  // namespace

/* The way through memory that suits a call */

namespace {

// As a double: up to 2^65 for the largest extents, past any integer type.
// Exact below 2^53 bytes, and beyond that far past any cache.
double node_bytes(const Grid &g)
{
    return static_cast<double>(g.nx) * g.ny * sizeof(double);
}

}  // namespace

// The AVX2 body's rule reads the call, and where it prefetches, for particles
// in scattered order on a grid of a quarter of the last-level cache or more,
// its four lanes with prefetching took as long as eight without on such a grid
// of a quarter (1024 x 1024 in 32 MiB) and half as long on one the size of the
// cache: the call is the AVX2 body's. Everywhere else eight lanes took 10 to
// 15% less time, with the AVX2 body's updates.
Choice choice_for(const Deposit &d, const Caches &c)
{
    const avx2::Traversal t = avx2::traversal_for(d, c);
    if (t.prefetch)
        return {true};
    return {false, t.updates};
}

// The AVX2 body prefetches the corners of scattered particles where its two
// grids do not fit in the core's level 2. Eight lanes without prefetching took
// a quarter less time than that where the two grids fill up to a quarter of
// the last-level cache (8 MiB in 32, 724 x 724 nodes), and as long or longer
// from half of it on, where the call is the AVX2 body's. Particles in cell
// order took 10% less time in eight lanes while the grids fit in the cache,
// and 8% less past it (2048 x 2048), where the gain is too small to keep the
// body (it must take a tenth less time): the call is the AVX2 body's there.
Choice choice_for(const Interpolation &f, const Caches &c)
{
    const double grids = 2 * node_bytes(f.grid);
    return {grids > c.last_level || (avx2::traversal_for(f, c).prefetch && grids > c.last_level / 4)};
}

namespace {

/* What both kernels share */

constexpr int lanes = tavmesh::lanes::avx512;
static_assert(lanes * sizeof(double) == sizeof(__m512d));

// The groups of a call: the first starts at y's last 64-byte boundary at or
// before its first particle, so `first`, the call's index of the group's
// first lane, lies up to seven particles before the call's first, and the
// last group's lanes reach up to seven past its last. Those indices lie
// within int32_t, but near a call of 2^31 - 1 particles the sums that count
// the groups and place them pass it. Indices of 64 bits through the stages
// cost time: the deposition of particles in cell order at one per cell of a
// 2048 x 2048 grid took a tenth longer.
struct Groups {
    int32_t first, count;
};

inline Groups groups_of(const double *y, int32_t n)
{
    const auto before = static_cast<int32_t>(reinterpret_cast<uintptr_t>(y) % 64 / sizeof(double));
    return {-before, static_cast<int32_t>((int64_t{before} + n + lanes - 1) / lanes)};
}

// The call's index of the first lane of group k, where lanes * k reaches 2^31
// in the last group of the largest calls. It is formed in uint32_t, whose sums
// and products wrap, and comes out exact as int32_t. Formed in 64 bits and
// converted back, it made scattered interpolation on 512 x 512 grids take up
// to a tenth longer.
inline int32_t start(const Groups &groups, int32_t k)
{
    return static_cast<int32_t>(uint32_t{lanes} * static_cast<uint32_t>(k) +
                                static_cast<uint32_t>(groups.first));
}

// The lanes of the group from particle p on that hold the call's particles,
// of the n; the lanes past the last are counted as p - (n - lanes), which
// stays within int32_t where p + lanes passes it.
inline __mmask8 live_lanes(int32_t p, int32_t n)
{
    const int32_t below = std::max(0, -p), above = std::max(0, p - (n - lanes));
    return static_cast<__mmask8>(0xff << below & 0xff >> above);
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

AVX512 inline __m512d load(const double *array, int32_t p, __mmask8 live)
{
    if (live == 0xff)
        return _mm512_loadu_pd(array + p);
    return _mm512_maskz_loadu_pd(live, reinterpret_cast<const void *>(at(array, p)));
}

AVX512 inline void store(double *array, int32_t p, __mmask8 live, __m512d v)
{
    if (live == 0xff)
        _mm512_storeu_pd(array + p, v);
    else
        _mm512_mask_storeu_pd(reinterpret_cast<void *>(at(array, p)), live, v);
}

// The grid in vectors, made once per call.
struct Axes {
    __m512d x_min, y_min, dx, dy, last_x, last_y, stride;
};

AVX512 inline Axes axes(const Grid &g)
{
    return {_mm512_set1_pd(g.x_min), _mm512_set1_pd(g.y_min), _mm512_set1_pd(g.dx),
            _mm512_set1_pd(g.dy),    _mm512_set1_pd(g.nx - 1), _mm512_set1_pd(g.ny - 1),
            _mm512_set1_pd(static_cast<double>(g.stride))};
}

// The cells of eight particles, found as the AVX2 body finds them: trunc(q)
// lies in [0, n - 2] exactly when -1 < q < n - 1, and a NaN fails both tests;
// the truncated quotients are the cell indices as doubles once the sign of
// the -0.0 that a quotient of -0.0 or in (-1, 0) truncates to is cleared.
// Particles outside, and lanes that hold none, get index 0, so that every
// offset formed from them stays inside the grid.
struct Cells {
    __m512d i, j;
    __mmask8 inside;
};

AVX512 inline Cells locate(__m512d xq, __m512d yq, __mmask8 live, const Axes &a)
{
    const __m512d before = _mm512_set1_pd(-1.0), sign = _mm512_set1_pd(-0.0);
    __mmask8 inside = _mm512_mask_cmp_pd_mask(live, xq, before, _CMP_GT_OQ);
    inside = _mm512_mask_cmp_pd_mask(inside, xq, a.last_x, _CMP_LT_OQ);
    inside = _mm512_mask_cmp_pd_mask(inside, yq, before, _CMP_GT_OQ);
    inside = _mm512_mask_cmp_pd_mask(inside, yq, a.last_y, _CMP_LT_OQ);
    constexpr int toward_zero = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
    return {_mm512_maskz_andnot_pd(inside, sign, _mm512_roundscale_pd(xq, toward_zero)),
            _mm512_maskz_andnot_pd(inside, sign, _mm512_roundscale_pd(yq, toward_zero)), inside};
}

// Offsets i + j*stride of eight nodes: an integer below the number of nodes,
// hence below 2^52 and exact in a double, converted as it is.
AVX512 inline __m512i offsets(const Cells &c, const Axes &a)
{
    return _mm512_cvttpd_epi64(_mm512_add_pd(_mm512_mul_pd(c.j, a.stride), c.i));
}

AVX512 inline void quotients(const double *x, const double *y, const Axes &a, int32_t p,
                              __mmask8 live, __m512d &xq, __m512d &yq)
{
    xq = _mm512_div_pd(_mm512_sub_pd(load(x, p, live), a.x_min), a.dx);
    yq = _mm512_div_pd(_mm512_sub_pd(load(y, p, live), a.y_min), a.dy);
}

/* Charge deposition */

// A group of eight particles: which lanes hold the call's particles and their
// quotients, then what the updates of pic/vector.h take: each particle's node
// offset (-1 when outside or in no lane of the call) and its shares, as node
// pairs in lane order, or node by node, the four corners' in turn, by lane.
// Each way's group holds only its own shares: with both, the held cells' took
// 5% longer on particles in dense cell order.
struct LocatedGroup {
    __mmask8 live;
    __m512d xq, yq;
    int64_t node[lanes];
};
struct PairsGroup : LocatedGroup {
    __m128d low[lanes], high[lanes];
};
struct NodesGroup : LocatedGroup {
    double share[4][lanes];
};
template <Updates updates>
using DepositGroup = std::conditional_t<updates == Updates::node_by_node, NodesGroup, PairsGroup>;

// A group's node offsets and shares are stored 256 and 128 bits at a time, as
// the updates read them. Where the updates read them from a 512-bit store that had yet to reach
// the cache, as it may behind the updates' own stores to nodes that miss it,
// each read waited for it, and scattered deposition took 1.8 times as long.
AVX512 inline void halves(double *to, __m512d v)
{
    _mm256_storeu_pd(to, _mm512_castpd512_pd256(v));
    _mm256_storeu_pd(to + 4, _mm512_extractf64x4_pd(v, 1));
}

AVX512 inline void pairs(__m128d *to, __m512d v)
{
    to[0] = _mm512_castpd512_pd128(v), to[1] = _mm512_extractf64x2_pd(v, 1);
    to[2] = _mm512_extractf64x2_pd(v, 2), to[3] = _mm512_extractf64x2_pd(v, 3);
}

template <Updates updates>
AVX512 inline void deposit_shares(const Deposit &d, const Axes &a, DepositGroup<updates> &g)
{
    const __m512d one = _mm512_set1_pd(1.0), q = _mm512_set1_pd(d.q);
    const Cells c = locate(g.xq, g.yq, g.live, a);
    const __m512d wx = _mm512_sub_pd(g.xq, c.i), wy = _mm512_sub_pd(g.yq, c.j);
    const __m512d a0 = _mm512_mul_pd(_mm512_sub_pd(one, wx), q), a1 = _mm512_mul_pd(wx, q);
    const __m512d below = _mm512_sub_pd(one, wy);
    const __m512d c00 = _mm512_mul_pd(a0, below), c10 = _mm512_mul_pd(a1, below);
    const __m512d c01 = _mm512_mul_pd(a0, wy), c11 = _mm512_mul_pd(a1, wy);
    const __m512i node = _mm512_mask_mov_epi64(_mm512_set1_epi64(-1), c.inside, offsets(c, a));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(g.node), _mm512_castsi512_si256(node));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(g.node + 4), _mm512_extracti64x4_epi64(node, 1));
    if constexpr (updates == Updates::node_by_node) {
        halves(g.share[0], c00), halves(g.share[1], c10);
        halves(g.share[2], c01), halves(g.share[3], c11);
    } else {
        // The pairs of lanes 0 to 3, then of lanes 4 to 7, each the first
        // vector's lane beside the second's.
        const __m512i first_four = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
        const __m512i last_four = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
        pairs(g.low, _mm512_permutex2var_pd(c00, first_four, c10));
        pairs(g.low + 4, _mm512_permutex2var_pd(c00, last_four, c10));
        pairs(g.high, _mm512_permutex2var_pd(c01, first_four, c11));
        pairs(g.high + 4, _mm512_permutex2var_pd(c01, last_four, c11));
    }
}

// How many groups of eight the stages lag: the times of both kernels moved with
// the lags by up to 1.7 times, unevenly, and these took the least on particles
// both cell-sorted and scattered.
constexpr Lag deposit_lag{4, 8};

template <Updates updates> struct DepositStages {
    using Group = DepositGroup<updates>;
    const Deposit d;  // a copy of its own, which no store to rho can change
    const Axes a;
    const Groups groups;
    HeldCell held;

    AVX512 void find_quotients(Group &g, int32_t k)
    {
        const int32_t p = start(groups, k);
        g.live = live_lanes(p, d.n);
        quotients(d.x, d.y, a, p, g.live, g.xq, g.yq);
    }

    AVX512 void find_cells(Group &g, int32_t) { deposit_shares<updates>(d, a, g); }

    AVX512 void use_grid(const Group &g, int32_t)
    {
        if constexpr (updates == Updates::held_cells)
            deposit_updates(d, g, held);
        else if constexpr (updates == Updates::pairs)
            deposit_pair_updates(d, g);
        else
            deposit_node_updates(d, g);
    }
};

// Each of the functions that run the pipeline starts a 64-byte line: where one
// started 16 or 48 bytes into a line, as the code before it left it, the same
// loop took up to 10% longer.
template <Updates updates> [[gnu::aligned(64)]] AVX512 void deposit_groups(const Deposit &call)
{
    const Groups groups = groups_of(call.y, call.n);
    DepositStages<updates> stages{call, axes(call.grid), groups, {}};
    pipeline<deposit_lag>(stages, groups.count);
    hold(stages.d.rho, stages.d.grid.stride, stages.held, -1);
}

void deposit(const Deposit &call, int traversal)
{
    using Run = decltype(&deposit_groups<Updates::pairs>);
    constexpr Run by_updates[] = {deposit_groups<Updates::held_cells>,
                                  deposit_groups<Updates::node_by_node>, deposit_groups<Updates::pairs>};
    if (traversal == its_choice) {
        const Choice c = choice_for(call, avx2::described_caches);
        if (c.avx2)
            return avx2_body.deposit(call, its_choice);
        traversal = static_cast<int>(c.updates);
    }
    by_updates[traversal](call);
}

/* Field interpolation */

// A group of eight particles: which lanes hold the call's particles and their
// quotients, then the in-cell fractions measured from each cell's own node,
// the corner offsets and which particles are inside. A particle outside, and
// a lane that holds none, reads the corners of cell (0, 0); an outside
// particle's results become +0.0.
struct InterpolationGroup {
    __mmask8 live, inside;
    __m512d xq, yq, x_rel, y_rel;
    int64_t node[lanes];
};

AVX512 inline void interpolation_cells(const Interpolation &f, const Axes &a, int32_t p,
                                       InterpolationGroup &g)
{
    const __m512d xp = load(f.x, p, g.live), yp = load(f.y, p, g.live);
    const Cells c = locate(g.xq, g.yq, g.live, a);
    g.x_rel = _mm512_div_pd(_mm512_sub_pd(xp, _mm512_add_pd(_mm512_mul_pd(c.i, a.dx), a.x_min)), a.dx);
    g.y_rel = _mm512_div_pd(_mm512_sub_pd(yp, _mm512_add_pd(_mm512_mul_pd(c.j, a.dy), a.y_min)), a.dy);
    g.inside = c.inside;
    _mm512_storeu_si512(g.node, offsets(c, a));
}

// The four node pairs of lanes `lane`, `lane` + 2, + 4 and + 6 from `nodes`
// on, each 128 bits of one vector.
AVX512 inline __m512d node_pairs(const double *nodes, const int64_t *node, int lane)
{
    const __m256d low = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(nodes + node[lane])),
                                             _mm_loadu_pd(nodes + node[lane + 2]), 1);
    const __m256d high = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(nodes + node[lane + 4])),
                                              _mm_loadu_pd(nodes + node[lane + 6]), 1);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
}

// The four corner values of eight cells of a grid, as E00, E10, E01 and E11 of
// the eight particles: each node pair is one 128-bit load, and pairs of even
// and odd lanes interleave into lane order. Eight-lane gathers of the corners
// took 1.4 to 2 times as long. The upper pairs are loaded from a pointer of
// their own, one row on, so that the eight offsets serve both rows: with the
// offsets one row on formed beside them, they no longer fitted the general
// registers, and cell-sorted interpolation took 8% longer.
AVX512 inline void corners(const double *grid, const int64_t *node, int64_t stride, __m512d e[4])
{
    const double *const above = grid + stride;
    const __m512d low_even = node_pairs(grid, node, 0), low_odd = node_pairs(grid, node, 1);
    const __m512d high_even = node_pairs(above, node, 0), high_odd = node_pairs(above, node, 1);
    e[0] = _mm512_unpacklo_pd(low_even, low_odd);
    e[1] = _mm512_unpackhi_pd(low_even, low_odd);
    e[2] = _mm512_unpacklo_pd(high_even, high_odd);
    e[3] = _mm512_unpackhi_pd(high_even, high_odd);
}

AVX512 inline __m512d bilinear(const __m512d e[4], const __m512d w[4])
{
    return add_first(add_first(add_first(mul_first(e[0], w[0]), mul_first(e[1], w[1])),
                               mul_first(e[2], w[2])),
                     mul_first(e[3], w[3]));
}

// Always inlined: GCC otherwise calls it, from each group's use of the grid,
// after clearing the upper halves of the vector registers, which the call's
// convention takes as lost, so that the grid's vectors are reloaded each time.
[[gnu::always_inline]] AVX512 inline void interpolation_sums(const Interpolation &f, int32_t p,
                                                            const InterpolationGroup &g)
{
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d left = _mm512_sub_pd(one, g.x_rel), below = _mm512_sub_pd(one, g.y_rel);
    const __m512d w[4] = {_mm512_mul_pd(left, below), _mm512_mul_pd(g.x_rel, below),
                          _mm512_mul_pd(left, g.y_rel), _mm512_mul_pd(g.x_rel, g.y_rel)};
    __m512d e[4];
    corners(f.ex_grid, g.node, f.grid.stride, e);
    store(f.ex, p, g.live, _mm512_maskz_mov_pd(g.inside, bilinear(e, w)));
    corners(f.ey_grid, g.node, f.grid.stride, e);
    store(f.ey, p, g.live, _mm512_maskz_mov_pd(g.inside, bilinear(e, w)));
}

struct InterpolationStages {
    using Group = InterpolationGroup;
    const Interpolation f;  // a copy of its own, which no store of a result can change
    const Axes a;
    const Groups groups;

    AVX512 void find_quotients(Group &g, int32_t k)
    {
        const int32_t p = start(groups, k);
        g.live = live_lanes(p, f.n);
        quotients(f.x, f.y, a, p, g.live, g.xq, g.yq);
    }

    AVX512 void find_cells(Group &g, int32_t k)
    {
        interpolation_cells(f, a, start(groups, k), g);
    }

    AVX512 void use_grid(const Group &g, int32_t k) { interpolation_sums(f, start(groups, k), g); }
};

// As with the deposition's lags, these took the least time of those tried.
constexpr Lag interpolation_lag{6, 16};

[[gnu::aligned(64)]] AVX512 void interpolation_groups(const Interpolation &call)
{
    const Groups groups = groups_of(call.y, call.n);
    InterpolationStages stages{call, axes(call.grid), groups};
    pipeline<interpolation_lag>(stages, groups.count);
}

void interpolate(const Interpolation &call, int traversal)
{
    if (traversal == its_choice && choice_for(call, avx2::described_caches).avx2)
        return avx2_body.interpolate(call, its_choice);
    interpolation_groups(call);
}

}  // namespace

}  // namespace tavmesh::avx512

namespace tavmesh {

const Body avx512_body = {"avx512", avx512::runs_here, lanes::avx512, avx512::deposit_traversals,
                          avx512::interpolation_traversals, avx512::deposit, avx512::interpolate};

}  // namespace tavmesh

#endif  // TAVMESH_AVX512
