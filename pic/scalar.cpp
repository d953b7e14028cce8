// The scalar body: the arithmetic of pic/steps.h one particle at a time, each
// particle's stages in turn, so that each reads its inputs after the writes of
// the particles before it. It runs on every CPU, goes through memory in one
// way, particle after particle, and computes the particles that a vector body
// leaves before and after its groups.
#include "kernels.h"
#include "steps.h"

namespace tavmesh {
namespace {

using vector::All;

// The operations of pic/steps.h on one lane. Cells are found as integers, by
// conversions that every x86-64 CPU has.
struct OneLane {
    static constexpr int lanes = 1;
    using Vec = double;
    using Mask = bool;
    using Live = All;
    using Offsets = int64_t;

    static double set(double v) { return v; }
    static double load(const double *array, int32_t p, All) { return array[p]; }
    static void store(double *array, int32_t p, All, double v) { array[p] = v; }

    static bool within(All, double q, double low, double high) { return q > low && q < high; }
    static bool within(bool mask, double q, double low, double high)
    {
        return mask && within(All{}, q, low, high);
    }
    static double cell(double q, bool inside) { return inside ? static_cast<int32_t>(q) : 0.0; }
    static int64_t offsets(double v) { return static_cast<int64_t>(v); }
    static double zero_unless(bool inside, double v) { return inside ? v : 0.0; }

    // On x86 the instruction gives x86's NaNs, where the compiler keeps the
    // written order of the operands, which it may swap; elsewhere a NaN that
    // comes out is replaced by x86's (pic/kernels.h).
#if defined(__x86_64__)
    static double add_first(double a, double b)
    {
        asm("addsd %1, %0" : "+x"(a) : "xm"(b));
        return a;
    }

    static double mul_first(double a, double b)
    {
        asm("mulsd %1, %0" : "+x"(a) : "xm"(b));
        return a;
    }
#else
    static double add_first(double a, double b) { return x86_sum(a, b); }
    static double mul_first(double a, double b) { return x86_product(a, b); }
#endif

    static void add_to_node(double *node, double share) { *node = add_first(*node, share); }
    static void store_nodes(int64_t *to, int64_t offset, bool inside) { *to = inside ? offset : -1; }
    static void store_offsets(int64_t *to, int64_t offset) { *to = offset; }
    static void store_shares(double *to, double share) { *to = share; }

    static void corners(const double *grid, const int64_t *node, int64_t stride, double e[4])
    {
        const double *const low = grid + *node, *const high = low + stride;
        e[0] = low[0], e[1] = low[1], e[2] = high[0], e[3] = high[1];
    }
};

// No lag: each particle's stages run before the next particle's.
constexpr vector::Lag in_turn{0, 0};

}  // namespace

[[gnu::hot]] void one_at_a_time(const Deposit &call, int32_t begin, int32_t end)
{
    steps::deposition<OneLane, in_turn, Updates::node_by_node, false>(call, vector::From<1>{begin},
                                                                      end - begin);
}

[[gnu::hot]] void one_at_a_time(const Interpolation &call, int32_t begin, int32_t end)
{
    steps::interpolation<OneLane, in_turn, false>(call, vector::From<1>{begin}, end - begin);
}

namespace {

[[gnu::hot]] bool runs_everywhere()
{
    return true;
}

[[gnu::hot]] void deposit(const Deposit &call, int)
{
    one_at_a_time(call, 0, call.n);
}

[[gnu::hot]] void interpolate(const Interpolation &call, int)
{
    one_at_a_time(call, 0, call.n);
}

}  // namespace

const Body scalar_body = {"scalar", runs_everywhere, lanes::scalar, 1, 1, nullptr, nullptr, deposit,
                          interpolate};

}  // namespace tavmesh
