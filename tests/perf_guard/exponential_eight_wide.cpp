/*
 * Applies expSingleEight to float arrays of any alignment, under KV_AVX512 only.
 */
#include "tests/perf_guard/exponential_eight_wide.h"

#include "dsp/exponential.h"

#if defined(KV_AVX512)
void expSingleEightAvx512(const float* x, float* out) {
    _mm256_storeu_ps(out, expSingleEight(_mm256_loadu_ps(x)));
}
#endif
