// The kernels across architectures: a seeded stream of hostile calls of both
// kernels, each made through the exported symbols, so that the dispatch picks
// the body as it does for users, and one line per call on standard output:
// the call's number, a digest of its inputs and a digest of every bit of its
// results (the whole rho after a deposition, which starts from a hostile grid
// too; both result arrays after an interpolation). The stream is the same on
// every architecture and with every compiler: it comes from a generator of the
// program's own (splitmix64), never from a standard distribution, whose output
// each library defines for itself, and from arithmetic that IEEE 754 fixes,
// on finite values alone, compiled as the kernels are, without contraction
// into fused multiply-adds (which GCC for aarch64 makes by default, and which
// moves the particles). So two builds whose kernels give the same bits print
// the same lines.
//
// CI runs it on x86-64, where the AVX2 body answers, and under qemu on
// aarch64, where the scalar body does, and compares the two outputs with cmp:
// calls are numbered from 1, so the line of the first difference is the number
// of the call. Where the inputs' digest differs too, the stream parted, not
// the kernels. `--show N` prints call N's inputs and results in hex, to set
// the two architectures' accounts of it side by side. What the calls covered
// goes to standard error.
//
//   differential [COUNT [SEED]]    COUNT calls (100000) of the stream of SEED (1)
//   differential --show N [SEED]
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "side_by_side.h"
#include "tavmesh.h"

namespace {

using side_by_side::DepositInputs;
using side_by_side::from_bits;
using side_by_side::InterpolationInputs;
using side_by_side::Placed;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double largest = std::numeric_limits<double>::max();

// splitmix64's finaliser: a bijection of 64-bit words that mixes every bit
// into every other.
constexpr uint64_t mixed(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// splitmix64, and draws from it made in integer arithmetic or exactly. Each
// call draws from a stream of its own, from the seed and the call's number,
// so that --show makes call N without the calls before it.
//
// The order of a function's arguments, and of the operands of most operators,
// is unspecified, and compilers differ in it: the program draws at most once
// in each such expression, so that every compiler draws in the same order.
class Random {
public:
    Random(uint64_t seed, uint64_t call) : state_(mixed(seed ^ mixed(call))) {}

    uint64_t next() { return mixed(state_ += 0x9e3779b97f4a7c15); }

    // In [0, n), from the high bits of a product.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }

    int32_t between(int32_t low, int32_t high)
    {
        return low + static_cast<int32_t>(below(static_cast<uint32_t>(high - low) + 1));
    }

    bool one_in(uint32_t n) { return below(n) == 0; }

    // In [0, 1), a multiple of 2^-53.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }

    template <typename T> T pick(std::initializer_list<T> choices)
    {
        return choices.begin()[below(static_cast<uint32_t>(choices.size()))];
    }

private:
    uint64_t state_;
};

// A digest of 64-bit words in their order. For any word, each step is a
// bijection of the state, and each word enters it by one: a change of any one
// word always changes the digest.
class Digest {
public:
    void add(uint64_t word) { state_ = mixed(state_ ^ word); }

    void add(double value) { add(std::bit_cast<uint64_t>(value)); }

    void add(const std::vector<double> &values)
    {
        add(uint64_t{values.size()});
        for (const double v : values)
            add(v);
    }

    uint64_t value() const { return state_; }

private:
    uint64_t state_ = 0x243f6a8885a308d3;
};

// Where a coordinate was drawn: in a cell, the ordinary place, or in one of
// the hostile ones.
enum Place { in_cell, on_node, next_to_node, before_first, beyond_32_bits, special, raw_bits, places };

const char *const place_names[places] = {
    "in a cell", "on a node", "one ulp from a node", "less than a spacing before the first node",
    "a quotient beyond 32 bits", "special", "raw bits"};

// The orders of the cells that the particles are drawn in: at random, with
// runs in one cell now and then, for calls of up to 70 particles; for larger
// ones each of the orders that the AVX2 body's sample tells apart, by cell
// with a few particles each, by cell in dense runs, and scattered.
enum class Order { mixed, by_cell, dense, scattered };

// The size of a call's grid, for the summary.
enum class Grids { no_cell, small, large };

// What the calls covered, for the summary on standard error.
struct Tally {
    long long depositions = 0, interpolations = 0;
    long long no_particle = 0, up_to_70 = 0, by_cell = 0, dense = 0, scattered = 0;
    long long no_cell = 0, small_grid = 0, large_grid = 0;
    long long hostile_scalars = 0, hostile_nodes = 0;
    long long placed[places] = {};
    long long results = 0, nans = 0, negative_nans = 0, x86_invalid = 0, aarch64_invalid = 0;
};

// Every kind of special value: NaNs quiet and signalling, with payloads and
// either sign, among them what x86 makes of an invalid operation such as
// 0 * inf (0xfff8000000000000) and what AArch64 makes of it
// (0x7ff8000000000000); infinities, signed zeros, the smallest and the
// largest subnormals, the smallest normals and the largest finite values.
constexpr double specials[] = {
    side_by_side::invalid, from_bits(0x7ff8000000000000), side_by_side::nan1, side_by_side::nan2,
    side_by_side::nan3, from_bits(0x7fffffffffffffff), from_bits(0xffffffffffffffff),
    side_by_side::snan5, side_by_side::snan_negative, from_bits(0x7ff0000000000001),
    from_bits(0xfff0000000000001), from_bits(0x7ff7ffffffffffff),
    inf, -inf, 0.0, -0.0,
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
    from_bits(0x000fffffffffffff), from_bits(0x800fffffffffffff),
    std::numeric_limits<double>::min(), -std::numeric_limits<double>::min(),
    largest, -largest,
};

double special_value(Random &r)
{
    return specials[r.below(std::size(specials))];
}

// A value in place of an ordinary one: a special value, or raw bits.
double hostile(Random &r)
{
    return r.one_in(4) ? from_bits(r.next()) : special_value(r);
}

/* The scalar arguments */

// x_min or y_min: mostly ordinary, some where an ulp is large.
double origin(Random &r, Tally &t)
{
    if (r.one_in(12))
        return ++t.hostile_scalars, hostile(r);
    return r.one_in(2) ? r.pick({0.0, -0.0, 1.0, -3.7, 12.25, 1e15, -1e-5})
                       : r.between(-1600, 1600) / 16.0;
}

// dx or dy, or the spacing between an interpolation's bounds: of an ordinary
// size and either sign, or zero, tiny, huge, infinite or special.
double spacing(Random &r, Tally &t)
{
    if (r.one_in(8)) {
        ++t.hostile_scalars;
        return r.one_in(3) ? hostile(r)
                           : r.pick({0.0, -0.0, 1e-300, -1e-300, 5e-324, 0x1p-1022, 1e300, -1e300,
                                     largest, inf, -inf});
    }
    const double size = r.one_in(2) ? r.pick({1.0, 0.5, 0.3, 0.1, 1.0 / 7, 2.0, 7.0, 1e-3, 1e3})
                                    : 0.05 + r.unit() * 20.0;
    return r.one_in(5) ? -size : size;
}

// q: an ordinary charge, or a hostile one, which the weights carry into the
// nodes.
double charge(Random &r, Tally &t)
{
    if (r.one_in(5))
        return ++t.hostile_scalars, hostile(r);
    return r.pick({-1.602e-19, 1.0, 2.0, -1.0, 0.1, 3.0, 1e300});
}

// x_max or y_max: mostly the last node at a spacing from the first, else the
// first itself (no spacing) or a value of its own.
double last_bound(Random &r, double first, int32_t nodes, Tally &t)
{
    if (r.one_in(10))
        return ++t.hostile_scalars, hostile(r);
    if (r.one_in(30))
        return first;
    const double s = spacing(r, t);
    if (!std::isfinite(first) || !std::isfinite(s))
        return s;
    return first + (nodes - 1) * s;
}

/* The particles */

// An axis as the particles are placed on it: nodes from `origin` at `spacing`,
// the last at `last`. The program's own arithmetic takes finite values alone
// and never makes a NaN, whose bits are what differs between architectures:
// where the call's origin or spacing is not finite, or the spacing is zero,
// the particles are placed as on an ordinary axis, and the call's own
// quotients meet them there. A spacing that the program forms from a call's
// bounds may be a NaN: it is only tested, never passed on.
struct Axis {
    int32_t nodes;
    double origin, spacing, last;

    int32_t cells() const { return std::max(nodes - 1, 1); }
    double node(int32_t k) const { return k == nodes - 1 ? last : origin + k * spacing; }
};

Axis axis(int32_t nodes, double origin, double spacing)
{
    const double o = std::isfinite(origin) ? origin : 0.0;
    const double s = std::isfinite(spacing) && spacing != 0.0 ? spacing : 1.0;
    return {nodes, o, s, o + (nodes - 1) * s};
}

// A coordinate in cell `cell` of the axis or, when `hostile_place`, on a node
// or one ulp either side of it (the last node one time in three), less than
// a spacing before the first node (the quotient at -0.5, just above -1, at -1
// and one ulp either side), with a quotient beyond 32 bits or about the edges
// of that range, special, or raw bits.
double coordinate(Random &r, const Axis &a, int32_t cell, bool hostile_place, Tally &t)
{
    const Place place = hostile_place ? static_cast<Place>(1 + r.below(places - 1)) : in_cell;
    ++t.placed[place];
    switch (place) {
    case in_cell:
        return a.origin + (cell + r.unit()) * a.spacing;
    case on_node:
    case next_to_node: {
        const int32_t k = r.one_in(3) ? a.nodes - 1 : r.between(-1, a.nodes);
        if (place == on_node)
            return a.node(k);
        const double toward = r.pick({inf, -inf});
        return std::nextafter(a.node(k), toward);
    }
    case before_first: {
        const double before = a.origin - a.spacing;
        switch (r.below(4)) {
        case 0: return a.origin - 0.5 * a.spacing;
        case 1: return a.origin - r.unit() * a.spacing;
        case 2: return before;
        default: {
            const double toward = r.pick({inf, -inf});
            return std::nextafter(before, toward);
        }
        }
    }
    case beyond_32_bits:
        return a.origin + r.pick({2147483647.0, 2147483647.5, 2147483648.0, -2147483648.0,
                                  -2147483649.0, 3e9, -3e9, 0x1p52, -0x1p63, 1e300}) *
                              a.spacing;
    case special:
        return special_value(r);
    default:
        return from_bits(r.next());
    }
}

// The cell of each particle in turn, in the given order.
class Cells {
public:
    Cells(Random &r, Order order, const Axis &x, const Axis &y)
        : order_(order), cells_x_(x.cells()), cells_y_(y.cells())
    {
        random(r);
    }

    void next(Random &r)
    {
        if (order_ == Order::scattered || (order_ == Order::mixed && !r.one_in(4)))
            return random(r);
        if (order_ == Order::mixed || left_-- > 0)
            return;
        left_ = order_ == Order::dense ? r.between(5, 39) : r.between(0, 2);
        // Column-major order, as the nodes lie in memory.
        if (++i == cells_x_)
            i = 0, j = (j + 1) % cells_y_;
    }

    int32_t i = 0, j = 0;

private:
    void random(Random &r)
    {
        i = static_cast<int32_t>(r.below(cells_x_));
        j = static_cast<int32_t>(r.below(cells_y_));
    }

    Order order_;
    int32_t cells_x_, cells_y_;
    int left_ = 0;
};

// n particles in cells of the given order, each coordinate at a hostile place
// once in `hostile_one_in` (never for 0).
void particles(Random &r, int32_t n, Order order, uint32_t hostile_one_in, const Axis &ax,
               const Axis &ay, std::vector<double> &x, std::vector<double> &y, Tally &t)
{
    Cells cells(r, order, ax, ay);
    for (int32_t p = 0; p < n; ++p) {
        const bool hostile_x = hostile_one_in != 0 && r.one_in(hostile_one_in);
        x.push_back(coordinate(r, ax, cells.i, hostile_x, t));
        const bool hostile_y = hostile_one_in != 0 && r.one_in(hostile_one_in);
        y.push_back(coordinate(r, ay, cells.j, hostile_y, t));
        cells.next(r);
    }
}

/* The grids */

// Node values: a fill of the whole grid (zeros of either sign, a ramp,
// subnormals, or values of very different magnitudes and both signs), then
// hostile values at none, a few, many or half of the nodes.
std::vector<double> grid_values(Random &r, int32_t nx, int32_t ny, Tally &t)
{
    std::vector<double> g(static_cast<size_t>(std::max(nx, 0)) * std::max(ny, 0));
    const uint32_t fill = r.below(5), hostile_one_in = r.pick({0u, 64u, 8u, 2u});
    for (size_t k = 0; k < g.size(); ++k) {
        switch (fill) {
        case 0: g[k] = 0.0; break;
        case 1: g[k] = -0.0; break;
        case 2: g[k] = static_cast<double>(k); break;
        case 3: g[k] = std::ldexp(1.0 + static_cast<double>(k), -1070); break;
        default: {
            const double m = 2.0 * r.unit() - 1.0;
            g[k] = std::ldexp(m, r.between(-1000, 1000));
        }
        }
        if (hostile_one_in != 0 && r.one_in(hostile_one_in))
            g[k] = hostile(r), ++t.hostile_nodes;
    }
    return g;
}

// Nodes on an axis of a grid with cells: mostly a few, some a few dozen.
int32_t extent(Random &r)
{
    if (r.one_in(10))
        return r.between(25, 40);
    return r.one_in(3) ? r.between(7, 24) : r.between(2, 6);
}

/* The calls */

struct Call {
    bool deposition;
    Grids grids;
    Order order;
    int32_t n;  // the count passed: that of the particles, or 0 or less with none
    DepositInputs d;        // a deposition's inputs
    InterpolationInputs f;  // an interpolation's
    // How many doubles past a 32-byte boundary each array starts: x, y, the
    // grids (rho, or ex_grid and ey_grid) and the results (ex and ey).
    int x_offset, y_offset, grid_offset, result_offset;
};

// Call `number` of the stream of `seed`. Nearly all have up to 70 particles
// (every head and tail length of a vector body) on grids of up to 40 nodes an
// axis, few enough that the whole stream runs in seconds under emulation; one
// in 64 has 1024 to 4100, which the AVX2 body samples to choose its
// traversal, and a few of those are on grids large enough that it prefetches.
Call make_call(uint64_t seed, int64_t number, Tally &t)
{
    Random r(seed, static_cast<uint64_t>(number));
    Call c{};
    c.deposition = r.one_in(2);
    int32_t nx, ny;
    if (r.one_in(2000)) {
        c.grids = Grids::large;
        const auto [large_x, large_y] =
            r.pick({std::pair{257, 256}, std::pair{300, 500}, std::pair{1024, 1024}, std::pair{2000, 600}});
        nx = large_x, ny = large_y;
    }
    else if (r.one_in(16)) {
        // 1 x 1, 1 x n and n x 1, and no node on an axis.
        c.grids = Grids::no_cell;
        const int32_t few = r.between(0, 1), other = r.between(0, 30);
        const bool across = r.one_in(2);
        nx = across ? few : other, ny = across ? other : few;
    }
    else {
        c.grids = Grids::small;
        nx = extent(r);
        ny = extent(r);
    }
    c.order = Order::mixed;
    if (c.grids == Grids::large) {
        // Scattered in half of them, the order in which the body prefetches.
        c.n = r.between(1024, 4100);
        c.order = r.pick({Order::by_cell, Order::dense, Order::scattered, Order::scattered});
    }
    else if (r.one_in(64)) {
        c.n = r.between(1024, 4100);
        c.order = r.pick({Order::by_cell, Order::dense, Order::scattered});
    }
    else {
        c.n = r.one_in(100) ? r.pick({-1, INT32_MIN}) : r.between(0, 70);
    }
    const int32_t drawn = std::max(c.n, 0);
    const uint32_t hostile_one_in = r.pick({0u, 64u, 8u, 3u});
    if (c.deposition) {
        DepositInputs &d = c.d;
        d.nx = nx, d.ny = ny;
        d.x_min = origin(r, t);
        d.y_min = origin(r, t);
        d.dx = spacing(r, t);
        d.dy = spacing(r, t);
        d.q = charge(r, t);
        particles(r, drawn, c.order, hostile_one_in, axis(nx, d.x_min, d.dx), axis(ny, d.y_min, d.dy),
                  d.x, d.y, t);
        d.rho = grid_values(r, nx, ny, t);
    }
    else {
        InterpolationInputs &f = c.f;
        f.nx = nx, f.ny = ny;
        f.x_min = origin(r, t);
        f.x_max = last_bound(r, f.x_min, nx, t);
        f.y_min = origin(r, t);
        f.y_max = last_bound(r, f.y_min, ny, t);
        // The spacings as the kernel forms them; the last node at the bound.
        Axis ax = axis(nx, f.x_min, (f.x_max - f.x_min) / (nx - 1));
        Axis ay = axis(ny, f.y_min, (f.y_max - f.y_min) / (ny - 1));
        if (std::isfinite(f.x_max))
            ax.last = f.x_max;
        if (std::isfinite(f.y_max))
            ay.last = f.y_max;
        particles(r, drawn, c.order, hostile_one_in, ax, ay, f.x, f.y, t);
        f.ex_grid = grid_values(r, nx, ny, t);
        f.ey_grid = grid_values(r, nx, ny, t);
    }
    c.x_offset = static_cast<int>(r.below(side_by_side::offsets));
    c.y_offset = static_cast<int>(r.below(side_by_side::offsets));
    c.grid_offset = static_cast<int>(r.below(side_by_side::offsets));
    c.result_offset = static_cast<int>(r.below(side_by_side::offsets));
    return c;
}

uint64_t inputs_digest(const Call &c)
{
    Digest h;
    for (const int32_t v : {int32_t{c.deposition}, c.n, c.x_offset, c.y_offset, c.grid_offset,
                            c.result_offset})
        h.add(uint64_t{static_cast<uint32_t>(v)});
    if (c.deposition) {
        const DepositInputs &d = c.d;
        h.add(uint64_t{static_cast<uint32_t>(d.nx)} << 32 | static_cast<uint32_t>(d.ny));
        for (const double v : {d.x_min, d.y_min, d.dx, d.dy, d.q})
            h.add(v);
        h.add(d.x), h.add(d.y), h.add(d.rho);
    }
    else {
        const InterpolationInputs &f = c.f;
        h.add(uint64_t{static_cast<uint32_t>(f.nx)} << 32 | static_cast<uint32_t>(f.ny));
        for (const double v : {f.x_min, f.x_max, f.y_min, f.y_max})
            h.add(v);
        h.add(f.x), h.add(f.y), h.add(f.ex_grid), h.add(f.ey_grid);
    }
    return h.value();
}

// What a call leaves: rho after a deposition, ex and ey after an
// interpolation, which hold 7.0 before it.
struct Results {
    std::vector<double> rho, ex, ey;
};

Results run(const Call &c)
{
    if (c.deposition) {
        const DepositInputs &d = c.d;
        const Placed x(d.x, c.x_offset), y(d.y, c.y_offset);
        Placed rho(d.rho, c.grid_offset);
        deposit_cic_(&d.nx, &d.ny, &d.x_min, &d.y_min, &d.dx, &d.dy, x.data(), y.data(), &d.q, &c.n,
                     rho.data());
        return {{rho.data(), rho.data() + d.rho.size()}, {}, {}};
    }
    const InterpolationInputs &f = c.f;
    const Placed x(f.x, c.x_offset), y(f.y, c.y_offset), ex_grid(f.ex_grid, c.grid_offset),
        ey_grid(f.ey_grid, c.grid_offset);
    const std::vector<double> sevens(f.x.size(), 7.0);
    Placed ex(sevens, c.result_offset), ey(sevens, c.result_offset);
    interpolate_electric_field_(&f.nx, &f.ny, &c.n, &f.x_min, &f.x_max, &f.y_min, &f.y_max, x.data(),
                                y.data(), ex_grid.data(), ey_grid.data(), ex.data(), ey.data());
    return {{}, {ex.data(), ex.data() + sevens.size()}, {ey.data(), ey.data() + sevens.size()}};
}

uint64_t results_digest(const Results &results)
{
    Digest h;
    h.add(results.rho), h.add(results.ex), h.add(results.ey);
    return h.value();
}

void print_line(int64_t number, const Call &c, const Results &results)
{
    std::printf("%lld inputs %016llx results %016llx\n", static_cast<long long>(number),
                static_cast<unsigned long long>(inputs_digest(c)),
                static_cast<unsigned long long>(results_digest(results)));
}

// The results that a call wrote: both arrays of an interpolation, and the
// nodes whose bits a deposition changed.
void count(const Call &c, const Results &results, Tally &t)
{
    const auto result = [&t](double v) {
        const uint64_t u = std::bit_cast<uint64_t>(v);
        ++t.results;
        if (!std::isnan(v))
            return;
        ++t.nans;
        t.negative_nans += u >> 63;
        t.x86_invalid += u == 0xfff8000000000000;
        t.aarch64_invalid += u == 0x7ff8000000000000;
    };
    for (size_t k = 0; k < results.rho.size(); ++k) {
        if (std::bit_cast<uint64_t>(results.rho[k]) != std::bit_cast<uint64_t>(c.d.rho[k]))
            result(results.rho[k]);
    }
    std::for_each(results.ex.begin(), results.ex.end(), result);
    std::for_each(results.ey.begin(), results.ey.end(), result);
    ++(c.deposition ? t.depositions : t.interpolations);
    ++(c.n <= 0                        ? t.no_particle
       : c.order == Order::mixed      ? t.up_to_70
       : c.order == Order::by_cell    ? t.by_cell
       : c.order == Order::dense      ? t.dense
                                      : t.scattered);
    ++(c.grids == Grids::no_cell ? t.no_cell : c.grids == Grids::small ? t.small_grid : t.large_grid);
}

void summarise(long long calls, unsigned long long seed, const Tally &t)
{
    std::fprintf(stderr, "%lld calls of seed %llu: %lld depositions, %lld interpolations\n", calls,
                 seed, t.depositions, t.interpolations);
    std::fprintf(stderr,
                 "particles: none (a count of 0 or less) in %lld, 1 to 70 in %lld, 1024 to 4100 "
                 "in %lld by cell, %lld in dense runs by cell, %lld scattered\n",
                 t.no_particle, t.up_to_70, t.by_cell, t.dense, t.scattered);
    std::fprintf(stderr,
                 "grids: %lld without a cell (0 or 1 node on an axis), %lld of 2 to 40 nodes an "
                 "axis, %lld of 65792 to 1200000 nodes\n",
                 t.no_cell, t.small_grid, t.large_grid);
    std::fprintf(stderr, "coordinates:");
    for (int p = 0; p < places; ++p)
        std::fprintf(stderr, "%s %lld %s", p ? "," : "", t.placed[p], place_names[p]);
    std::fprintf(stderr, "\nhostile values: %lld scalar arguments, %lld grid nodes\n",
                 t.hostile_scalars, t.hostile_nodes);
    std::fprintf(stderr,
                 "results written (the interpolations' results and the rho nodes whose bits a "
                 "deposition changed): %lld, %lld of them NaN, %lld with the sign bit set; "
                 "%lld 0xfff8000000000000 (x86's invalid operation), %lld 0x7ff8000000000000 "
                 "(AArch64's)\n",
                 t.results, t.nans, t.negative_nans, t.x86_invalid, t.aarch64_invalid);
}

void show(int64_t number, unsigned long long seed)
{
    Tally unused;
    const Call c = make_call(seed, number, unused);
    std::printf("call %lld of seed %llu: n_particles=%d; x, y, the grids and the results start "
                "%d, %d, %d and %d doubles past a 32-byte boundary\n",
                static_cast<long long>(number), seed, c.n, c.x_offset, c.y_offset, c.grid_offset,
                c.result_offset);
    if (c.deposition)
        side_by_side::describe(c.d, stdout);
    else
        side_by_side::describe(c.f, stdout);
    const Results results = run(c);
    std::printf("results:\n");
    side_by_side::describe(results.rho, "rho", stdout);
    side_by_side::describe(results.ex, "ex", stdout);
    side_by_side::describe(results.ey, "ey", stdout);
    print_line(number, c, results);
}

// A decimal number that is the whole argument.
bool parsed(const char *text, unsigned long long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<const char *> args(argv + 1, argv + argc);
    const bool showing = !args.empty() && std::string_view(args[0]) == "--show";
    if (showing)
        args.erase(args.begin());
    unsigned long long number = 100000, seed = 1;
    bool usable = args.size() <= 2 && (!showing || !args.empty());
    if (usable && !args.empty())
        usable = parsed(args[0], number) && number <= INT64_MAX;
    if (usable && args.size() == 2)
        usable = parsed(args[1], seed);
    if (!usable || (showing && number == 0)) {
        std::fprintf(stderr,
                     "usage: %s [COUNT [SEED]]   COUNT calls (100000) of the stream of SEED (1)\n"
                     "       %s --show N [SEED]  call N's inputs and results\n",
                     argv[0], argv[0]);
        return 2;
    }
    if (showing) {
        show(static_cast<int64_t>(number), seed);
        return 0;
    }
    Tally tally;
    for (int64_t call = 1; call <= static_cast<int64_t>(number); ++call) {
        const Call c = make_call(seed, call, tally);
        const Results results = run(c);
        print_line(call, c, results);
        count(c, results, tally);
    }
    summarise(static_cast<long long>(number), seed, tally);
    return 0;
}
