#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>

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
//
// Every form runs the one evaluation below, through the operations of its Ops: ScalarOps on a
// double, LaneOps on four doubles of an AVX2 vector, SideBySideOps on several evaluations step by
// step (four doubles, or two pairs with the exact fused multiply-add). The single-precision image's
// integer form (targets/m7/soft_exp.h) rounds at the same bits and takes its constants from here.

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
// The polynomial's coefficients from the highest, in the order Horner's scheme takes them.
inline constexpr double coefficients[] = {c7, c6, c5, c4, c3, c2, 1.0, 1.0};
inline constexpr int degree = static_cast<int>(std::size(coefficients)) - 1;

// A Horner step p r + c: through the Ops' own form where it has one, which takes r as its
// hornerFactor prepared it once for all the steps and may count on c outweighing p r (|r| <= ln2
// / 2, and every step's value lies within [c / 2, 2 c] of its coefficient c, so p r is at most
// 0.42 c); else its fused multiply-add.
template <typename Ops, typename D>
[[gnu::always_inline]] inline auto hornerFactor(const D& r) {
    if constexpr (requires { Ops::hornerFactor(r); })
        return Ops::hornerFactor(r);
    else
        return r;
}
template <typename Ops, typename D, typename R>
[[gnu::always_inline]] inline D hornerStep(const D& p, const R& r, const D& c) {
    if constexpr (requires { Ops::hornerStep(p, r, c); })
        return Ops::hornerStep(p, r, c);
    else
        return Ops::fmadd(p, r, c);
}

// The evaluation on doubles. 2^k is built from the shifted sum's bits: they are k plus the
// shifter's, and k + 1023 shifted into the exponent field is the scale.
template <typename Ops, typename D>
[[gnu::always_inline]] inline D evaluate(D xd) {
    const D shifted = Ops::add(Ops::mul(xd, Ops::all(invLn2)), Ops::all(roundingShifter));
    const D kd = Ops::sub(shifted, Ops::all(roundingShifter));
    const D r = Ops::fmadd(kd, Ops::all(-ln2), xd);
    const auto factor = hornerFactor<Ops>(r);
    D p = Ops::all(coefficients[0]);
#pragma GCC unroll 8
    for (int i = 1; i <= degree; ++i) p = hornerStep<Ops>(p, factor, Ops::all(coefficients[i]));
    return Ops::mul(p, Ops::powerOfTwo(shifted));
}

// e^x from a float, with the edge rules: an argument below the underflow bound is held at it,
// where the evaluation already gives 0, and a NaN comes back as it came where the form keeps NaNs
// (the clipper's forms do not: its points are never NaN).
template <typename Ops, typename F>
[[gnu::always_inline]] inline F single(F x) {
    const F e = Ops::narrow(evaluate<Ops>(Ops::widen(Ops::atLeast(x, underflowBound))));
    if constexpr (Ops::keepsNaN)
        return Ops::nanKept(x, e);
    else
        return e;
}

// ln2 in two parts for a reduction without the fused multiply-add: ln2High keeps its top 45 bits,
// so that k ln2High is exact for |k| < 2^8, as is k ln2Low, of 8 bits.
inline constexpr double ln2High =
    std::bit_cast<double>(std::bit_cast<uint64_t>(ln2) & ~uint64_t{0xFF});
inline constexpr double ln2Low = ln2 - ln2High;

// The evaluation again in plain multiplies and adds, for processors without a fused one; its
// result comes within a few units of its last place of evaluate's, not to its bits.
//
// The reduced argument is evaluate's exactly. Where k = 0 it is x. Elsewhere |x| > 0.34, so x is a
// multiple of 2^-25; so x - k ln2High, below 1 and a multiple of 2^-45, is exact; and r, below 0.35
// and a multiple of 2^-53, is exact in double, so taking k ln2Low from that leaves it exactly.
//
// The polynomial: step i's value differs from evaluate's by at most half a unit of each of the two
// values' last places, half a unit of the product's, and |r| <= 0.35 times the difference carried
// in. The values lie within [c / 2, 2 c] of their coefficient c and the products below 0.42 c,
// so the differences are at most 1.1, 1.5, 2.8 and 3.3 units of 2^-53 after the last four steps.
// The result p is at least 0.7, so 2^-53 is at most one unit of its last place: the two results
// are at most three doubles apart, and p 2^k keeps p's bits. The exhaustive sweep finds one.
template <typename Ops, typename D>
[[gnu::always_inline]] inline D evaluatePlain(D xd) {
    const D shifted = Ops::add(Ops::mul(xd, Ops::all(invLn2)), Ops::all(roundingShifter));
    const D kd = Ops::sub(shifted, Ops::all(roundingShifter));
    const D r =
        Ops::sub(Ops::sub(xd, Ops::mul(kd, Ops::all(ln2High))), Ops::mul(kd, Ops::all(ln2Low)));
    D p = Ops::all(coefficients[0]);
#pragma GCC unroll 8
    for (int i = 1; i <= degree; ++i) p = Ops::add(Ops::mul(p, r), Ops::all(coefficients[i]));
    return Ops::mul(p, Ops::powerOfTwo(shifted));
}

// evaluatePlain's result rounds to float as evaluate's does wherever it lies at least plainSlack
// doubles from a midpoint between two floats, in the floats' normal range: the two lie fewer
// doubles apart than that, so no midpoint falls between them or on evaluate's. A power of two for
// the mask that finds the others.
inline constexpr int64_t plainSlack = 8;
static_assert((plainSlack & (plainSlack - 1)) == 0);
// Below the last 29 bits a float keeps, those within plainSlack of a midpoint's pattern have these
// bits after adding plainSlack.
inline constexpr int64_t nearMidpointMask = 0x1FFFFFFF & ~(2 * plainSlack - 1);
inline constexpr int64_t nearMidpointBits = 0x10000000;

[[gnu::always_inline]] inline double powerOfTwoFromShifted(double shifted) {
    return std::bit_cast<double>((std::bit_cast<int64_t>(shifted) + (1023 - shifterBits)) << 52);
}

struct ScalarOps {
    using D = double;
    static constexpr int width = 1;
    static constexpr bool keepsNaN = true;
    [[gnu::always_inline]] static float atLeast(float x, float bound) {
        return std::fmax(x, bound);
    }
    [[gnu::always_inline]] static double widen(float x) { return x; }
    [[gnu::always_inline]] static float narrow(double v) { return static_cast<float>(v); }
    [[gnu::always_inline]] static float nanKept(float x, float e) { return x != x ? x : e; }
    [[gnu::always_inline]] static double load(const float* x) { return *x; }
    [[gnu::always_inline]] static void store(double v, float* out) { *out = static_cast<float>(v); }
    [[gnu::always_inline]] static double all(double v) { return v; }
    [[gnu::always_inline]] static double add(double a, double b) { return a + b; }
    [[gnu::always_inline]] static double sub(double a, double b) { return a - b; }
    [[gnu::always_inline]] static double mul(double a, double b) { return a * b; }
    [[gnu::always_inline]] static double fmadd(double a, double b, double c) {
        return std::fma(a, b, c);
    }
    [[gnu::always_inline]] static double powerOfTwo(double shifted) {
        return powerOfTwoFromShifted(shifted);
    }
};

#if defined(KV_EXACT_FMA_PAIRS)
// Two lanes to a 128-bit vector, with the exact fused multiply-add on both at once.
//
// Every step lies where its fast path alone is exact: k is an integer below 2^8 in magnitude, so
// k ln2 is 0 or at least ln2; r is 0 only where x is, or else at least 2^-149 in magnitude (k = 0,
// r = x) or 2^-53 (ln2's 53 bits times k never equal a float), and below 0.35; the polynomial's
// values stay within [c6 / 2, 2]. A zero r, of either sign, makes every step the plain
// coefficient, whatever the sign of the zero.
struct PairOps {
    using D = exact_fma::Pair;
    static constexpr int width = 2;
    // std::fmax, a NaN giving the bound too, without the C library's call.
    [[gnu::always_inline]] static float atLeast(float x, float bound) {
        return x >= bound ? x : bound;
    }
    [[gnu::always_inline]] static D load(const float* x) { return D{x[0], x[1]}; }
    [[gnu::always_inline]] static void store(D v, float* out) {
        out[0] = static_cast<float>(v[0]);
        out[1] = static_cast<float>(v[1]);
    }
    [[gnu::always_inline]] static D all(double v) { return D{v, v}; }
    [[gnu::always_inline]] static D add(D a, D b) { return a + b; }
    [[gnu::always_inline]] static D sub(D a, D b) { return a - b; }
    [[gnu::always_inline]] static D mul(D a, D b) { return a * b; }
    [[gnu::always_inline]] static D fmadd(D a, D b, D c) { return exactFmaInRange(a, b, c); }
    [[gnu::always_inline]] static D powerOfTwo(D shifted) {
        using exact_fma::PairBits;
        return reinterpret_cast<D>((reinterpret_cast<PairBits>(shifted) + (1023 - shifterBits))
                                   << 52);
    }
    // The lanes of evaluatePlain's results that need evaluate's (which are positive).
    [[gnu::always_inline]] static exact_fma::PairBits needsExact(D v) {
        using exact_fma::PairBits;
        const PairBits bits = reinterpret_cast<PairBits>(v) + plainSlack;
        return ((bits & nearMidpointMask) == nearMidpointBits) | (v < 0x1p-126);
    }
};

// count floats, in pairs, through evaluatePlain into out; false, leaving out as it was, where a
// lane needs the exact steps.
template <int count>
[[gnu::always_inline]] inline bool plainInPairs(const float* x, float* out) {
    using exact_fma::Pair;
    using exact_fma::PairBits;
    static_assert(count % 2 == 0);
    Pair v[count / 2];
    PairBits needed{0, 0};
    for (int i = 0; i < count / 2; ++i) {
        v[i] = evaluatePlain<PairOps>(Pair{PairOps::atLeast(x[2 * i], underflowBound),
                                           PairOps::atLeast(x[2 * i + 1], underflowBound)});
        needed |= PairOps::needsExact(v[i]);
    }
    if ((needed[0] | needed[1]) != 0) [[unlikely]]
        return false;
    for (int i = 0; i < count / 2; ++i) PairOps::store(v[i], out + 2 * i);
    return true;
}
#endif

// count floats as evaluations of Element side by side, each step on all of them before the next,
// so that an in-order processor fills each one's latencies with the others' operations.
template <typename Element, int count>
struct SideBySideOps {
    static constexpr int n = count / Element::width;
    using Floats = std::array<float, count>;
    using D = std::array<typename Element::D, n>;
    static constexpr bool keepsNaN = false;

    [[gnu::always_inline]] static Floats atLeast(Floats x, float bound) {
#pragma GCC unroll 16
        for (int i = 0; i < count; ++i) x[i] = Element::atLeast(x[i], bound);
        return x;
    }
    [[gnu::always_inline]] static D widen(const Floats& x) {
        D d;
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) d[i] = Element::load(&x[i * Element::width]);
        return d;
    }
    [[gnu::always_inline]] static Floats narrow(const D& d) {
        Floats x;
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) Element::store(d[i], &x[i * Element::width]);
        return x;
    }
    [[gnu::always_inline]] static D all(double v) {
        D d;
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) d[i] = Element::all(v);
        return d;
    }
    [[gnu::always_inline]] static D add(const D& a, const D& b) {
        D d;
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) d[i] = Element::add(a[i], b[i]);
        return d;
    }
    [[gnu::always_inline]] static D sub(const D& a, const D& b) {
        D d;
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) d[i] = Element::sub(a[i], b[i]);
        return d;
    }
    [[gnu::always_inline]] static D mul(const D& a, const D& b) {
        D d;
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) d[i] = Element::mul(a[i], b[i]);
        return d;
    }
    [[gnu::always_inline]] static D fmadd(const D& a, const D& b, const D& c) {
        D d;
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) d[i] = Element::fmadd(a[i], b[i], c[i]);
        return d;
    }
    [[gnu::always_inline]] static D powerOfTwo(const D& shifted) {
        D d;
#pragma GCC unroll 8
        for (int i = 0; i < n; ++i) d[i] = Element::powerOfTwo(shifted[i]);
        return d;
    }
};

template <typename Element, int count>
[[gnu::always_inline]] inline void sideBySide(const float* x, float* out) {
    using Ops = SideBySideOps<Element, count>;
    typename Ops::Floats in;
#pragma GCC unroll 16
    for (int i = 0; i < count; ++i) in[i] = x[i];
    const typename Ops::Floats e = single<Ops>(in);
#pragma GCC unroll 16
    for (int i = 0; i < count; ++i) out[i] = e[i];
}

// Four as doubles side by side, for in-order processors with a double-precision unit.
[[gnu::always_inline]] inline void fourSideBySide(const float (&x)[4], float (&out)[4]) {
    sideBySide<ScalarOps, 4>(x, out);
}

#if defined(KV_EXACT_FMA_PAIRS)
// Four as two pairs, where there is no fused multiply-add instruction.
[[gnu::always_inline]] inline void fourInPairs(const float (&x)[4], float (&out)[4]) {
    sideBySide<PairOps, 4>(x, out);
}
#endif

}  // namespace exponential

// Defined for x <= 88 (the largest argument whose result stays finite in float); NaN gives NaN.
#if defined(KV_SOFT_DOUBLE)
// Without a double-precision unit the image brings the same evaluation on integers, with the same
// bits (targets/m7/soft_exp.h).
float expSingle(float x);
#else
inline float expSingle(float x) {
    return exponential::single<exponential::ScalarOps>(x);
}
#endif

#if defined(KV_VECTOR_LANES)
namespace exponential {
inline namespace KV_VECTOR_ISA {

struct LaneOps {
    static constexpr bool keepsNaN = true;
    [[gnu::always_inline]] static __m128 atLeast(__m128 x, float bound) {
        return lanes::atLeast(x, lanes::all<__m128>(bound));
    }
    [[gnu::always_inline]] static __m256d widen(__m128 x) { return lanes::wider(x); }
    [[gnu::always_inline]] static __m128 narrow(__m256d v) { return lanes::narrower(v); }
    [[gnu::always_inline]] static __m128 nanKept(__m128 x, __m128 e) {
        return lanes::select(lanes::unordered(x), x, e);
    }
    [[gnu::always_inline]] static __m256d all(double v) { return lanes::all<__m256d>(v); }
    [[gnu::always_inline]] static __m256d add(__m256d a, __m256d b) { return lanes::add(a, b); }
    [[gnu::always_inline]] static __m256d sub(__m256d a, __m256d b) { return lanes::sub(a, b); }
    [[gnu::always_inline]] static __m256d mul(__m256d a, __m256d b) { return lanes::mul(a, b); }
    [[gnu::always_inline]] static __m256d fmadd(__m256d a, __m256d b, __m256d c) {
        return lanes::fmadd(a, b, c);
    }
    // 2^k for the shifted sums, as powerOfTwoFromShifted.
    [[gnu::always_inline]] static __m256d powerOfTwo(__m256d shifted) {
        const __m256i biased =
            _mm256_add_epi64(_mm256_castpd_si256(shifted), _mm256_set1_epi64x(1023 - shifterBits));
        return _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
    }
};

}  // namespace KV_VECTOR_ISA
}  // namespace exponential

inline namespace KV_VECTOR_ISA {

// expSingle lane by lane.
inline __m128 expSingleFour(__m128 x) {
    return exponential::single<exponential::LaneOps>(x);
}
// With AVX2, the four-wide form twice.
inline __m256 expSingleEight(__m256 x) {
    return _mm256_set_m128(expSingleFour(_mm256_extractf128_ps(x, 1)),
                           expSingleFour(_mm256_castps256_ps128(x)));
}

}  // namespace KV_VECTOR_ISA
#endif

#if defined(KV_EXACT_FMA_PAIRS)
// 2 * pairs at once in pairs of lanes, each exactly expSingle for arguments that are not NaN.
template <int pairs>
[[gnu::always_inline]] inline void expSinglePairs(const float* x, float* out) {
    if (!exponential::plainInPairs<2 * pairs>(x, out)) [[unlikely]]
        exponential::sideBySide<exponential::PairOps, 2 * pairs>(x, out);
}
#endif

// Four at once, each lane exactly expSingle for arguments that are not NaN: on x86-64 with AVX2 and
// FMA the four-wide form above; with software doubles four calls; without a fused multiply-add
// instruction on x86-64 and WebAssembly in pairs; elsewhere the four side by side with no branch.
[[gnu::always_inline]] inline void expSingleFour(const float (&x)[4], float (&out)[4]) {
#if defined(KV_VECTOR_LANES)
    _mm_storeu_ps(out, expSingleFour(_mm_loadu_ps(x)));
#elif defined(KV_SOFT_DOUBLE)
    for (int i = 0; i < 4; ++i) out[i] = expSingle(x[i]);
#elif defined(KV_EXACT_FMA_PAIRS)
    expSinglePairs<2>(x, out);
#else
    exponential::fourSideBySide(x, out);
#endif
}
