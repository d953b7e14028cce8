// The exported kernels and the one place where a body is chosen: on every
// call, the dispatch reads the call once and offers it to the bodies of the
// list of pic/bodies.h that run on this CPU, in its order, until one takes it
// in the way that suits the call; a call that writes memory it also reads goes
// to the scalar body.
#include "tavmesh.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "kernels.h"

namespace tavmesh {

namespace {

constexpr const Body *by_priority[] = {
#define TAVMESH_BODY(name, width, needs) &name##_body,
#include "bodies.h"
#undef TAVMESH_BODY
};

/* The reading of a call */

// The caches as the CPU itself describes them: on x86, CPUID's deterministic
// cache parameters, leaf 4 on Intel and leaf 0x8000001D on AMD with topology
// extensions. 1 MiB and 32 MiB where the CPU describes none.
Caches caches_from_cpu()
{
    Caches found{0, 0};
#if defined(__x86_64__)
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

// A grid's bytes, as a double: up to 2^65 for the largest extents.
double node_bytes(const Grid &g)
{
    return static_cast<double>(g.nx) * g.ny * sizeof(double);
}

[[gnu::hot]] Order sampled_order(const Grid &g, const double *x, const double *y, int32_t n)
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

/* The offer of a call */

auto rule_of(const Body &body, const Deposit &)
{
    return body.deposit_rule;
}

auto rule_of(const Body &body, const Interpolation &)
{
    return body.interpolation_rule;
}

void run(const Body &body, const Deposit &call, int traversal)
{
    body.deposit(call, traversal);
}

void run(const Body &body, const Interpolation &call, int traversal)
{
    body.interpolate(call, traversal);
}

// The call offered to `first` and to each body after it that runs here,
// until one takes it; the call is read once, for the first body with a rule.
// The scalar body, last, takes every call.
template <typename Call> void offer(const Body &first, const Call &call)
{
    std::optional<Reading> reading;
    bool reached = false;
    for (const Body *body : by_priority) {
        reached = reached || body == &first;
        if (!reached || !body->runs_here())
            continue;
        const auto rule = rule_of(*body, call);
        if (rule == nullptr)
            return run(*body, call, 0);
        if (!reading)
            reading = reading_of(call, described_caches);
        const int traversal = rule(*reading);
        if (traversal != declined)
            return run(*body, call, traversal);
    }
}

template <typename Call> void dispatch(const Body &body, int traversal, bool shared, const Call &call)
{
    if (shared)
        run(scalar_body, call, 0);
    else if (traversal == its_choice)
        offer(body, call);
    else
        run(body, call, traversal);
}

// Whether the `a_count` doubles from a and the `b_count` from b share a byte,
// from their addresses as integers: C++ orders the pointers of different
// arrays in no way it guarantees.
bool overlap(const double *a, int64_t a_count, const double *b, int64_t b_count)
{
    const auto a_begin = reinterpret_cast<uintptr_t>(a), b_begin = reinterpret_cast<uintptr_t>(b);
    return a_begin < b_begin + b_count * sizeof(double) && b_begin < a_begin + a_count * sizeof(double);
}

}  // namespace

// Asked once, as the module is loaded, and never on a call: in a virtual
// machine each CPUID traps to the hypervisor, which takes microseconds.
const Caches described_caches = caches_from_cpu();

[[gnu::hot]] Reading reading_of(const Deposit &d, const Caches &caches)
{
    return {sampled_order(d.grid, d.x, d.y, d.n), node_bytes(d.grid), caches};
}

[[gnu::hot]] Reading reading_of(const Interpolation &f, const Caches &caches)
{
    return {sampled_order(f.grid, f.x, f.y, f.n), 2 * node_bytes(f.grid), caches};
}

std::span<const Body *const> bodies()
{
    return by_priority;
}

const Body &chosen_body()
{
    for (const Body *body : by_priority) {
        if (body->runs_here())
            return *body;
    }
    return scalar_body;
}

[[gnu::hot]]
void deposit_cic(const Body &body, int traversal, const int32_t *nx, const int32_t *ny,
                 const double *x_min, const double *y_min, const double *dx, const double *dy,
                 const double *x, const double *y, const double *q, const int32_t *n_particles,
                 double *rho)
{
    const int32_t nodes_x = *nx, nodes_y = *ny, count = *n_particles;
    // Without two nodes on each axis there is no cell, and every particle is
    // skipped.
    if (count <= 0 || nodes_x < 2 || nodes_y < 2)
        return;
    const Grid g{nodes_x, nodes_y, *x_min, *y_min, *dx, *dy, nodes_x};
    // Positions in rho's memory change as the particles before them deposit.
    // Only the scalar body reads each at its particle's turn, after those
    // deposits; the vector bodies read them groups ahead.
    const int64_t nodes = int64_t{nodes_x} * nodes_y;
    const bool shared = overlap(x, count, rho, nodes) || overlap(y, count, rho, nodes);
    dispatch(body, traversal, shared, Deposit{g, count, x, y, *q, rho});
}

[[gnu::hot]]
void interpolate_electric_field(const Body &body, int traversal, const int32_t *nx,
                                const int32_t *ny, const int32_t *n_particles,
                                const double *x_min, const double *x_max, const double *y_min,
                                const double *y_max, const double *x_particles,
                                const double *y_particles, const double *ex_grid,
                                const double *ey_grid, double *ex_interp, double *ey_interp)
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
    // Results written over the positions, the grids or each other change what
    // later particles read, and which of two results stays. Only the scalar
    // body takes the particles one at a time, each reading its inputs after
    // the writes of those before it and writing its ex before its ey.
    const int64_t nodes = int64_t{nodes_x} * nodes_y;
    const auto meets_an_input = [&](const double *result) {
        return overlap(result, count, x_particles, count) || overlap(result, count, y_particles, count) ||
               overlap(result, count, ex_grid, nodes) || overlap(result, count, ey_grid, nodes);
    };
    const bool shared = meets_an_input(ex_interp) || meets_an_input(ey_interp) ||
                        overlap(ex_interp, count, ey_interp, count);
    dispatch(body, traversal, shared,
             Interpolation{g, count, x_particles, y_particles, ex_grid, ey_grid, ex_interp, ey_interp});
}

}  // namespace tavmesh

extern "C" void deposit_cic_(const int32_t *nx, const int32_t *ny, const double *x_min,
                             const double *y_min, const double *dx, const double *dy,
                             const double *x, const double *y, const double *q,
                             const int32_t *n_particles, double *rho)
{
    tavmesh::deposit_cic(*tavmesh::by_priority[0], tavmesh::its_choice, nx, ny, x_min, y_min, dx,
                         dy, x, y, q, n_particles, rho);
}

extern "C" void interpolate_electric_field_(const int32_t *nx, const int32_t *ny,
                                            const int32_t *n_particles, const double *x_min,
                                            const double *x_max, const double *y_min,
                                            const double *y_max, const double *x_particles,
                                            const double *y_particles, const double *ex_grid,
                                            const double *ey_grid, double *ex_interp,
                                            double *ey_interp)
{
    tavmesh::interpolate_electric_field(*tavmesh::by_priority[0], tavmesh::its_choice, nx, ny,
                                        n_particles, x_min, x_max, y_min, y_max, x_particles,
                                        y_particles, ex_grid, ey_grid, ex_interp, ey_interp);
}
