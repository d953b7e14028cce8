// The exported kernels and the one place where a body is chosen: on every
// call, the first body of the list that runs on this CPU, and the traversal
// of memory that suits the call.
#include "tavmesh.h"

#include <algorithm>
#include <cstdlib>

#ifdef __x86_64__
#include <cpuid.h>
#endif

#include "kernels.h"

namespace tavmesh {

namespace {

constexpr const Body *built[] = {
#ifdef TAVMESH_AVX2
    &avx2_body,
#endif
    &scalar_body,
};

// The data caches that matter to the traversal: the core's own level 2, and
// the last level, the largest, which on AMD is the one the core's complex
// shares.
struct Caches {
    int64_t level_2, last_level;
};

// The caches as the CPU itself describes them: CPUID's deterministic cache
// parameters, leaf 4 on Intel and leaf 0x8000001D on AMD with topology
// extensions. 1 MiB and 32 MiB where the CPU describes none.
Caches described_caches()
{
    Caches found{0, 0};
#ifdef __x86_64__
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
#endif
    return {found.level_2 > 0 ? found.level_2 : int64_t{1} << 20,
            found.last_level > 0 ? found.last_level : int64_t{32} << 20};
}

// Asked once, as the module is loaded, and never on a call: in a virtual
// machine each CPUID traps to the hypervisor, which takes microseconds.
const Caches caches = described_caches();

int64_t node_bytes(const Grid &g)
{
    return int64_t{g.nx} * g.ny * int64_t{sizeof(double)};
}

// The traversal that suits a call, from its first particles inside the grid,
// with prefetching where the particles are scattered and the call's grids are
// `large`. In scattered order most of them lie more than a row of cells away
// from the one before; in cell order at up to about five particles per cell,
// more than one in five move on to another cell. A call of fewer particles
// than `fewest_sampled` keeps the default, which the sample would cost more
// than it could save.
Traversal suited(const Grid &g, bool large, const double *x, const double *y, int32_t count)
{
    constexpr int32_t fewest_sampled = 1024, sample = 32;
    if (count < fewest_sampled)
        return {};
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
    const bool scattered = 2 * jumps > steps;
    const Updates updates = scattered                 ? Updates::pairs
                            : 5 * stays >= 4 * steps ? Updates::held_cells
                                                     : Updates::node_by_node;
    return {scattered && large, updates};
}

}  // namespace

std::span<const Body *const> bodies()
{
    return built;
}

const Body &chosen_body()
{
    for (const Body *body : built) {
        if (body->runs_here())
            return *body;
    }
    return scalar_body;
}

void deposit_cic(const Body &body, std::optional<Traversal> traversal, const int32_t *nx,
                 const int32_t *ny, const double *x_min, const double *y_min, const double *dx,
                 const double *dy, const double *x, const double *y, const double *q,
                 const int32_t *n_particles, double *rho)
{
    const int32_t nodes_x = *nx, nodes_y = *ny, count = *n_particles;
    // Without two nodes on each axis there is no cell, and every particle is
    // skipped.
    if (count <= 0 || nodes_x < 2 || nodes_y < 2)
        return;
    const Grid g{nodes_x, nodes_y, *x_min, *y_min, *dx, *dy, nodes_x};
    // Prefetching pays where the grid fills a quarter of the last-level cache
    // or more and most updates would miss it; on a grid in the cache its
    // instructions cost more than the misses they save.
    const bool large = node_bytes(g) >= caches.last_level / 4;
    body.deposit({g, x, y, *q, rho, traversal ? *traversal : suited(g, large, x, y, count)}, 0,
                 count);
}

void interpolate_electric_field(const Body &body, std::optional<Traversal> traversal,
                                const int32_t *nx, const int32_t *ny,
                                const int32_t *n_particles, const double *x_min,
                                const double *x_max, const double *y_min, const double *y_max,
                                const double *x_particles, const double *y_particles,
                                const double *ex_grid, const double *ey_grid, double *ex_interp,
                                double *ey_interp)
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
    const Grid g{nodes_x, nodes_y, x0, y0, dx, dy, nodes_x};
    // Prefetching pays where the two grids do not fit in the core's own
    // level-2 cache: the corner loads that would wait on the levels beyond it
    // fill the reorder buffer otherwise.
    const bool large = 2 * node_bytes(g) > caches.level_2;
    body.interpolate({g, x_particles, y_particles, ex_grid, ey_grid, ex_interp, ey_interp,
                      traversal ? *traversal : suited(g, large, x_particles, y_particles, count)},
                     0, count);
}

}  // namespace tavmesh

extern "C" void deposit_cic_(const int32_t *nx, const int32_t *ny, const double *x_min,
                             const double *y_min, const double *dx, const double *dy,
                             const double *x, const double *y, const double *q,
                             const int32_t *n_particles, double *rho)
{
    tavmesh::deposit_cic(tavmesh::chosen_body(), std::nullopt, nx, ny, x_min, y_min, dx, dy, x, y,
                         q, n_particles, rho);
}

extern "C" void interpolate_electric_field_(const int32_t *nx, const int32_t *ny,
                                            const int32_t *n_particles, const double *x_min,
                                            const double *x_max, const double *y_min,
                                            const double *y_max, const double *x_particles,
                                            const double *y_particles, const double *ex_grid,
                                            const double *ey_grid, double *ex_interp,
                                            double *ey_interp)
{
    tavmesh::interpolate_electric_field(tavmesh::chosen_body(), std::nullopt, nx, ny, n_particles,
                                        x_min, x_max, y_min, y_max, x_particles, y_particles,
                                        ex_grid, ey_grid, ex_interp, ey_interp);
}
