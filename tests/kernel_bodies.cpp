// Every kernel body built into tavmesh, side by side in one process: each is
// held to the named cases of the table given as the program's argument
// (tests/named_cases.txt, whose opening comment says how it is written), to
// the scalar body's bits on tables of counts, shifts and hostile inputs, and
// to reading and writing nothing beyond its arrays, placed against pages that
// allow no access. The exported symbols are held to the named cases too, and
// must run the first body of the list that the CPU supports. Exits with status
// 1 on any failure, a fault against those pages included.
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "avx2.h"
#include "avx512.h"
#include "kernels.h"
#include "side_by_side.h"
#include "tavmesh.h"

using side_by_side::DepositInputs;
using side_by_side::Fence;
using side_by_side::from_bits;
using side_by_side::runnable;
using side_by_side::Fields;
using side_by_side::InterpolationInputs;
using tavmesh::Body;

namespace {

int failures = 0;
// Whether the exported symbols gave every named case's results: part of what
// the program must have seen before it says which body they run.
bool exported_gave_every_case = true;

void fail(const std::string &what, const std::string &who)
{
    std::fprintf(stderr, "FAIL %s: %s\n", what.c_str(), who.c_str());
    ++failures;
}

std::string body_of(const Body &body)
{
    return std::string(body.name) + " body";
}

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using side_by_side::invalid, side_by_side::nan1, side_by_side::nan2, side_by_side::nan3,
    side_by_side::snan5;

/* The exported symbols, as a C or Fortran program calls them */

// rho after the deposition, the particles placed as side_by_side::run
// places them.
std::vector<double> exported(const DepositInputs &in, int offset)
{
    const side_by_side::Placed x(in.x, offset), y(in.y, offset);
    std::vector<double> rho = in.rho;
    const int32_t n = static_cast<int32_t>(in.x.size());
    deposit_cic_(&in.nx, &in.ny, &in.x_min, &in.y_min, &in.dx, &in.dy, x.data(), y.data(), &in.q,
                 &n, rho.data());
    return rho;
}

// The two results, which hold 7.0 before the call, as side_by_side::run's do.
Fields exported(const InterpolationInputs &in, int offset)
{
    const side_by_side::Placed x(in.x, offset), y(in.y, offset);
    Fields out{std::vector<double>(in.x.size(), 7.0), std::vector<double>(in.x.size(), 7.0)};
    const int32_t n = static_cast<int32_t>(in.x.size());
    interpolate_electric_field_(&in.nx, &in.ny, &n, &in.x_min, &in.x_max, &in.y_min, &in.y_max,
                                x.data(), y.data(), in.ex_grid.data(), in.ey_grid.data(),
                                out.ex.data(), out.ey.data());
    return out;
}

/* Named cases: the results of the stated arithmetic, from the table */

// Each argument or result of a case, by name, as the list of values given.
using Values = std::map<std::string, std::vector<double>>;

struct NamedCase {
    std::string routine, name;
    Values arguments, results;
};

// A decimal, or 0x and the 16 hex digits of the double's bits.
double table_value(const std::string &text)
{
    const bool bits = text.starts_with("0x");
    char *end = nullptr;
    const double value = bits ? from_bits(std::strtoull(text.c_str(), &end, 16))
                              : std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || (bits && text.size() != 18))
        throw std::runtime_error("not a value: '" + text + "'");
    return value;
}

Values table_fields(const std::string &part)
{
    Values found;
    std::istringstream words(part);
    for (std::string word; words >> word;) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos)
            throw std::runtime_error("no '=' in '" + word + "'");
        std::vector<double> values;
        std::istringstream list(word.substr(equals + 1));
        for (std::string item; std::getline(list, item, ',');)
            values.push_back(table_value(item));
        found[word.substr(0, equals)] = values;
    }
    return found;
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<NamedCase> read_table(const char *path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error(std::string("cannot read ") + path);
    std::vector<NamedCase> cases;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        if (trimmed(line).empty() || line.starts_with('#'))
            continue;
        std::vector<std::string> parts;
        std::istringstream split(line);
        for (std::string part; std::getline(split, part, '|');)
            parts.push_back(part);
        try {
            if (parts.size() != 4)
                throw std::runtime_error("not routine | name | arguments | results");
            cases.push_back({trimmed(parts[0]), trimmed(parts[1]), table_fields(parts[2]),
                             table_fields(parts[3])});
        }
        catch (const std::exception &e) {
            throw std::runtime_error(std::string(path) + ":" + std::to_string(number) + ": " +
                                     e.what());
        }
    }
    return cases;
}

const std::vector<double> &field(const NamedCase &c, const Values &values, const char *name)
{
    const auto found = values.find(name);
    if (found == values.end())
        throw std::runtime_error("the case \"" + c.name + "\" gives no " + name);
    return found->second;
}

double scalar(const NamedCase &c, const char *name)
{
    const std::vector<double> &values = field(c, c.arguments, name);
    if (values.size() != 1)
        throw std::runtime_error("the case \"" + c.name + "\" gives " + name + " " +
                                 std::to_string(values.size()) + " values, not 1");
    return values[0];
}

// The values of `count` nodes or particles: as listed, or one value for all.
std::vector<double> every(const NamedCase &c, const Values &values, const char *name,
                          size_t count)
{
    const std::vector<double> &given = field(c, values, name);
    if (given.size() == 1)
        return std::vector<double>(count, given[0]);
    if (given.size() != count)
        throw std::runtime_error("the case \"" + c.name + "\" gives " + name + " " +
                                 std::to_string(given.size()) + " values, not " +
                                 std::to_string(count));
    return given;
}

// Where a case's particles stand in a call: behind `lead` and before `trail`
// particles outside the grid (at x = -5, y = NaN), the arrays' first particle
// `offset` doubles past a 64-byte boundary. For a body of `lanes` lanes, the
// offsets below its width and leads of up to two vectors put each of the case's
// particles in the head before its first whole vector and in every lane of a
// vector, and the trails in the tail after its last.
struct Placement {
    int lead, trail, offset;
};

std::vector<Placement> placements(int lanes)
{
    std::vector<Placement> all;
    for (int offset = 0; offset < lanes; ++offset) {
        for (int lead = 0; lead <= 2 * lanes; ++lead) {
            for (int trail = 0; trail < lanes; ++trail)
                all.push_back({lead, trail, offset});
        }
    }
    return all;
}

void particles(const NamedCase &c, const Placement &at, std::vector<double> &x,
               std::vector<double> &y)
{
    const std::vector<double> &own_x = field(c, c.arguments, "x"), &own_y = field(c, c.arguments, "y");
    x.assign(at.lead, -5.0), y.assign(at.lead, nan_);
    x.insert(x.end(), own_x.begin(), own_x.end()), y.insert(y.end(), own_y.begin(), own_y.end());
    x.insert(x.end(), at.trail, -5.0), y.insert(y.end(), at.trail, nan_);
}

int32_t nodes(const NamedCase &c, const char *name)
{
    return static_cast<int32_t>(scalar(c, name));
}

// The case's inputs and its results at one placement.
template <typename Inputs, typename Results> struct Placed {
    Placement at;
    Inputs inputs;
    Results results;
};

Placed<DepositInputs, std::vector<double>> deposit_at(const NamedCase &c, const Placement &at)
{
    DepositInputs in{nodes(c, "nx"), nodes(c, "ny"), scalar(c, "x_min"), scalar(c, "y_min"),
                     scalar(c, "dx"), scalar(c, "dy"), scalar(c, "q")};
    particles(c, at, in.x, in.y);
    const size_t grid_nodes = static_cast<size_t>(in.nx) * in.ny;
    in.rho = every(c, c.arguments, "rho", grid_nodes);
    return {at, in, every(c, c.results, "rho", grid_nodes)};
}

Placed<InterpolationInputs, Fields> interpolation_at(const NamedCase &c, const Placement &at)
{
    InterpolationInputs in{nodes(c, "nx"), nodes(c, "ny"), scalar(c, "x_min"), scalar(c, "x_max"),
                           scalar(c, "y_min"), scalar(c, "y_max")};
    particles(c, at, in.x, in.y);
    const size_t grid_nodes = static_cast<size_t>(in.nx) * in.ny;
    in.ex_grid = every(c, c.arguments, "ex_grid", grid_nodes);
    in.ey_grid = every(c, c.arguments, "ey_grid", grid_nodes);
    Fields expected;
    const size_t own = in.x.size() - at.lead - at.trail;
    for (auto [out, name] : {std::pair{&expected.ex, "ex"}, std::pair{&expected.ey, "ey"}}) {
        const std::vector<double> values = every(c, c.results, name, own);
        out->assign(at.lead, 0.0);
        out->insert(out->end(), values.begin(), values.end());
        out->insert(out->end(), at.trail, 0.0);
    }
    return {at, in, expected};
}

// Every body that runs on this CPU, in each of its traversals, at every
// placement of the case that its lanes give, and the exported symbols at
// those of the widest body's: each that gives other results anywhere fails the
// case, once.
template <typename Make> void check_case(const NamedCase &c, Make at)
{
    const auto placed_for = [&](int lanes) {
        std::vector<decltype(at(c, Placement{}))> placed;
        for (const Placement &where : placements(lanes))
            placed.push_back(at(c, where));
        return placed;
    };
    for (const Body *body : runnable()) {
        const auto placed = placed_for(body->lanes);
        const bool gives = std::all_of(placed.begin(), placed.end(), [&](const auto &p) {
            const auto traversals = side_by_side::traversals(*body, p.inputs);
            return std::all_of(traversals.begin(), traversals.end(), [&](int traversal) {
                return side_by_side::same_bits(
                    side_by_side::run(*body, p.inputs, p.at.offset, traversal), p.results);
            });
        });
        if (!gives)
            fail(c.name, body_of(*body));
    }
    const auto placed = placed_for(side_by_side::widest);
    const bool exported_gives = std::all_of(placed.begin(), placed.end(), [](const auto &p) {
        return side_by_side::same_bits(exported(p.inputs, p.at.offset), p.results);
    });
    if (!exported_gives) {
        fail(c.name, "the exported symbols");
        exported_gave_every_case = false;
    }
}

// Every case of the table. A table that cannot be read fails the run, and
// leaves the exported symbols unchecked.
void check_named_cases(const char *path)
{
    try {
        const std::vector<NamedCase> cases = read_table(path);
        for (const NamedCase &c : cases) {
            if (c.routine == "deposit_cic")
                check_case(c, deposit_at);
            else if (c.routine == "interpolate_electric_field")
                check_case(c, interpolation_at);
            else
                throw std::runtime_error("the case \"" + c.name + "\" is of no routine: " + c.routine);
        }
        std::printf("%zu named cases checked on every body, in each of its traversals, at the "
                    "placements its lanes give, %zu for the widest, and on the exported symbols\n",
                    cases.size(), placements(side_by_side::widest).size());
    }
    catch (const std::exception &e) {
        fail("the named cases", e.what());
        exported_gave_every_case = false;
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
                const double dx = hostile ? pick({1.0, -1.0, 0.3, -1.0 / 7, 1e-300, inf, -inf, nan_})
                                          : pick({1.0, -1.0, 0.3, -1.0 / 7, 1e-300});
                const double dy = hostile ? pick({1.0, -0.5, 7.0, inf, nan_}) : pick({1.0, -0.5, 7.0});
                DepositInputs d{s.nx, s.ny, x_min, y_min, dx, dy,
                                hostile ? pick({2.0, 0.0, -0.0, nan2, -inf, 1e308}) : -1.602e-19};
                // Positions spread as on a grid of finite spacing, so that an
                // infinite or NaN spacing meets particles all over it.
                const double spread_x = std::isfinite(dx) ? dx : 1.0;
                const double spread_y = std::isfinite(dy) ? dy : 1.0;
                d.x = coordinates(n, s.nx, x_min, spread_x), d.y = coordinates(n, s.ny, y_min, spread_y);
                d.rho = grid_values(s.nx * s.ny, hostile);
                if (const Body *body = side_by_side::disagreeing_body(d)) {
                    side_by_side::describe(d);
                    fail("deposition side by side", body_of(*body));
                }
                // Infinite bounds make infinite spacings, and with them NaN
                // weights (0 * inf) for the particles in cell 0.
                const double x_max = hostile ? pick({x_min + (s.nx - 1) * spread_x, inf, -inf, nan_})
                                             : x_min + (s.nx - 1) * spread_x;
                const double y_max = hostile ? pick({y_min + (s.ny - 1) * spread_y, inf, -inf, nan_})
                                             : y_min + (s.ny - 1) * spread_y;
                InterpolationInputs f{s.nx, s.ny, x_min, x_max, y_min, y_max};
                f.x = coordinates(n, s.nx, x_min, spread_x), f.y = coordinates(n, s.ny, y_min, spread_y);
                f.ex_grid = grid_values(s.nx * s.ny, hostile);
                f.ey_grid = grid_values(s.nx * s.ny, hostile);
                if (const Body *body = side_by_side::disagreeing_body(f)) {
                    side_by_side::describe(f);
                    fail("interpolation side by side", body_of(*body));
                }
                compared += 2;
            }
        }
    }
    return compared;
}

/* Every body against pages that allow no access */

// Which call runs against the no-access pages, as the line that a fault
// writes before the program ends.
char faulting_call[256];

void report_fault(int)
{
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, faulting_call, std::strlen(faulting_call));
    _exit(1);
}

// Positions along an axis of `nodes` nodes from 0 at unit spacing: less than a
// spacing before the first node, on it, in every cell, one ulp before the last
// node, on it, and at NaN.
std::vector<double> edge_positions(int32_t nodes)
{
    std::vector<double> at{-0.5, 0.0};
    for (int32_t cell = 0; cell < nodes - 1; ++cell)
        at.push_back(cell + 0.5);
    at.insert(at.end(), {std::nextafter(nodes - 1.0, -inf), nodes - 1.0, nan_});
    return at;
}

// Grids of no node, or of one, on an axis, where the dispatch runs no body,
// and grids whose every cell takes particles, the last one and those on its
// edges among them: on each, every body, in each of its traversals, with its
// arrays between no-access pages and against one of them, gives the scalar
// body's bits and reads and writes nothing beyond the arrays. Behind the
// particles at every edge position, up to one fewer more at NaN than the widest
// body has lanes give each length of the vector bodies' heads (arrays against
// the page after) and tails (against the page before), and outside particles
// fill the vectors' lanes. The particles at the edge positions alone lie at
// every pair of gaps short of the fence too, where a vector body's lanes
// before the first particle or past the last, placed by y, meet x's fence.
void check_against_no_access_pages()
{
    const Shape grids[] = {{1, 5}, {5, 1}, {4, 1}, {1, 1}, {0, 3}, {3, 0}, {0, 0}, {2, 2}, {5, 4}, {3, 7}};
    std::fflush(stdout);  // what the program has said so far outlives a fault
    std::signal(SIGSEGV, report_fault);
    int checked = 0;
    for (const Shape s : grids) {
        std::vector<double> x, y;
        for (const double yp : edge_positions(s.ny)) {
            for (const double xp : edge_positions(s.nx))
                x.push_back(xp), y.push_back(yp);
        }
        const size_t nodes = static_cast<size_t>(s.nx) * s.ny;
        for (int more = 0; more < side_by_side::widest; ++more) {
            const DepositInputs d{s.nx, s.ny, 0.0, 0.0, 1.0, 1.0, -1.602e-19, x, y, grid_values(nodes, false)};
            InterpolationInputs f{s.nx, s.ny, 0.0, s.nx - 1.0, 0.0, s.ny - 1.0, x, y};
            f.ex_grid = grid_values(nodes, false), f.ey_grid = grid_values(nodes, false);
            for (const Body *body : runnable()) {
                for (const Fence fence : {Fence::after, Fence::before}) {
                    const auto check = [&](const char *kernel, const auto &in, side_by_side::Gaps gaps) {
                        const auto expected = side_by_side::run(tavmesh::scalar_body, in);
                        for (const int t : side_by_side::traversals(*body, in)) {
                            const std::string what =
                                std::string(kernel) + " on a " + std::to_string(s.nx) + " x " +
                                std::to_string(s.ny) + " grid, " + std::to_string(x.size()) +
                                " particles, against the no-access page " +
                                (fence == Fence::after ? "after" : "before") + ", x " +
                                std::to_string(gaps.x) + " and y " + std::to_string(gaps.y) +
                                " doubles short of it";
                            const std::string who =
                                body_of(*body) + (t == tavmesh::its_choice ? ", its choice of traversal"
                                                                           : ", traversal " + std::to_string(t));
                            std::snprintf(faulting_call, sizeof faulting_call, "FAIL %s: %s faulted there\n",
                                          what.c_str(), who.c_str());
                            if (!side_by_side::same_bits(side_by_side::run(*body, in, fence, gaps, t), expected))
                                fail(what, who);
                            ++checked;
                        }
                    };
                    const int gaps = more == 0 ? side_by_side::offsets : 1;
                    for (int x_gap = 0; x_gap < gaps; ++x_gap) {
                        for (int y_gap = 0; y_gap < gaps; ++y_gap) {
                            check("deposition", d, {x_gap, y_gap});
                            check("interpolation", f, {x_gap, y_gap});
                        }
                    }
                }
            }
            x.push_back(nan_), y.push_back(nan_);
        }
    }
    std::signal(SIGSEGV, SIG_DFL);
    std::printf("%d calls checked against no-access pages\n", checked);
}

/* Counts at the 32-bit limit */

// `count` doubles that read as zero and take no memory until a page is
// written: 16 GiB for the particles of the largest call, mapped without
// reserving swap for them. Where the system has a huge zero page, reads find
// it 2 MiB at a time: a fault at every 4 KiB read took longer than the call.
class ZeroPages {
public:
    explicit ZeroPages(size_t count) : bytes_(count * sizeof(double))
    {
        void *region = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region == MAP_FAILED)
            throw std::system_error(errno, std::generic_category(), "mmap");
        madvise(region, bytes_, MADV_HUGEPAGE);
        data_ = static_cast<double *>(region);
    }

    ~ZeroPages() { munmap(data_, bytes_); }
    ZeroPages(const ZeroPages &) = delete;
    ZeroPages &operator=(const ZeroPages &) = delete;

    double *data() const { return data_; }

private:
    size_t bytes_;
    double *data_;
};

// `count` doubles for the results of the largest call, 16 GiB, in 2 MiB of
// memory mapped over and over: element k is element k + `held` too, so after
// a call that writes its results in particle order the last `held` elements
// hold the last `held` particles' results. Every mapping's pages are mapped in
// as it is made: a fault at the first write of every 4 KiB took three times
// as long as the call.
class Window {
public:
    static constexpr size_t bytes = size_t{2} << 20, held = bytes / sizeof(double);

    explicit Window(size_t count) : size_((count * sizeof(double) + bytes - 1) / bytes * bytes)
    {
        const int memory = memfd_create("results", 0);
        if (memory < 0 || ftruncate(memory, bytes) != 0)
            throw std::system_error(errno, std::generic_category(), "memfd_create");
        void *region = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region == MAP_FAILED)
            throw std::system_error(errno, std::generic_category(), "mmap");
        data_ = static_cast<double *>(region);
        for (size_t at = 0; at < size_; at += bytes) {
            if (mmap(static_cast<char *>(region) + at, bytes, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED | MAP_POPULATE, memory, 0) == MAP_FAILED)
                throw std::system_error(errno, std::generic_category(), "mmap");
        }
        close(memory);
    }

    ~Window() { munmap(data_, size_); }
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    double *data() const { return data_; }

private:
    size_t size_;
    double *data_;
};

// Calls of 2^31 - 1 particles and of six fewer, at x = 0 and y = 0 but for
// the last five, at y = 5.5: on the 2 x 2 grid from (0, 5) at unit spacing
// every particle is outside but those five. y lies `y_offset` doubles past a
// 64-byte line, where the AVX-512 body's groups start, so that their lanes
// reach before the first particle and past the last, and the sums of particle
// indices that count the groups and place them come to 2^31: 2^31 - 1
// particles two doubles past a line end in a group that holds one particle and
// starts 2^31 lanes after the first group; 2^31 - 7 on a line fill 2^31 lanes,
// the last group's one particle among them.
struct AtTheLimit {
    int32_t n;
    int y_offset;
};

constexpr AtTheLimit at_the_limit[] = {{INT32_MAX, 2}, {INT32_MAX - 6, 0}};

// rho after the deposition of n particles from (x, y) on that grid.
std::vector<double> deposited_at_the_limit(const Body &body, const double *x, const double *y, int32_t n)
{
    const int32_t nodes = 2;
    const double x_min = 0.0, y_min = 5.0, spacing = 1.0, q = 1.0;
    std::vector<double> rho(4, 0.0);
    tavmesh::deposit_cic(body, tavmesh::its_choice, &nodes, &nodes, &x_min, &y_min, &spacing,
                         &spacing, x, y, &q, &n, rho.data());
    return rho;
}

// The last Window::held particles' fields, ex's then ey's, after the
// interpolation of n particles from (x, y) on that grid; they hold 7.0 before.
std::vector<double> interpolated_at_the_limit(const Body &body, const double *x, const double *y, int32_t n)
{
    const int32_t nodes = 2;
    const double x_min = 0.0, x_max = 1.0, y_min = 5.0, y_max = 6.0;
    const double ex_grid[4] = {1.0, 2.0, 3.0, 4.0}, ey_grid[4] = {-5.0, 6.0, -7.0, 8.0};
    const Window ex(n), ey(n);
    std::fill_n(ex.data(), Window::held, 7.0), std::fill_n(ey.data(), Window::held, 7.0);
    tavmesh::interpolate_electric_field(body, tavmesh::its_choice, &nodes, &nodes, &n, &x_min,
                                        &x_max, &y_min, &y_max, x, y, ex_grid, ey_grid, ex.data(),
                                        ey.data());
    std::vector<double> last(ex.data() + n - Window::held, ex.data() + n);
    last.insert(last.end(), ey.data() + n - Window::held, ey.data() + n);
    return last;
}

// Every vector body on this CPU, in its own choice of traversal, deposits each
// of those calls, and interpolates the first, with the scalar body's results
// on the last Window::held particles alone, since all before them are outside.
// A call of 2^31 particles takes seconds; they run side by side, a thread each.
void check_counts_at_the_32_bit_limit()
{
    using Kernel = std::vector<double> (*)(const Body &, const double *, const double *, int32_t);
    struct Run {
        std::string what, who;
        std::vector<double> expected;
        std::future<std::vector<double>> result;
    };
    const size_t particles = size_t{INT32_MAX} + side_by_side::offsets;
    const ZeroPages x(particles);
    std::vector<std::unique_ptr<ZeroPages>> ys;
    std::vector<Run> runs;
    for (const AtTheLimit &c : at_the_limit) {
        ys.push_back(std::make_unique<ZeroPages>(particles));
        double *const y = ys.back()->data() + c.y_offset;
        std::fill_n(y + c.n - 5, 5, 5.5);
        const double *const xs = x.data() + c.y_offset;
        const std::string call = std::to_string(c.n) + " particles, y " + std::to_string(c.y_offset) +
                                 " doubles past a 64-byte line";
        const auto run = [&](const char *kernel, Kernel on, const Body &body) {
            const int32_t tail = c.n - static_cast<int32_t>(Window::held);
            runs.push_back({std::string(kernel) + " of " + call, body_of(body),
                            on(tavmesh::scalar_body, xs + tail, y + tail, Window::held),
                            std::async(std::launch::async, on, std::cref(body), xs, y, c.n)});
        };
        for (const Body *body : runnable()) {
            if (body->lanes == 1)
                continue;
            run("deposition", deposited_at_the_limit, *body);
            if (&c == at_the_limit)
                run("interpolation", interpolated_at_the_limit, *body);
        }
    }
    for (Run &r : runs) {
        if (!side_by_side::same_bits(r.result.get(), r.expected))
            fail(r.what, r.who);
    }
    std::printf("%zu calls of up to 2^31 - 1 particles checked on the vector bodies\n", runs.size());
}

/* The AVX2 body's choice of traversal */

#ifdef TAVMESH_AVX2
using tavmesh::avx2::Traversal;
using tavmesh::Updates;

// How each of a sample's particles lies from the one before.
enum class Step { stay, next_cell, next_row, diagonal, jump, outside };

// Particles on a grid of unit spacing from (0, 0): `outside` of them at NaN,
// then one at the centre of cell (1, 1) and one for each step, each in the
// cell of the one before (stay), the next cell of its row (next_cell), the
// cell above (next_row), the next cell of the row above (diagonal), two rows
// on (jump) or at NaN, outside the grid (outside), then as many more as the
// last as make n.
struct Sample {
    std::vector<double> x, y;
};

Sample sample(int outside, const std::vector<std::pair<Step, int>> &steps, int32_t n)
{
    Sample s{std::vector<double>(outside, nan_), std::vector<double>(outside, nan_)};
    int i = 1, j = 1;
    s.x.push_back(i + 0.5), s.y.push_back(j + 0.5);
    for (auto [step, times] : steps) {
        for (int t = 0; t < times; ++t) {
            i += step == Step::next_cell || step == Step::diagonal;
            j += step == Step::next_row || step == Step::diagonal ? 1 : step == Step::jump ? 2 : 0;
            const bool out = step == Step::outside;
            s.x.push_back(out ? nan_ : i + 0.5), s.y.push_back(out ? nan_ : j + 0.5);
        }
    }
    s.x.resize(n, s.x.back()), s.y.resize(n, s.y.back());
    return s;
}

// A deposition's traversal says how it prefetches and how it updates; an
// interpolation's only how it prefetches.
std::string described(const Traversal &t, bool deposition)
{
    const char *updates[] = {", held cells", ", node by node", ", pairs"};
    return std::string(t.prefetch ? "prefetch" : "no prefetch") +
           (deposition ? updates[static_cast<int>(t.updates)] : "");
}

// The rule, on both sides of each of its thresholds, for a CPU with a 1 MiB
// level 2 and a 32 MiB last level: the deposition prefetches on grids of 8
// MiB and more, the interpolation where its two grids pass 1 MiB; a sample, up
// to 32 steps from one particle inside to the next among the first 128
// particles, is scattered when more than half of its steps are jumps (more
// than a row of cells away), in dense cell order when four in five or more
// stay; calls of fewer than 1024 particles are not sampled.
void check_traversal_rule()
{
    const tavmesh::Caches caches{int64_t{1} << 20, int64_t{32} << 20};
    const std::vector<std::pair<Step, int>> scattered{{Step::jump, 17}, {Step::next_cell, 15}},
        half_jumps{{Step::jump, 16}, {Step::next_cell, 16}}, rows{{Step::next_row, 32}},
        diagonals{{Step::diagonal, 32}}, dense{{Step::stay, 26}, {Step::next_cell, 6}},
        not_dense{{Step::stay, 25}, {Step::next_cell, 7}},
        // 30 steps, as the window ends among the particles outside.
        just_dense{{Step::stay, 24}, {Step::next_cell, 6}, {Step::outside, 1}},
        not_just_dense{{Step::stay, 23}, {Step::next_cell, 7}, {Step::outside, 1}};
    struct Case {
        const char *what;
        int32_t nx, ny;
        int outside;
        std::vector<std::pair<Step, int>> steps;
        int32_t n;
        Traversal deposit, interpolation;
    };
    const Case cases[] = {
        {"scattered, 8 MiB", 1024, 1024, 0, scattered, 1024, {true, Updates::pairs}, {true}},
        {"scattered, just below 8 MiB", 1024, 1023, 0, scattered, 1024, {false, Updates::pairs}, {true}},
        {"scattered, two grids of just over 1 MiB", 256, 257, 0, scattered, 1024, {false, Updates::pairs}, {true}},
        {"scattered, two grids of 1 MiB", 256, 256, 0, scattered, 1024, {false, Updates::pairs}, {false}},
        {"scattered behind 60 outside", 1024, 1024, 60, scattered, 1024, {true, Updates::pairs}, {true}},
        {"scattered behind 95 outside, the window's end", 1024, 1024, 95, scattered, 1024, {true, Updates::pairs}, {true}},
        {"half the steps jumps", 1024, 1024, 0, half_jumps, 1024, {false, Updates::node_by_node}, {false}},
        {"every step a row up, no jump", 1024, 1024, 0, rows, 1024, {false, Updates::node_by_node}, {false}},
        {"every step diagonal, no jump", 1024, 1024, 0, diagonals, 1024, {false, Updates::node_by_node}, {false}},
        {"four in five stay", 1024, 1024, 0, dense, 1024, {false, Updates::held_cells}, {false}},
        {"fewer than four in five stay", 1024, 1024, 0, not_dense, 1024, {false, Updates::node_by_node}, {false}},
        {"exactly four in five of 30 steps stay", 1024, 1024, 0, just_dense, 1024, {false, Updates::held_cells}, {false}},
        {"fewer than four in five of 30 steps stay", 1024, 1024, 0, not_just_dense, 1024, {false, Updates::node_by_node}, {false}},
        {"scattered, 1023 particles", 1024, 1024, 0, scattered, 1023, {false, Updates::held_cells}, {false}},
        {"scattered, the largest extents", INT32_MAX, INT32_MAX, 0, scattered, 1024, {true, Updates::pairs}, {true}},
    };
    for (const Case &c : cases) {
        const Sample s = sample(c.outside, c.steps, c.n);
        const tavmesh::Grid g{c.nx, c.ny, 0.0, 0.0, 1.0, 1.0, c.nx};
        const Traversal deposit = tavmesh::avx2::for_deposit(
            tavmesh::reading_of(tavmesh::Deposit{g, c.n, s.x.data(), s.y.data(), 1.0, nullptr}, caches));
        const Traversal interpolation = tavmesh::avx2::for_interpolation(tavmesh::reading_of(
            tavmesh::Interpolation{g, c.n, s.x.data(), s.y.data(), nullptr, nullptr, nullptr, nullptr}, caches));
        if (deposit != c.deposit)
            fail(std::string("the deposition's traversal, ") + c.what,
                 "took " + described(deposit, true) + " where the rule gives " +
                     described(c.deposit, true));
        if (interpolation != c.interpolation)
            fail(std::string("the interpolation's traversal, ") + c.what,
                 "took " + described(interpolation, false) + " where the rule gives " +
                     described(c.interpolation, false));
    }
    const auto &cpu = tavmesh::described_caches;
    std::printf("the avx2 body's traversal rule checked; this CPU describes a %lld KiB level 2 "
                "and a %lld KiB last level\n",
                static_cast<long long>(cpu.level_2 >> 10), static_cast<long long>(cpu.last_level >> 10));
}
#endif

/* The AVX-512 body's choice */

#ifdef TAVMESH_AVX512
using tavmesh::avx512::Choice;

std::string described(const Choice &c, bool deposition)
{
    const char *updates[] = {"held cells", "node by node", "pairs"};
    return c.declined ? "declined" : deposition ? std::string("its own, ") + updates[static_cast<int>(c.updates)]
                                                 : "its own";
}

// The rule, on both sides of each of its thresholds, for a CPU with a 1 MiB
// level 2 and a 32 MiB last level: the deposition is the AVX2 body's where
// that body prefetches, scattered particles on grids of 8 MiB and more, and
// otherwise takes the AVX2 body's updates; the interpolation is the AVX2
// body's where the two grids pass 32 MiB, and where that body prefetches,
// scattered particles on two grids of more than 1 MiB, and they pass 8 MiB.
void check_choice_rule()
{
    const tavmesh::Caches caches{int64_t{1} << 20, int64_t{32} << 20};
    const std::vector<std::pair<Step, int>> scattered{{Step::jump, 17}, {Step::next_cell, 15}},
        dense{{Step::stay, 26}, {Step::next_cell, 6}}, sparse{{Step::stay, 25}, {Step::next_cell, 7}};
    struct Case {
        const char *what;
        int32_t nx, ny;
        std::vector<std::pair<Step, int>> steps;
        int32_t n;
        Choice deposit, interpolation;
    };
    const Case cases[] = {
        {"scattered, 8 MiB", 1024, 1024, scattered, 1024, {true}, {true}},
        {"scattered, just below 8 MiB", 1024, 1023, scattered, 1024, {false, Updates::pairs}, {true}},
        {"scattered, two grids of just over 8 MiB", 1024, 513, scattered, 1024, {false, Updates::pairs}, {true}},
        {"scattered, two grids of 8 MiB", 1024, 512, scattered, 1024, {false, Updates::pairs}, {false}},
        {"scattered, two grids of 1 MiB", 256, 256, scattered, 1024, {false, Updates::pairs}, {false}},
        {"dense cells, two grids of just over 32 MiB", 2048, 1025, dense, 1024, {false, Updates::held_cells}, {true}},
        {"sparse cells, two grids of just over 32 MiB", 2048, 1025, sparse, 1024, {false, Updates::node_by_node}, {true}},
        {"dense cells, two grids of 32 MiB", 2048, 1024, dense, 1024, {false, Updates::held_cells}, {false}},
        {"scattered, 1023 particles", 1024, 1024, scattered, 1023, {false, Updates::held_cells}, {false}},
        {"scattered, 1023 particles, two grids of just over 32 MiB", 2048, 1025, scattered, 1023,
         {false, Updates::held_cells}, {true}},
        {"dense cells, the largest extents", INT32_MAX, INT32_MAX, dense, 1024, {false, Updates::held_cells}, {true}},
    };
    for (const Case &c : cases) {
        const Sample s = sample(0, c.steps, c.n);
        const tavmesh::Grid g{c.nx, c.ny, 0.0, 0.0, 1.0, 1.0, c.nx};
        const Choice deposit = tavmesh::avx512::for_deposit(
            tavmesh::reading_of(tavmesh::Deposit{g, c.n, s.x.data(), s.y.data(), 1.0, nullptr}, caches));
        const Choice interpolation = tavmesh::avx512::for_interpolation(tavmesh::reading_of(
            tavmesh::Interpolation{g, c.n, s.x.data(), s.y.data(), nullptr, nullptr, nullptr, nullptr}, caches));
        if (deposit != c.deposit)
            fail(std::string("the avx512 body's deposition, ") + c.what,
                 "took " + described(deposit, true) + " where the rule gives " + described(c.deposit, true));
        if (interpolation != c.interpolation)
            fail(std::string("the avx512 body's interpolation, ") + c.what,
                 "took " + described(interpolation, false) + " where the rule gives " +
                     described(c.interpolation, false));
    }
    std::printf("the avx512 body's choice between its own ways and declining checked\n");
}
#endif

/* The exported symbols and the dispatch */

// The program is linked with --wrap for every body of the list (meson.build):
// the dispatch's references to a body come to its stand-in, which counts the
// body's calls and hands them on to the real one.
template <const Body &real> struct Counted {
    static inline std::atomic<int> calls = 0;  // the calls at the 32-bit limit come from threads

    static void deposit(const tavmesh::Deposit &d, int traversal)
    {
        ++calls;
        real.deposit(d, traversal);
    }

    static void interpolate(const tavmesh::Interpolation &f, int traversal)
    {
        ++calls;
        real.interpolate(f, traversal);
    }

    static Body stand_in()
    {
        return {real.name,         real.runs_here,          real.lanes,
                real.deposit_traversals, real.interpolation_traversals, real.deposit_rule,
                real.interpolation_rule, deposit,                 interpolate};
    }
};

}  // namespace

#define TAVMESH_BODY(name, width, needs)                                                         \
    extern const Body real_##name##_body asm("__real_tavmesh_" #name "_body");              \
    extern const Body name##_stand_in asm("__wrap_tavmesh_" #name "_body");                 \
    const Body name##_stand_in = Counted<real_##name##_body>::stand_in();
#include "bodies.h"
#undef TAVMESH_BODY

namespace {

// How many calls each body of the build has taken, by name.
std::map<std::string, int> calls_by_body()
{
    return {
#define TAVMESH_BODY(name, width, needs) {#name, Counted<real_##name##_body>::calls},
#include "bodies.h"
#undef TAVMESH_BODY
    };
}

/* Calls that write memory they read */

// A call's arrays, each from its own index in one memory, where one written
// may share doubles with one read: rho with the positions; a field's results
// with the positions, the grids or the other field's. Grids of nodes x nodes
// at unit spacing from 0.
struct Layout {
    const char *what;
    int32_t nodes, n;
    bool shared;  // whether two such arrays share a double
};

struct DepositLayout : Layout {
    size_t rho, x, y;
};

struct InterpolationLayout : Layout {
    size_t x, y, ex_grid, ey_grid, ex, ey;
};

// Each shape of sharing, on n = 200 particles and 18 x 18 nodes and on 5000
// and 90 x 90, and arrays that lie right beside each other, sharing nothing.
constexpr std::pair<int32_t, int32_t> layout_sizes[] = {{18, 200}, {90, 5000}};

std::vector<DepositLayout> deposit_layouts()
{
    std::vector<DepositLayout> all;
    for (const auto &[nodes, n] : layout_sizes) {
        const size_t grid = static_cast<size_t>(nodes) * nodes, u = n;
        const auto add = [&](const char *what, bool shared, size_t rho, size_t x, size_t y) {
            all.push_back({{what, nodes, n, shared}, rho, x, y});
        };
        add("x in rho", true, 0, 0, grid);
        add("y in rho", true, 0, grid, grid - u);
        add("x and y in rho, sharing half", true, 0, 0, u / 2);
        add("x and y the same nodes of rho", true, 0, grid - u, grid - u);
        add("x's last on rho's first node", true, u - 1, 0, u - 1 + grid);
        add("x right before rho", false, u, 0, u + grid);
        add("y's first on rho's last node", true, 0, grid + u - 1, grid - 1);
        add("y right after rho", false, 0, grid + u, grid);
    }
    return all;
}

std::vector<InterpolationLayout> interpolation_layouts()
{
    std::vector<InterpolationLayout> all;
    for (const auto &[nodes, n] : layout_sizes) {
        const size_t grid = static_cast<size_t>(nodes) * nodes, u = n;
        const auto add = [&](const char *what, bool shared, size_t x, size_t y, size_t ex_grid,
                             size_t ey_grid, size_t ex, size_t ey) {
            all.push_back({{what, nodes, n, shared}, x, y, ex_grid, ey_grid, ex, ey});
        };
        // The grids first, then the positions, then the results.
        const size_t x = 2 * grid, y = x + u, ex = y + u, ey = ex + u;
        add("ex over x", true, x, y, 0, grid, x, ey);
        add("ex one past x", true, x, y, 0, grid, x + 1, ey);
        add("ey one before y", true, x, y, 0, grid, ex, y - 1);
        add("ex in ex_grid", true, x, y, 0, grid, 0, ey);
        add("ey in ex_grid", true, x, y, 0, grid, ex, grid - u);
        add("ex in ey_grid", true, x, y, 0, grid, grid, ey);
        add("ey one past ex", true, x, y, 0, grid, ex, ex + 1);
        add("ex and ey the same", true, x, y, 0, grid, ex, ex);
        add("ex's last on ex_grid's first node", true, x, y, u - 1, u - 1 + grid, 0, ey);
        add("ex right before ex_grid", false, x, y, u, u + grid, 0, ey);
        add("ey's first on ey_grid's last node", true, x, y, 0, grid, ex, 2 * grid - 1);
        add("ex, ey and the grids side by side", false, x, y, 0, grid, ex, ey);
    }
    return all;
}

// One memory for a layout's arrays, of positions over and around the grid,
// which serve as node values too.
std::vector<double> memory_for(const Layout &l, size_t doubles)
{
    std::vector<double> memory(doubles);
    for (double &v : memory)
        v = uniform(-1.0, l.nodes);
    return memory;
}

void run_in(const Body &body, int traversal, const DepositLayout &l, std::vector<double> &m)
{
    const double zero = 0.0, one = 1.0, q = 1e-3;
    tavmesh::deposit_cic(body, traversal, &l.nodes, &l.nodes, &zero, &zero, &one, &one,
                         m.data() + l.x, m.data() + l.y, &q, &l.n, m.data() + l.rho);
}

void run_in(const Body &body, int traversal, const InterpolationLayout &l, std::vector<double> &m)
{
    const double zero = 0.0, last = l.nodes - 1.0;
    tavmesh::interpolate_electric_field(body, traversal, &l.nodes, &l.nodes, &l.n, &zero, &last,
                                        &zero, &last, m.data() + l.x, m.data() + l.y,
                                        m.data() + l.ex_grid, m.data() + l.ey_grid, m.data() + l.ex,
                                        m.data() + l.ey);
}

size_t doubles(const DepositLayout &l)
{
    const size_t grid = static_cast<size_t>(l.nodes) * l.nodes;
    return std::max({l.rho + grid, l.x + l.n, l.y + l.n});
}

size_t doubles(const InterpolationLayout &l)
{
    const size_t grid = static_cast<size_t>(l.nodes) * l.nodes;
    return std::max({l.x + l.n, l.y + l.n, l.ex_grid + grid, l.ey_grid + grid, l.ex + l.n, l.ey + l.n});
}

int traversal_count(const Body &body, const DepositLayout &)
{
    return body.deposit_traversals;
}

int traversal_count(const Body &body, const InterpolationLayout &)
{
    return body.interpolation_traversals;
}

// Every body, in each of its traversals, leaves the memory as the scalar body
// leaves it, reading each particle's inputs at its turn, after the writes of
// the particles before it; the dispatch hands each call whose arrays share a
// double to the scalar body, and no other.
template <typename Layouts> int check_shared(const char *kernel, const Layouts &layouts)
{
    int checked = 0;
    for (const auto &l : layouts) {
        const std::vector<double> before = memory_for(l, doubles(l));
        std::vector<double> expected = before;
        run_in(tavmesh::scalar_body, tavmesh::its_choice, l, expected);
        for (const Body *body : runnable()) {
            for (const int traversal : side_by_side::traversals(traversal_count(*body, l))) {
                std::vector<double> m = before;
                const int scalar_calls = calls_by_body().at("scalar");
                run_in(*body, traversal, l, m);
                const std::string what = std::string(kernel) + " of " + std::to_string(l.n) +
                                         " particles, " + l.what;
                const std::string who = body_of(*body) + (traversal == tavmesh::its_choice
                                                              ? ", its choice of traversal"
                                                              : ", traversal " + std::to_string(traversal));
                if (!side_by_side::same_bits(m, expected))
                    fail(what, who + ", gave other bits");
                const bool to_scalar = calls_by_body().at("scalar") > scalar_calls;
                if (body->lanes > 1 && to_scalar != l.shared)
                    fail(what, who + (l.shared ? ", not handed to" : ", handed to") + " the scalar body");
                ++checked;
            }
        }
    }
    return checked;
}

void check_calls_that_write_what_they_read()
{
    const int checked = check_shared("deposition", deposit_layouts()) +
                        check_shared("interpolation", interpolation_layouts());
    std::printf("%d calls whose arrays share memory, or lie side by side, checked\n", checked);
}

// Whether the CPU has a feature, as Linux names it (pic/bodies.h), by the
// compiler's own test of the CPU on x86 and the kernel's hardware capabilities
// on AArch64, which no body uses. A feature it cannot test fails the run.
bool cpu_has(const std::string &feature)
{
#if defined(__x86_64__)
    if (feature == "avx2")
        return __builtin_cpu_supports("avx2");
    if (feature == "avx512f")
        return __builtin_cpu_supports("avx512f");
    if (feature == "avx512dq")
        return __builtin_cpu_supports("avx512dq");
    if (feature == "avx512vl")
        return __builtin_cpu_supports("avx512vl");
    if (feature == "avx512bw")
        return __builtin_cpu_supports("avx512bw");
#elif defined(__aarch64__)
    if (feature == "asimd")
        return getauxval(AT_HWCAP) & HWCAP_ASIMD;
#endif
    fail("the CPU's features", "the program has no test of " + feature);
    return false;
}

// What each body of the build needs of the CPU, from the list.
const std::map<std::string, std::string> needs_of_body = {
#define TAVMESH_BODY(name, width, needs) {#name, needs},
#include "bodies.h"
#undef TAVMESH_BODY
};

// The body that the exported symbols must run: the first of the list whose
// features the CPU has.
const Body &meant_body()
{
    for (const Body *body : tavmesh::bodies()) {
        std::istringstream needs(needs_of_body.at(body->name));
        bool has_all = true;
        for (std::string feature; needs >> feature;)
            has_all = has_all && cpu_has(feature);
        if (has_all)
            return *body;
    }
    return tavmesh::scalar_body;
}

// A call that a body of the list may decline: 2048 particles scattered over
// a grid of 2048 x 2048 nodes, 32 MiB, which the dispatch offers to the bodies
// that run here in the list's order. It reaches the first whose rule takes
// it, or that has none, once, and no other body.
void check_offer_of_a_call()
{
    const int32_t nodes = 2048, n = 2048;
    const double zero = 0.0, one = 1.0;
    std::vector<double> x(n), y(n), rho(size_t{nodes} * nodes, 0.0);
    for (int32_t p = 0; p < n; ++p)
        x[p] = uniform(0.0, nodes - 1.0), y[p] = uniform(0.0, nodes - 1.0);
    const tavmesh::Grid g{nodes, nodes, 0.0, 0.0, 1.0, 1.0, nodes};
    const tavmesh::Reading reading =
        tavmesh::reading_of(tavmesh::Deposit{g, n, x.data(), y.data(), 1.0, rho.data()}, tavmesh::described_caches);
    const Body *taker = nullptr;
    for (const Body *body : runnable()) {
        if (!taker && (!body->deposit_rule || body->deposit_rule(reading) != tavmesh::declined))
            taker = body;
    }
    const auto before = calls_by_body();
    deposit_cic_(&nodes, &nodes, &zero, &zero, &one, &one, x.data(), y.data(), &one, &n, rho.data());
    for (const auto &[name, calls] : calls_by_body()) {
        const int reached = calls - before.at(name), meant_calls = name == taker->name ? 1 : 0;
        if (reached != meant_calls)
            fail("the offer of a scattered call on a grid of 32 MiB",
                 std::to_string(reached) + " of its 1 call reached the " + name + " body");
    }
}

// Which body the exported symbols run: the one the dispatch chooses, as the
// calls that each body counts confirm. Said only once all of it has been
// checked and found true, the named cases through the exported symbols too.
void check_exported_symbols()
{
    const int failures_before = failures;
    const Body &meant = meant_body();
    const Body &chosen = tavmesh::chosen_body();
    if (&chosen != &meant)
        fail("the dispatch", "chose the " + body_of(chosen) + ", not the " + body_of(meant));
    const int32_t nodes = 3, n = 9;
    const double zero = 0.0, one = 1.0, two = 2.0;
    std::vector<double> x(n, 0.5), y(n, 0.5), rho(9, 0.0), ex(n), ey(n);
    const auto before = calls_by_body();
    deposit_cic_(&nodes, &nodes, &zero, &zero, &one, &one, x.data(), y.data(), &one, &n,
                 rho.data());
    interpolate_electric_field_(&nodes, &nodes, &n, &zero, &two, &zero, &two, x.data(), y.data(),
                                rho.data(), rho.data(), ex.data(), ey.data());
    // Each of the two calls reaches the meant body once, and no other.
    for (const auto &[name, calls] : calls_by_body()) {
        const int reached = calls - before.at(name), meant_calls = name == meant.name ? 2 : 0;
        if (reached != meant_calls)
            fail("the exported symbols", std::to_string(reached) + " of their 2 calls reached the " +
                                             name + " body");
    }
    check_offer_of_a_call();
    if (failures != failures_before || !exported_gave_every_case)
        return;
    std::printf("the exported symbols run the %s body on this CPU\n", meant.name);
}

}  // namespace

int main(int argc, char **argv)
{
    // Under emulation a vector body's calls of 2^31 - 1 particles take minutes
    // each; the code they check is the vector bodies' shared run of a call
    // (pic/vector.h, pic/steps.h), which x86-64's vector bodies run at that
    // count.
    const bool at_the_limit = argc == 2;
    if (argc != 2 && (argc != 3 || std::string(argv[2]) != "--emulated")) {
        std::fprintf(stderr, "usage: %s NAMED-CASES [--emulated] (the table tests/named_cases.txt)\n", argv[0]);
        return 1;
    }
    std::printf("bodies of this build:");
    for (const Body *body : tavmesh::bodies())
        std::printf(" %s", body->name);
    std::printf("\nbodies that run on this CPU:");
    for (const Body *body : runnable())
        std::printf(" %s", body->name);
    std::printf("\n");
    for (const Body *body : tavmesh::bodies()) {
        if (!body->runs_here())
            std::printf("the %s body does not run on this CPU, which lacks its instructions: "
                        "it is not tested here\n", body->name);
    }
    check_named_cases(argv[1]);
#ifdef TAVMESH_AVX2
    check_traversal_rule();
#endif
#ifdef TAVMESH_AVX512
    check_choice_rule();
#endif
    std::printf("%d calls compared with the scalar body\n", compared_on_tables());
    check_against_no_access_pages();
    if (at_the_limit)
        check_counts_at_the_32_bit_limit();
    else
        std::printf("emulated: no calls of 2^31 - 1 particles\n");
    check_calls_that_write_what_they_read();
    check_exported_symbols();
    if (failures)
        std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}
