#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "tests/targets/exact_fma_cases.h"

namespace {

using exact_fma::fromBits;
using fma_cases::mismatch;

class ExactFma : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!processorHasFma()) GTEST_SKIP() << "no fused multiply-add instruction to compare with";
    }
};

TEST_F(ExactFma, HardCases) {
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double big = std::numeric_limits<double>::max();
    const double cases[][3] = {
        // Ties and near-ties, where rounding twice goes wrong.
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, -1.0},
        {1.0 + 0x1p-30, 1.0 - 0x1p-30, -1.0},
        {1.0 + 0x1p-27, 1.0 + 0x1p-27, 0x1p-80},
        {1.0 + 0x1p-27, 1.0 + 0x1p-27, -0x1p-80},
        {0x1.fffffffffffffp0, 0x1.fffffffffffffp0, -0x1.ffffffffffffep1},
        {3.0, 1.0 / 3.0, -1.0},
        {0.1, 10.0, -1.0},
        {1.0, 1.0, 0x1p-53},
        {1.0, 1.0 + 0x1p-52, 0x1p-53},
        // A product near half an ulp of the addend, whose low part only the sum rounded to odd
        // carries across the tie.
        {0x1.ad00d6f5cf56bp+0, -0x1.3186dc7749829p-54, 0x1.000000000000cp+0},
        {0x1.faaafa2004fcfp+0, 0x1.02b1b1b42a479p-54, 0x1.000000000000cp+0},
        // Exact cancellation, and signed zeros.
        {3.0, 5.0, -15.0},
        {-3.0, 5.0, 15.0},
        {0.0, 5.0, -0.0},
        {-0.0, 5.0, 0.0},
        {-0.0, 5.0, -0.0},
        {0.0, -0.0, -0.0},
        {tiny, 0.5, 0.0},
        {tiny, 0.5, -0.0},
        {-tiny, 0.5, 0.0},
        // Subnormal results.
        {tiny, 1.5, tiny},
        {0x1p-1022, 0.5, 0.0},
        {0x1p-1000, 0x1p-60, -0x1p-1060},
        {0x1p-1022 + 0x1p-1074, 1.0 - 0x1p-53, -0x1p-1023},
        {0x1p-537, 0x1p-537, -0x1p-1074},
        {0x1.8p-540, 0x1p-535, 0x1p-1074},
        // Overflow, and the largest finite results.
        {big, 2.0, -big},
        {big, 1.0 + 0x1p-52, big},
        {big, 1.0 + 0x1p-52, -big},
        {0x1p1023, 2.0, -0x1p970},
        {1e308, 10.0, -1e308 * 10.0},
        // Infinities.
        {inf, 0.0, 1.0},
        {inf, 2.0, -inf},
        {2.0, 3.0, inf},
        {big, big, -inf},
        {-inf, -inf, inf},
        // NaN payloads, quiet and signalling, in each position and together.
        {fromBits(uint64_t{0x7FF8000000000123}), 1.0, 1.0},
        {1.0, fromBits(uint64_t{0xFFF4000000000456}), 1.0},
        {1.0, 1.0, fromBits(uint64_t{0x7FF0000000000789})},
        {fromBits(uint64_t{0x7FF0000000000001}), fromBits(uint64_t{0xFFF8000000000002}), 1.0},
        {1.0, fromBits(uint64_t{0x7FF8000000000003}), fromBits(uint64_t{0x7FF4000000000004})},
        {inf, 0.0, fromBits(uint64_t{0x7FF8000000000005})},
        {0.0, inf, fromBits(uint64_t{0x7FF0000000000006})},
    };
    for (const auto& c : cases) EXPECT_EQ(mismatch(Triple<double>{c[0], c[1], c[2]}), "");
}

TEST_F(ExactFma, HardCasesInSinglePrecision) {
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float big = std::numeric_limits<float>::max();
    const float cases[][3] = {
        {1.0f + 0x1p-23f, 1.0f - 0x1p-23f, -1.0f},
        {1.0f + 0x1p-12f, 1.0f + 0x1p-12f, 0x1p-50f},
        {1.0f + 0x1p-12f, 1.0f + 0x1p-12f, -0x1p-50f},
        {1.0f, 1.0f, 0x1p-24f},
        {1.0f, 1.0f + 0x1p-23f, 0x1p-24f},
        {1.0f + 0x1p-23f, 1.0f + 0x1p-23f, 0x1p-24f},
        {3.0f, 1.0f / 3.0f, -1.0f},
        {3.0f, 5.0f, -15.0f},
        {0.0f, 5.0f, -0.0f},
        {-0.0f, 5.0f, 0.0f},
        {-0.0f, 5.0f, -0.0f},
        {tiny, 0.5f, 0.0f},
        {-tiny, 0.5f, -0.0f},
        {tiny, 1.5f, tiny},
        {0x1p-126f, 0.5f, 0.0f},
        {0x1p-126f + 0x1p-149f, 1.0f - 0x1p-24f, -0x1p-127f},
        {0x1.8p-75f, 0x1p-75f, 0x1p-149f},
        {0x1p-75f, 0x1p-75f, -0x1p-149f},
        {big, 2.0f, -big},
        {big, 1.0f + 0x1p-23f, big},
        {big, 1.0f, 0x1p103f},
        {big, 1.0f, 0x1.000002p103f},
        {inf, 0.0f, 1.0f},
        {inf, 2.0f, -inf},
        {2.0f, 3.0f, inf},
        {fromBits(uint32_t{0x7FC01234}), 1.0f, 1.0f},
        {1.0f, fromBits(uint32_t{0xFFA00001}), 1.0f},
        {1.0f, 1.0f, fromBits(uint32_t{0x7F800ABC})},
        {fromBits(uint32_t{0x7F800001}), fromBits(uint32_t{0xFFC00002}), 1.0f},
        {inf, 0.0f, fromBits(uint32_t{0x7FC00005})},
        // The sum in double rounds onto a midpoint between two floats, from above and from below,
        // and onto one between two subnormal floats: rounded again it would go the wrong way.
        {0x1.001p0f, 0x1.001p0f, 0x1p-80f},
        {-0x1.001p0f, 0x1.001p0f, -0x1p-80f},
        {0x1.00001p-75f, 0x1.ffffep-76f, 0x1.000004p-127f},
    };
    for (const auto& c : cases) EXPECT_EQ(mismatch(Triple<float>{c[0], c[1], c[2]}), "");
}

#if defined(KV_EXACT_FMA_PAIRS)
// The clipper's sum amplitude (1 - e) with both signs, its checks left out where
// sumWithThirtyIsExact says the double sum is exact: every float in the binades at both ends of
// that range and in one above 2^53, where such sums round onto midpoints, and a stride through
// the rest.
TEST_F(ExactFma, ClipperSumsSkipTheChecksOnlyWhereExact) {
    auto check = [&](uint32_t first, uint32_t last, uint32_t stride) {
        for (uint32_t b = first; b + 3 * stride < last; b += 4 * stride) {
            for (const float sign : {1.0f, -1.0f}) {
                alignas(16) float x[4], y[4], z[4], out[4];
                for (uint32_t i = 0; i < 4; ++i) {
                    x[i] = sign * fromBits(b + i * stride);
                    y[i] = 30.0f;
                    z[i] = -sign * 30.0f;
                }
                const lanes128::Floats e = lanes128::load(x);
                lanes128::store(
                    out, float_lanes::exactFmafWhereSumExact(
                             float_lanes::sumWithThirtyIsExact(sign > 0 ? e : lanes128::negated(e)),
                             e, lanes128::load(y), lanes128::load(z)));
                for (int i = 0; i < 4; ++i)
                    ASSERT_EQ(exact_fma::bitsOf(out[i]),
                              exact_fma::bitsOf(hardwareFmaf(x[i], y[i], z[i])))
                        << "e " << x[i];
            }
        }
    };
    using exact_fma::bitsOf;
    for (const auto& [low, high] :
         {std::pair{0x1p-26f, 0x1p-24f}, std::pair{0x1p47f, 0x1p49f}, std::pair{0x1p53f, 0x1p54f}})
        check(bitsOf(low), bitsOf(high), 1);
    check(bitsOf(0x1p-30f), bitsOf(0x1p64f), 97);
}
#endif

// A short run of every class here; the long one carries the exhaustive label.
TEST_F(ExactFma, RandomOperandsOfEveryClass) {
    for (const auto& c : fma_cases::doubleClasses())
        EXPECT_EQ(fma_cases::firstMismatch(c, 200'000, 2, 1), "") << c.name;
    for (const auto& c : fma_cases::floatClasses())
        EXPECT_EQ(fma_cases::firstMismatch(c, 200'000, 2, 1), "") << c.name;
}

}  // namespace
