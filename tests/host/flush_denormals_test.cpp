#include <gtest/gtest.h>

#include <cfloat>

#include "host/runners/denormals.h"

namespace {

float halve(float v) {
    // Volatile keeps the multiplication at run time, where the current floating-point mode
    // applies.
    volatile float x = v;
    return x * 0.5f;
}

TEST(FlushDenormals, FlushesInsideTheScopeAndRestoresAfter) {
    if (!kestrovaine::host::FlushDenormals::supported()) GTEST_SKIP() << "no flushing here";
    const float subnormal = FLT_MIN / 4;
    ASSERT_GT(halve(subnormal), 0.0f);
    {
        kestrovaine::host::FlushDenormals flush;
        EXPECT_EQ(halve(FLT_MIN), 0.0f) << "a subnormal result is flushed";
        EXPECT_EQ(halve(subnormal), 0.0f) << "a subnormal operand reads as zero";
        EXPECT_EQ(halve(1.0f), 0.5f);
    }
    EXPECT_EQ(halve(FLT_MIN), FLT_MIN / 2);
    EXPECT_EQ(halve(subnormal), subnormal / 2);
}

}  // namespace
