#pragma once

// Two series of normalised biquads, sixteen lanes in all, run as a wavefront on x86-64 with AVX2
// and FMA, in two registers. At every step the first lane of a series takes the series' new input
// and every other lane the output that the lane below made at the step before, so each lane works
// one frame behind the lane below and the sixteen sections of a step are independent of each other.
// Each lane does exactly normalisedBiquad's arithmetic (the same products, the same fusions, in the
// same order), so every lane's bits are those of its section run frame by frame. Lanes past the
// last section hold zero coefficients and are never read.

#include "dsp/vector_isa.h"

#if defined(KV_VECTOR_LANES)

#include <immintrin.h>

#include <cstdint>

inline namespace KV_VECTOR_ISA {

inline constexpr int wavefrontLanes = 16;

// Sixteen lanes of single precision: lanes 0..7 in lo, 8..15 in hi.
struct Lanes {
    __m256 lo, hi;
};
// A set of lanes, all bits of a lane set or none.
using LaneMask = Lanes;

inline Lanes operator*(Lanes a, Lanes b) {
    return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)};
}
inline Lanes operator-(Lanes a, Lanes b) {
    return {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)};
}
// a * b + c, rounded once.
inline Lanes fusedMultiplyAdd(Lanes a, Lanes b, Lanes c) {
    return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
}
// taken in the lanes set in taking, kept in the others.
inline Lanes selectLanes(LaneMask taking, Lanes taken, Lanes kept) {
    return {_mm256_blendv_ps(kept.lo, taken.lo, taking.lo),
            _mm256_blendv_ps(kept.hi, taken.hi, taking.hi)};
}

// Coefficients and histories of every lane. x1, x2, y1, y2: the lane's input and output one and
// two frames ago.
struct BiquadWavefront {
    Lanes b0, b1, b2, a1, a2;
    Lanes x1, x2, y1, y2;
};

// The same, one array per field, for gathering the lanes from the sections' own arrays.
struct BiquadWavefrontArrays {
    alignas(32) float b0[wavefrontLanes], b1[wavefrontLanes], b2[wavefrontLanes];
    alignas(32) float a1[wavefrontLanes], a2[wavefrontLanes];
    alignas(32) float x1[wavefrontLanes], x2[wavefrontLanes];
    alignas(32) float y1[wavefrontLanes], y2[wavefrontLanes];
};

// Section `lane` from its arrays (slots as in sections.h).
inline void setWavefrontLane(BiquadWavefrontArrays& a, int lane, const float (&num)[3],
                             const float (&den)[2], const float (&x)[3], const float (&y)[3]) {
    a.b0[lane] = num[0];
    a.b1[lane] = num[1];
    a.b2[lane] = num[2];
    a.a1[lane] = den[0];
    a.a2[lane] = den[1];
    a.x1[lane] = x[1];
    a.x2[lane] = x[2];
    a.y1[lane] = y[1];
    a.y2[lane] = y[2];
}

// Section `lane`'s histories back into its arrays, slot 0 holding the newest value as slot 1 does.
inline void getWavefrontLane(const BiquadWavefrontArrays& a, int lane, float (&x)[3],
                             float (&y)[3]) {
    x[0] = x[1] = a.x1[lane];
    x[2] = a.x2[lane];
    y[0] = y[1] = a.y1[lane];
    y[2] = a.y2[lane];
}

inline Lanes loadLanes(const float (&a)[wavefrontLanes]) {
    return {_mm256_load_ps(a), _mm256_load_ps(a + 8)};
}
inline void storeLanes(Lanes v, float (&a)[wavefrontLanes]) {
    _mm256_store_ps(a, v.lo);
    _mm256_store_ps(a + 8, v.hi);
}

inline BiquadWavefront loadWavefront(const BiquadWavefrontArrays& a) {
    return {loadLanes(a.b0), loadLanes(a.b1), loadLanes(a.b2), loadLanes(a.a1), loadLanes(a.a2),
            loadLanes(a.x1), loadLanes(a.x2), loadLanes(a.y1), loadLanes(a.y2)};
}
inline void storeWavefront(const BiquadWavefront& w, BiquadWavefrontArrays& a) {
    storeLanes(w.x1, a.x1);
    storeLanes(w.x2, a.x2);
    storeLanes(w.y1, a.y1);
    storeLanes(w.y2, a.y2);
}

// This step's inputs for two series side by side, lanes 0 .. second - 1 and second .. 15: lane k
// takes lane k - 1's newest output, except the first lane of each series, which takes its
// series' new input.
template <int second>
Lanes shiftIn(Lanes y, float first, float secondInput) {
    static_assert(second > 0 && second < wavefrontLanes);
    const __m256i up = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    const __m256 lo = _mm256_permutevar8x32_ps(y.lo, up);
    const __m256 hi = _mm256_permutevar8x32_ps(y.hi, up);
    Lanes in{_mm256_blend_ps(lo, _mm256_set1_ps(first), 1), _mm256_blend_ps(hi, lo, 1)};
    if constexpr (second < 8) {
        in.lo = _mm256_blend_ps(in.lo, _mm256_set1_ps(secondInput), 1 << second);
    } else {
        in.hi = _mm256_blend_ps(in.hi, _mm256_set1_ps(secondInput), 1 << (second - 8));
    }
    return in;
}

// normalisedBiquad lane by lane.
inline Lanes biquadLanes(const BiquadWavefront& w, Lanes v) {
    const Lanes feedForward = fusedMultiplyAdd(w.b2, w.x2, fusedMultiplyAdd(w.b1, w.x1, w.b0 * v));
    const Lanes feedback = fusedMultiplyAdd(w.a2, w.y2, w.a1 * w.y1);
    return feedForward - feedback;
}

// One step of every lane, with the two series' new inputs.
template <int second>
void stepWavefront(BiquadWavefront& w, float first, float secondInput) {
    const Lanes in = shiftIn<second>(w.y1, first, secondInput);
    const Lanes out = biquadLanes(w, in);
    w.x2 = w.x1;
    w.x1 = in;
    w.y2 = w.y1;
    w.y1 = out;
}

// The lanes n with above < value[n] <= upTo, as a mask for the step below.
inline LaneMask lanesWhere(const int32_t (&value)[wavefrontLanes], int32_t above, int32_t upTo) {
    auto where = [&](const int32_t* v) {
        const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
        const __m256i overAbove = _mm256_cmpgt_epi32(n, _mm256_set1_epi32(above));
        const __m256i overUpTo = _mm256_cmpgt_epi32(n, _mm256_set1_epi32(upTo));
        return _mm256_castsi256_ps(_mm256_andnot_si256(overUpTo, overAbove));
    };
    return {where(value), where(value + 8)};
}

// One step of the lanes set in the mask `taking` only; the other lanes keep their histories.
template <int second>
void stepWavefront(BiquadWavefront& w, float first, float secondInput, LaneMask taking) {
    auto select = [&](Lanes taken, Lanes kept) { return selectLanes(taking, taken, kept); };
    const Lanes in = shiftIn<second>(w.y1, first, secondInput);
    const Lanes out = biquadLanes(w, in);
    w.x2 = select(w.x1, w.x2);
    w.x1 = select(in, w.x1);
    w.y2 = select(w.y1, w.y2);
    w.y1 = select(out, w.y1);
}

// How a half of the lanes takes a step that not all lanes take: not at all, only the lanes of
// the mask, or every lane.
enum class HalfStep { none, masked, all };

// One step with lanes 0..7 (lo) and 8..15 (hi) each stepping as told, the masked ones in the lanes
// set in `taking`; the others keep their histories. Each stepping lane does biquadLanes'
// arithmetic.
template <int second, HalfStep lo, HalfStep hi>
void stepWavefrontHalves(BiquadWavefront& w, float first, float secondInput, LaneMask taking) {
    const Lanes in = shiftIn<second>(w.y1, first, secondInput);
    auto half = [](HalfStep how, __m256 mask, __m256 b0, __m256 b1, __m256 b2, __m256 a1, __m256 a2,
                   __m256& x1, __m256& x2, __m256& y1, __m256& y2, __m256 v) {
        if (how == HalfStep::none) return;
        const __m256 feedForward =
            _mm256_fmadd_ps(b2, x2, _mm256_fmadd_ps(b1, x1, _mm256_mul_ps(b0, v)));
        const __m256 feedback = _mm256_fmadd_ps(a2, y2, _mm256_mul_ps(a1, y1));
        const __m256 out = _mm256_sub_ps(feedForward, feedback);
        if (how == HalfStep::all) {
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = out;
        } else {
            x2 = _mm256_blendv_ps(x2, x1, mask);
            x1 = _mm256_blendv_ps(x1, v, mask);
            y2 = _mm256_blendv_ps(y2, y1, mask);
            y1 = _mm256_blendv_ps(y1, out, mask);
        }
    };
    half(lo, taking.lo, w.b0.lo, w.b1.lo, w.b2.lo, w.a1.lo, w.a2.lo, w.x1.lo, w.x2.lo, w.y1.lo,
         w.y2.lo, in.lo);
    half(hi, taking.hi, w.b0.hi, w.b1.hi, w.b2.hi, w.a1.hi, w.a2.hi, w.x1.hi, w.x2.hi, w.y1.hi,
         w.y2.hi, in.hi);
}

// One lane's value.
template <int lane>
float laneValue(Lanes v) {
    static_assert(lane >= 0 && lane < wavefrontLanes);
    const __m256 half = lane < 8 ? v.lo : v.hi;
    const __m128 quarter =
        lane % 8 < 4 ? _mm256_castps256_ps128(half) : _mm256_extractf128_ps(half, 1);
    constexpr int at = lane % 4;
    return _mm_cvtss_f32(_mm_shuffle_ps(quarter, quarter, _MM_SHUFFLE(at, at, at, at)));
}

// The newest output of one lane.
template <int lane>
float wavefrontOutput(const BiquadWavefront& w) {
    return laneValue<lane>(w.y1);
}

// The histories of the lanes set in the bits lo (lanes 0..7) and hi (8..15) taken from `from`.
template <int lo, int hi>
void restoreLanes(BiquadWavefront& w, const BiquadWavefront& from) {
    static_assert(lo >= 0 && lo < 256 && hi >= 0 && hi < 256);
    if constexpr (lo != 0) {
        w.x1.lo = _mm256_blend_ps(w.x1.lo, from.x1.lo, lo);
        w.x2.lo = _mm256_blend_ps(w.x2.lo, from.x2.lo, lo);
        w.y1.lo = _mm256_blend_ps(w.y1.lo, from.y1.lo, lo);
        w.y2.lo = _mm256_blend_ps(w.y2.lo, from.y2.lo, lo);
    }
    if constexpr (hi != 0) {
        w.x1.hi = _mm256_blend_ps(w.x1.hi, from.x1.hi, hi);
        w.x2.hi = _mm256_blend_ps(w.x2.hi, from.x2.hi, hi);
        w.y1.hi = _mm256_blend_ps(w.y1.hi, from.y1.hi, hi);
        w.y2.hi = _mm256_blend_ps(w.y2.hi, from.y2.hi, hi);
    }
}

}  // namespace KV_VECTOR_ISA

#endif
