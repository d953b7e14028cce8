// What x86's vector bodies share of their operations: the sums and products,
// lane by lane, that pass the first operand's NaN on, and the sum of a node
// and a share written back, each in the VEX or EVEX instruction that the
// body's target gives. The instruction passes the first operand's NaN on where
// the operands keep their written order, which a compiler, taking + and * as
// commutative, would not otherwise keep. Each body that includes it has its
// own copy, compiled for the instructions that it names as
// TAVMESH_VECTOR_TARGET, in an unnamed namespace.
#ifndef TAVMESH_X86_H
#define TAVMESH_X86_H

#include "kernels.h"

namespace tavmesh::x86 {
namespace {

struct FirstNaN {
    template <typename V> [[gnu::target(TAVMESH_VECTOR_TARGET)]] static V add_first(V a, V b)
    {
        V sum;
        asm("vaddpd %2, %1, %0" : "=v"(sum) : "v"(a), "vm"(b));
        return sum;
    }

    template <typename V> [[gnu::target(TAVMESH_VECTOR_TARGET)]] static V mul_first(V a, V b)
    {
        V product;
        asm("vmulpd %2, %1, %0" : "=v"(product) : "v"(a), "vm"(b));
        return product;
    }

    static void add_to_node(double *node, const double &share)
    {
        double sum = *node;
        asm("vaddsd %2, %1, %0" : "=x"(sum) : "x"(sum), "m"(share));
        *node = sum;
    }
};

}  // namespace
}  // namespace tavmesh::x86

#endif
