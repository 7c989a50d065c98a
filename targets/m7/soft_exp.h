#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "dsp/exponential.h"

// The exponential's double evaluation (dsp/exponential.h) on integers, for the single-precision-FPU
// image: every rounding of that evaluation is made here on the exact value at the same bit, so the
// result has the same bits at a fraction of the cost of software doubles.
//
// What makes it cheap: for |x| >= 2^-26 the reduced argument r = x - k ln2 is exact in double and a
// whole multiple of 2^-53 below 0.35 in magnitude, an integer of at most 52 bits; each step of the
// polynomial adds to its positive constant a product less than half of it, so every partial sum is
// positive and lies in the constant's binade or, for the last three, possibly the one below. Each
// step therefore has its shifts fixed at compile time, and the 32 x 32 -> 64 bit multiplies and the
// carries of the core do the rest.

namespace softexp {

struct Double {
    uint64_t m;  // the significand with its hidden bit, in [2^52, 2^53)
    int e;       // value = m * 2^(e - 52), in [2^e, 2^(e + 1))
};

constexpr Double decompose(double v) {
    const uint64_t b = std::bit_cast<uint64_t>(v);
    return {(b & ((uint64_t{1} << 52) - 1)) | uint64_t{1} << 52,
            static_cast<int>((b >> 52) & 0x7FF) - 1023};
}

inline constexpr Double invLn2 = decompose(exponential::invLn2);
inline constexpr Double ln2 = decompose(exponential::ln2);
static_assert(invLn2.e == 0 && ln2.e == -1);

// The polynomial's coefficients in the double evaluation's order. Its steps are written out below
// rather than run through that evaluation's template: each one's shifts, and whether its sum may
// fall a binade, follow from its constant's binade, and are fixed at compile time for that.
static_assert(exponential::degree == 7);
inline constexpr Double c7 = decompose(exponential::coefficients[0]);
inline constexpr Double c6 = decompose(exponential::coefficients[1]);
inline constexpr Double c5 = decompose(exponential::coefficients[2]);
inline constexpr Double c4 = decompose(exponential::coefficients[3]);
inline constexpr Double c3 = decompose(exponential::coefficients[4]);
inline constexpr Double c2 = decompose(exponential::coefficients[5]);
inline constexpr Double one = decompose(exponential::coefficients[6]);
static_assert(exponential::coefficients[7] == exponential::coefficients[6]);

// A significand as two words, hi * 2^32 + lo.
struct Limbs {
    uint32_t hi, lo;
};

// Keeps the compiler from turning a multiply by this constant into shifts and adds: on the M7 that
// costs a dozen instructions where the multiply costs one.
inline uint32_t opaque(uint32_t v) {
    asm("" : "+r"(v));
    return v;
}

// r = +-a * 2^-53, a below 2^52.
struct Reduced {
    Limbs a;
    bool negative;
};

// p * r + c rounded to double, for p in binade pE and c = cM * 2^(cE - 52) positive and more than
// twice |p * r|. The sum lies in c's binade, or one below when mayFall; returns whether it fell.
template <int pE, uint64_t cM, int cE, bool mayFall>
inline bool step(Limbs& p, Reduced r) {
    // In units of 2^(pE - 105), c's lowest bit is bit 32 + shift of the sum.
    constexpr int shift = cE - pE + 21;
    static_assert(shift >= 21 && shift <= 25);
    constexpr uint32_t k1 = static_cast<uint32_t>(cM << shift);
    constexpr uint32_t k2 = static_cast<uint32_t>(cM >> (32 - shift));
    constexpr uint32_t k3 = static_cast<uint32_t>(cM >> (64 - shift));

    const uint64_t ll = uint64_t{p.lo} * r.a.lo;
    const uint64_t lh = uint64_t{p.lo} * r.a.hi + (ll >> 32);
    const uint64_t hl = uint64_t{p.hi} * r.a.lo + static_cast<uint32_t>(lh);
    const uint64_t hh = uint64_t{p.hi} * r.a.hi + (lh >> 32) + (hl >> 32);
    const auto w0 = static_cast<uint32_t>(ll), w1 = static_cast<uint32_t>(hl);
    const uint64_t w32 = hh;

    // The sum's words 1 to 3; word 0 is +-w0, which only decides whether the sum has bits there.
    uint32_t s1;
    uint64_t s32;
    if (r.negative) {
        const uint64_t t1 = uint64_t{k1} - w1 - (w0 != 0 ? 1 : 0);
        s1 = static_cast<uint32_t>(t1);
        s32 = (uint64_t{k3} << 32 | k2) - w32 - (t1 >> 63);
    } else {
        const uint64_t t1 = uint64_t{k1} + w1;
        s1 = static_cast<uint32_t>(t1);
        s32 = (uint64_t{k3} << 32 | k2) + w32 + (t1 >> 32);
    }

    // The 53 bits from the top one: c's binade puts it at bit 52 + shift of s32:s1.
    const bool fell = mayFall && (s32 >> (20 + shift)) == 0;
    const int drop = fell ? shift - 1 : shift;
    uint64_t m = s32 << (32 - drop) | s1 >> drop;
    const uint32_t roundBit = (s1 >> (drop - 1)) & 1;
    const bool sticky = (s1 & ((uint32_t{1} << (drop - 1)) - 1)) != 0 || w0 != 0;
    m += roundBit & (sticky || (m & 1) != 0 ? 1 : 0);
    // Rounding up out of the binade below lands on c's power of two: the sum did not fall after
    // all.
    if (fell && m >> 53 != 0) {
        p = {uint32_t{1} << 20, 0};
        return false;
    }
    p = {static_cast<uint32_t>(m >> 32), static_cast<uint32_t>(m)};
    return fell;
}

// Whether a value whose bits below the kept ones are rest, left-aligned, rounds up from kept,
// to nearest with ties to even.
inline bool roundsUp(uint64_t kept, uint64_t rest) {
    constexpr uint64_t half = uint64_t{1} << 63;
    return rest > half || (rest == half && (kept & 1) != 0);
}

// The nearest integer to x / ln2 as the double evaluation finds it: x * invLn2 rounded to double,
// then to an integer with ties to even. x = +-mx * 2^ex, 0.34 <= |x| <= 104. Out of line: few
// arguments need it.
[[gnu::noinline]] inline int exactQuotient(uint64_t mx, int ex, bool negative) {
    // mx * invLn2.m lies in [2^75, 2^77); the double keeps its top 53 bits.
    const uint64_t low = mx * static_cast<uint32_t>(invLn2.m);
    const uint64_t high = mx * (invLn2.m >> 32) + (low >> 32);
    const int drop = high >> 44 != 0 ? 24 : 23;
    uint64_t t = high << (32 - drop) | static_cast<uint32_t>(low) >> drop;
    if (roundsUp(t, low << (64 - drop))) ++t;
    // x / ln2 = t * 2^-fraction.
    const int fraction = 52 - drop - ex;
    uint64_t n = t >> fraction;
    if (roundsUp(n, t << (64 - fraction))) ++n;
    return negative ? -static_cast<int>(n) : static_cast<int>(n);
}

// e^r * 2^k rounded to float through the double evaluation's own roundings, from r in units of
// 2^-53; out of line, so that the estimate's path holds few registers.
[[gnu::noinline]] inline float exactFromReduced(int k, int64_t rScaled) {
    const auto rMagnitude = static_cast<uint64_t>(rScaled < 0 ? -rScaled : rScaled);
    const Reduced r{{static_cast<uint32_t>(rMagnitude >> 32), static_cast<uint32_t>(rMagnitude)},
                    rScaled < 0};

    Limbs p{opaque(static_cast<uint32_t>(c7.m >> 32)), opaque(static_cast<uint32_t>(c7.m))};
    step<c7.e, c6.m, c6.e, false>(p, r);
    step<c6.e, c5.m, c5.e, false>(p, r);
    step<c5.e, c4.m, c4.e, false>(p, r);
    step<c4.e, c3.m, c3.e, false>(p, r);
    // The last three sums lie in [0.25, 1) or [0.5, 2).
    int e = step<c3.e, c2.m, c2.e, true>(p, r) ? -2 : -1;
    e = (e == -2 ? step<-2, one.m, 0, true>(p, r) : step<-1, one.m, 0, true>(p, r)) ? -1 : 0;
    e = (e == -1 ? step<-1, one.m, 0, true>(p, r) : step<0, one.m, 0, true>(p, r)) ? -1 : 0;

    // p * 2^k, exact in double, rounded once to float.
    e += k;
    if (e >= -126) {
        uint32_t m = p.hi << 3 | p.lo >> 29;
        const uint32_t roundBit = (p.lo >> 28) & 1;
        const bool sticky = (p.lo & ((uint32_t{1} << 28) - 1)) != 0;
        m += roundBit & (sticky || (m & 1) != 0 ? 1 : 0);
        // A carry out of 24 bits adds one to the exponent field, and leaves the fraction 0.
        const uint32_t result = (static_cast<uint32_t>(e + 127) << 23) + (m - 0x800000);
        if (result >= 0x7F800000) return std::bit_cast<float>(uint32_t{0x7F800000});
        return std::bit_cast<float>(result);
    }
    // Subnormal: a carry into bit 23 gives the smallest normal float, as it should.
    const int drop = -97 - e;
    if (drop >= 64) return 0.0f;
    const uint64_t pm = uint64_t{p.hi} << 32 | p.lo;
    uint64_t m = pm >> drop;
    if (roundsUp(m, pm << (64 - drop))) ++m;
    return std::bit_cast<float>(static_cast<uint32_t>(m));
}

// The polynomial at r in 32-bit fixed point, for a result whose rounding to float is plain from an
// estimate: each partial sum p_i (all positive, as above) held as P_i = p_i * 2^S_i below 2^31, S_i
// fixed by its binade for |r| <= 0.35. A step is one signed high multiply by r scaled by 2^(32 -
// d), d = S_i - S_(i+1), and the next constant added; it errs by less than 0.5 (the constant) + 1
// (the multiply's floor) + 0.5 (r's floor, as P_i < 2^31) + 0.35 * 2^-d times the error carried in,
// so by at most 2.39 units after the sixth step. The last one forms 1 + p_6 r exactly from P_6 and
// r in units of 2^-62, within 0.35 * 2.39 * 2^32 + 1.18 * 2^30 < 1.2 * 2^32 of the polynomial's
// exact value, which the double evaluation's own roundings leave within 2^13.
namespace estimate {

// S_i for the coefficients from c7 to the first 1; the last 1 is added exactly, as 2^62.
inline constexpr int scale[] = {43, 40, 37, 35, 33, 31, 30};
static_assert(static_cast<int>(std::size(scale)) == exponential::degree);

constexpr int32_t fixed(int i) {
    return static_cast<int32_t>(
        exponential::coefficients[i] * static_cast<double>(int64_t{1} << scale[i]) + 0.5);
}

template <int i>
inline int32_t step(int32_t p, int32_t r32) {
    constexpr int d = scale[i - 1] - scale[i];
    return fixed(i) + static_cast<int32_t>((int64_t{p} * (r32 >> d)) >> 32);
}

// e^r in units of 2^-62, from r in units of 2^-32 (rounded down): in [0.7, 1.42] * 2^62.
inline int64_t polynomial(int32_t r32) {
    int32_t p = fixed(0);
    p = step<1>(p, r32);
    p = step<2>(p, r32);
    p = step<3>(p, r32);
    p = step<4>(p, r32);
    p = step<5>(p, r32);
    p = step<6>(p, r32);
    return (int64_t{1} << 62) + int64_t{p} * r32;
}

}  // namespace estimate

// x reduced to k and r = x - k ln2 exactly, in units of 2^-53, with |r| <= 0.35; false where the
// result needs no evaluation, which is then in special. Defined for every x <= 88 and every NaN;
// infinity above 89.
inline bool reduce(float x, int& k, int64_t& rScaled, float& special) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const uint32_t magnitude = bits & 0x7FFFFFFF;
    const bool negative = bits >> 31 != 0;
    special = x;
    if (magnitude >= 0x7F800000) {
        if (magnitude <= 0x7F800000 && negative) special = 0.0f;
        return false;
    }
    if (negative && magnitude > std::bit_cast<uint32_t>(-exponential::underflowBound)) {
        special = 0.0f;
        return false;
    }
    // Above 89 the result overflows, as it does from 88.73 on.
    if (!negative && magnitude > 0x42B20000) {
        special = std::bit_cast<float>(uint32_t{0x7F800000});
        return false;
    }
    // Within 2^-26 of 0, e^x lies nearer to 1 than to any other float.
    if (magnitude < 0x32800000) {
        special = 1.0f;
        return false;
    }

    // x = +-mx * 2^ex.
    const uint32_t mx = (magnitude & 0x7FFFFF) | 0x800000;
    const int ex = static_cast<int>(magnitude >> 23) - 150;

    // k. Below 0.34 in magnitude the quotient is under 1/2, so k = 0. Above, the quotient in single
    // precision is within 2^-15 of the exact one (both roundings at most 2^-24 relative, the
    // quotient at most 151), so where it lies farther than 2^-14 from a half-integer its nearest
    // integer is k; nearer, the exact integer form decides.
    k = 0;
    if (magnitude >= 0x3EAE147B) {
        const float q = x * static_cast<float>(exponential::invLn2);
        const float nearest = std::nearbyint(q);
        if (std::fabs(q - nearest) < 0.5f - 0x1p-14f) [[likely]]
            k = static_cast<int>(nearest);
        else
            k = exactQuotient(mx, ex, negative);
    }

    const int64_t xScaled = static_cast<int64_t>(uint64_t{mx} << (ex + 53));
    rScaled = (negative ? -xScaled : xScaled) - int64_t{k} * int64_t{ln2.m};
    return true;
}

// The float from the estimate a of e^r, where it is normal and a lies more than 2^-29 (2^33 of its
// units) from the point halfway between two floats; else from the exact steps. With its top bit
// moved to bit 62, the float's significand is a's bits 39 to 62, all in the high word, and bits 33
// to 38 tell how near the halfway point (bit 38 alone) it lies: 31 or 32 there is too near.
inline float finish(int64_t a, int k, int64_t rScaled) {
    const bool belowOne = a >> 62 == 0;
    const auto high = static_cast<uint32_t>((belowOne ? a << 1 : a) >> 32);
    const int scaled = belowOne ? k - 1 : k;
    if (scaled >= -126 && scaled <= 126 && ((high >> 1) & 63) - 31 >= 2) [[likely]] {
        const uint32_t m = (high >> 7) + ((high >> 6) & 1);
        // The hidden bit, and a carry out of 24 bits, add one to the exponent field.
        return std::bit_cast<float>((static_cast<uint32_t>(scaled + 126) << 23) + m);
    }
    return exactFromReduced(k, rScaled);
}

inline int32_t reducedTo32(int64_t rScaled) {
    return static_cast<int32_t>(rScaled >> 21);
}

// expSingle(x).
inline float exponential(float x) {
    int k;
    int64_t rScaled;
    float special;
    if (!reduce(x, k, rScaled, special)) return special;
    return finish(estimate::polynomial(reducedTo32(rScaled)), k, rScaled);
}

}  // namespace softexp
