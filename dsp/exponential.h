#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/vector_ops.h"
#if defined(__x86_64__) || defined(__wasm__)
#include "dsp/exact_fma.h"
#endif

// e^x in single precision, the same bits on every target: the clipper only needs x <= 0, and the
// module ships its own so that the desktop library and the pedal image agree to the last bit and no
// library error state is touched. Evaluated in double: x = k ln2 + r with |r| <= ln2 / 2, e^r by
// its Taylor polynomial of degree 7 (truncation error below 0.1 ulp of a float), scaled by 2^k
// built from its exponent bits, then rounded once to float. Exactly 1 at 0, within [0, 1] for
// x <= 0, and 0 where the result underflows.

namespace exponential {

constexpr double factorial(int n) {
    return n <= 1 ? 1.0 : n * factorial(n - 1);
}

inline constexpr double ln2 = 0.6931471805599453;
inline constexpr double invLn2 = 1.4426950408889634;
// Adding and then subtracting 1.5 * 2^52 rounds a double of magnitude below 2^51 to an integer.
inline constexpr double roundingShifter = 6755399441055744.0;
inline constexpr int64_t shifterBits = 0x4338000000000000;
static_assert(std::bit_cast<int64_t>(roundingShifter) == shifterBits);
// Below this, e^x is under half the smallest subnormal float.
inline constexpr float underflowBound = -104.0f;

inline constexpr double c2 = 1.0 / factorial(2);
inline constexpr double c3 = 1.0 / factorial(3);
inline constexpr double c4 = 1.0 / factorial(4);
inline constexpr double c5 = 1.0 / factorial(5);
inline constexpr double c6 = 1.0 / factorial(6);
inline constexpr double c7 = 1.0 / factorial(7);

// The evaluation, written once for every form: on a double, on four doubles side by side or on a
// vector of them, each through the operations of its Ops. 2^k is built from the shifted sum's
// bits: they are k plus the shifter's, and k + 1023 shifted into the exponent field is the scale.
template <typename Ops, typename D>
[[gnu::always_inline]] inline D evaluate(D xd) {
    const D shifted = Ops::add(Ops::mul(xd, Ops::all(invLn2)), Ops::all(roundingShifter));
    const D kd = Ops::sub(shifted, Ops::all(roundingShifter));
    const D r = Ops::fmadd(kd, Ops::all(-ln2), xd);
    D p = Ops::fmadd(Ops::all(c7), r, Ops::all(c6));
    p = Ops::fmadd(p, r, Ops::all(c5));
    p = Ops::fmadd(p, r, Ops::all(c4));
    p = Ops::fmadd(p, r, Ops::all(c3));
    p = Ops::fmadd(p, r, Ops::all(c2));
    p = Ops::fmadd(p, r, Ops::all(1.0));
    p = Ops::fmadd(p, r, Ops::all(1.0));
    return Ops::mul(p, Ops::powerOfTwo(shifted));
}

inline double powerOfTwoFromShifted(double shifted) {
    return std::bit_cast<double>((std::bit_cast<int64_t>(shifted) + (1023 - shifterBits)) << 52);
}

struct ScalarOps {
    static double all(double v) { return v; }
    static double add(double a, double b) { return a + b; }
    static double sub(double a, double b) { return a - b; }
    static double mul(double a, double b) { return a * b; }
    static double fmadd(double a, double b, double c) { return std::fma(a, b, c); }
    static double powerOfTwo(double shifted) { return powerOfTwoFromShifted(shifted); }
};

}  // namespace exponential

// Defined for x <= 88 (the largest argument whose result stays finite in float); NaN gives NaN.
#if defined(KV_SOFT_DOUBLE)
// Without a double-precision unit the image brings the same evaluation on integers, with the same
// bits (targets/m7/soft_exp.h).
float expSingle(float x);
#else
inline float expSingle(float x) {
    using namespace exponential;
    // One test on the common path: a NaN fails it too.
    if (!(x >= underflowBound)) return x != x ? x : 0.0f;
    return static_cast<float>(evaluate<ScalarOps>(static_cast<double>(x)));
}
#endif

#if defined(KV_VECTOR_LANES)
inline namespace KV_VECTOR_ISA {

// 2^k for the shifted sums k + 1.5 * 2^52, as powerOfTwoFromShifted.
inline __m256d powerOfTwoFromShifted(__m256d shifted) {
    using namespace exponential;
    const __m256i biased =
        _mm256_add_epi64(_mm256_castpd_si256(shifted), _mm256_set1_epi64x(1023 - shifterBits));
    return _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
}

struct LaneOps {
    static __m256d all(double v) { return lanes::all<__m256d>(v); }
    static __m256d add(__m256d a, __m256d b) { return lanes::add(a, b); }
    static __m256d sub(__m256d a, __m256d b) { return lanes::sub(a, b); }
    static __m256d mul(__m256d a, __m256d b) { return lanes::mul(a, b); }
    static __m256d fmadd(__m256d a, __m256d b, __m256d c) { return lanes::fmadd(a, b, c); }
    static __m256d powerOfTwo(__m256d shifted) { return powerOfTwoFromShifted(shifted); }
};

// expSingle lane by lane.
template <typename F>
F expLanes(F xf) {
    using namespace exponential;
    using namespace lanes;
    const F result = narrower(evaluate<LaneOps>(wider(xf)));
    const F belowUnderflow = below(xf, all<F>(underflowBound));
    return select(unordered(xf), xf, select(belowUnderflow, all<F>(0.0), result));
}

inline __m128 expSingleFour(__m128 x) {
    return expLanes(x);
}
// With AVX2, the four-wide form twice.
inline __m256 expSingleEight(__m256 x) {
    return _mm256_set_m128(expLanes(_mm256_extractf128_ps(x, 1)),
                           expLanes(_mm256_castps256_ps128(x)));
}

}  // namespace KV_VECTOR_ISA
#endif

#if defined(KV_EXACT_FMA_PAIRS)
// Without a fused multiply-add instruction, 2 * pairs lanes two to a vector, with the exact fused
// multiply-add on both lanes at once; the pairs' steps interleave, so that more of them hide the
// latency of each. Each lane exactly expSingle for arguments that are not NaN.
template <int pairs>
inline void expSinglePairs(const float* x, float* out) {
    using namespace exponential;
    using exact_fma::Pair;
    Pair xd[pairs], kd[pairs], r[pairs], p[pairs];
    for (int i = 0; i < pairs; ++i)
        xd[i] = Pair{std::fmax(x[2 * i], underflowBound), std::fmax(x[2 * i + 1], underflowBound)};
    for (int i = 0; i < pairs; ++i) kd[i] = (xd[i] * invLn2 + roundingShifter) - roundingShifter;
    // Every step lies where the fast path alone is exact: k is an integer below 2^8 in magnitude,
    // so k ln2 is 0 or at least ln2; r is 0 only where x is, or else at least 2^-149 in magnitude
    // (k = 0, r = x) or 2^-53 (ln2's 53 bits times k never equal a float), and below 0.35; the
    // polynomial's values stay within [c6 / 2, 2]. A zero r, of either sign, makes every step the
    // plain coefficient, whatever the sign of the zero.
    for (int i = 0; i < pairs; ++i) r[i] = exactFmaInRange(kd[i], Pair{-ln2, -ln2}, xd[i]);
    for (int i = 0; i < pairs; ++i) p[i] = exactFmaInRange(Pair{c7, c7}, r[i], Pair{c6, c6});
    constexpr double coefficients[] = {c5, c4, c3, c2, 1.0, 1.0};
    for (const double c : coefficients)
        for (int i = 0; i < pairs; ++i) p[i] = exactFmaInRange(p[i], r[i], Pair{c, c});
    for (int i = 0; i < 2 * pairs; ++i) {
        const uint64_t bits = static_cast<uint64_t>(1023 + static_cast<int32_t>(kd[i / 2][i % 2]))
                              << 52;
        double scale;
        std::memcpy(&scale, &bits, sizeof scale);
        out[i] = static_cast<float>(p[i / 2][i % 2] * scale);
    }
}
#endif

// Four at once, each lane exactly expSingle for arguments that are not NaN: on x86-64 with AVX2 and
// FMA the four-wide form above; with software doubles four calls; without a fused multiply-add
// instruction on x86-64 and WebAssembly in pairs of lanes; elsewhere the four evaluations
// side by side with no branch, so that an in-order processor fills each one's latencies with the
// others' operations. There every lane computes from its argument held at or above the underflow
// bound, where the result is already 0.
inline void expSingleFour(const float (&x)[4], float (&out)[4]) {
#if defined(KV_VECTOR_LANES)
    _mm_storeu_ps(out, expSingleFour(_mm_loadu_ps(x)));
#elif defined(KV_SOFT_DOUBLE)
    for (int i = 0; i < 4; ++i) out[i] = expSingle(x[i]);
#elif defined(KV_EXACT_FMA_PAIRS)
    expSinglePairs<2>(x, out);
#else
    using namespace exponential;
    double xd[4], kd[4], r[4], p[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) xd[i] = std::fmax(x[i], underflowBound);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) kd[i] = (xd[i] * invLn2 + roundingShifter) - roundingShifter;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) r[i] = std::fma(kd[i], -ln2, xd[i]);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) p[i] = std::fma(c7, r[i], c6);
    constexpr double coefficients[] = {c5, c4, c3, c2, 1.0, 1.0};
#pragma GCC unroll 6
    for (const double c : coefficients)
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) p[i] = std::fma(p[i], r[i], c);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const uint64_t bits = static_cast<uint64_t>(1023 + static_cast<int32_t>(kd[i])) << 52;
        double scale;
        std::memcpy(&scale, &bits, sizeof scale);
        out[i] = static_cast<float>(p[i] * scale);
    }
#endif
}
