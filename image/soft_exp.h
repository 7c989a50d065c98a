#pragma once

#include <bit>
#include <cstdint>

#include "dsp/exponential.h"

// The exponential's double evaluation (dsp/exponential.h) on integers, for the single-precision-FPU
// image: every rounding of that evaluation is made here on the exact integer value at the same
// bit, so the result has the same bits at a fraction of the cost of software doubles.
//
// What makes it cheap: for |x| >= 2^-26 the reduced argument r = x - k ln2 is exact in double and
// a whole multiple of 2^-53 below 0.35 in magnitude, so it is an integer R of at most 52 bits; each
// step of the polynomial adds to its positive constant a product less than half of it, so every
// partial sum is positive and its binade is that of the constant or a neighbour.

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

struct Wide {
    uint64_t hi, lo;
};

// The 128-bit product of x and y, from four 32 x 32 -> 64 bit multiplies.
inline Wide multiply(uint64_t x, uint64_t y) {
    const uint64_t xlo = static_cast<uint32_t>(x), xhi = x >> 32;
    const uint64_t ylo = static_cast<uint32_t>(y), yhi = y >> 32;
    const uint64_t ll = xlo * ylo;
    const uint64_t hl = xhi * ylo;
    const uint64_t mid = (ll >> 32) + static_cast<uint32_t>(hl) + xlo * yhi;
    return {xhi * yhi + (hl >> 32) + (mid >> 32), mid << 32 | static_cast<uint32_t>(ll)};
}

// Whether a value whose bits below the kept ones are rest, left-aligned, rounds up from kept,
// to nearest with ties to even.
inline bool roundsUp(uint64_t kept, uint64_t rest) {
    constexpr uint64_t half = uint64_t{1} << 63;
    return rest > half || (rest == half && (kept & 1) != 0);
}

inline constexpr Double invLn2 = decompose(exponential::invLn2);
inline constexpr Double ln2 = decompose(exponential::ln2);
inline constexpr Double c2 = decompose(exponential::c2);
inline constexpr Double c3 = decompose(exponential::c3);
inline constexpr Double c4 = decompose(exponential::c4);
inline constexpr Double c5 = decompose(exponential::c5);
inline constexpr Double c6 = decompose(exponential::c6);
inline constexpr Double c7 = decompose(exponential::c7);
inline constexpr Double one = decompose(1.0);
static_assert(invLn2.e == 0 && ln2.e == -1);

// p * r + c rounded to double, for r = +-magnitude * 2^-53 with the magnitude below 2^52, and c
// positive, in a binade 2 to 4 above p's and more than twice |p * r|.
inline Double step(Double p, uint64_t magnitude, bool negative, Double c) {
    // In units of 2^(p.e - 105): the product, and c shifted by 53 to 57 bits.
    const Wide product = multiply(p.m, magnitude);
    const int cShift = c.e - p.e + 53;
    const uint64_t cHi = c.m >> (64 - cShift), cLo = c.m << cShift;
    Wide s;
    if (negative) {
        s.lo = cLo - product.lo;
        s.hi = cHi - product.hi - (s.lo > cLo ? 1 : 0);
    } else {
        s.lo = cLo + product.lo;
        s.hi = cHi + product.hi + (s.lo < cLo ? 1 : 0);
    }
    // The sum's top bit is bit 64 + top; the double keeps it and the 52 below, dropping 53 to 58.
    const int top = 63 - __builtin_clzll(s.hi);
    const int drop = top + 12;
    uint64_t m = s.hi << (64 - drop) | s.lo >> drop;
    int e = p.e + top - 41;
    if (roundsUp(m, s.lo << (64 - drop)) && ++m >> 53 != 0) {
        m >>= 1;
        ++e;
    }
    return {m, e};
}

// expSingle(x) for every x <= 88 and every NaN.
inline float exponential(float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const uint32_t magnitude = bits & 0x7FFFFFFF;
    const bool negative = bits >> 31 != 0;
    if (magnitude >= 0x7F800000) {
        if (magnitude > 0x7F800000) return x;
        return negative ? 0.0f : x;
    }
    if (negative && magnitude > std::bit_cast<uint32_t>(-exponential::underflowBound)) return 0.0f;
    // Within 2^-26 of 0, e^x lies nearer to 1 than to any other float.
    if (magnitude < 0x32800000) return 1.0f;

    // x = +-mx * 2^ex.
    const uint64_t mx = (magnitude & 0x7FFFFF) | 0x800000;
    const int ex = static_cast<int>(magnitude >> 23) - 150;

    // k: x / ln2 rounded to double, then to an integer with ties to even. Below 0.34 in magnitude
    // the quotient is under 1/2, so k = 0.
    int k = 0;
    if (magnitude >= 0x3EAE147B) {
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
        k = negative ? -static_cast<int>(n) : static_cast<int>(n);
    }

    // r = x - k ln2 exactly, as R * 2^-53.
    const int64_t xScaled = static_cast<int64_t>(mx << (ex + 53));
    const int64_t r = (negative ? -xScaled : xScaled) - k * static_cast<int64_t>(ln2.m);
    const bool rNegative = r < 0;
    const uint64_t rMagnitude = static_cast<uint64_t>(rNegative ? -r : r);

    Double p = step(c7, rMagnitude, rNegative, c6);
    p = step(p, rMagnitude, rNegative, c5);
    p = step(p, rMagnitude, rNegative, c4);
    p = step(p, rMagnitude, rNegative, c3);
    p = step(p, rMagnitude, rNegative, c2);
    p = step(p, rMagnitude, rNegative, one);
    p = step(p, rMagnitude, rNegative, one);

    // p * 2^k, exact in double, rounded once to float.
    const int e = p.e + k;
    if (e >= -126) {
        uint64_t m = p.m >> 29;
        int biased = e + 127;
        if (roundsUp(m, p.m << 35) && ++m >> 24 != 0) {
            m >>= 1;
            ++biased;
        }
        if (biased >= 0xFF) return std::bit_cast<float>(uint32_t{0x7F800000});
        return std::bit_cast<float>(static_cast<uint32_t>(biased) << 23 |
                                    (static_cast<uint32_t>(m) & 0x7FFFFF));
    }
    // Subnormal: a carry into bit 23 gives the smallest normal float, as it should.
    const int drop = -97 - e;
    if (drop >= 64) return 0.0f;
    uint64_t m = p.m >> drop;
    if (roundsUp(m, p.m << (64 - drop))) ++m;
    return std::bit_cast<float>(static_cast<uint32_t>(m));
}

}  // namespace softexp
