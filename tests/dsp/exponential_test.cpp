/*
 * Checks expSingle at the edges of its non-positive range: exactly 1 at zero, within 0 and 1 on a
 * geometric sweep, 0 past the underflow, and NaN kept.
 */
#include "dsp/exponential.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using limits = std::numeric_limits<float>;

TEST(Exponential, IsExactlyOneAtZero) {
    EXPECT_EQ(expSingle(0.0f), 1.0f);
    EXPECT_EQ(expSingle(-0.0f), 1.0f);
    EXPECT_EQ(expSingle(-limits::denorm_min()), 1.0f);
}

TEST(Exponential, StaysWithinZeroAndOneForNonPositiveArguments) {
    for (double m = 1e-45; m < 200; m *= 1.001) {
        const float x = static_cast<float>(-m);
        const float e = expSingle(x);
        ASSERT_GE(e, 0.0f) << x;
        ASSERT_LE(e, 1.0f) << x;
    }
}

// e^x falls below half the smallest subnormal at x = -150 ln 2; from there on the result is 0.
TEST(Exponential, IsZeroOnceTheResultUnderflows) {
    const float edge = static_cast<float>(-150 * std::numbers::ln2);
    // Rounding to float may put edge on either side of the true limit. below and above become the
    // adjacent floats around it, so the switch from the smallest subnormal to 0 is pinned to one
    // step.
    const float below = edge < -150 * std::numbers::ln2 ? edge : std::nextafter(edge, -INFINITY);
    const float above = std::nextafter(below, 0.0f);
    EXPECT_EQ(expSingle(below), 0.0f);
    EXPECT_EQ(expSingle(above), limits::denorm_min());
    for (float x : {-104.0f, -110.0f, -1e4f, -1e30f, limits::lowest(), -limits::infinity()})
        EXPECT_EQ(expSingle(x), 0.0f) << x;
}

TEST(Exponential, PassesNaNThrough) {
    EXPECT_TRUE(std::isnan(expSingle(limits::quiet_NaN())));
}

}  // namespace
