#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dsp/exponential.h"
#include "host/pedal/emulated_runner.h"
#include "tests/image/image_files.h"

namespace {

using kestrovaine::host::makeEmulatedRunner;

// The single-precision-FPU image's own exponential, as the pedal runs it, against the double
// evaluation: the edges of its ranges and a large random set over the clipper's arguments (x <= 0)
// and the rest of the defined range.
TEST(EmulatedSoftArithmetic, ImageExponentialEqualsTheDoubleEvaluation) {
    KESTROVAINE_REQUIRE_IMAGE(singlePrecisionImagePath);
    auto runner = makeEmulatedRunner(singlePrecisionImagePath);
    const auto& image = runner->image();
    const auto symbol = image.findSymbol("_Z9expSinglef");
    ASSERT_TRUE(symbol);
    const uint32_t entry = image.addressOf(*symbol, runner->loaded().bases);

    using limits = std::numeric_limits<float>;
    std::vector<float> arguments = {0.0f,
                                    -0.0f,
                                    0x1p-26f,
                                    -0x1p-26f,
                                    0x1p-27f,
                                    -0x1.fffffep-27f,
                                    0.33999997f,
                                    -0.34f,
                                    0.34657359f,
                                    -0.34657359f,
                                    -1.0f,
                                    -87.3365f,
                                    -103.97208f,
                                    -104.0f,
                                    -104.00001f,
                                    -1e30f,
                                    88.0f,
                                    88.72f,
                                    limits::denorm_min(),
                                    -limits::infinity(),
                                    limits::quiet_NaN()};
    std::mt19937 g(7);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 100000; ++i) {
        const float x = std::bit_cast<float>(bits(g));
        arguments.push_back(x <= 88.0f || x != x ? x : -x);
        arguments.push_back(-std::uniform_real_distribution<float>(0.0f, 104.0f)(g));
    }
    int differing = 0;
    for (const float x : arguments) {
        const float got = runner->callFloat(entry, x);
        if (std::bit_cast<uint32_t>(got) != std::bit_cast<uint32_t>(expSingle(x)) &&
            differing++ < 5)
            ADD_FAILURE() << std::hexfloat << "x = " << x << ": " << got << " instead of "
                          << expSingle(x);
    }
    EXPECT_EQ(differing, 0);
}

}  // namespace
