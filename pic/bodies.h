// The kernel bodies, in priority order: the dispatch offers each call to the
// bodies that run on the CPU in this order, each of which may decline it by a
// rule of its own, so the scalar body, which runs everywhere and takes every
// call, comes last. One line each: the body's name, whose file pic/NAME.cpp
// defines it; its width in lanes, the particles it takes at once; and what it
// needs of the CPU, as Linux names the CPU's features (the flags of x86's
// /proc/cpuinfo, the Features of AArch64's), which the tests and tools read. A
// body is in the build where its line is, and its file then sees TAVMESH_NAME
// defined. The dispatch (pic/tavmesh.cpp), the build (meson.build) and the
// tests take the bodies from this list; a new body is its file and its line.
#if defined(__x86_64__) && !defined(TAVMESH_SCALAR_ONLY) && defined(TAVMESH_COMPILER_TARGETS_AVX512)
#define TAVMESH_AVX512 1
TAVMESH_BODY(avx512, 8, "avx512f avx512dq avx512vl avx512bw")
#endif
#if defined(__x86_64__) && !defined(TAVMESH_SCALAR_ONLY)
#define TAVMESH_AVX2 1
TAVMESH_BODY(avx2, 4, "avx2")
#endif
#if defined(__aarch64__) && !defined(TAVMESH_SCALAR_ONLY)
#define TAVMESH_NEON 1
TAVMESH_BODY(neon, 2, "asimd")
#endif
TAVMESH_BODY(scalar, 1, "")
