// The kernel bodies, in priority order: the dispatch runs the first one that
// the CPU supports, so the scalar body, which runs everywhere, comes last. One
// line each: the body's name, whose file pic/NAME.cpp defines it, and its width
// in lanes, the particles it takes at once. A body is in the build where its
// line is. The dispatch (pic/tavmesh.cpp), the build (meson.build) and the
// tests take the bodies from this list; a new body is its file and its line.
#ifdef TAVMESH_AVX512
TAVMESH_BODY(avx512, 8)
#endif
#ifdef TAVMESH_AVX2
TAVMESH_BODY(avx2, 4)
#endif
TAVMESH_BODY(scalar, 1)
