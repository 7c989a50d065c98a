#pragma once

#include <cstdint>

#include "targets/m7/soft_fma.h"

// n / d rounded to nearest with ties to even, in integer arithmetic only, for the
// single-precision-FPU image, whose library divides bit by bit. The quotient of the significands
// comes from a 64-bit reciprocal of d's, one 64 x 64 -> 128 bit multiply and one remainder check.
// The reciprocal is dearer (a few digits, each estimated and corrected), but the image divides by
// the tone stack's a0 on every frame and a0 changes only with the tone knobs, so the last one is
// kept with its divisor.

namespace softdivide {

// A non-zero finite value as m * 2^(e - 1075), m in [2^52, 2^53).
struct Normalised {
    uint64_t m;
    int e;
};

inline Normalised normalise(uint64_t bits) {
    constexpr uint64_t hidden = uint64_t{1} << 52;
    const int biased = static_cast<int>(bits >> 52 & 0x7FF);
    const uint64_t fraction = bits & (hidden - 1);
    if (biased != 0) return {fraction | hidden, biased};
    const int shift = softfma::leadingZeros(fraction) - 11;
    return {fraction << shift, 1 - shift};
}

// One step of the reciprocal's division: step more ones of the numerator brought down beside the
// remainder, which stays below the divisor, and the quotient's next step bits. The
// single-precision unit estimates the digit to within one; the remainder, exact in 64 bits,
// corrects it.
template <int step>
inline void reciprocalDigit(int64_t divisor, float scale, int64_t& rest, uint64_t& v) {
    // Below 2^62, as the remainder is below 2^53.
    const int64_t numerator = rest << step | ((int64_t{1} << step) - 1);
    const auto top = static_cast<uint32_t>(numerator >> 30);
    auto q = static_cast<int64_t>(static_cast<uint32_t>(static_cast<float>(top) * scale));
    rest = numerator - q * divisor;
    while (rest < 0) {
        rest += divisor;
        --q;
    }
    while (rest >= divisor) {
        rest -= divisor;
        ++q;
    }
    v = v << step | static_cast<uint64_t>(q);
}

// floor((2^116 - 1) / m) for m in [2^52, 2^53): in [2^63, 2^64), and below 2^116 / m by less than
// one. Nine quotient bits a step, out of line so that the division's common path keeps its
// registers.
[[gnu::noinline]] inline uint64_t reciprocal(uint64_t m) {
    const auto divisor = static_cast<int64_t>(m);
    const float scale = 0x1p9f / static_cast<float>(static_cast<uint32_t>(m >> 21));
    // The numerator's first 52 bits, all ones, leave a remainder below m and no quotient bit.
    int64_t rest = (int64_t{1} << 52) - 1;
    uint64_t v = 0;
    for (int i = 0; i < 7; ++i) reciprocalDigit<9>(divisor, scale, rest, v);
    reciprocalDigit<1>(divisor, scale, rest, v);
    return v;
}

struct Reciprocal {
    uint64_t divisor = 0;
    uint64_t value = 0;
};

// The special operands: NaN, infinities and zeros, where one is.
inline bool special(uint64_t bn, uint64_t bd, uint64_t& result) {
    constexpr uint64_t magnitude = ~(uint64_t{1} << 63), infinity = uint64_t{0x7FF} << 52;
    constexpr uint64_t quiet = uint64_t{1} << 51, defaultNaN = infinity | quiet;
    const uint64_t an = bn & magnitude, ad = bd & magnitude;
    const uint64_t sign = (bn ^ bd) & ~magnitude;
    if (an > infinity) {
        result = bn | quiet;
    } else if (ad > infinity) {
        result = bd | quiet;
    } else if (an == infinity) {
        result = ad == infinity ? defaultNaN : sign | infinity;
    } else if (ad == infinity) {
        result = sign;
    } else if (ad == 0) {
        result = an == 0 ? defaultNaN : sign | infinity;
    } else if (an == 0) {
        result = sign;
    } else {
        return false;
    }
    return true;
}

// The bits of n / d, keeping the divisor's reciprocal in last for the next division.
inline uint64_t divide(uint64_t bn, uint64_t bd, Reciprocal& last) {
    // Normal operands, the frames' case, skip the checks for the others.
    constexpr uint64_t hidden = uint64_t{1} << 52;
    const auto en = static_cast<uint32_t>(bn >> 52 & 0x7FF),
               ed = static_cast<uint32_t>(bd >> 52 & 0x7FF);
    const bool normal = en - 1 < 0x7FE && ed - 1 < 0x7FE;
    if (uint64_t result; !normal && special(bn, bd, result)) return result;
    const uint64_t sign = (bn ^ bd) & uint64_t{1} << 63;
    const Normalised n =
        normal ? Normalised{(bn & (hidden - 1)) | hidden, static_cast<int>(en)} : normalise(bn);
    const Normalised d =
        normal ? Normalised{(bd & (hidden - 1)) | hidden, static_cast<int>(ed)} : normalise(bd);
    if (d.m != last.divisor) last = {d.m, reciprocal(d.m)};
    // Q = floor(n.m * 2^s / d.m) lies in [2^53, 2^54): one bit beyond the significand's.
    const int s = n.m >= d.m ? 53 : 54;
    uint64_t hi, lo;
    softfma::multiply(n.m, last.value, hi, lo);
    // n.m * v / 2^(116 - s) falls short of the exact quotient by less than 2^-8, so its floor is Q
    // or Q - 1; the remainder, below 2^55, is exact in 64 bits.
    uint64_t q = s == 53 ? hi << 1 | lo >> 63 : hi << 2 | lo >> 62;
    uint64_t rest = (n.m << s) - q * d.m;
    if (rest >= d.m) {
        ++q;
        rest -= d.m;
    }
    // The result is Q * 2^(biased - 1076).
    const int biased = n.e - d.e + 1023 - (s - 53);
    if (biased >= 2047) return sign | uint64_t{0x7FF} << 52;
    if (biased >= 1) {
        const uint64_t m = q >> 1;
        const uint64_t up = q & 1 & ((rest != 0 || (m & 1) != 0) ? 1 : 0);
        // The hidden bit carries into the exponent field, as does a rounding out of 53 bits, and
        // one from the largest binade gives infinity.
        return sign | ((static_cast<uint64_t>(biased - 1) << 52) + m + up);
    }
    // Subnormal: Q shifted down by 2 - biased; a carry into bit 52 gives the smallest normal.
    const int shift = 2 - biased;
    if (shift > 54) return sign;
    const uint64_t m = q >> shift;
    const uint64_t dropped = q & ((uint64_t{1} << shift) - 1), half = uint64_t{1} << (shift - 1);
    const bool up = dropped > half || (dropped == half && (rest != 0 || (m & 1) != 0));
    return sign | (m + (up ? 1 : 0));
}

}  // namespace softdivide
