// Differential fuzzing of the kernel bodies (libFuzzer): the input's bytes
// become one deposition or interpolation, which every body that runs on the
// CPU computes; any difference from the scalar body's bits aborts, after the
// inputs are written out. Bytes past the end of the input read as zero.
//
// Each value is drawn by a selector byte: raw bits, a special value (signed
// zeros, subnormals, infinities, NaNs with payloads and signs), a node
// position one or two ulps either side, a small integer. Particles may also
// follow the previous one into its cell, so runs cross every lane and
// pipeline boundary; counts run from 0 to 71, so every remainder is reached.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "side_by_side.h"

namespace {

using side_by_side::from_bits;

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    uint64_t word()
    {
        uint64_t w = 0;
        for (int k = 0; k < 8; ++k)
            w = w << 8 | byte();
        return w;
    }

private:
    const uint8_t *data_;
    size_t size_, at_ = 0;
};

const double specials[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, 3.0, 1e-300, -1e300,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
    std::numeric_limits<double>::quiet_NaN(), side_by_side::invalid,
    side_by_side::nan1, side_by_side::nan3, side_by_side::snan5, side_by_side::snan_negative,
    2147483648.0, -2147483649.0, 4503599627370496.0,
};

const int32_t extents[] = {2, 3, 2, 3, 4, 5, 8, 33};

// Positions on an axis of `nodes` nodes from `origin` at `spacing`.
struct Axis {
    int32_t nodes;
    double origin, spacing;
};

double special(Reader &in)
{
    return specials[in.byte() % std::size(specials)];
}

// A value for a scalar argument or a grid node.
double value(Reader &in)
{
    switch (in.byte() % 4) {
    case 0: return from_bits(in.word());
    case 1: return special(in);
    case 2: return static_cast<int8_t>(in.byte());
    default: return static_cast<int8_t>(in.byte()) / 16.0;
    }
}

// A particle coordinate along an axis; `previous` is the last particle's.
double coordinate(Reader &in, const Axis &a, double previous)
{
    const uint8_t kind = in.byte() % 8;
    if (kind == 0)
        return from_bits(in.word());
    if (kind == 1)
        return special(in);
    if (kind == 2)
        return previous;
    const int k = static_cast<int>(in.byte() % (a.nodes + 3)) - 1;
    double c = a.origin + k * a.spacing;
    if (kind <= 4) {
        // On a node, or up to four ulps either side of it.
        for (int steps = static_cast<int8_t>(in.byte()) % 5; steps != 0; steps += steps > 0 ? -1 : 1)
            c = std::nextafter(c, steps > 0 ? INFINITY : -INFINITY);
        return c;
    }
    // Within a cell.
    return c + (in.byte() / 256.0) * a.spacing;
}

std::vector<double> coordinates(Reader &in, int count, const Axis &a)
{
    std::vector<double> c;
    double previous = a.origin;
    for (int p = 0; p < count; ++p)
        c.push_back(previous = coordinate(in, a, previous));
    return c;
}

// Node values: a fill of the whole grid, then a few nodes of their own.
std::vector<double> grid(Reader &in, int32_t nx, int32_t ny)
{
    std::vector<double> g(static_cast<size_t>(nx) * ny);
    const uint8_t fill = in.byte() % 4;
    for (size_t k = 0; k < g.size(); ++k)
        g[k] = fill == 0 ? 0.0 : fill == 1 ? -0.0 : fill == 2 ? static_cast<double>(k) : std::ldexp(1.0 + k, -1070);
    for (int changed = in.byte() % 8; changed > 0; --changed)
        g[in.byte() % g.size()] = value(in);
    return g;
}

template <typename Inputs> void compare(const Inputs &inputs)
{
    if (const tavmesh::Body *body = side_by_side::disagreeing_body(inputs)) {
        side_by_side::describe(inputs);
        std::fprintf(stderr, "the %s body differs from the scalar body\n", body->name);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const bool deposition = in.byte() % 2 == 0;
    const int32_t nx = extents[in.byte() % std::size(extents)];
    const int32_t ny = extents[in.byte() % std::size(extents)];
    const int count = in.byte() % 72;
    const double x_min = value(in), y_min = value(in);
    if (deposition) {
        side_by_side::DepositInputs d{nx, ny, x_min, y_min, value(in), value(in), value(in)};
        d.x = coordinates(in, count, {nx, d.x_min, d.dx});
        d.y = coordinates(in, count, {ny, d.y_min, d.dy});
        d.rho = grid(in, nx, ny);
        compare(d);
    }
    else {
        // The last node at a value of its own, or at a spacing from the first.
        const double x_max = in.byte() % 2 ? value(in) : x_min + (nx - 1) * value(in);
        const double y_max = in.byte() % 2 ? value(in) : y_min + (ny - 1) * value(in);
        side_by_side::InterpolationInputs f{nx, ny, x_min, x_max, y_min, y_max};
        f.x = coordinates(in, count, {nx, x_min, (x_max - x_min) / (nx - 1)});
        f.y = coordinates(in, count, {ny, y_min, (y_max - y_min) / (ny - 1)});
        f.ex_grid = grid(in, nx, ny);
        f.ey_grid = grid(in, nx, ny);
        compare(f);
    }
    return 0;
}
