// The particle-grid kernels. Every result is fixed to the last bit: each
// operation is rounded on its own, in the order and grouping written here, so
// the file is compiled without contraction into fused multiply-adds.
//
// Each kernel has a scalar body and, on x86-64, an AVX2 body chosen per call
// from what the CPU supports. The AVX2 body does the same operations on four
// particles at a time, lane by lane, so it gives the same bits; the particles
// left over after the last full vector go through the scalar body.
#include "tavmesh.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) && !defined(TAVMESH_SCALAR_ONLY)
#define TAVMESH_AVX2 1
#include <immintrin.h>
#endif

namespace {

// The cell of a quotient (x - x_min) / dx: truncated toward zero, not floored,
// so a particle less than one spacing before the first node still lands in
// cell 0. A NaN, an infinity or a truncation outside the 32-bit range gives
// INT32_MIN, which no inside test accepts; the bounds are tested first because
// converting such a value is undefined in C++.
inline int32_t cell_index(double quotient)
{
    if (quotient > -2147483649.0 && quotient < 2147483648.0)
        return static_cast<int32_t>(quotient);
    return INT32_MIN;
}

// Whether cell index i has both of its nodes among the n nodes of an axis.
inline bool in_cells(int32_t i, int32_t n)
{
    return i >= 0 && i < n - 1;
}

// Node (i, j) of a grid lies at (x_min + i*dx, y_min + j*dy) and at offset
// i + j*stride, formed in 64 bits: a grid may hold more than 2^31 nodes. The
// kernels run only on grids with two nodes or more on each axis.
struct Grid {
    int32_t nx, ny;
    double x_min, y_min, dx, dy;
    int64_t stride;
};

/* Charge deposition */

struct Deposit {
    Grid grid;
    const double *x, *y;
    double q;
    double *rho;
};

void deposit_scalar(const Deposit &d, int32_t begin, int32_t end)
{
    const Grid &g = d.grid;
    for (int32_t p = begin; p < end; ++p) {
        const double xq = (d.x[p] - g.x_min) / g.dx;
        const double yq = (d.y[p] - g.y_min) / g.dy;
        const int32_t i = cell_index(xq), j = cell_index(yq);
        if (!in_cells(i, g.nx) || !in_cells(j, g.ny))
            continue;
        const double wx = xq - i, wy = yq - j;
        const double a0 = (1.0 - wx) * d.q, a1 = wx * d.q;
        double *node = d.rho + (i + j * g.stride);
        node[0] += a0 * (1.0 - wy);
        node[1] += a1 * (1.0 - wy);
        node[g.stride] += a0 * wy;
        node[g.stride + 1] += a1 * wy;
    }
}

/* Field interpolation */

struct Interpolation {
    Grid grid;
    const double *x, *y, *ex_grid, *ey_grid;
    double *ex, *ey;
};

void interpolate_scalar(const Interpolation &f, int32_t begin, int32_t end)
{
    const Grid &g = f.grid;
    for (int32_t p = begin; p < end; ++p) {
        const double xp = f.x[p], yp = f.y[p];
        const int32_t i = cell_index((xp - g.x_min) / g.dx), j = cell_index((yp - g.y_min) / g.dy);
        if (!in_cells(i, g.nx) || !in_cells(j, g.ny)) {
            f.ex[p] = 0.0;
            f.ey[p] = 0.0;
            continue;
        }
        // The fractions are measured from the node's own position, not taken
        // as the quotient's remainder.
        const double x_rel = (xp - (i * g.dx + g.x_min)) / g.dx;
        const double y_rel = (yp - (j * g.dy + g.y_min)) / g.dy;
        const double w00 = (1.0 - x_rel) * (1.0 - y_rel), w10 = x_rel * (1.0 - y_rel);
        const double w01 = (1.0 - x_rel) * y_rel, w11 = x_rel * y_rel;
        const int64_t node = i + j * g.stride, above = node + g.stride;
        f.ex[p] = ((f.ex_grid[node] * w00 + f.ex_grid[node + 1] * w10) +
                   f.ex_grid[above] * w01) + f.ex_grid[above + 1] * w11;
        f.ey[p] = ((f.ey_grid[node] * w00 + f.ey_grid[node + 1] * w10) +
                   f.ey_grid[above] * w01) + f.ey_grid[above + 1] * w11;
    }
}

#ifdef TAVMESH_AVX2

// The AVX2 bodies take four particles at a time through three stages, run
// `ahead` / 2 groups of four apart in one loop: the quotients, the cells and
// what follows from them, and the use of the grid. The stages of different
// groups are independent, so the long chains of dependent divisions of later
// groups overlap the grid work of earlier ones. The particles left after the
// last group of four go through the scalar body.
#define AVX2 __attribute__((target("avx2")))
constexpr int32_t ahead = 16, half = ahead / 2;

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
// so this is the rule of cell_index and in_cells. The truncated quotients are
// the cell indices as doubles, exact since they are below 2^31 in magnitude;
// outside particles get index 0, so that every offset formed from them stays
// inside the grid.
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
    return {_mm256_and_pd(_mm256_round_pd(xq, toward_zero), inside),
            _mm256_and_pd(_mm256_round_pd(yq, toward_zero), inside), inside};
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

// Deposition of a group of four particles: its quotients, then each
// particle's node offset (-1 when outside) and its shares as two pairs of
// adjacent nodes, those of (i, j) and (i + 1, j) and those of (i, j + 1) and
// (i + 1, j + 1).
struct DepositGroup {
    __m256d xq, yq;
    int64_t node[4];
    __m128d low[4], high[4];
};

AVX2 inline void deposit_quotients(const Deposit &d, const Axes &a, int32_t p, DepositGroup &g)
{
    g.xq = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(d.x + p), a.x_min), a.dx);
    g.yq = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(d.y + p), a.y_min), a.dy);
}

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
        held.low = _mm_add_pd(held.low, g.low[lane]);
        held.high = _mm_add_pd(held.high, g.high[lane]);
    }
}

AVX2 void deposit_avx2(const Deposit d, int32_t count)
{
    const Axes a = axes(d.grid);
    const int32_t groups = count / 4;
    DepositGroup ring[ahead];
    HeldCell held;
    for (int32_t g = 0; g < groups + ahead; ++g) {
        if (g >= ahead)
            deposit_updates(d, ring[(g - ahead) % ahead], held);
        if (g >= half && g - half < groups)
            deposit_shares(d, a, ring[(g - half) % ahead]);
        if (g < groups)
            deposit_quotients(d, a, 4 * g, ring[g % ahead]);
    }
    hold(d.rho, d.grid.stride, held, -1);
    deposit_scalar(d, 4 * groups, count);
}

// Interpolation of a group of four particles: its quotients, then the
// in-cell fractions measured from each cell's own node, the corner offsets
// and which particles are inside. An outside particle reads the corners of
// cell (0, 0), and its results become +0.0.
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

AVX2 inline void interpolation_cells(const Interpolation &f, const Axes &a, int32_t p,
                                     InterpolationGroup &g)
{
    const __m256d xp = _mm256_loadu_pd(f.x + p), yp = _mm256_loadu_pd(f.y + p);
    const Cells c = locate(g.xq, g.yq, a);
    g.x_rel = _mm256_div_pd(_mm256_sub_pd(xp, _mm256_add_pd(_mm256_mul_pd(c.i, a.dx), a.x_min)), a.dx);
    g.y_rel = _mm256_div_pd(_mm256_sub_pd(yp, _mm256_add_pd(_mm256_mul_pd(c.j, a.dy), a.y_min)), a.dy);
    g.inside = c.inside;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(g.node), offsets(c, a));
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
    return _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(e[0], w[0]), _mm256_mul_pd(e[1], w[1])),
                                       _mm256_mul_pd(e[2], w[2])),
                         _mm256_mul_pd(e[3], w[3]));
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

AVX2 void interpolate_avx2(const Interpolation f, int32_t count)
{
    const Axes a = axes(f.grid);
    const int32_t groups = count / 4;
    InterpolationGroup ring[ahead];
    for (int32_t g = 0; g < groups + ahead; ++g) {
        if (g >= ahead)
            interpolation_sums(f, 4 * (g - ahead), ring[(g - ahead) % ahead]);
        if (g >= half && g - half < groups)
            interpolation_cells(f, a, 4 * (g - half), ring[(g - half) % ahead]);
        if (g < groups)
            interpolation_quotients(f, a, 4 * g, ring[g % ahead]);
    }
    interpolate_scalar(f, 4 * groups, count);
}

#endif  // TAVMESH_AVX2

}  // namespace

extern "C" void deposit_cic_(const int32_t *nx, const int32_t *ny,
                             const double *x_min, const double *y_min,
                             const double *dx, const double *dy,
                             const double *x, const double *y,
                             const double *q, const int32_t *n_particles,
                             double *rho)
{
    const int32_t nodes_x = *nx, nodes_y = *ny, count = *n_particles;
    // Without two nodes on each axis there is no cell, and every particle is
    // skipped.
    if (count <= 0 || nodes_x < 2 || nodes_y < 2)
        return;
    const Deposit d{{nodes_x, nodes_y, *x_min, *y_min, *dx, *dy, nodes_x}, x, y, *q, rho};
#ifdef TAVMESH_AVX2
    if (__builtin_cpu_supports("avx2"))
        return deposit_avx2(d, count);
#endif
    deposit_scalar(d, 0, count);
}

extern "C" void interpolate_electric_field_(const int32_t *nx, const int32_t *ny,
                                            const int32_t *n_particles,
                                            const double *x_min, const double *x_max,
                                            const double *y_min, const double *y_max,
                                            const double *x_particles,
                                            const double *y_particles,
                                            const double *ex_grid, const double *ey_grid,
                                            double *ex_interp, double *ey_interp)
{
    const int32_t nodes_x = *nx, nodes_y = *ny;
    const double x0 = *x_min, y0 = *y_min;
    // Once per call; with a single node on an axis this divides by zero.
    const double dx = (*x_max - x0) / static_cast<double>(int64_t{nodes_x} - 1);
    const double dy = (*y_max - y0) / static_cast<double>(int64_t{nodes_y} - 1);
    const int32_t count = *n_particles;
    if (count <= 0)
        return;
    // Without two nodes on each axis there is no cell, and every particle gets
    // +0.0; the grids are not read.
    if (nodes_x < 2 || nodes_y < 2) {
        std::fill(ex_interp, ex_interp + count, 0.0);
        std::fill(ey_interp, ey_interp + count, 0.0);
        return;
    }
    const Interpolation f{{nodes_x, nodes_y, x0, y0, dx, dy, nodes_x},
                          x_particles, y_particles, ex_grid, ey_grid, ex_interp, ey_interp};
#ifdef TAVMESH_AVX2
    if (__builtin_cpu_supports("avx2"))
        return interpolate_avx2(f, count);
#endif
    interpolate_scalar(f, 0, count);
}
