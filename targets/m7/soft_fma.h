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

// The full 128-bit product of two values below 2^64 from four 32 x 32 -> 64 bit multiplies, on the
// M7 two of them accumulating both carries at once (UMAAL).
inline void multiply(uint64_t x, uint64_t y, uint64_t& hi, uint64_t& lo) {
    const auto xl = static_cast<uint32_t>(x), xh = static_cast<uint32_t>(x >> 32);
    const auto yl = static_cast<uint32_t>(y), yh = static_cast<uint32_t>(y >> 32);
#if defined(__ARM_FEATURE_DSP)
    uint32_t w0, w1, w2, w3;
    asm("umull %0, %1, %4, %6\n\t"
        "umull %2, %3, %5, %6\n\t"
        "umaal %1, %2, %4, %7\n\t"
        "umaal %2, %3, %5, %7"
        : "=&r"(w0), "=&r"(w1), "=&r"(w2), "=&r"(w3)
        : "r"(xl), "r"(xh), "r"(yl), "r"(yh));
    hi = uint64_t{w3} << 32 | w2;
    lo = uint64_t{w1} << 32 | w0;
#else
    const uint64_t ll = uint64_t{xl} * yl, hl = uint64_t{xh} * yl;
    const uint64_t lh = uint64_t{xl} * yh + (ll >> 32) + static_cast<uint32_t>(hl);
    hi = uint64_t{xh} * yh + (lh >> 32) + (hl >> 32);
    lo = lh << 32 | static_cast<uint32_t>(ll);
#endif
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

struct Wide {
    uint64_t hi, lo;
};

// v / 2^n with the bits shifted out folded into bit 0; n >= 1.
inline Wide shiftRightSticky(Wide v, int n) {
    if (n >= 128) return {0, (v.hi | v.lo) != 0 ? 1u : 0u};
    if (n >= 64) {
        const int k = n - 64;
        const uint64_t lost = v.lo | (k == 0 ? 0 : v.hi << (64 - k));
        return {0, (v.hi >> k) | (lost != 0 ? 1 : 0)};
    }
    const uint64_t lost = v.lo << (64 - n);
    return {v.hi >> n, (v.lo >> n | v.hi << (64 - n)) | (lost != 0 ? 1 : 0)};
}

// v * 2^n for v below 2^53 and 0 <= n <= 74.
inline Wide shiftLeft(uint64_t v, int n) {
    if (n >= 64) return {v << (n - 64), 0};
    if (n == 0) return {0, v};
    return {v >> (64 - n), v << n};
}

// sign | s * 2^e rounded to double, for s below 2^128 and not zero.
inline double roundWide(uint64_t sign, Wide s, int e) {
    const int top = s.hi != 0 ? 127 - __builtin_clzll(s.hi) : 63 - __builtin_clzll(s.lo);
    // The biased exponent of the result before rounding, and the bits below its last place.
    int biased = top + e + 1023;
    int drop = top - 52;
    if (biased <= 0) {
        drop += 1 - biased;
        biased = 1;
    }
    uint64_t m;
    if (drop <= 0) {
        m = s.lo << -drop;  // exact: fewer than 54 bits
    } else {
        uint64_t rest;  // the dropped bits, left-aligned
        if (drop >= 128) {
            m = 0;
            rest = drop == 128 ? s.hi : 0;
            if (drop == 128 && s.lo != 0) rest |= 1;
        } else if (drop >= 64) {
            const int k = drop - 64;
            m = k == 0 ? s.hi : s.hi >> k;
            rest = k == 0 ? s.lo : (s.hi << (64 - k) | (s.lo != 0 ? 1 : 0));
        } else {
            m = s.hi << (64 - drop) | s.lo >> drop;
            rest = s.lo << (64 - drop);
        }
        constexpr uint64_t half = uint64_t{1} << 63;
        if (rest > half || (rest == half && (m & 1) != 0)) ++m;
    }
    // A normal m carries its hidden bit, which the exponent field less one absorbs; a subnormal m
    // has none, beside an exponent field of 0. A carry out of 53 bits, or into bit 52 from a
    // subnormal, moves the exponent on by one.
    const uint64_t bits = (static_cast<uint64_t>(biased) - 1) * (uint64_t{1} << 52) + m;
    if (bits >= uint64_t{0x7FF} << 52) return fromBits(sign | uint64_t{0x7FF} << 52);
    return fromBits(sign | bits);
}

// x * y + z for normal x, y and z: the full product, z aligned beside it in 128 bits with the bits
// shifted out folded into a sticky bit, one addition, one rounding.
inline double normalFma(uint64_t bx, uint64_t by, uint64_t bz) {
    constexpr uint64_t hidden = uint64_t{1} << 52;
    const int ex = static_cast<int>(bx >> 52) & 0x7FF;
    const int ey = static_cast<int>(by >> 52) & 0x7FF;
    const int ez = static_cast<int>(bz >> 52) & 0x7FF;
    Wide p;
    multiply((bx & (hidden - 1)) | hidden, (by & (hidden - 1)) | hidden, p.hi, p.lo);
    const uint64_t mz = (bz & (hidden - 1)) | hidden;
    // The product in [2^104, 2^106) moved up to [2^125, 2^127): value = p * 2^e.
    p = {p.hi << 21 | p.lo >> 43, p.lo << 21};
    int e = ex + ey - 2171;
    // z = mz * 2^(e + shift); kept below 2^126, above the product it moves the product down.
    const int shift = ez - ex - ey + 1096;
    Wide q;
    if (shift > 73) {
        q = {mz << 9, 0};
        p = shiftRightSticky(p, shift - 73);
        e += shift - 73;
    } else if (shift >= 0) {
        q = shiftLeft(mz, shift);
    } else {
        q = shiftRightSticky({0, mz}, -shift);
    }
    uint64_t sign = (bx ^ by) & uint64_t{1} << 63;
    Wide s;
    if (sign == (bz & uint64_t{1} << 63)) {
        s.lo = p.lo + q.lo;
        s.hi = p.hi + q.hi + (s.lo < q.lo ? 1 : 0);
    } else {
        s.lo = p.lo - q.lo;
        s.hi = p.hi - q.hi - (p.lo < q.lo ? 1 : 0);
        if (s.hi >> 63 != 0) {
            s.lo = ~s.lo + 1;
            s.hi = ~s.hi + (s.lo == 0 ? 1 : 0);
            sign ^= uint64_t{1} << 63;
        }
        if ((s.hi | s.lo) == 0) return 0.0;  // exact cancellation gives +0 when rounding to nearest
    }
    return roundWide(sign, s, e);
}

// x * y + z for finite, non-zero x, y and z, any of them subnormal.
inline double generalFma(double x, double y, double z) {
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

}  // namespace softfma

inline double correctlyRoundedFma(double x, double y, double z) {
    using namespace softfma;
    const uint64_t bx = bitsOf(x), by = bitsOf(y), bz = bitsOf(z);
    // Biased exponent less one: 0x7FE and above (as unsigned) is zero, subnormal, infinite or NaN.
    const auto kind = [](uint64_t b) { return static_cast<uint32_t>((b >> 52) & 0x7FF) - 1; };
    if (kind(bx) < 0x7FE && kind(by) < 0x7FE && kind(bz) < 0x7FE) return normalFma(bx, by, bz);
    // Zero, infinite and NaN operands: the plain expression is exact or already the IEEE answer,
    // except that a finite product must not turn an infinite z into NaN by overflowing.
    constexpr uint64_t magnitude = ~(uint64_t{1} << 63), infinity = uint64_t{0x7FF} << 52;
    if ((bx & magnitude) == 0 || (by & magnitude) == 0 || (bx & magnitude) >= infinity ||
        (by & magnitude) >= infinity)
        return x * y + z;
    if ((bz & magnitude) >= infinity) return z;
    if ((bz & magnitude) == 0) return x * y;
    return generalFma(x, y, z);
}
