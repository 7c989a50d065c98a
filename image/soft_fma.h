#pragma once

#include <cstdint>
#include <cstring>

// x * y + z with a single rounding (to nearest, ties to even), in integer arithmetic only. The
// single-precision-FPU image has no fused double instruction, and the C library's fma rounds the
// product before the addition, which would change the tone stack's and the exponential's bits.

namespace softfma {

struct Unpacked {
    uint64_t m;  // in [2^53, 2^54): the significand with its hidden bit, shifted left once
    int e;       // value = m * 2^e
    bool negative;
};

inline uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline double fromBits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

inline int leadingZeros(uint64_t v) {
    const auto hi = static_cast<uint32_t>(v >> 32);
    if (hi != 0) return __builtin_clz(hi);
    return 32 + __builtin_clz(static_cast<uint32_t>(v));
}

// Finite and non-zero only.
inline Unpacked unpack(double v) {
    const uint64_t b = bitsOf(v);
    const int biased = static_cast<int>((b >> 52) & 0x7FF);
    uint64_t fraction = b & ((uint64_t{1} << 52) - 1);
    if (biased != 0) return {(fraction | uint64_t{1} << 52) << 1, biased - 1076, (b >> 63) != 0};
    const int s = leadingZeros(fraction) - 11;
    fraction <<= s;
    return {fraction << 1, -1075 - s, (b >> 63) != 0};
}

// The full 128-bit product of two values below 2^54.
inline void multiply(uint64_t x, uint64_t y, uint64_t& hi, uint64_t& lo) {
    const uint64_t xlo = static_cast<uint32_t>(x), xhi = x >> 32;
    const uint64_t ylo = static_cast<uint32_t>(y), yhi = y >> 32;
    const uint64_t t1 = xlo * ylo;
    const uint64_t t2 = xlo * yhi + xhi * ylo;
    const uint64_t t3 = xhi * yhi;
    lo = t1 + (t2 << 32);
    hi = t3 + (t2 >> 32) + (t1 > lo ? 1 : 0);
}

// r has its top bit at bit 62 and a sticky bit at bit 0; the value is r * 2^e.
inline double roundAndPack(uint64_t r, int e, bool negative) {
    const uint64_t sign = negative ? uint64_t{1} << 63 : 0;
    const int biased = e + 62 + 1023;
    int shift = 10;
    if (biased <= 0) shift += 1 - biased;
    uint64_t mantissa;
    bool roundUp;
    if (shift >= 64) {
        mantissa = 0;
        roundUp = false;
    } else {
        mantissa = r >> shift;
        const uint64_t rest = r & ((uint64_t{1} << shift) - 1);
        const uint64_t half = uint64_t{1} << (shift - 1);
        roundUp = rest > half || (rest == half && (mantissa & 1) != 0);
    }
    if (roundUp) ++mantissa;
    if (biased <= 0)
        return fromBits(sign | mantissa);  // a carry into bit 52 gives the minimum normal
    uint64_t exponent = static_cast<uint64_t>(biased);
    if (mantissa >> 53) {
        mantissa >>= 1;
        ++exponent;
    }
    if (exponent >= 0x7FF) return fromBits(sign | uint64_t{0x7FF} << 52);
    return fromBits(sign | exponent << 52 | (mantissa & ((uint64_t{1} << 52) - 1)));
}

inline bool isFinite(double v) {
    return ((bitsOf(v) >> 52) & 0x7FF) != 0x7FF;
}

}  // namespace softfma

inline double correctlyRoundedFma(double x, double y, double z) {
    using namespace softfma;
    // Zero, infinite and NaN operands: the plain expression is exact or already the IEEE answer,
    // except that a finite product must not turn an infinite z into NaN by overflowing.
    if (x == 0 || y == 0 || !isFinite(x) || !isFinite(y)) return x * y + z;
    if (!isFinite(z)) return z;
    if (z == 0) return x * y;

    const Unpacked nx = unpack(x), ny = unpack(y), nz = unpack(z);
    uint64_t rhi, rlo;
    multiply(nx.m, ny.m, rhi, rlo);
    int e = nx.e + ny.e;

    // Align z to the product, folding shifted-out bits into a sticky bit.
    uint64_t zhi, zlo;
    int d = nz.e - e;
    if (d > 0) {
        if (d < 64) {
            zlo = nz.m << d;
            zhi = nz.m >> (64 - d);
        } else {
            zlo = 0;
            zhi = nz.m;
            e = nz.e - 64;
            d -= 64;
            if (d == 0) {
            } else if (d < 64) {
                rlo = rhi << (64 - d) | rlo >> d | ((rlo << (64 - d)) != 0 ? 1 : 0);
                rhi = rhi >> d;
            } else {
                rlo = 1;
                rhi = 0;
            }
        }
    } else {
        zhi = 0;
        d = -d;
        if (d == 0) {
            zlo = nz.m;
        } else if (d < 64) {
            zlo = nz.m >> d | ((nz.m << (64 - d)) != 0 ? 1 : 0);
        } else {
            zlo = 1;
        }
    }

    bool negative = nx.negative != ny.negative;
    if (negative == nz.negative) {
        rlo += zlo;
        rhi += zhi + (rlo < zlo ? 1 : 0);
    } else {
        const uint64_t t = rlo;
        rlo -= zlo;
        rhi = rhi - zhi - (t < rlo ? 1 : 0);
        if (rhi >> 63) {
            rlo = ~rlo + 1;
            rhi = ~rhi + (rlo == 0 ? 1 : 0);
            negative = !negative;
        }
    }

    uint64_t r;
    if (rhi != 0) {
        e += 64;
        d = leadingZeros(rhi) - 1;
        r = d == 0 ? rhi | (rlo != 0 ? 1 : 0)
                   : rhi << d | rlo >> (64 - d) | ((rlo << d) != 0 ? 1 : 0);
    } else if (rlo != 0) {
        d = leadingZeros(rlo) - 1;
        if (d < 0) {
            r = rlo >> 1 | (rlo & 1);
        } else {
            r = rlo << d;
        }
    } else {
        return x * y + z;  // exactly zero: +0 in round-to-nearest, as the plain expression gives
    }
    e -= d;
    return roundAndPack(r, e, negative);
}
