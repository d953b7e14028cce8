"""Doubles to the last bit: comparing results bit for bit, and the NaNs that the kernels'
rules tell apart."""
import struct

import numpy as np


def same_bits(a, b):
    """Equal to the last bit, NaN payloads included; a and b are flattened in memory order."""
    a = np.asarray(a, dtype=np.float64).ravel(order="K")
    b = np.asarray(b, dtype=np.float64).ravel(order="K")
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def from_bits(u):
    """The double whose bits are the 64-bit integer u."""
    return struct.unpack("<d", struct.pack("<Q", u))[0]


# Quiet NaNs with payloads of their own, a signalling NaN, and the NaN that x86 makes of
# an invalid operation such as 0 * inf.
NAN1, NAN2 = from_bits(0x7FF8000000000001), from_bits(0x7FF8000000000002)
NAN3, SNAN = from_bits(0xFFF8000000000003), from_bits(0x7FF0000000000005)
INVALID = from_bits(0xFFF8000000000000)
