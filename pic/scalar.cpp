// The scalar body: one particle at a time, in the order and grouping that
// every other body reproduces lane by lane. It runs on every CPU, goes through
// memory in one way, particle after particle, and computes the particles that
// a vector body leaves before and after its vectors.
#include <bit>

#include "kernels.h"

namespace tavmesh {
namespace {

// a + b and a * b with x86's NaNs, which every body gives on every CPU: where
// the result is a NaN, the first operand's NaN made quiet, else the second's,
// else, for an invalid operation (inf - inf, 0 * inf), the "indefinite" NaN,
// whose sign is set. On x86 the instruction gives them, where the compiler
// keeps the written order of the operands, which it may swap. Elsewhere the
// hardware has rules of its own (AArch64's NaN of an invalid operation has its
// sign clear, and it passes on a signalling NaN before a quiet one, whichever
// operand it is), so a NaN that comes out is replaced by x86's, a branch that
// no other result takes.
#if defined(__x86_64__)
inline double add_first(double a, double b)
{
    asm("addsd %1, %0" : "+x"(a) : "xm"(b));
    return a;
}

inline double mul_first(double a, double b)
{
    asm("mulsd %1, %0" : "+x"(a) : "xm"(b));
    return a;
}
#else
[[gnu::cold, gnu::noinline]] double x86_nan(double a, double b)
{
    constexpr uint64_t quiet = uint64_t{1} << 51, indefinite = 0xfff8000000000000;
    if (a != a)
        return std::bit_cast<double>(std::bit_cast<uint64_t>(a) | quiet);
    if (b != b)
        return std::bit_cast<double>(std::bit_cast<uint64_t>(b) | quiet);
    return std::bit_cast<double>(indefinite);
}

inline double add_first(double a, double b)
{
    const double sum = a + b;
    return sum == sum ? sum : x86_nan(a, b);
}

inline double mul_first(double a, double b)
{
    const double product = a * b;
    return product == product ? product : x86_nan(a, b);
}
#endif

// ((E00*w00 + E10*w10) + E01*w01) + E11*w11 of one grid.
inline double bilinear(const double *grid, int64_t node, int64_t above, const double w[4])
{
    return add_first(add_first(add_first(mul_first(grid[node], w[0]), mul_first(grid[node + 1], w[1])),
                               mul_first(grid[above], w[2])),
                     mul_first(grid[above + 1], w[3]));
}

}  // namespace

void scalar_run(const Deposit &call, int32_t begin, int32_t end)
{
    const Deposit d = call;  // a copy of its own, which no store to rho can change
    const Grid &g = d.grid;
    for (int32_t p = begin; p < end; ++p) {
        const double xq = (d.x[p] - g.x_min) / g.dx;
        const double yq = (d.y[p] - g.y_min) / g.dy;
        const int32_t i = cell_index(xq), j = cell_index(yq);
        if (!inside(i, j, g))
            continue;
        // Inside, the quotients and the fractions are finite: the NaNs of q and
        // of rho, and those that q's infinities make, come in at the products
        // and the sums.
        const double wx = xq - i, wy = yq - j;
        const double a0 = mul_first(1.0 - wx, d.q), a1 = mul_first(wx, d.q);
        double *node = d.rho + (i + j * g.stride);
        node[0] = add_first(node[0], mul_first(a0, 1.0 - wy));
        node[1] = add_first(node[1], mul_first(a1, 1.0 - wy));
        node[g.stride] = add_first(node[g.stride], mul_first(a0, wy));
        node[g.stride + 1] = add_first(node[g.stride + 1], mul_first(a1, wy));
    }
}

void scalar_run(const Interpolation &call, int32_t begin, int32_t end)
{
    const Interpolation f = call;  // a copy of its own, which no store of a result can change
    const Grid &g = f.grid;
    for (int32_t p = begin; p < end; ++p) {
        const double xp = f.x[p], yp = f.y[p];
        const int32_t i = cell_index((xp - g.x_min) / g.dx), j = cell_index((yp - g.y_min) / g.dy);
        if (!inside(i, j, g)) {
            f.ex[p] = 0.0;
            f.ey[p] = 0.0;
            continue;
        }
        // The fractions are measured from the node's own position, not taken
        // as the quotient's remainder. Inside, the one NaN that can arise in
        // them is the node's position, 0 * inf where a spacing is infinite,
        // which the weights pass on: every other operation here meets at most
        // one NaN, which every CPU passes on made quiet, and makes none.
        const double x_rel = (xp - (mul_first(i, g.dx) + g.x_min)) / g.dx;
        const double y_rel = (yp - (mul_first(j, g.dy) + g.y_min)) / g.dy;
        const double w[4] = {(1.0 - x_rel) * (1.0 - y_rel), x_rel * (1.0 - y_rel),
                             (1.0 - x_rel) * y_rel, x_rel * y_rel};
        const int64_t node = i + j * g.stride, above = node + g.stride;
        f.ex[p] = bilinear(f.ex_grid, node, above, w);
        f.ey[p] = bilinear(f.ey_grid, node, above, w);
    }
}

namespace {

bool runs_everywhere()
{
    return true;
}

void deposit(const Deposit &call, int)
{
    scalar_run(call, 0, call.n);
}

void interpolate(const Interpolation &call, int)
{
    scalar_run(call, 0, call.n);
}

}  // namespace

const Body scalar_body = {"scalar", runs_everywhere, lanes::scalar, 1, 1, deposit, interpolate};

}  // namespace tavmesh
