#pragma once

// On x86-64 the pipelined frame loop's vector code is the one part of the module built for
// x86-64-v3 (AVX2 and FMA); everything else is built for the x86-64 baseline, and the frame loop
// calls the pipeline only where the processor has AVX2 and FMA (module/frame_loop.cpp chooses).
// What that code defines lives in a namespace named for its instruction set, so that it never
// shares a function with the baseline code: the linker keeps one copy of an inline function for
// the whole library, and a copy built for x86-64-v3 must never serve a baseline caller.

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#define KV_VECTOR_LANES 1
#define KV_VECTOR_ISA x86_64_v3

#include <immintrin.h>
#endif
