/*
 * Wraps the pipeline's vector forms in plain float pointers, for callers that first ask lanesRun()
 * whether the processor has the instructions.
 */
#include "tests/same_bits/exponential_lanes.h"

#include "dsp/exponential.h"

bool lanesRun() {
#if defined(KV_VECTOR_LANES)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

#if defined(KV_VECTOR_LANES)
void expSingleFourLanes(const float* x, float* out) {
    // Unaligned access, as x and out may be any float pointers, such as x + 4.
    _mm_storeu_ps(out, expSingleFour(_mm_loadu_ps(x)));
}
void expSingleEightLanes(const float* x, float* out) {
    _mm256_storeu_ps(out, expSingleEight(_mm256_loadu_ps(x)));
}
void expSingleFourSideBySide(const float* x, float* out) {
    float in[4] = {x[0], x[1], x[2], x[3]}, result[4];
    exponential::fourSideBySide(in, result);
    for (int i = 0; i < 4; ++i) out[i] = result[i];
}
#else
// Empty so that callers still link; out stays unwritten.
void expSingleFourLanes(const float*, float*) {}
void expSingleEightLanes(const float*, float*) {}
void expSingleFourSideBySide(const float*, float*) {}
#endif
