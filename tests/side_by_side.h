// Every kernel body side by side: runs one deposition or interpolation on
// every body of this build that runs on this CPU, each on its own copy of the
// inputs and outputs, and compares the results with the scalar body's, bit for
// bit. Shared by the test program and the fuzzer.
#ifndef TAVMESH_TESTS_SIDE_BY_SIDE_H
#define TAVMESH_TESTS_SIDE_BY_SIDE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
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

inline double from_bits(uint64_t u)
{
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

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

// The particles start `shift` elements into their buffers, so that a body
// meets every alignment of its vector loads.
inline std::vector<double> shifted(const std::vector<double> &values, int shift)
{
    std::vector<double> buffer(shift, 0.0);
    buffer.insert(buffer.end(), values.begin(), values.end());
    return buffer;
}

using tavmesh::Traversal;

// Every traversal of memory a body can be asked for; interpolation makes no
// updates, so only its prefetching varies.
using tavmesh::Updates;
constexpr Traversal deposit_traversals[] = {
    {false, Updates::held_cells}, {false, Updates::node_by_node}, {false, Updates::pairs},
    {true, Updates::held_cells},  {true, Updates::node_by_node},  {true, Updates::pairs}};
constexpr Traversal interpolation_traversals[] = {{false}, {true}};

inline std::span<const Traversal> traversals(const DepositInputs &)
{
    return deposit_traversals;
}

inline std::span<const Traversal> traversals(const InterpolationInputs &)
{
    return interpolation_traversals;
}

// rho after the deposition.
inline std::vector<double> run(const Body &body, const DepositInputs &in, int shift = 0,
                               Traversal traversal = {})
{
    const std::vector<double> x = shifted(in.x, shift), y = shifted(in.y, shift);
    std::vector<double> rho = in.rho;
    const int32_t n = static_cast<int32_t>(in.x.size());
    tavmesh::deposit_cic(body, traversal, &in.nx, &in.ny, &in.x_min, &in.y_min, &in.dx, &in.dy,
                         x.data() + shift, y.data() + shift, &in.q, &n, rho.data());
    return rho;
}

// The two results; what they held before the call is 7.0, which a body that
// misses a particle leaves in place.
inline Fields run(const Body &body, const InterpolationInputs &in, int shift = 0,
                  Traversal traversal = {})
{
    const std::vector<double> x = shifted(in.x, shift), y = shifted(in.y, shift);
    Fields out{std::vector<double>(in.x.size(), 7.0), std::vector<double>(in.x.size(), 7.0)};
    const int32_t n = static_cast<int32_t>(in.x.size());
    tavmesh::interpolate_electric_field(body, traversal, &in.nx, &in.ny, &n, &in.x_min, &in.x_max,
                                        &in.y_min, &in.y_max, x.data() + shift, y.data() + shift,
                                        in.ex_grid.data(), in.ey_grid.data(), out.ex.data(),
                                        out.ey.data());
    return out;
}

// The first body on this CPU whose results differ from the scalar body's at
// any shift of the particles, in any traversal, or null when all agree.
template <typename Inputs> const Body *disagreeing_body(const Inputs &in)
{
    const auto expected = run(tavmesh::scalar_body, in);
    for (const Body *body : runnable()) {
        for (int shift = 0; shift < 4; ++shift) {
            for (const Traversal traversal : traversals(in)) {
                if (!same_bits(run(*body, in, shift, traversal), expected))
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

inline void describe(const std::vector<double> &values, const char *name)
{
    for (size_t k = 0; k < values.size(); ++k)
        std::fprintf(stderr, "  %s[%zu] = %s\n", name, k, bits(values[k]).c_str());
}

inline void describe(const DepositInputs &in)
{
    std::fprintf(stderr, "deposition: nx=%d ny=%d x_min=%s y_min=%s dx=%s dy=%s q=%s\n", in.nx, in.ny,
                 bits(in.x_min).c_str(), bits(in.y_min).c_str(), bits(in.dx).c_str(),
                 bits(in.dy).c_str(), bits(in.q).c_str());
    describe(in.x, "x"), describe(in.y, "y"), describe(in.rho, "rho");
}

inline void describe(const InterpolationInputs &in)
{
    std::fprintf(stderr, "interpolation: nx=%d ny=%d x_min=%s x_max=%s y_min=%s y_max=%s\n", in.nx,
                 in.ny, bits(in.x_min).c_str(), bits(in.x_max).c_str(), bits(in.y_min).c_str(),
                 bits(in.y_max).c_str());
    describe(in.x, "x"), describe(in.y, "y");
    describe(in.ex_grid, "ex_grid"), describe(in.ey_grid, "ey_grid");
}

}  // namespace side_by_side

#endif
