// The AVX2 body: four particles at a time, each lane doing the scalar body's
// operations in its order, so it gives the same bits. Groups of four go through
// three stages in one loop: the quotients; the cells and what follows from
// them, `half` groups after the first stage; the use of the grid, `ahead`
// groups after the first stage. The stages of different groups are
// independent, so the long chains of dependent divisions of later groups
// overlap the grid work of earlier ones. Where the call asks for it, the
// second stage prefetches the lines of the grid that the third will use. The
// particles left after the last group of four go through the scalar body.
#include "kernels.h"

#ifdef TAVMESH_AVX2

#include <immintrin.h>

#include <algorithm>

#define AVX2 __attribute__((target("avx2")))

namespace tavmesh {
namespace {

// How far apart the stages run, in groups: the third stage `ahead` groups
// after the first, the second `half` groups after the first.
struct Depth {
    int32_t ahead, half;
};

constexpr Depth usual{16, 8};

bool runs_here()
{
    return __builtin_cpu_supports("avx2");
}

// Where y lies 16 bytes off a 32-byte boundary, as malloc leaves large blocks,
// every other vector of y straddles two cache lines: scattered interpolation
// then took up to 1.9 times as long (1024 x 1024 grids) and deposition about
// 6% longer. The particles before y's first 32-byte boundary go through the
// scalar body, so that no vector load of y straddles a line; x, made as y
// was, mostly lies as y does.
int32_t first_aligned(const double *y, int32_t begin, int32_t end)
{
    const auto past_boundary = reinterpret_cast<uintptr_t>(y + begin) % 32;
    const auto before = static_cast<int32_t>((32 - past_boundary) % 32 / sizeof(double));
    return begin + std::min(end - begin, before);
}

// a + b and a * b, lane by lane, with the first operand's NaN where both are
// NaN: the instruction's rule, kept by writing the operands in their order.
template <typename V> AVX2 inline V add_first(V a, V b)
{
    V sum;
    asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(a), "xm"(b));
    return sum;
}

template <typename V> AVX2 inline V mul_first(V a, V b)
{
    V product;
    asm("vmulpd %2, %1, %0" : "=x"(product) : "x"(a), "xm"(b));
    return product;
}

// The grid in vectors, made once per call.
struct Axes {
    __m256d x_min, y_min, dx, dy, last_x, last_y, stride;
};

AVX2 inline Axes axes(const Grid &g)
{
    return {_mm256_set1_pd(g.x_min), _mm256_set1_pd(g.y_min), _mm256_set1_pd(g.dx),
            _mm256_set1_pd(g.dy),    _mm256_set1_pd(g.nx - 1), _mm256_set1_pd(g.ny - 1),
            _mm256_set1_pd(static_cast<double>(g.stride))};
}

// The cells of four particles, found in the floating-point domain: trunc(q)
// lies in [0, n - 2] exactly when -1 < q < n - 1, and a NaN fails both tests,
// so this is cell_index and inside. The truncated quotients are the cell
// indices as doubles, exact since they are below 2^31 in magnitude, once the
// sign bit is cleared: a quotient of -0.0 or in (-1, 0) truncates to -0.0,
// where the integer index 0 is +0.0. Outside particles get index 0, so that
// every offset formed from them stays inside the grid.
struct Cells {
    __m256d i, j, inside;
};

AVX2 inline Cells locate(__m256d xq, __m256d yq, const Axes &a)
{
    const __m256d before = _mm256_set1_pd(-1.0);
    const __m256d inside = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(xq, before, _CMP_GT_OQ), _mm256_cmp_pd(xq, a.last_x, _CMP_LT_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(yq, before, _CMP_GT_OQ), _mm256_cmp_pd(yq, a.last_y, _CMP_LT_OQ)));
    constexpr int toward_zero = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
    const __m256d index_bits = _mm256_andnot_pd(_mm256_set1_pd(-0.0), inside);
    return {_mm256_and_pd(_mm256_round_pd(xq, toward_zero), index_bits),
            _mm256_and_pd(_mm256_round_pd(yq, toward_zero), index_bits), inside};
}

// Offsets i + j*stride of four nodes. The sum is an integer below the number
// of nodes, hence below 2^52 and exact in a double; adding 2^52 puts it in
// the low bits of the mantissa, from which it is read as a 64-bit integer.
AVX2 inline __m256i offsets(const Cells &c, const Axes &a)
{
    const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
    const __m256d at = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(c.j, a.stride), c.i), two52);
    return _mm256_sub_epi64(_mm256_castpd_si256(at), _mm256_castpd_si256(two52));
}

/* Charge deposition */

// A group of four particles: its quotients, then each particle's node offset
// (-1 when outside) and its shares. Holding cells takes them as two pairs of
// adjacent nodes, those of (i, j) and (i + 1, j) and those of (i, j + 1) and
// (i + 1, j + 1); node by node takes them as they come from the vectors, the
// four corners' in turn, by lane.
struct DepositGroup {
    __m256d xq, yq;
    int64_t node[4];
    __m128d low[4], high[4];
    double share[4][4];
};

AVX2 inline void deposit_quotients(const Deposit &d, const Axes &a, int32_t p, DepositGroup &g)
{
    g.xq = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(d.x + p), a.x_min), a.dx);
    g.yq = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(d.y + p), a.y_min), a.dy);
}

// Fetches the four nodes of a cell from node on, ahead of their use: the
// lines of both node pairs, and the second line of a pair that straddles two,
// as one pair in eight does.
inline void prefetch_cell(const double *grid, int64_t node, int64_t stride)
{
    for (const double *pair : {grid + node, grid + node + stride}) {
        _mm_prefetch(reinterpret_cast<const char *>(pair), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(pair + 1), _MM_HINT_T0);
    }
}

template <bool prefetch, Updates updates>
AVX2 inline void deposit_shares(const Deposit &d, const Axes &a, DepositGroup &g)
{
    const __m256d one = _mm256_set1_pd(1.0), q = _mm256_set1_pd(d.q);
    const Cells c = locate(g.xq, g.yq, a);
    const __m256d wx = _mm256_sub_pd(g.xq, c.i), wy = _mm256_sub_pd(g.yq, c.j);
    const __m256d a0 = _mm256_mul_pd(_mm256_sub_pd(one, wx), q), a1 = _mm256_mul_pd(wx, q);
    const __m256d below = _mm256_sub_pd(one, wy);
    const __m256d c00 = _mm256_mul_pd(a0, below), c10 = _mm256_mul_pd(a1, below);
    const __m256d c01 = _mm256_mul_pd(a0, wy), c11 = _mm256_mul_pd(a1, wy);
    const __m256d nowhere = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    _mm256_storeu_pd(reinterpret_cast<double *>(g.node),
                     _mm256_blendv_pd(nowhere, _mm256_castsi256_pd(offsets(c, a)), c.inside));
    if constexpr (prefetch) {
        for (const int64_t node : g.node) {
            if (node >= 0)
                prefetch_cell(d.rho, node, d.grid.stride);
        }
    }
    if constexpr (updates == Updates::node_by_node) {
        _mm256_storeu_pd(g.share[0], c00), _mm256_storeu_pd(g.share[1], c10);
        _mm256_storeu_pd(g.share[2], c01), _mm256_storeu_pd(g.share[3], c11);
        return;
    }
    const __m256d low02 = _mm256_unpacklo_pd(c00, c10), low13 = _mm256_unpackhi_pd(c00, c10);
    const __m256d high02 = _mm256_unpacklo_pd(c01, c11), high13 = _mm256_unpackhi_pd(c01, c11);
    g.low[0] = _mm256_castpd256_pd128(low02), g.low[1] = _mm256_castpd256_pd128(low13);
    g.low[2] = _mm256_extractf128_pd(low02, 1), g.low[3] = _mm256_extractf128_pd(low13, 1);
    g.high[0] = _mm256_castpd256_pd128(high02), g.high[1] = _mm256_castpd256_pd128(high13);
    g.high[2] = _mm256_extractf128_pd(high02, 1), g.high[3] = _mm256_extractf128_pd(high13, 1);
}

// The node updates run in particle order. While particles follow each other
// in one cell, as they do in a grid kept sorted, the cell's two node pairs
// stay in registers and collect the same sums in the same order as the scalar
// body's read, add and write of each node; they are written back when the
// cell changes.
struct HeldCell {
    int64_t node = -1;  // -1 while no cell is held
    __m128d low, high;
};

AVX2 inline void hold(double *rho, int64_t stride, HeldCell &held, int64_t node)
{
    if (held.node >= 0) {
        _mm_storeu_pd(rho + held.node, held.low);
        _mm_storeu_pd(rho + held.node + stride, held.high);
    }
    held.node = node;
    if (node >= 0) {
        held.low = _mm_loadu_pd(rho + node);
        held.high = _mm_loadu_pd(rho + node + stride);
    }
}

AVX2 inline void deposit_updates(const Deposit &d, const DepositGroup &g, HeldCell &held)
{
    for (int lane = 0; lane < 4; ++lane) {
        const int64_t node = g.node[lane];
        if (node < 0)
            continue;
        if (node != held.node)
            hold(d.rho, d.grid.stride, held, node);
        held.low = add_first(held.low, g.low[lane]);
        held.high = add_first(held.high, g.high[lane]);
    }
}

// The same updates pair by pair, with no cell held: each particle's two node
// pairs read, added to and written.
AVX2 inline void add_to_pair(double *pair, __m128d shares)
{
    _mm_storeu_pd(pair, add_first(_mm_loadu_pd(pair), shares));
}

AVX2 inline void deposit_pair_updates(const Deposit &d, const DepositGroup &g)
{
    for (int lane = 0; lane < 4; ++lane) {
        const int64_t node = g.node[lane];
        if (node < 0)
            continue;
        add_to_pair(d.rho + node, g.low[lane]);
        add_to_pair(d.rho + node + d.grid.stride, g.high[lane]);
    }
}

// The same updates node by node, without holding cells: each node's read
// finds the write of the particle before whole, whichever neighbouring cell
// that particle was in.
inline void add_to_node(double *node, const double &share)
{
    double sum = *node;
    asm("vaddsd %2, %1, %0" : "=x"(sum) : "x"(sum), "m"(share));
    *node = sum;
}

AVX2 inline void deposit_node_updates(const Deposit &d, const DepositGroup &g)
{
    const int64_t stride = d.grid.stride;
    for (int lane = 0; lane < 4; ++lane) {
        const int64_t node = g.node[lane];
        if (node < 0)
            continue;
        add_to_node(d.rho + node, g.share[0][lane]);
        add_to_node(d.rho + node + 1, g.share[1][lane]);
        add_to_node(d.rho + node + stride, g.share[2][lane]);
        add_to_node(d.rho + node + stride + 1, g.share[3][lane]);
    }
}

// Scattered particles on a grid past the cache are prefetched 16 groups
// before their updates. On a grid in the cache their updates follow 8 groups
// after their quotients: the window of instructions in flight, not the
// misses, is the limit there, and a shorter ring holds fewer groups in it.
template <bool prefetch, Updates updates> constexpr Depth deposit_depth()
{
    if constexpr (prefetch)
        return {24, 8};
    else if constexpr (updates == Updates::pairs)
        return {8, 4};
    return usual;
}

template <bool prefetch, Updates updates>
AVX2 void deposit_run(const Deposit &call, int32_t begin, int32_t end)
{
    constexpr Depth depth = deposit_depth<prefetch, updates>();
    constexpr int32_t ahead = depth.ahead, half = depth.half;
    const Deposit d = call;  // a copy of its own, which no store to rho can change
    const Axes a = axes(d.grid);
    const int32_t groups = (end - begin) / 4;
    DepositGroup ring[ahead];
    HeldCell held;
    for (int32_t g = 0; g < groups + ahead; ++g) {
        if (g >= ahead) {
            const DepositGroup &group = ring[(g - ahead) % ahead];
            if constexpr (updates == Updates::held_cells)
                deposit_updates(d, group, held);
            else if constexpr (updates == Updates::pairs)
                deposit_pair_updates(d, group);
            else
                deposit_node_updates(d, group);
        }
        if (g >= half && g - half < groups)
            deposit_shares<prefetch, updates>(d, a, ring[(g - half) % ahead]);
        if (g < groups)
            deposit_quotients(d, a, begin + 4 * g, ring[g % ahead]);
    }
    hold(d.rho, d.grid.stride, held, -1);
    scalar_body.deposit(call, begin + 4 * groups, end);
}

void deposit(const Deposit &call, int32_t begin, int32_t end)
{
    using Run = decltype(&deposit_run<false, Updates::pairs>);
    constexpr Run runs[2][3] = {
        {deposit_run<false, Updates::held_cells>, deposit_run<false, Updates::node_by_node>,
         deposit_run<false, Updates::pairs>},
        {deposit_run<true, Updates::held_cells>, deposit_run<true, Updates::node_by_node>,
         deposit_run<true, Updates::pairs>}};
    const int32_t first = first_aligned(call.y, begin, end);
    scalar_body.deposit(call, begin, first);
    runs[call.traversal.prefetch][static_cast<int>(call.traversal.updates)](call, first, end);
}

/* Field interpolation */

// A group of four particles: its quotients, then the in-cell fractions
// measured from each cell's own node, the corner offsets and which particles
// are inside. An outside particle reads the corners of cell (0, 0), and its
// results become +0.0.
struct InterpolationGroup {
    __m256d xq, yq, x_rel, y_rel, inside;
    int64_t node[4];
};

AVX2 inline void interpolation_quotients(const Interpolation &f, const Axes &a, int32_t p,
                                         InterpolationGroup &g)
{
    g.xq = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(f.x + p), a.x_min), a.dx);
    g.yq = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(f.y + p), a.y_min), a.dy);
}

template <bool prefetch>
AVX2 inline void interpolation_cells(const Interpolation &f, const Axes &a, int32_t p,
                                     InterpolationGroup &g)
{
    const __m256d xp = _mm256_loadu_pd(f.x + p), yp = _mm256_loadu_pd(f.y + p);
    const Cells c = locate(g.xq, g.yq, a);
    g.x_rel = _mm256_div_pd(_mm256_sub_pd(xp, _mm256_add_pd(_mm256_mul_pd(c.i, a.dx), a.x_min)), a.dx);
    g.y_rel = _mm256_div_pd(_mm256_sub_pd(yp, _mm256_add_pd(_mm256_mul_pd(c.j, a.dy), a.y_min)), a.dy);
    g.inside = c.inside;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(g.node), offsets(c, a));
    if constexpr (prefetch) {
        for (const int64_t node : g.node) {
            prefetch_cell(f.ex_grid, node, f.grid.stride);
            prefetch_cell(f.ey_grid, node, f.grid.stride);
        }
    }
}

// The four corner values of four cells of a grid, as E00, E10, E01 and E11 of
// the four particles: the nodes (i, j) and (i + 1, j) are adjacent in memory,
// and so are (i, j + 1) and (i + 1, j + 1), so each pair is one 128-bit load.
AVX2 inline void corners(const double *grid, const int64_t *node, int64_t stride, __m256d e[4])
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

AVX2 inline __m256d bilinear(const __m256d e[4], const __m256d w[4])
{
    return add_first(add_first(add_first(mul_first(e[0], w[0]), mul_first(e[1], w[1])),
                               mul_first(e[2], w[2])),
                     mul_first(e[3], w[3]));
}

AVX2 inline void interpolation_sums(const Interpolation &f, int32_t p, const InterpolationGroup &g)
{
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d left = _mm256_sub_pd(one, g.x_rel), below = _mm256_sub_pd(one, g.y_rel);
    const __m256d w[4] = {_mm256_mul_pd(left, below), _mm256_mul_pd(g.x_rel, below),
                          _mm256_mul_pd(left, g.y_rel), _mm256_mul_pd(g.x_rel, g.y_rel)};
    __m256d e[4];
    corners(f.ex_grid, g.node, f.grid.stride, e);
    _mm256_storeu_pd(f.ex + p, _mm256_and_pd(bilinear(e, w), g.inside));
    corners(f.ey_grid, g.node, f.grid.stride, e);
    _mm256_storeu_pd(f.ey + p, _mm256_and_pd(bilinear(e, w), g.inside));
}

template <bool prefetch>
AVX2 void interpolate_run(const Interpolation &call, int32_t begin, int32_t end)
{
    const Interpolation f = call;  // a copy of its own, which no store of a result can change
    const Axes a = axes(f.grid);
    const int32_t groups = (end - begin) / 4;
    constexpr int32_t ahead = usual.ahead, half = usual.half;
    InterpolationGroup ring[ahead];
    for (int32_t g = 0; g < groups + ahead; ++g) {
        if (g >= ahead)
            interpolation_sums(f, begin + 4 * (g - ahead), ring[(g - ahead) % ahead]);
        if (g >= half && g - half < groups)
            interpolation_cells<prefetch>(f, a, begin + 4 * (g - half), ring[(g - half) % ahead]);
        if (g < groups)
            interpolation_quotients(f, a, begin + 4 * g, ring[g % ahead]);
    }
    scalar_body.interpolate(call, begin + 4 * groups, end);
}

void interpolate(const Interpolation &call, int32_t begin, int32_t end)
{
    const int32_t first = first_aligned(call.y, begin, end);
    scalar_body.interpolate(call, begin, first);
    if (call.traversal.prefetch)
        interpolate_run<true>(call, first, end);
    else
        interpolate_run<false>(call, first, end);
}

}  // namespace

const Body avx2_body = {"avx2", runs_here, deposit, interpolate};

}  // namespace tavmesh

#endif  // TAVMESH_AVX2
