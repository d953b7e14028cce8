// Every kernel body built into tavmesh, side by side in one process: each is
// held to the results that the stated arithmetic gives for named cases, and
// to the scalar body's bits on tables of counts, shifts and hostile inputs;
// and on a CPU with AVX2, the exported symbols must run the AVX2 body.
// Exits with status 1 on any failure.
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <tuple>

#include "side_by_side.h"
#include "kernels.h"
#include "tavmesh.h"

using side_by_side::DepositInputs;
using side_by_side::from_bits;
using side_by_side::runnable;
using side_by_side::Fields;
using side_by_side::InterpolationInputs;
using tavmesh::Body;

namespace {

int failures = 0;

void fail(const char *what, const char *body)
{
    std::fprintf(stderr, "FAIL %s: %s body\n", what, body);
    ++failures;
}

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Quiet NaNs with payloads of their own, a signalling NaN, and the NaN that
// x86 makes of an invalid operation such as 0 * inf.
const double nan1 = from_bits(0x7ff8000000000001), nan2 = from_bits(0x7ff8000000000002);
const double nan3 = from_bits(0xfff8000000000003), nan4 = from_bits(0x7ff8000000000004);
const double snan5 = from_bits(0x7ff0000000000005), quiet5 = from_bits(0x7ff8000000000005);
const double invalid = from_bits(0xfff8000000000000);

/* Named cases: the results of the stated arithmetic */

// A deposition on the 4 x 4 grid of unit spacing from the origin, q = 2, into
// rho of `start`; `gains` lists the nodes (i, j) that end with other values.
struct DepositCase {
    const char *name;
    double x, y, x_min = 0.0, dx = 1.0, q = 2.0, start = 0.0;
    std::vector<std::tuple<int, int, double>> gains;
};

const double below_3 = std::nextafter(3.0, 0.0);

const std::vector<DepositCase> deposit_cases = {
    {.name = "inside a cell", .x = 1.25, .y = 0.5, .gains = {{1, 0, 0.75}, {1, 1, 0.75}, {2, 0, 0.25}, {2, 1, 0.25}}},
    {.name = "less than a spacing before the first node", .x = -1.0 / 3, .y = 1.5,
     .gains = {{0, 1, 1.3333333333333333}, {0, 2, 1.3333333333333333},
               {1, 1, -0.3333333333333333}, {1, 2, -0.3333333333333333}}},
    {"one spacing before the first node", -1.0, 1.5},
    {"on the last node column", 3.0, 1.5},
    {"on the last node row", 1.5, 3.0},
    {.name = "one ulp before the last node column", .x = below_3, .y = 1.5,
     .gains = {{3, 1, 0.9999999999999996}, {3, 2, 0.9999999999999996},
               {2, 1, 4.440892098500626e-16}, {2, 2, 4.440892098500626e-16}}},
    {.name = "on a node", .x = 1.0, .y = 2.0, .gains = {{1, 2, 2.0}}},
    {"at NaN", nan_, 1.5},
    {"at infinity", inf, 1.5},
    {"at minus infinity", -inf, 1.5},
    {"3e9 spacings away", 3e9, 1.5},
    {.name = "with a zero spacing", .x = 1.5, .y = 1.5, .dx = 0.0},
    {.name = "with a negative spacing", .x = 2.25, .y = 0.5, .x_min = 3.0, .dx = -1.0,
     .gains = {{0, 0, 0.25}, {0, 1, 0.25}, {1, 0, 0.75}, {1, 1, 0.75}}},
    // The cell index 0 is +0.0 as a double, so wx = xq - 0 keeps the sign of
    // xq = -0.0, and so do the shares of the nodes i = 1.
    {.name = "with x - x_min = -0.0 into -0.0", .x = -0.0, .y = 0.5, .q = 1.0, .start = -0.0,
     .gains = {{0, 0, 0.5}, {0, 1, 0.5}}},
    {.name = "on the first node column of a negative spacing, into -0.0", .x = 3.0, .y = 0.5,
     .x_min = 3.0,
     .dx = -1.0, .q = 1.0, .start = -0.0, .gains = {{0, 0, 0.5}, {0, 1, 0.5}}},
    // Of a node's NaN and a share's NaN, the node's stays.
    {.name = "of a NaN charge onto NaN nodes", .x = 0.5, .y = 0.5, .q = nan2, .start = nan1,
     .gains = {{0, 0, nan1}, {1, 0, nan1}, {0, 1, nan1}, {1, 1, nan1}}},
    {.name = "of a signalling NaN charge", .x = 0.5, .y = 0.5, .q = snan5,
     .gains = {{0, 0, quiet5}, {1, 0, quiet5}, {0, 1, quiet5}, {1, 1, quiet5}}},
};

// The case's particle behind `lead` particles outside, so that it meets every
// lane of a vector and the scalar remainder.
void check_deposit_case(const DepositCase &c)
{
    for (int lead = 0; lead < 9; ++lead) {
        DepositInputs in{4, 4, c.x_min, 0.0, c.dx, 1.0, c.q};
        in.x.assign(lead, -5.0), in.y.assign(lead, nan_);
        in.x.push_back(c.x), in.y.push_back(c.y);
        in.rho.assign(16, c.start);
        std::vector<double> expected = in.rho;
        for (auto [i, j, value] : c.gains)
            expected[i + 4 * j] = value;
        for (const Body *body : runnable()) {
            if (!side_by_side::same_bits(side_by_side::run(*body, in), expected)) {
                fail(c.name, body->name);
                return;
            }
        }
    }
}

// An interpolation on the 3 x 3 grid over [0, 2] x [0, 2] whose ex_grid is
// 10*i + j at node (i, j) and whose ey_grid is its negation.
struct InterpolationCase {
    const char *name;
    double x, y, ex, ey;
    int nx = 3, ny = 3;
    double x_min = 0.0, x_max = 2.0, y_max = 2.0;
    std::function<void(std::vector<double> &, std::vector<double> &)> change_grids = {};
};

const std::vector<InterpolationCase> interpolation_cases = {
    {"inside a cell", 0.5, 1.5, 6.5, -6.5},
    {"on a node", 1.0, 1.0, 11.0, -11.0},
    {"less than a spacing before the first node", -0.5, 0.5, -4.5, 4.5},
    {"one spacing before the first node", -1.0, 0.5, 0.0, 0.0},
    {"at x_max, where the quotient is nx - 1", 2.0, 0.5, 0.0, 0.0},
    {"at x_max, where the quotient falls short of nx - 1", 0.9, 0.0, 70.0, -70.0, 8, 2, 0.0, 0.9,
     1.0},
    {"with a negative spacing", 1.5, 0.5, 5.5, -5.5, 3, 3, 2.0, 0.0},
    {"before the first node of a negative spacing", 2.5, 0.5, -4.5, 4.5, 3, 3, 2.0, 0.0},
    {"at NaN", nan_, 0.5, 0.0, 0.0},
    {"at infinity", 0.5, inf, 0.0, 0.0},
    {"with one node along x", 0.0, 0.5, 0.0, 0.0, 1, 3, 0.0, 0.0},
    {"with one node along y", 0.5, 0.0, 0.0, 0.0, 3, 1, 0.0, 2.0, 0.0},
    {"with x_max = x_min", 0.0, 0.5, 0.0, 0.0, 3, 3, 0.0, 0.0},
    {"beside an infinite node of zero weight", 1.0, 1.0, invalid, -11.0, 3, 3, 0.0, 2.0, 2.0,
     [](auto &ex, auto &) { ex[2 + 3 * 1] = inf; }},
    // The cell index 0 is +0.0 as a double: i*dx + x_min = -0.0 + -0.0, and
    // x_rel = (-0.0 - -0.0) / dx = +0.0 / -1 = -0.0, which makes the sum of
    // the corners +0.0 (an index of -0.0 would make it -0.0).
    {"from x_min = -0.0 with a negative spacing, on fields of -0.0", -0.0, 0.5, 0.0, 0.0, 3, 3,
     -0.0, -2.0, 2.0, [](auto &ex, auto &ey) { ex.assign(9, -0.0), ey.assign(9, -0.0); }},
    // Of two NaNs the first operand's: E00 before E10 before E01 before E11,
    // a grid value before a weight.
    {"among NaN corners", 0.5, 0.5, nan1, nan4, 3, 3, 0.0, 2.0, 2.0,
     [](auto &ex, auto &ey) {
         ex[0] = nan1, ex[1] = nan2, ex[3] = nan3, ex[4] = nan4;
         ey[1] = nan4, ey[3] = nan3, ey[4] = nan2;
     }},
    {"at a NaN corner with NaN weights", 0.5, 0.5, nan2, invalid, 3, 3, 0.0, inf, 2.0,
     [](auto &ex, auto &) { ex[0] = nan2; }},
    {"at a signalling NaN corner", 0.5, 0.5, quiet5, -5.5, 3, 3, 0.0, 2.0, 2.0,
     [](auto &ex, auto &) { ex[0] = snan5; }},
};

void check_interpolation_case(const InterpolationCase &c)
{
    for (int lead = 0; lead < 9; ++lead) {
        InterpolationInputs in{c.nx, c.ny, c.x_min, c.x_max, 0.0, c.y_max};
        in.x.assign(lead, -5.0), in.y.assign(lead, nan_);
        in.x.push_back(c.x), in.y.push_back(c.y);
        for (int j = 0; j < c.ny; ++j) {
            for (int i = 0; i < c.nx; ++i) {
                in.ex_grid.push_back(10.0 * i + j);
                in.ey_grid.push_back(-(10.0 * i + j));
            }
        }
        if (c.change_grids)
            c.change_grids(in.ex_grid, in.ey_grid);
        Fields expected{std::vector<double>(lead + 1, 0.0), std::vector<double>(lead + 1, 0.0)};
        expected.ex[lead] = c.ex, expected.ey[lead] = c.ey;
        for (const Body *body : runnable()) {
            if (!side_by_side::same_bits(side_by_side::run(*body, in), expected)) {
                fail(c.name, body->name);
                return;
            }
        }
    }
}

/* Side by side: every body against the scalar body */

std::mt19937_64 random_bits(20261222);

double uniform(double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(random_bits);
}

template <typename T> T pick(std::initializer_list<T> choices)
{
    return choices.begin()[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(random_bits)];
}

// Positions along an axis of n nodes from `origin` at `spacing`: over and
// around the grid, on nodes and one ulp either side, in runs in one cell, and
// values that no cell takes.
std::vector<double> coordinates(int count, int nodes, double origin, double spacing)
{
    std::vector<double> c;
    while (static_cast<int>(c.size()) < count) {
        const double node = origin + std::floor(uniform(-1.0, nodes + 1.0)) * spacing;
        switch (std::uniform_int_distribution<int>(0, 6)(random_bits)) {
        case 0: c.push_back(origin + uniform(-1.5, nodes + 0.5) * spacing); break;
        case 1: c.push_back(node); break;
        case 2: c.push_back(std::nextafter(node, inf)); break;
        case 3: c.push_back(std::nextafter(node, -inf)); break;
        case 4: c.push_back(pick({nan_, nan1, snan5, inf, -inf, 0.0, -0.0, origin, -origin,
                                  origin + 3e9 * spacing, origin - spacing}));
                break;
        default: {
            const double cell = origin + std::floor(uniform(-1.0, nodes)) * spacing;
            for (int run = std::uniform_int_distribution<int>(1, 12)(random_bits); run > 0; --run)
                c.push_back(cell + uniform(0.0, 1.0) * spacing);
        }
        }
    }
    c.resize(count);
    return c;
}

// Node values of very different magnitudes and both signs, with zeros of both
// signs, infinities and NaNs among them when `hostile`.
std::vector<double> grid_values(int nodes, bool hostile)
{
    std::vector<double> g(nodes);
    for (double &v : g) {
        v = std::ldexp(uniform(-1.0, 1.0), std::uniform_int_distribution<int>(-1000, 1000)(random_bits));
        if (hostile && uniform(0.0, 1.0) < 0.2)
            v = pick({0.0, -0.0, inf, -inf, nan1, nan2, nan3, snan5, invalid, 5e-324});
    }
    return g;
}

const std::vector<int> counts = [] {
    std::vector<int> c;
    for (int n = 0; n <= 70; ++n)
        c.push_back(n);
    for (int n : {127, 128, 129, 1000, 4099})
        c.push_back(n);
    return c;
}();

struct Shape {
    int32_t nx, ny;
};

const std::vector<Shape> shapes = {{2, 2}, {3, 3}, {2, 7}, {5, 4}, {17, 9}, {64, 3}};

int compared_on_tables()
{
    int compared = 0;
    for (const Shape s : shapes) {
        for (const int n : counts) {
            for (int draw = 0; draw < 4; ++draw) {
                const bool hostile = draw % 2;
                const double x_min = pick({0.0, -0.0, -3.7, 1e15}), y_min = pick({0.0, -0.0, 12.25});
                const double dx = pick({1.0, -1.0, 0.3, -1.0 / 7, 1e-300}), dy = pick({1.0, -0.5, 7.0});
                DepositInputs d{s.nx, s.ny, x_min, y_min, dx, dy,
                                hostile ? pick({2.0, 0.0, -0.0, nan2, -inf, 1e308}) : -1.602e-19};
                d.x = coordinates(n, s.nx, x_min, dx), d.y = coordinates(n, s.ny, y_min, dy);
                d.rho = grid_values(s.nx * s.ny, hostile);
                if (const Body *body = side_by_side::disagreeing_body(d)) {
                    side_by_side::describe(d);
                    fail("deposition side by side", body->name);
                }
                const double x_max = x_min + (s.nx - 1) * dx, y_max = y_min + (s.ny - 1) * dy;
                InterpolationInputs f{s.nx, s.ny, x_min, x_max, y_min, y_max};
                f.x = coordinates(n, s.nx, x_min, dx), f.y = coordinates(n, s.ny, y_min, dy);
                f.ex_grid = grid_values(s.nx * s.ny, hostile);
                f.ey_grid = grid_values(s.nx * s.ny, hostile);
                if (const Body *body = side_by_side::disagreeing_body(f)) {
                    side_by_side::describe(f);
                    fail("interpolation side by side", body->name);
                }
                compared += 2;
            }
        }
    }
    return compared;
}

/* The exported symbols and the dispatch */

#ifdef TAVMESH_AVX2
// The program is linked with --wrap for the AVX2 body (see meson.build): the
// dispatch's reference to it comes here, to a body that counts its calls and
// hands them on to the real one.
extern "C" const Body __real__ZN7tavmesh9avx2_bodyE;
int avx2_calls = 0;

bool counted_runs_here()
{
    return __real__ZN7tavmesh9avx2_bodyE.runs_here();
}

void counted_deposit(const tavmesh::Deposit &d, int32_t begin, int32_t end)
{
    ++avx2_calls;
    __real__ZN7tavmesh9avx2_bodyE.deposit(d, begin, end);
}

void counted_interpolate(const tavmesh::Interpolation &f, int32_t begin, int32_t end)
{
    ++avx2_calls;
    __real__ZN7tavmesh9avx2_bodyE.interpolate(f, begin, end);
}
#endif

}  // namespace

#ifdef TAVMESH_AVX2
extern "C" const Body __wrap__ZN7tavmesh9avx2_bodyE = {"avx2", counted_runs_here, counted_deposit,
                                                      counted_interpolate};
#endif

namespace {

void check_exported_symbols()
{
#ifdef TAVMESH_AVX2
    if (__builtin_cpu_supports("avx2")) {
        const int32_t nodes = 3, n = 9;
        const double zero = 0.0, one = 1.0, two = 2.0;
        std::vector<double> x(n, 0.5), y(n, 0.5), rho(9, 0.0), ex(n), ey(n);
        if (&tavmesh::chosen_body() != &tavmesh::avx2_body)
            fail("the dispatch on a CPU with AVX2", tavmesh::chosen_body().name);
        const int before = avx2_calls;
        deposit_cic_(&nodes, &nodes, &zero, &zero, &one, &one, x.data(), y.data(), &one, &n,
                     rho.data());
        interpolate_electric_field_(&nodes, &nodes, &n, &zero, &two, &zero, &two, x.data(),
                                    y.data(), rho.data(), rho.data(), ex.data(), ey.data());
        if (avx2_calls != before + 2)
            fail("the exported symbols on a CPU with AVX2", "another");
        std::printf("the exported symbols run the avx2 body on this CPU\n");
        return;
    }
#endif
    if (&tavmesh::chosen_body() != &tavmesh::scalar_body)
        fail("the dispatch without AVX2", tavmesh::chosen_body().name);
    std::printf("the exported symbols run the scalar body, the only one for this build or CPU\n");
}

}  // namespace

int main()
{
    std::printf("bodies that run here:");
    for (const Body *body : runnable())
        std::printf(" %s", body->name);
    std::printf("\n");
    for (const DepositCase &c : deposit_cases)
        check_deposit_case(c);
    for (const InterpolationCase &c : interpolation_cases)
        check_interpolation_case(c);
    std::printf("%zu named cases checked on every body\n",
                deposit_cases.size() + interpolation_cases.size());
    std::printf("%d calls compared with the scalar body\n", compared_on_tables());
    check_exported_symbols();
    if (failures)
        std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}
