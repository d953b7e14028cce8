/* The memory-only loops of bench/peers.py: loops doing only the memory work of tavmesh's kernels,
   in their order, over the node offsets i + j*nx of the particles' cells, so that the
   kernels' times can be set against what the memory alone costs; and a chain of
   dependent additions, which measures the core clock.

   bench/harness.py builds this file with the system's cc into a shared library, with
   AHEAD, how many particles ahead the prefetching loops ask for the next nodes, defined
   on the command line. */
#include <stdint.h>
#include <string.h>

/* Two adjacent nodes, moved as one 16-byte access at any 8-byte alignment. */
typedef double pair __attribute__((vector_size(16)));

static inline pair load_pair(const double *at) { pair v; memcpy(&v, at, sizeof v); return v; }
static inline void store_pair(double *at, pair v) { memcpy(at, &v, sizeof v); }

/* Per particle, in particle order: the pairs at node and node + nx read, added to
   and written. With ahead > 0, the lines of the particle that far ahead are asked
   for, for writing. With coordinates, the particle's x and y are read too and added,
   as the kernel reads them, 16 bytes per particle more. */
static inline void deposit(const int64_t *node, const double *x, const double *y, int64_t n,
                           int64_t nx, double *rho, int64_t ahead)
{
    for (int64_t p = 0; p < n; ++p) {
        if (ahead && p + ahead < n) {
            __builtin_prefetch(rho + node[p + ahead], 1);
            __builtin_prefetch(rho + node[p + ahead] + nx, 1);
        }
        const pair share = x ? (pair){x[p], y[p]} : (pair){0.25, 0.25};
        double *low = rho + node[p], *high = low + nx;
        store_pair(low, load_pair(low) + share);
        store_pair(high, load_pair(high) + share);
    }
}

/* Per particle: the pairs at node and node + nx of both grids loaded, each grid's
   four values summed into one result, written in particle order; with coordinates,
   the particle's x and y read and added to the results. */
static inline void interpolate(const int64_t *node, const double *x, const double *y,
                               int64_t n, int64_t nx, const double *ex_grid,
                               const double *ey_grid, double *ex, double *ey, int64_t ahead)
{
    for (int64_t p = 0; p < n; ++p) {
        if (ahead && p + ahead < n) {
            const int64_t next = node[p + ahead];
            __builtin_prefetch(ex_grid + next, 0);
            __builtin_prefetch(ex_grid + next + nx, 0);
            __builtin_prefetch(ey_grid + next, 0);
            __builtin_prefetch(ey_grid + next + nx, 0);
        }
        const int64_t k = node[p];
        const pair sx = load_pair(ex_grid + k) + load_pair(ex_grid + k + nx);
        const pair sy = load_pair(ey_grid + k) + load_pair(ey_grid + k + nx);
        ex[p] = sx[0] + sx[1] + (x ? x[p] : 0.0);
        ey[p] = sy[0] + sy[1] + (x ? y[p] : 0.0);
    }
}

/* Each loop takes the coordinates, or null for none. */
void deposit_memory_only(const int64_t *node, const double *x, const double *y, int64_t n,
                   int64_t nx, double *rho)
{ deposit(node, x, y, n, nx, rho, 0); }
void deposit_memory_only_prefetch(const int64_t *node, const double *x, const double *y, int64_t n,
                            int64_t nx, double *rho)
{ deposit(node, x, y, n, nx, rho, AHEAD); }
void interpolate_memory_only(const int64_t *node, const double *x, const double *y, int64_t n,
                       int64_t nx, const double *ex_grid, const double *ey_grid, double *ex,
                       double *ey)
{ interpolate(node, x, y, n, nx, ex_grid, ey_grid, ex, ey, 0); }
void interpolate_memory_only_prefetch(const int64_t *node, const double *x, const double *y,
                                int64_t n, int64_t nx, const double *ex_grid,
                                const double *ey_grid, double *ex, double *ey)
{ interpolate(node, x, y, n, nx, ex_grid, ey_grid, ex, ey, AHEAD); }

/* 8n integer additions, each waiting for the one before: one cycle each. */
int64_t dependent_additions(int64_t n, int64_t step)
{
    int64_t sum = 0;
    for (int64_t k = 0; k < n; ++k) {
#define ADD sum += step; __asm__ volatile("" : "+r"(sum));
        ADD ADD ADD ADD ADD ADD ADD ADD
    }
    return sum;
}
