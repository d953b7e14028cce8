// Every kernel body side by side: runs one deposition or interpolation on
// every body of this build that runs on this CPU, each on its own copy of the
// inputs and outputs, and compares the results with the scalar body's, bit for
// bit; or runs it on one body with its arrays against pages that allow no
// access. Shared by the test program and the fuzzer; the cross-architecture
// differential takes its values, its placement of arrays and its descriptions.
#ifndef TAVMESH_TESTS_SIDE_BY_SIDE_H
#define TAVMESH_TESTS_SIDE_BY_SIDE_H

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "kernels.h"

namespace side_by_side {

using tavmesh::Body;

struct DepositInputs {
    int32_t nx, ny;
    double x_min, y_min, dx, dy, q;
    std::vector<double> x, y, rho;
};

struct InterpolationInputs {
    int32_t nx, ny;
    double x_min, x_max, y_min, y_max;
    std::vector<double> x, y, ex_grid, ey_grid;
};

struct Fields {
    std::vector<double> ex, ey;
};

// Constant, as are the NaNs below: a table of them at namespace scope in a file
// that includes this one is then made at compile time. Made at run time, they
// could come after such a table, which clang -O3 fills with zeros in their place.
constexpr double from_bits(uint64_t u)
{
    return std::bit_cast<double>(u);
}

// NaNs that the rules tell apart: quiet ones with payloads and signs of their own,
// signalling ones of either sign, and the one x86 makes of an invalid operation such
// as 0 * inf.
inline constexpr double nan1 = from_bits(0x7ff8000000000001), nan2 = from_bits(0x7ff8000000000002);
inline constexpr double nan3 = from_bits(0xfff8000000000003);
inline constexpr double snan5 = from_bits(0x7ff0000000000005);
inline constexpr double snan_negative = from_bits(0xfff4000000000000);
inline constexpr double invalid = from_bits(0xfff8000000000000);

// The bodies of this build that run on this CPU.
inline std::vector<const Body *> runnable()
{
    std::vector<const Body *> found;
    for (const Body *body : tavmesh::bodies()) {
        if (body->runs_here())
            found.push_back(body);
    }
    return found;
}

inline bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline bool same_bits(const Fields &a, const Fields &b)
{
    return same_bits(a.ex, b.ex) && same_bits(a.ey, b.ey);
}

// A body's traversals: its own choice for the call, then each in turn.
inline std::vector<int> traversals(int count)
{
    std::vector<int> all{tavmesh::its_choice};
    for (int t = 0; t < count; ++t)
        all.push_back(t);
    return all;
}

inline std::vector<int> traversals(const Body &body, const DepositInputs &)
{
    return traversals(body.deposit_traversals);
}

inline std::vector<int> traversals(const Body &body, const InterpolationInputs &)
{
    return traversals(body.interpolation_traversals);
}

// How many 8-byte offsets from a 64-byte boundary, a cache line's, an array
// can start at. No body's vectors are wider than a line; a body runs with its
// particles at each offset below its width in lanes, each of which gives it
// another head before its first whole vector and puts the particles in other
// lanes.
constexpr int offsets = 64 / sizeof(double);
#define TAVMESH_BODY(name, width, needs) static_assert(width <= offsets);
#include "bodies.h"
#undef TAVMESH_BODY

// The widest body's lanes, of the bodies of this build.
constexpr int widest = std::max({
#define TAVMESH_BODY(name, width, needs) width,
#include "bodies.h"
#undef TAVMESH_BODY
});

// Values in a buffer of their own, the first `offset` doubles past a 64-byte
// boundary: particles, or in the differential any array, the results too.
class Placed {
public:
    Placed(const std::vector<double> &values, int offset) : buffer_(values.size() + offsets)
    {
        const auto past = reinterpret_cast<uintptr_t>(buffer_.data()) % 64 / sizeof(double);
        start_ = (offset + offsets - past) % offsets;
        std::copy(values.begin(), values.end(), buffer_.begin() + start_);
    }

    const double *data() const { return buffer_.data() + start_; }
    double *data() { return buffer_.data() + start_; }

private:
    std::vector<double> buffer_;
    size_t start_;
};

// rho after the deposition.
inline std::vector<double> run(const Body &body, const DepositInputs &in, int offset = 0,
                               int traversal = tavmesh::its_choice)
{
    const Placed x(in.x, offset), y(in.y, offset);
    std::vector<double> rho = in.rho;
    const int32_t n = static_cast<int32_t>(in.x.size());
    tavmesh::deposit_cic(body, traversal, &in.nx, &in.ny, &in.x_min, &in.y_min, &in.dx, &in.dy,
                         x.data(), y.data(), &in.q, &n, rho.data());
    return rho;
}

// The two results; what they held before the call is 7.0, which a body that
// misses a particle leaves in place.
inline Fields run(const Body &body, const InterpolationInputs &in, int offset = 0,
                  int traversal = tavmesh::its_choice)
{
    const Placed x(in.x, offset), y(in.y, offset);
    Fields out{std::vector<double>(in.x.size(), 7.0), std::vector<double>(in.x.size(), 7.0)};
    const int32_t n = static_cast<int32_t>(in.x.size());
    tavmesh::interpolate_electric_field(body, traversal, &in.nx, &in.ny, &n, &in.x_min, &in.x_max,
                                        &in.y_min, &in.y_max, x.data(), y.data(),
                                        in.ex_grid.data(), in.ey_grid.data(), out.ex.data(),
                                        out.ey.data());
    return out;
}

// Where an array lies between two pages that allow no access, in pages of its
// own: its last element `gap` doubles before the page after it, or its first
// `gap` doubles after the page before it. A read or write more than `gap`
// elements beyond it faults; with no gap, one element beyond it.
enum class Fence { after, before };

class Fenced {
public:
    Fenced(const std::vector<double> &values, Fence fence, int gap = 0) : count_(values.size())
    {
        const size_t page = sysconf(_SC_PAGESIZE), bytes = (count_ + gap) * sizeof(double);
        const size_t accessible = std::max<size_t>(1, (bytes + page - 1) / page) * page;
        size_ = accessible + 2 * page;
        void *region = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED)
            throw std::system_error(errno, std::generic_category(), "mmap");
        region_ = static_cast<char *>(region);
        char *const first = region_ + page;  // of the pages between the two fences
        if (mprotect(first, accessible, PROT_READ | PROT_WRITE) != 0)
            throw std::system_error(errno, std::generic_category(), "mprotect");
        data_ = reinterpret_cast<double *>(fence == Fence::before ? first + gap * sizeof(double)
                                                                  : first + accessible - bytes);
        std::copy(values.begin(), values.end(), data_);
    }

    ~Fenced() { munmap(region_, size_); }
    Fenced(const Fenced &) = delete;
    Fenced &operator=(const Fenced &) = delete;

    double *data() const { return data_; }
    std::vector<double> values() const { return {data_, data_ + count_}; }

private:
    size_t count_, size_;
    char *region_;
    double *data_;
};

// How many doubles short of its fence each of the particles' arrays lies,
// from 0 to 7: with each pair, x and y start at each pair of offsets within a
// 64-byte line, and a vector body's lanes before the first particle and past
// the last, which lie where y's do, meet x's fence, or y's, or neither.
struct Gaps {
    int x, y;
};

// rho after the deposition, with the particles and rho each between no-access
// pages, against the one on the fence's side, the particles `gaps` short of it.
inline std::vector<double> run(const Body &body, const DepositInputs &in, Fence fence, Gaps gaps,
                               int traversal)
{
    const Fenced x(in.x, fence, gaps.x), y(in.y, fence, gaps.y), rho(in.rho, fence);
    const int32_t n = static_cast<int32_t>(in.x.size());
    tavmesh::deposit_cic(body, traversal, &in.nx, &in.ny, &in.x_min, &in.y_min, &in.dx, &in.dy,
                         x.data(), y.data(), &in.q, &n, rho.data());
    return rho.values();
}

// The two results, which hold 7.0 before the call, with them, the particles
// and the grids each between no-access pages, against the one on the fence's
// side, the particles `gaps` short of it.
inline Fields run(const Body &body, const InterpolationInputs &in, Fence fence, Gaps gaps,
                  int traversal)
{
    const std::vector<double> sevens(in.x.size(), 7.0);
    const Fenced x(in.x, fence, gaps.x), y(in.y, fence, gaps.y), ex_grid(in.ex_grid, fence),
        ey_grid(in.ey_grid, fence), ex(sevens, fence), ey(sevens, fence);
    const int32_t n = static_cast<int32_t>(in.x.size());
    tavmesh::interpolate_electric_field(body, traversal, &in.nx, &in.ny, &n, &in.x_min, &in.x_max,
                                        &in.y_min, &in.y_max, x.data(), y.data(), ex_grid.data(),
                                        ey_grid.data(), ex.data(), ey.data());
    return {ex.values(), ey.values()};
}

// The first body on this CPU whose results differ from the scalar body's at
// any of its offsets of the particles, in any of its traversals, or null when
// all agree.
template <typename Inputs> const Body *disagreeing_body(const Inputs &in)
{
    const auto expected = run(tavmesh::scalar_body, in);
    for (const Body *body : runnable()) {
        for (int offset = 0; offset < body->lanes; ++offset) {
            for (const int traversal : traversals(*body, in)) {
                if (!same_bits(run(*body, in, offset, traversal), expected))
                    return body;
            }
        }
    }
    return nullptr;
}

inline std::string bits(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%016llx)", v, static_cast<unsigned long long>(u));
    return text;
}

inline void describe(const std::vector<double> &values, const char *name, std::FILE *to = stderr)
{
    for (size_t k = 0; k < values.size(); ++k)
        std::fprintf(to, "  %s[%zu] = %s\n", name, k, bits(values[k]).c_str());
}

inline void describe(const DepositInputs &in, std::FILE *to = stderr)
{
    std::fprintf(to, "deposition: nx=%d ny=%d x_min=%s y_min=%s dx=%s dy=%s q=%s\n", in.nx, in.ny,
                 bits(in.x_min).c_str(), bits(in.y_min).c_str(), bits(in.dx).c_str(),
                 bits(in.dy).c_str(), bits(in.q).c_str());
    describe(in.x, "x", to), describe(in.y, "y", to), describe(in.rho, "rho", to);
}

inline void describe(const InterpolationInputs &in, std::FILE *to = stderr)
{
    std::fprintf(to, "interpolation: nx=%d ny=%d x_min=%s x_max=%s y_min=%s y_max=%s\n", in.nx,
                 in.ny, bits(in.x_min).c_str(), bits(in.x_max).c_str(), bits(in.y_min).c_str(),
                 bits(in.y_max).c_str());
    describe(in.x, "x", to), describe(in.y, "y", to);
    describe(in.ex_grid, "ex_grid", to), describe(in.ey_grid, "ey_grid", to);
}

}  // namespace side_by_side

#endif
