// The AVX2 body: four particles at a time, each lane doing the scalar body's
// operations in its order, so it gives the same bits. Groups of four go through
// the three stages of pic/vector.h's pipeline: the quotients; the cells and
// what follows from them; the use of the grid, each stage some groups behind
// the one before (`Lag`). Where the traversal asks for it, the second stage
// prefetches the lines of the grid that the third will use. The particles
// before y's first 32-byte boundary and those after the last group of four go
// through the scalar body.
//
// The body also chooses its traversal (pic/avx2.h) for each call, from the
// call's first particles and the size of its grids against the CPU's caches:
// its tuning, which lives here and nowhere else.
#include "avx2.h"

#ifdef TAVMESH_AVX2

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>

#define TAVMESH_VECTOR_TARGET "avx2"
#define AVX2 __attribute__((target(TAVMESH_VECTOR_TARGET)))

#include "vector.h"

namespace tavmesh::avx2 {

namespace {

/* The traversal that suits a call */

// The caches as the CPU itself describes them: CPUID's deterministic cache
// parameters, leaf 4 on Intel and leaf 0x8000001D on AMD with topology
// extensions. 1 MiB and 32 MiB where the CPU describes none.
Caches caches_from_cpuid()
{
    Caches found{0, 0};
    constexpr unsigned topology_extensions = 1u << 22;  // leaf 0x80000001, ecx
    unsigned eax, ebx, ecx, edx, leaf = 4;
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (ecx & topology_extensions))
        leaf = 0x8000001d;
    if (__get_cpuid_max(leaf & 0x80000000, nullptr) >= leaf) {
        for (unsigned index = 0; index < 16; ++index) {  // no CPU describes more
            __cpuid_count(leaf, index, eax, ebx, ecx, edx);
            const unsigned type = eax & 0x1f, level = (eax >> 5) & 0x7;
            if (type == 0)  // no more caches
                break;
            if (type == 2)  // instructions
                continue;
            const int64_t ways = (ebx >> 22) + 1, partitions = ((ebx >> 12) & 0x3ff) + 1,
                          line = (ebx & 0xfff) + 1, sets = int64_t{ecx} + 1;
            const int64_t bytes = ways * partitions * line * sets;
            if (level == 2)
                found.level_2 = std::max(found.level_2, bytes);
            found.last_level = std::max(found.last_level, bytes);
        }
    }
    return {found.level_2 > 0 ? found.level_2 : int64_t{1} << 20,
            found.last_level > 0 ? found.last_level : int64_t{32} << 20};
}

// As a double: up to 2^65 for the largest extents, past any integer type.
// Exact below 2^53 bytes, and beyond that far past any cache.
double node_bytes(const Grid &g)
{
    return static_cast<double>(g.nx) * g.ny * sizeof(double);
}

// The order of a call's particles, from its first ones inside the grid. In
// scattered order most of them lie more than a row of cells away from the one
// before; in dense cell order four in five or more stay in the cell of the one
// before, and in sparse cell order (up to about five particles per cell) more
// move on. A call of fewer particles than `fewest_sampled` is not sampled: the
// sample would cost more than it could save.
enum class Order { unsampled, scattered, dense_cells, sparse_cells };

Order sampled_order(const Grid &g, const double *x, const double *y, int32_t n)
{
    constexpr int32_t fewest_sampled = 1024, sample = 32;
    if (n < fewest_sampled)
        return Order::unsampled;
    int64_t previous = -1;
    int steps = 0, jumps = 0, stays = 0;
    for (int32_t p = 0; p < 4 * sample && steps < sample; ++p) {
        const int32_t i = cell_index((x[p] - g.x_min) / g.dx);
        const int32_t j = cell_index((y[p] - g.y_min) / g.dy);
        if (!inside(i, j, g))
            continue;
        const int64_t node = i + j * g.stride;
        if (previous >= 0) {
            ++steps;
            jumps += std::llabs(node - previous) > g.stride + 1;
            stays += node == previous;
        }
        previous = node;
    }
    if (2 * jumps > steps)
        return Order::scattered;
    return 5 * stays >= 4 * steps ? Order::dense_cells : Order::sparse_cells;
}

}  // namespace

// Asked once, as the module is loaded, and never on a call: in a virtual
// machine each CPUID traps to the hypervisor, which takes microseconds.
const Caches described_caches = caches_from_cpuid();

// Prefetching pays where the grid fills a quarter of the last-level cache or
// more and most updates would miss it; on a grid in the cache its instructions
// cost more than the misses they save.
Traversal traversal_for(const Deposit &d, const Caches &c)
{
    const Order order = sampled_order(d.grid, d.x, d.y, d.n);
    const bool large = node_bytes(d.grid) >= c.last_level / 4;
    const Updates updates = order == Order::scattered      ? Updates::pairs
                            : order == Order::sparse_cells ? Updates::node_by_node
                                                           : Updates::held_cells;
    return {order == Order::scattered && large, updates};
}

// Prefetching pays where the two grids do not fit in the core's own level-2
// cache: the corner loads that would wait on the levels beyond it fill the
// reorder buffer otherwise.
Traversal traversal_for(const Interpolation &f, const Caches &c)
{
    const Order order = sampled_order(f.grid, f.x, f.y, f.n);
    const bool large = 2 * node_bytes(f.grid) > c.level_2;
    return {order == Order::scattered && large};
}

namespace {

using vector::add_first, vector::deposit_node_updates, vector::deposit_pair_updates,
    vector::deposit_updates, vector::HeldCell, vector::hold, vector::Lag, vector::mul_first,
    vector::pipeline, vector::prefetch_cell;

bool runs_here()
{
    return __builtin_cpu_supports("avx2");
}

/* What both kernels share */

constexpr int lanes = tavmesh::lanes::avx2;
static_assert(lanes * sizeof(double) == sizeof(__m256d));

constexpr Lag usual_lag{8, 16};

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

AVX2 inline void quotients(const double *x, const double *y, const Axes &a, int32_t p,
                            __m256d &xq, __m256d &yq)
{
    xq = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(x + p), a.x_min), a.dx);
    yq = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(y + p), a.y_min), a.dy);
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

template <bool prefetch, Updates updates> struct DepositStages {
    using Group = DepositGroup;
    const Deposit d;  // a copy of its own, which no store to rho can change
    const Axes a;
    const int32_t first;
    HeldCell held;

    AVX2 void find_quotients(Group &g, int32_t k) { quotients(d.x, d.y, a, first + 4 * k, g.xq, g.yq); }

    AVX2 void find_cells(Group &g, int32_t) { deposit_shares<prefetch, updates>(d, a, g); }

    AVX2 void use_grid(const Group &g, int32_t)
    {
        if constexpr (updates == Updates::held_cells)
            deposit_updates(d, g, held);
        else if constexpr (updates == Updates::pairs)
            deposit_pair_updates(d, g);
        else
            deposit_node_updates(d, g);
    }
};

template <bool prefetch, Updates updates>
AVX2 void deposit_groups(const Deposit &call, int32_t first, int32_t groups)
{
    DepositStages<prefetch, updates> stages{call, axes(call.grid), first, {}};
    pipeline<deposit_lag<prefetch, updates>()>(stages, groups);
    hold(stages.d.rho, stages.d.grid.stride, stages.held, -1);
}

void deposit(const Deposit &call, int traversal)
{
    using Groups = decltype(&deposit_groups<false, Updates::pairs>);
    constexpr Groups by_traversal[2][3] = {
        {deposit_groups<false, Updates::held_cells>, deposit_groups<false, Updates::node_by_node>,
         deposit_groups<false, Updates::pairs>},
        {deposit_groups<true, Updates::held_cells>, deposit_groups<true, Updates::node_by_node>,
         deposit_groups<true, Updates::pairs>}};
    const Traversal t =
        traversal == its_choice ? traversal_for(call, described_caches) : deposit_traversal(traversal);
    const Groups groups = by_traversal[t.prefetch][static_cast<int>(t.updates)];
    vector::in_groups<lanes>(call, [&](int32_t first, int32_t count) { groups(call, first, count); });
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

template <bool prefetch> struct InterpolationStages {
    using Group = InterpolationGroup;
    const Interpolation f;  // a copy of its own, which no store of a result can change
    const Axes a;
    const int32_t first;

    AVX2 void find_quotients(Group &g, int32_t k) { quotients(f.x, f.y, a, first + 4 * k, g.xq, g.yq); }

    AVX2 void find_cells(Group &g, int32_t k) { interpolation_cells<prefetch>(f, a, first + 4 * k, g); }

    AVX2 void use_grid(const Group &g, int32_t k) { interpolation_sums(f, first + 4 * k, g); }
};

template <bool prefetch>
AVX2 void interpolation_groups(const Interpolation &call, int32_t first, int32_t groups)
{
    InterpolationStages<prefetch> stages{call, axes(call.grid), first};
    pipeline<usual_lag>(stages, groups);
}

void interpolate(const Interpolation &call, int traversal)
{
    const Traversal t =
        traversal == its_choice ? traversal_for(call, described_caches) : interpolation_traversal(traversal);
    vector::in_groups<lanes>(call, [&](int32_t first, int32_t groups) {
        if (t.prefetch)
            interpolation_groups<true>(call, first, groups);
        else
            interpolation_groups<false>(call, first, groups);
    });
}

}  // namespace

}  // namespace tavmesh::avx2

namespace tavmesh {

const Body avx2_body = {"avx2", avx2::runs_here, lanes::avx2, avx2::deposit_traversals,
                        avx2::interpolation_traversals, avx2::deposit, avx2::interpolate};

}  // namespace tavmesh

#endif  // TAVMESH_AVX2
