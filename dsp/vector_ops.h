#pragma once

// Lane-wise operations under one name for every vector width, so that the vector forms of the
// exponential and of softClip are each written once: four or eight floats, and four doubles.
// Masks are vectors whose lanes are all ones or all zeros.

#include "dsp/vector_isa.h"

#if defined(KV_VECTOR_LANES)

#include <immintrin.h>

inline namespace KV_VECTOR_ISA {
namespace lanes {

template <typename V>
V all(double v);
template <>
inline __m128 all(double v) {
    return _mm_set1_ps(static_cast<float>(v));
}
template <>
inline __m256 all(double v) {
    return _mm256_set1_ps(static_cast<float>(v));
}
template <>
inline __m256d all(double v) {
    return _mm256_set1_pd(v);
}

template <typename V>
V load(const float* p);
template <>
inline __m128 load(const float* p) {
    return _mm_loadu_ps(p);
}
template <>
inline __m256 load(const float* p) {
    return _mm256_loadu_ps(p);
}
inline void store(double* p, __m256d v) {
    _mm256_storeu_pd(p, v);
}

inline __m128 mul(__m128 a, __m128 b) {
    return _mm_mul_ps(a, b);
}
inline __m256 mul(__m256 a, __m256 b) {
    return _mm256_mul_ps(a, b);
}
inline __m256d mul(__m256d a, __m256d b) {
    return _mm256_mul_pd(a, b);
}
inline __m256d add(__m256d a, __m256d b) {
    return _mm256_add_pd(a, b);
}
inline __m256d sub(__m256d a, __m256d b) {
    return _mm256_sub_pd(a, b);
}
// a * b + c, rounded once.
inline __m128 fmadd(__m128 a, __m128 b, __m128 c) {
    return _mm_fmadd_ps(a, b, c);
}
inline __m256 fmadd(__m256 a, __m256 b, __m256 c) {
    return _mm256_fmadd_ps(a, b, c);
}
inline __m256d fmadd(__m256d a, __m256d b, __m256d c) {
    return _mm256_fmadd_pd(a, b, c);
}

inline __m128 negated(__m128 a) {
    return _mm_xor_ps(a, _mm_set1_ps(-0.0f));
}
inline __m256 negated(__m256 a) {
    return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f));
}
inline __m128 positive(__m128 a) {
    return _mm_cmpgt_ps(a, _mm_setzero_ps());
}
inline __m256 positive(__m256 a) {
    return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OS);
}
// The larger of a and b lane by lane, and b where a is NaN.
inline __m128 atLeast(__m128 a, __m128 b) {
    return _mm_max_ps(a, b);
}
inline __m256 atLeast(__m256 a, __m256 b) {
    return _mm256_max_ps(a, b);
}
inline __m128 unordered(__m128 a) {
    return _mm_cmpunord_ps(a, a);
}
inline __m256 unordered(__m256 a) {
    return _mm256_cmp_ps(a, a, _CMP_UNORD_Q);
}
inline __m128 select(__m128 mask, __m128 ifSet, __m128 otherwise) {
    return _mm_blendv_ps(otherwise, ifSet, mask);
}
inline __m256 select(__m256 mask, __m256 ifSet, __m256 otherwise) {
    return _mm256_blendv_ps(otherwise, ifSet, mask);
}

// Floats to doubles and back, rounding to nearest.
inline __m256d wider(__m128 a) {
    return _mm256_cvtps_pd(a);
}
inline __m128 narrower(__m256d a) {
    return _mm256_cvtpd_ps(a);
}

}  // namespace lanes
}  // namespace KV_VECTOR_ISA

#endif
