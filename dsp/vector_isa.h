#pragma once

// On x86-64 the pipelined frame loop's vector code is built twice: for AVX2 and FMA, which every
// x86-64-v3 processor has, and again for AVX-512, which the loop takes where the processor has it
// (module/frame_loop.cpp chooses). What that code defines lives in a namespace named for the
// instruction set it was built for, so the two builds never share a function: the linker keeps
// one copy of an inline function for the whole library, and an AVX-512 copy must never serve the
// AVX2 build.

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#define KV_VECTOR_LANES 1
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512DQ__) && defined(__AVX512BW__)
#define KV_AVX512 1
#define KV_VECTOR_ISA avx512
#else
#define KV_VECTOR_ISA avx2
#endif

// GCC 12's AVX-512 headers form their undefined vectors from themselves, which -Wuninitialized
// reports wherever such an intrinsic is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

inline namespace KV_VECTOR_ISA {

// Whether this processor has the AVX-512 subsets the AVX-512 build uses, with the operating system
// keeping their registers.
inline bool processorHasAvx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
}

}  // namespace KV_VECTOR_ISA
#endif
