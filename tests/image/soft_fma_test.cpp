#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "image/soft_fma.h"

namespace {

uint64_t bits(double v) {
    return softfma::bitsOf(v);
}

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

// Random operands of three kinds: any bits, exponents near each other (cancellation), and tiny
// products meeting subnormal addends.
TEST(SoftFma, AgreesWithTheHostsFusedMultiplyAdd) {
    std::mt19937_64 g(20240611);
    auto withExponent = [&](int lo, int hi) {
        const uint64_t e =
            static_cast<uint64_t>(lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo)));
        return softfma::fromBits((g() & 0x800FFFFFFFFFFFFFull) | e << 52);
    };
    for (int i = 0; i < 300000; ++i) {
        double x, y, z;
        switch (i % 4) {
            case 0:
                x = softfma::fromBits(g());
                y = softfma::fromBits(g());
                z = softfma::fromBits(g());
                break;
            case 1:
                x = withExponent(1003, 1043);
                y = withExponent(1003, 1043);
                z = withExponent(1003, 1043);
                break;
            case 2:
                x = withExponent(1003, 1043);
                y = withExponent(1003, 1043);
                z = -x * y * (1 + std::ldexp(static_cast<double>(g() % 2001) - 1000, -60));
                break;
            default:
                x = withExponent(0, 600);
                y = withExponent(0, 500);
                z = softfma::fromBits(g() & 0x801FFFFFFFFFFFFFull);
                break;
        }
        expectSame(x, y, z);
        if (HasFailure()) return;
    }
}

}  // namespace
