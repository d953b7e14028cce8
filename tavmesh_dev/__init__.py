"""What tavmesh's tests and benchmarks share, from the source tree (no distribution of
tavmesh holds it): comparison to the bit and the NaNs the kernels' rules tell apart
(`bits`), the list of kernel bodies, their widths and the one that runs here (`bodies`), a build's exported
kernels through ctypes (`exported`), each particle's arithmetic (`kernel_arithmetic`),
the examples loaded as modules (`examples`), and simulated hosts for MPI across a
network (`simulated_hosts`)."""
