#pragma once

#include <cstdint>

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#else
#error "the block loop needs 128-bit vectors: WebAssembly's SIMD128 or SSE2"
#endif

#include "dsp/exact_fma.h"

// Four floats, four 32-bit words or two doubles in one 128-bit vector, with only the operations
// the block loop takes, for WebAssembly's SIMD128 and for SSE2, the x86-64 baseline. The two
// doubles are the exact fused multiply-add's Pair, whose arithmetic the compiler gives both.
// Loads and stores take any address.

namespace lanes128 {

#if defined(__wasm_simd128__)
using Floats = v128_t;
using Words = v128_t;
#else
using Floats = __m128;
using Words = __m128i;
#endif
// A comparison's result: a lane all ones where it holds, all zeros where not.
using Mask = Floats;
using Doubles = exact_fma::Pair;

#if defined(__wasm_simd128__)

inline Floats all(float v) {
    return wasm_f32x4_splat(v);
}
inline Floats fromLanes(float a, float b, float c, float d) {
    return wasm_f32x4_make(a, b, c, d);
}
inline Floats load(const float* p) {
    return wasm_v128_load(p);
}
inline void store(float* p, Floats v) {
    wasm_v128_store(p, v);
}
template <int lane>
inline float laneOf(Floats v) {
    return wasm_f32x4_extract_lane(v, lane);
}
inline Floats add(Floats a, Floats b) {
    return wasm_f32x4_add(a, b);
}
inline Floats sub(Floats a, Floats b) {
    return wasm_f32x4_sub(a, b);
}
inline Floats mul(Floats a, Floats b) {
    return wasm_f32x4_mul(a, b);
}
inline Floats negated(Floats v) {
    return wasm_f32x4_neg(v);
}
inline Mask greaterThan(Floats a, Floats b) {
    return wasm_f32x4_gt(a, b);
}
inline Floats select(Mask m, Floats ifSet, Floats ifClear) {
    return wasm_v128_bitselect(ifSet, ifClear, m);
}
// below's last lane, then v's first three: each lane takes the one before it.
inline Floats shiftedUp(Floats v, Floats below) {
    return wasm_i32x4_shuffle(below, v, 3, 4, 5, 6);
}
// The lanes first, first + 1, first + 2, first + 3 that lie within low .. high.
inline Mask lanesWithin(int first, int low, int high) {
    const v128_t k = wasm_i32x4_make(first, first + 1, first + 2, first + 3);
    return wasm_v128_and(wasm_i32x4_ge(k, wasm_i32x4_splat(low)),
                         wasm_i32x4_le(k, wasm_i32x4_splat(high)));
}

// A mask's first two lanes, each across the 64 bits of a double; and its last two.
inline Words maskWidenedLow(Mask m) {
    return wasm_i32x4_shuffle(m, m, 0, 0, 1, 1);
}
inline Words maskWidenedHigh(Mask m) {
    return wasm_i32x4_shuffle(m, m, 2, 2, 3, 3);
}

inline Doubles widenLow(Floats v) {
    return reinterpret_cast<Doubles>(wasm_f64x2_promote_low_f32x4(v));
}
inline Doubles widenHigh(Floats v) {
    return reinterpret_cast<Doubles>(
        wasm_f64x2_promote_low_f32x4(wasm_i32x4_shuffle(v, v, 2, 3, 2, 3)));
}
// low's two lanes rounded to float, then high's.
inline Floats narrowed(Doubles low, Doubles high) {
    return wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(reinterpret_cast<v128_t>(low)),
                              wasm_f32x4_demote_f64x2_zero(reinterpret_cast<v128_t>(high)), 0, 1, 4,
                              5);
}

inline Words allWords(uint32_t v) {
    return wasm_i32x4_splat(static_cast<int32_t>(v));
}
// The low 32 bits of low's two doubles and of high's, in that order; and their high 32 bits.
inline Words lowWords(Doubles low, Doubles high) {
    return wasm_i32x4_shuffle(reinterpret_cast<v128_t>(low), reinterpret_cast<v128_t>(high), 0, 2,
                              4, 6);
}
inline Words highWords(Doubles low, Doubles high) {
    return wasm_i32x4_shuffle(reinterpret_cast<v128_t>(low), reinterpret_cast<v128_t>(high), 1, 3,
                              5, 7);
}
inline Words bitAnd(Words a, Words b) {
    return wasm_v128_and(a, b);
}
inline Words bitOr(Words a, Words b) {
    return wasm_v128_or(a, b);
}
inline Words addWords(Words a, Words b) {
    return wasm_i32x4_add(a, b);
}
inline Words equal(Words a, Words b) {
    return wasm_i32x4_eq(a, b);
}
// a and not b.
inline Words bitAndNot(Words a, Words b) {
    return wasm_v128_andnot(a, b);
}
inline Words wordsOf(Mask m) {
    return m;
}
// As signed words.
inline Words above(Words a, Words b) {
    return wasm_i32x4_gt(a, b);
}
inline bool anySet(Words m) {
    return wasm_v128_any_true(m);
}

#else

inline Floats all(float v) {
    return _mm_set1_ps(v);
}
inline Floats fromLanes(float a, float b, float c, float d) {
    return _mm_setr_ps(a, b, c, d);
}
inline Floats load(const float* p) {
    return _mm_loadu_ps(p);
}
inline void store(float* p, Floats v) {
    _mm_storeu_ps(p, v);
}
template <int lane>
inline float laneOf(Floats v) {
    return _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(lane, lane, lane, lane)));
}
inline Floats add(Floats a, Floats b) {
    return _mm_add_ps(a, b);
}
inline Floats sub(Floats a, Floats b) {
    return _mm_sub_ps(a, b);
}
inline Floats mul(Floats a, Floats b) {
    return _mm_mul_ps(a, b);
}
inline Floats negated(Floats v) {
    return _mm_xor_ps(v, _mm_set1_ps(-0.0f));
}
inline Mask greaterThan(Floats a, Floats b) {
    return _mm_cmpgt_ps(a, b);
}
inline Floats select(Mask m, Floats ifSet, Floats ifClear) {
    return _mm_or_ps(_mm_and_ps(m, ifSet), _mm_andnot_ps(m, ifClear));
}
// below's last lane, then v's first three: each lane takes the one before it.
inline Floats shiftedUp(Floats v, Floats below) {
    const Floats edge = _mm_shuffle_ps(below, v, _MM_SHUFFLE(0, 0, 3, 3));
    return _mm_shuffle_ps(edge, v, _MM_SHUFFLE(2, 1, 2, 0));
}
// The lanes first, first + 1, first + 2, first + 3 that lie within low .. high.
inline Mask lanesWithin(int first, int low, int high) {
    const __m128i k = _mm_setr_epi32(first, first + 1, first + 2, first + 3);
    return _mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(k, _mm_set1_epi32(low - 1)),
                                          _mm_cmplt_epi32(k, _mm_set1_epi32(high + 1))));
}

// A mask's first two lanes, each across the 64 bits of a double; and its last two.
inline Words maskWidenedLow(Mask m) {
    return _mm_castps_si128(_mm_unpacklo_ps(m, m));
}
inline Words maskWidenedHigh(Mask m) {
    return _mm_castps_si128(_mm_unpackhi_ps(m, m));
}

inline Doubles widenLow(Floats v) {
    return _mm_cvtps_pd(v);
}
inline Doubles widenHigh(Floats v) {
    return _mm_cvtps_pd(_mm_movehl_ps(v, v));
}
// low's two lanes rounded to float, then high's.
inline Floats narrowed(Doubles low, Doubles high) {
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

inline Words allWords(uint32_t v) {
    return _mm_set1_epi32(static_cast<int32_t>(v));
}
// The low 32 bits of low's two doubles and of high's, in that order; and their high 32 bits.
inline Words lowWords(Doubles low, Doubles high) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castpd_ps(low), _mm_castpd_ps(high), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline Words highWords(Doubles low, Doubles high) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castpd_ps(low), _mm_castpd_ps(high), _MM_SHUFFLE(3, 1, 3, 1)));
}
inline Words bitAnd(Words a, Words b) {
    return _mm_and_si128(a, b);
}
inline Words bitOr(Words a, Words b) {
    return _mm_or_si128(a, b);
}
inline Words addWords(Words a, Words b) {
    return _mm_add_epi32(a, b);
}
inline Words equal(Words a, Words b) {
    return _mm_cmpeq_epi32(a, b);
}
// a and not b.
inline Words bitAndNot(Words a, Words b) {
    return _mm_andnot_si128(b, a);
}
inline Words wordsOf(Mask m) {
    return _mm_castps_si128(m);
}
// As signed words.
inline Words above(Words a, Words b) {
    return _mm_cmpgt_epi32(a, b);
}
inline bool anySet(Words m) {
    return _mm_movemask_epi8(m) != 0;
}

#endif

}  // namespace lanes128
