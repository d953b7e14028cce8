// The NEON body: two particles at a time on AArch64, through the arithmetic of
// pic/steps.h on the operations below, so it gives the same bits. Groups of
// two go through the three stages of pic/vector.h's pipeline. The particle
// before y's first 16-byte boundary and the one after the last group of two go
// one at a time.
//
// AArch64's sums and products make NaNs of their own: the NaN of an invalid
// operation has its sign clear, and a signalling NaN passes on before a quiet
// one, whichever operand it is. Each sum and product that a NaN can reach
// tests its result for a NaN, which no other result has, and only then puts
// x86's NaN (pic/kernels.h) in its lanes.
#include "kernels.h"

#ifdef TAVMESH_NEON

#include <arm_neon.h>

#include "steps.h"
#include "vector.h"

namespace tavmesh::neon {
namespace {

using vector::All, vector::From, vector::Lag;

// NEON (Advanced SIMD) is part of every AArch64 CPU that Linux runs on.
[[gnu::hot]] bool runs_here()
{
    return true;
}

/* The operations of pic/steps.h, two lanes wide */

// The lanes of r that are NaNs, made x86's of a and b.
template <typename Op>
[[gnu::cold, gnu::noinline]] float64x2_t x86_nans(float64x2_t a, float64x2_t b, float64x2_t r, Op op)
{
    for (int lane = 0; lane < 2; ++lane) {
        if (r[lane] != r[lane])
            r[lane] = op(a[lane], b[lane]);
    }
    return r;
}

// Whether a lane of v is a NaN: the only lanes that fail v == v.
inline bool has_nan(float64x2_t v)
{
    return vminvq_u32(vreinterpretq_u32_u64(vceqq_f64(v, v))) == 0;
}

struct Ops {
    using Vec = float64x2_t;
    using Pair = Vec;  // a pair of adjacent nodes, one vector
    using Mask = uint64x2_t;  // all ones where a lane passes
    using Offsets = int64x2_t;
    using Live = All;
    static constexpr int lanes = tavmesh::lanes::neon;

    static Vec set(double v) { return vdupq_n_f64(v); }
    static Vec load(const double *array, int32_t p, All) { return vld1q_f64(array + p); }
    static void store(double *array, int32_t p, All, Vec v) { vst1q_f64(array + p, v); }
    static Pair load_pair(const double *pair) { return vld1q_f64(pair); }
    static void store_pair(double *pair, Pair v) { vst1q_f64(pair, v); }

    static Mask within(All, Vec q, Vec low, Vec high)
    {
        return vandq_u64(vcgtq_f64(q, low), vcltq_f64(q, high));
    }

    static Mask within(Mask mask, Vec q, Vec low, Vec high)
    {
        return vandq_u64(mask, within(All{}, q, low, high));
    }

    // Truncated toward zero, with the sign bit cleared and the lanes outside
    // cleared whole.
    static Vec cell(Vec q, Mask inside)
    {
        const uint64x2_t magnitude = vandq_u64(inside, vdupq_n_u64(~(uint64_t{1} << 63)));
        return vreinterpretq_f64_u64(vandq_u64(vreinterpretq_u64_f64(vrndq_f64(q)), magnitude));
    }

    static Offsets offsets(Vec v) { return vcvtq_s64_f64(v); }
    static Vec zero_unless(Mask inside, Vec v)
    {
        return vreinterpretq_f64_u64(vandq_u64(vreinterpretq_u64_f64(v), inside));
    }

    static Vec add_first(Vec a, Vec b)
    {
        const Vec sum = vaddq_f64(a, b);
        return has_nan(sum) ? x86_nans(a, b, sum, x86_sum) : sum;
    }

    static Vec mul_first(Vec a, Vec b)
    {
        const Vec product = vmulq_f64(a, b);
        return has_nan(product) ? x86_nans(a, b, product, x86_product) : product;
    }

    static void add_to_node(double *node, double share) { *node = x86_sum(*node, share); }

    static void store_nodes(int64_t *to, Offsets offsets, Mask inside)
    {
        vst1q_s64(to, vbslq_s64(inside, offsets, vdupq_n_s64(-1)));
    }

    static void store_offsets(int64_t *to, Offsets offsets) { vst1q_s64(to, offsets); }
    static void store_shares(double *to, Vec v) { vst1q_f64(to, v); }

    static void store_pairs(Pair *to, Vec a, Vec b)
    {
        to[0] = vzip1q_f64(a, b), to[1] = vzip2q_f64(a, b);
    }

    // The nodes (i, j) and (i + 1, j) are adjacent in memory, and so are
    // (i, j + 1) and (i + 1, j + 1), so each pair is one 128-bit load.
    static void corners(const double *grid, const int64_t *node, int64_t stride, Vec e[4])
    {
        const Vec low0 = vld1q_f64(grid + node[0]), low1 = vld1q_f64(grid + node[1]);
        const Vec high0 = vld1q_f64(grid + node[0] + stride), high1 = vld1q_f64(grid + node[1] + stride);
        e[0] = vzip1q_f64(low0, low1), e[1] = vzip2q_f64(low0, low1);
        e[2] = vzip1q_f64(high0, high1), e[3] = vzip2q_f64(high0, high1);
    }
};

/* The kernels */

// The lags that took the least time for four lanes on x86-64; unmeasured on
// an AArch64 CPU.
constexpr Lag lag{8, 16};

// The deposition's ways are the three updates, numbered as Updates; the
// interpolation has one. Neither prefetches: nothing measured says it pays.
constexpr int deposit_traversals = 3, interpolation_traversals = 1;

template <Updates updates> void deposit_groups(const Deposit &call, int32_t first, int32_t groups)
{
    steps::deposition<Ops, lag, updates, false>(call, From<Ops::lanes>{first}, groups);
}

[[gnu::hot]] int deposit_rule(const Reading &r)
{
    return static_cast<int>(vector::updates_for(r.order));
}

[[gnu::hot]] void deposit(const Deposit &call, int traversal)
{
    using Run = decltype(&deposit_groups<Updates::pairs>);
    constexpr Run by_updates[] = {deposit_groups<Updates::held_cells>, deposit_groups<Updates::node_by_node>,
                                  deposit_groups<Updates::pairs>};
    const Run groups = by_updates[traversal];
    vector::in_groups<Ops::lanes>(call, [&](int32_t first, int32_t count) { groups(call, first, count); });
}

void interpolation_groups(const Interpolation &call, int32_t first, int32_t groups)
{
    steps::interpolation<Ops, lag, false>(call, From<Ops::lanes>{first}, groups);
}

[[gnu::hot]] void interpolate(const Interpolation &call, int)
{
    vector::in_groups<Ops::lanes>(call, [&](int32_t first, int32_t groups) {
        interpolation_groups(call, first, groups);
    });
}

}  // namespace
}  // namespace tavmesh::neon

const tavmesh::Body tavmesh::neon_body = {"neon", neon::runs_here, lanes::neon, neon::deposit_traversals,
                                           neon::interpolation_traversals, neon::deposit_rule, nullptr,
                                           neon::deposit, neon::interpolate};

#endif  // TAVMESH_NEON
