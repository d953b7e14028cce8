// One call of a kernel on one AArch64 body, between two markers, for
// bench/neon_estimate.py, which traces the instructions the call runs under
// qemu and times them with llvm-mca. Linked with the bodies' own files, as the
// module links them.
//
// Run: neon_loops BODY KERNEL ORDER N, BODY neon or scalar, KERNEL deposition
// or interpolation, ORDER scattered, dense (64 particles per cell, in cell
// order) or sparse (2 per cell, in cell order): N particles on a 64 x 64 grid,
// through the traversal that the body's rule takes for the call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "../pic/kernels.h"


// Where the trace of the call begins and ends.
extern "C" [[gnu::noinline]] void call_begins()
{
    asm volatile("");
}

extern "C" [[gnu::noinline]] void call_ends()
{
    asm volatile("");
}

int main(int argc, char **argv)
{
    if (argc != 5)
        return std::fprintf(stderr, "usage: %s BODY KERNEL ORDER N\n", argv[0]), 1;
    const tavmesh::Body &body = std::strcmp(argv[1], "neon") == 0 ? tavmesh::neon_body : tavmesh::scalar_body;
    const bool deposition = std::strcmp(argv[2], "deposition") == 0;
    const std::string order = argv[3];
    const int32_t n = std::atoi(argv[4]), nodes = 64;
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::vector<double> x(n), y(n), rho(nodes * nodes, 1.0), ex(n), ey(n);
    const int per_cell = order == "dense" ? 64 : 2;
    for (int32_t p = 0; p < n; ++p) {
        const int cell = order == "scattered" ? static_cast<int>(random() % (63 * 63)) : p / per_cell % (63 * 63);
        x[p] = cell % 63 + within(random), y[p] = cell / 63 + within(random);
    }
    const tavmesh::Grid g{nodes, nodes, 0.0, 0.0, 1.0, 1.0, nodes};
    const tavmesh::Order sampled = order == "scattered" ? tavmesh::Order::scattered
                                   : order == "dense"   ? tavmesh::Order::dense_cells
                                                        : tavmesh::Order::sparse_cells;
    const tavmesh::Reading reading{sampled, 8.0 * nodes * nodes, {1 << 20, 32 << 20}};
    if (deposition) {
        const tavmesh::Deposit d{g, n, x.data(), y.data(), 1.0, rho.data()};
        const int traversal = body.deposit_rule ? body.deposit_rule(reading) : 0;
        call_begins();
        body.deposit(d, traversal);
        call_ends();
    } else {
        const tavmesh::Interpolation f{g, n, x.data(), y.data(), rho.data(), rho.data(), ex.data(), ey.data()};
        const int traversal = body.interpolation_rule ? body.interpolation_rule(reading) : 0;
        call_begins();
        body.interpolate(f, traversal);
        call_ends();
    }
    std::printf("%a\n", rho[nodes + 1] + ex[0]);  // so that the results are used
    return 0;
}
