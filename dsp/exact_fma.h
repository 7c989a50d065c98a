#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// x * y + z rounded once to nearest, ties to even, for processors without a fused multiply-add
// instruction (x86-64 below v3, WebAssembly), from the processor's own additions and
// multiplications: the same bits as the instruction for every input. A NaN result is the first
// NaN operand of x, y, z, quietened, or the default NaN (negative, quiet, no payload) where only
// the operation is invalid, as x86's fused multiply-add gives it.
//
// Single precision through double: the product of two floats is exact in double, so only the
// sum rounds twice, and rounding a double to float gives the correctly rounded result unless the
// double lies on a midpoint between two floats, or in the floats' subnormal range, whose last
// place is higher up. Those few go through the sum rounded to odd, which then rounds correctly.
//
// Double precision by error-free transformations: the product split into its rounded value and
// its exact error (Dekker's product, as there is no fused instruction to give the error), the
// addend added to the rounded value with its exact error (two-sum), the two errors added rounded
// to odd, and that added to the sum once, rounded to nearest (Boldo and Melquiond). That holds
// where nothing overflows or underflows; other operands, and results near the subnormal range,
// take an exact path in integers.

namespace exact_fma {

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
inline uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
inline float fromBits(uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// x86's answer where the result is NaN: the first NaN operand made quiet, else the default NaN.
inline float nanResult(float x, float y, float z) {
    for (const float v : {x, y, z})
        if (v != v) return fromBits(bitsOf(v) | uint32_t{1} << 22);
    return fromBits(uint32_t{0xFFC00000});
}
inline double nanResult(double x, double y, double z) {
    for (const double v : {x, y, z})
        if (v != v) return fromBits(bitsOf(v) | uint64_t{1} << 51);
    return fromBits(uint64_t{0xFFF8000000000000});
}

// A finite sum rounded to nearest, nudged to its odd neighbour on the side of the exact sum where
// it was inexact: the sum rounded to odd. Without a branch, as the nudge is as likely as not.
inline double roundedToOdd(double sum, double error) {
    const uint64_t b = bitsOf(sum);
    const uint64_t inexactEven = static_cast<uint64_t>(error != 0.0) & ~b;
    // One place up in magnitude where the error has the sum's sign, one down where not.
    const uint64_t step = static_cast<uint64_t>(static_cast<int64_t>(b ^ bitsOf(error)) >> 63) | 1;
    return fromBits(b + (step & (uint64_t{0} - (inexactEven & 1))));
}

// a + b as its rounded sum and the exact error of that rounding, where the sum does not overflow.
inline void twoSum(double a, double b, double& sum, double& error) {
    sum = a + b;
    const double bPart = sum - a;
    error = (a - (sum - bPart)) + (b - bPart);
}

[[gnu::noinline]] inline float fmafOutside(float x, float y, float z) {
    const double p = static_cast<double>(x) * static_cast<double>(y);
    const double c = z;
    const double s = p + c;
    if (s != s) return nanResult(x, y, z);
    // An infinite operand gives an infinite sum, exactly; zero is exact too.
    if (std::isinf(s) || s == 0.0) return static_cast<float>(s);
    double sum, error;
    twoSum(p, c, sum, error);
    return static_cast<float>(roundedToOdd(sum, error));
}

// The exact path: the product in 128 bits, the addend aligned beside it with the bits shifted out
// folded into a sticky bit, one addition, one rounding. For finite, non-zero x, y and z.
inline double fmaInIntegers(double x, double y, double z) {
    using u128 = unsigned __int128;
    struct Unpacked {
        uint64_t m;
        int e;  // value = m * 2^e
    };
    const auto unpack = [](double v) {
        const uint64_t b = bitsOf(v);
        const int biased = static_cast<int>((b >> 52) & 0x7FF);
        const uint64_t fraction = b & ((uint64_t{1} << 52) - 1);
        if (biased == 0) return Unpacked{fraction, -1074};
        return Unpacked{fraction | uint64_t{1} << 52, biased - 1075};
    };
    const auto topBit = [](u128 v) {
        const auto hi = static_cast<uint64_t>(v >> 64);
        return hi != 0 ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll(static_cast<uint64_t>(v));
    };
    const Unpacked ux = unpack(x), uy = unpack(y), uz = unpack(z);
    // Both terms with their top bit at bit 125: sums stay below 2^127.
    u128 p = static_cast<u128>(ux.m) * uy.m;
    int ep = ux.e + uy.e;
    const int sp = 125 - topBit(p);
    p <<= sp;
    ep -= sp;
    u128 q = uz.m;
    int eq = uz.e;
    const int sq = 125 - topBit(q);
    q <<= sq;
    eq -= sq;
    const auto shiftSticky = [](u128 v, int n) -> u128 {
        if (n == 0) return v;
        if (n >= 127) return 1;  // v is not zero
        return v >> n | ((v << (128 - n)) != 0 ? 1 : 0);
    };
    int e;
    if (ep >= eq) {
        q = shiftSticky(q, ep - eq);
        e = ep;
    } else {
        p = shiftSticky(p, eq - ep);
        e = eq;
    }
    const bool productNegative = std::signbit(x) != std::signbit(y);
    bool negative = productNegative;
    u128 r;
    if (productNegative == std::signbit(z)) {
        r = p + q;
    } else if (p >= q) {
        r = p - q;
    } else {
        r = q - p;
        negative = !negative;
    }
    if (r == 0) return 0.0;  // exact cancellation is +0 when rounding to nearest
    // Keep the bits from bit k up: 53 of them, fewer where the result is subnormal.
    const int top = topBit(r);
    int k = top - 52;
    if (k < -1074 - e) k = -1074 - e;
    uint64_t m;
    if (k <= 0) {
        m = static_cast<uint64_t>(r << -k);
    } else if (k >= 128) {
        m = 0;
    } else {
        m = static_cast<uint64_t>(r >> k);
        const u128 rest = r & ((u128{1} << k) - 1);
        const u128 half = u128{1} << (k - 1);
        if (rest > half || (rest == half && (m & 1) != 0)) ++m;
    }
    // m * 2^(k + e): a normal m carries its hidden bit, which the exponent field less one absorbs;
    // a subnormal one (k + e = -1074) has none beside a zero field. A carry out of the top moves
    // the exponent on by one either way.
    const uint64_t sign = negative ? uint64_t{1} << 63 : 0;
    const auto field = static_cast<int64_t>(k + e + 1074);
    if (field >= 0x7FF) return fromBits(sign | uint64_t{0x7FF} << 52);
    const uint64_t bits = static_cast<uint64_t>(field) * (uint64_t{1} << 52) + m;
    if (bits >= uint64_t{0x7FF} << 52) return fromBits(sign | uint64_t{0x7FF} << 52);
    return fromBits(sign | bits);
}

[[gnu::noinline]] inline double fmaOutside(double x, double y, double z) {
    if (x != x || y != y || z != z) return nanResult(x, y, z);
    // A zero or infinite factor, or an infinite addend: the plain expression is exact or already
    // the answer, except that a finite product must not overflow into an infinite addend.
    if (x == 0.0 || y == 0.0 || std::isinf(x) || std::isinf(y)) {
        const double r = x * y + z;
        return r != r ? nanResult(x, y, z) : r;
    }
    if (std::isinf(z)) return z;
    // The product alone, rounded once, keeps its sign where it underflows to zero.
    if (z == 0.0) return x * y;
    return fmaInIntegers(x, y, z);
}

// The high and low halves of v, each of 26 bits or fewer; NaN where 2^27 v overflows.
inline void split(double v, double& high, double& low) {
    constexpr double splitter = 134217729.0;  // 2^27 + 1
    const double t = splitter * v;
    high = t - (t - v);
    low = v - high;
}

// The fast path's sum of z and the product p = x * y, as r = th + roundedToOdd(v, ve); th + v is
// the same sum unrounded. It is exact while p lies above 2^-968 and r is normal and finite.
struct FastSum {
    double th, v, r;
};
inline FastSum fastSum(double x, double y, double p, double z) {
    double xh, xl, yh, yl;
    split(x, xh, xl);
    split(y, yh, yl);
    const double pl = ((xh * yh - p) + xh * yl + xl * yh) + xl * yl;
    double th, tl;
    twoSum(z, p, th, tl);
    double v, ve;
    twoSum(tl, pl, v, ve);
    return {th, v, th + roundedToOdd(v, ve)};
}

inline bool normalAndFinite(double r) {
    return std::fabs(r) >= 0x1p-1020 && std::fabs(r) <= 0x1.fffffffffffffp1023;
}

}  // namespace exact_fma

inline float exactFmaf(float x, float y, float z) {
    using namespace exact_fma;
    const double s = static_cast<double>(x) * static_cast<double>(y) + static_cast<double>(z);
    // Below the last 29 bits a float keeps, the pattern of a midpoint between two floats.
    if ((bitsOf(s) & 0x1FFFFFFF) != 0x10000000 && (std::fabs(s) >= 0x1p-126 || s == 0.0))
        return static_cast<float>(s);
    return fmafOutside(x, y, z);
}

inline double exactFma(double x, double y, double z) {
    using namespace exact_fma;
    const double p = x * y;
    // Dekker's product is exact while its error lies above the subnormal range. Where a split, the
    // product or a sum overflows, or an operand is not finite, the result is infinite or NaN, and
    // near the subnormal range its last place moves: the exact path takes all of those.
    if (!(std::fabs(p) >= 0x1p-968)) return fmaOutside(x, y, z);
    const double r = fastSum(x, y, p, z).r;
    if (!normalAndFinite(r)) return fmaOutside(x, y, z);
    return r;
}

// Two at once, in the vectors of 128 bits that GCC and clang give the x86-64 baseline (SSE2) and
// WebAssembly (SIMD128): each lane exactly exactFma, a lane outside the fast path's range taking
// the exact path on its own.
#if (defined(__x86_64__) && !defined(__FMA__)) || defined(__wasm_simd128__)
#define KV_EXACT_FMA_PAIRS 1

namespace exact_fma {

using Pair = double __attribute__((vector_size(16)));
using PairBits = int64_t __attribute__((vector_size(16)));

inline Pair magnitude(Pair v) {
    return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(v) & INT64_MAX);
}

inline Pair roundedToOdd(Pair sum, Pair error) {
    const PairBits b = reinterpret_cast<PairBits>(sum);
    const PairBits inexactEven = (error != Pair{0.0, 0.0}) & ((b & 1) - 1);
    const PairBits step = ((b ^ reinterpret_cast<PairBits>(error)) >> 63) | 1;
    return reinterpret_cast<Pair>(b + (step & inexactEven));
}

inline void split(Pair v, Pair& high, Pair& low) {
    const Pair t = 134217729.0 * v;
    high = t - (t - v);
    low = v - high;
}

inline void twoSum(Pair a, Pair b, Pair& sum, Pair& error) {
    sum = a + b;
    const Pair bPart = sum - a;
    error = (a - (sum - bPart)) + (b - bPart);
}

}  // namespace exact_fma

// exactFma's fast path on both lanes alone, for operands the caller has shown to lie where it is
// exact: finite factors whose product is either zero, one of them being zero, with a non-zero
// addend, or of magnitude 2^-968 or more, and a result of magnitude between 2^-1020 and the
// largest double. Here with both factors split beforehand, for factors of several products each.
inline exact_fma::Pair exactFmaInRangeSplit(exact_fma::Pair x, exact_fma::Pair xh,
                                            exact_fma::Pair xl, exact_fma::Pair y,
                                            exact_fma::Pair yh, exact_fma::Pair yl,
                                            exact_fma::Pair z) {
    using namespace exact_fma;
    const Pair p = x * y;
    const Pair pl = ((xh * yh - p) + xh * yl + xl * yh) + xl * yl;
    Pair th, tl;
    twoSum(z, p, th, tl);
    Pair v, ve;
    twoSum(tl, pl, v, ve);
    return th + roundedToOdd(v, ve);
}

// The same, splitting the factors itself.
inline exact_fma::Pair exactFmaInRange(exact_fma::Pair x, exact_fma::Pair y, exact_fma::Pair z) {
    using namespace exact_fma;
    Pair xh, xl, yh, yl;
    split(x, xh, xl);
    split(y, yh, yl);
    return exactFmaInRangeSplit(x, xh, xl, y, yh, yl, z);
}

// The same with y split beforehand, for several products with it, and an addend at least as large
// as the product in magnitude: the sum's error is then the exact one with fewer steps (Fast2Sum).
inline exact_fma::Pair exactFmaInRangeSmallerProduct(exact_fma::Pair x, exact_fma::Pair y,
                                                     exact_fma::Pair yh, exact_fma::Pair yl,
                                                     exact_fma::Pair z) {
    using namespace exact_fma;
    const Pair p = x * y;
    Pair xh, xl;
    split(x, xh, xl);
    const Pair pl = ((xh * yh - p) + xh * yl + xl * yh) + xl * yl;
    const Pair th = z + p;
    const Pair tl = p - (th - z);
    Pair v, ve;
    twoSum(tl, pl, v, ve);
    return th + roundedToOdd(v, ve);
}

namespace exact_fma {

// r, exactFmaInRange's result for x, y and z, in the lanes where that is exact, and the exact
// path's in the others.
inline Pair checkedInRange(Pair x, Pair y, Pair z, Pair r) {
    const PairBits fast = (magnitude(x * y) >= 0x1p-968) & (magnitude(r) >= 0x1p-1020) &
                          (magnitude(r) <= 0x1.fffffffffffffp1023);
    if ((fast[0] & fast[1]) != 0) [[likely]]
        return r;
    return Pair{fast[0] != 0 ? r[0] : fmaOutside(x[0], y[0], z[0]),
                fast[1] != 0 ? r[1] : fmaOutside(x[1], y[1], z[1])};
}

}  // namespace exact_fma

// exactFma with both factors split beforehand, for factors of several products each.
inline exact_fma::Pair exactFmaSplit(exact_fma::Pair x, exact_fma::Pair xh, exact_fma::Pair xl,
                                     exact_fma::Pair y, exact_fma::Pair yh, exact_fma::Pair yl,
                                     exact_fma::Pair z) {
    return exact_fma::checkedInRange(x, y, z, exactFmaInRangeSplit(x, xh, xl, y, yh, yl, z));
}

inline exact_fma::Pair exactFma(exact_fma::Pair x, exact_fma::Pair y, exact_fma::Pair z) {
    return exact_fma::checkedInRange(x, y, z, exactFmaInRange(x, y, z));
}

#endif
