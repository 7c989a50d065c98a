/*
 * Checks correctlyRoundedFma bit for bit against the host's std::fma, which serves as the
 * reference. Both tests hand x, y and z of x * y + z to expectSame: one walks a fixed table of
 * edge cases, the other draws two million triples from a seeded generator.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "targets/m7/soft_fma.h"

namespace {

uint64_t bits(double v) {
    return softfma::bitsOf(v);
}

// Comparing bits tells -0.0 from 0.0, which == would accept as equal. A NaN matches any other NaN,
// whatever its sign and payload.
void expectSame(double x, double y, double z) {
    const double want = std::fma(x, y, z);
    const double got = correctlyRoundedFma(x, y, z);
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << std::hexfloat << x << " " << y << " " << z;
    } else {
        EXPECT_EQ(bits(got), bits(want))
            << std::hexfloat << x << " " << y << " " << z << ": " << got << " instead of " << want;
    }
}

TEST(SoftFma, EdgeCases) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double big = std::numeric_limits<double>::max();
    // For example, (1 + 2^-30) * (1 - 2^-30) - 1 is exactly -2^-60, but rounding the product first
    // gives 1 and then 0. Likewise {big, 2.0, -big} must give big, although the product alone
    // overflows.
    const double cases[][3] = {
        {1.0, 1.0, 0.0},
        {0.0, 5.0, -0.0},
        {-0.0, 5.0, 0.0},
        {-0.0, 5.0, -0.0},
        {inf, 0.0, 1.0},
        {inf, 2.0, -inf},
        {2.0, 3.0, inf},
        {big, big, -inf},
        {nan, 1.0, 1.0},
        {1.0, 1.0, nan},
        {big, 2.0, -big},
        {big, 1.0 + 0x1p-52, big},
        {tiny, 0.5, 0.0},
        {tiny, 0.5, -0.0},
        {-tiny, 0.5, 0.0},
        {tiny, 1.5, tiny},
        {0x1p-1022, 0.5, 0.0},
        {0x1p-1000, 0x1p-60, -0x1p-1060},
        // Double rounding would go wrong here: the exact result lies just off a tie.
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, -1.0},
        {1.0 + 0x1p-30, 1.0 - 0x1p-30, -1.0},
        {0x1.fffffffffffffp0, 0x1.fffffffffffffp0, -0x1.ffffffffffffep1},
        {3.0, 1.0 / 3.0, -1.0},
        {0.1, 10.0, -1.0},
        {1e308, 10.0, -1e308 * 10.0},
    };
    for (const auto& c : cases) expectSame(c[0], c[1], c[2]);
}

// Random operands of several kinds: any bits; exponents near each other; cancellation; tiny
// products meeting subnormal addends; products that round to subnormals or overflow; addends far
// above the product; and short significands whose exact sums land on ties.
TEST(SoftFma, AgreesWithTheHostsFusedMultiplyAdd) {
    std::mt19937_64 g(20240611);
    // The bounds are biased exponent fields with hi excluded: 1003 to 1043 covers magnitudes from
    // 2^-20 to just below 2^20.
    auto withExponent = [&](int lo, int hi) {
        const uint64_t e =
            static_cast<uint64_t>(lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo)));
        return softfma::fromBits((g() & 0x800FFFFFFFFFFFFFull) | e << 52);
    };
    auto anyBits = [&] { return softfma::fromBits(g()); };
    auto small = [&](int bits) { return static_cast<double>(g() % (uint64_t{1} << bits)); };
    using Triple = std::array<double, 3>;
    const std::function<Triple()> kinds[] = {
        [&] {
            return Triple{anyBits(), anyBits(), anyBits()};
        },
        [&] {
            return Triple{withExponent(1003, 1043), withExponent(1003, 1043),
                          withExponent(1003, 1043)};
        },
        [&] {
            const double x = withExponent(1003, 1043), y = withExponent(1003, 1043);
            // The factor is within 1000 * 2^-60 of 1, about four units of 2^-52, so z nearly
            // cancels the product and its low bits decide the result.
            return Triple{x, y,
                          -x * y * (1 + std::ldexp(static_cast<double>(g() % 2001) - 1000, -60))};
        },
        [&] {
            // The mask keeps only the lowest exponent bit, so z stays below 2^-1021 in magnitude.
            return Triple{withExponent(0, 600), withExponent(0, 500),
                          softfma::fromBits(g() & 0x801FFFFFFFFFFFFFull)};
        },
        [&] {
            const int ex = 1 + static_cast<int>(g() % 1000);
            return Triple{withExponent(ex, ex + 1), withExponent(1 - ex, 80 - ex),
                          withExponent(1, 60)};
        },
        [&] {
            // Exponent fields stop at 2046, so the operands are finite and an infinity can come
            // only from the arithmetic.
            return Triple{withExponent(1800, 2046), withExponent(1200, 1400),
                          withExponent(1900, 2047)};
        },
        [&] {
            return Triple{withExponent(900, 1100), withExponent(900, 1100),
                          withExponent(1150, 1300)};
        },
        [&] {
            const double x = 1 + std::ldexp(small(26), -26), y = 1 + std::ldexp(small(26), -26);
            // The product is a multiple of 2^-52, which from 2 upwards is half a unit in the last
            // place. An odd multiple there is a tie, and z, smaller than 2^-52, tips it either way
            // or, when zero, leaves it.
            const double z = std::ldexp(small(8), -60) * ((g() & 1) != 0 ? 1 : -1);
            return Triple{x, (g() & 1) != 0 ? y : -y, z};
        },
    };
    for (int i = 0; i < 2'000'000; ++i) {
        const Triple t = kinds[static_cast<size_t>(i) % std::size(kinds)]();
        expectSame(t[0], t[1], t[2]);
        // EXPECT failures don't end the test, so this stops at the first mismatch.
        if (HasFailure()) return;
    }
}

}  // namespace
