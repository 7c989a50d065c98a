#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp/exponential.h"
#include "host/pedal/emulated_runner.h"
#include "tests/image/division_cases.h"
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
    // The lookup uses the C++ mangled name of expSingle(float), so a changed signature or
    // namespace needs a new string here.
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
        // Any bit pattern may come up. Numbers above 88 are negated into the defined range, so 100
        // becomes -100 and +infinity becomes -infinity; NaNs stay as they are.
        arguments.push_back(x <= 88.0f || x != x ? x : -x);
        arguments.push_back(-std::uniform_real_distribution<float>(0.0f, 104.0f)(g));
    }
    int differing = 0;
    for (const float x : arguments) {
        const float got = runner->callFloat(entry, x);
        // Comparing bits tells 0.0 from -0.0 and lets NaN results be compared. The counter rises
        // on every mismatch, but only the first five are printed.
        if (std::bit_cast<uint32_t>(got) != std::bit_cast<uint32_t>(expSingle(x)) &&
            differing++ < 5)
            ADD_FAILURE() << std::hexfloat << "x = " << x << ": " << got << " instead of "
                          << expSingle(x);
    }
    EXPECT_EQ(differing, 0);
}

// The single-precision-FPU image's fma, as the pedal runs it, against the C library's, which
// rounds correctly. Its fast path aligns z to the product by whole words and a shift, or moves the
// product down beneath a far larger z: the table and the first classes walk z's lowest bit across
// every alignment, with zero z, cancellations that keep and that clear the sum's top word, and
// results at the edges of the normal range; the rest reach the operands it leaves to the exact
// code.
using Triple = std::array<double, 3>;

struct OperandClass {
    const char* name;
    std::function<Triple(std::mt19937_64&)> make;
};

// A random significand and sign, and a biased exponent in [lo, hi).
double withExponent(std::mt19937_64& g, int lo, int hi) {
    const auto e =
        static_cast<uint64_t>(lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo)));
    return std::bit_cast<double>((g() & 0x800FFFFFFFFFFFFFull) | e << 52);
}

// x and y in [1, 2) and z with its lowest bit at the given place in the product's units (2^-104).
Triple aligned(std::mt19937_64& g, int shift) {
    const int ez = shift + 1023 + 1023 - 1075;
    return {withExponent(g, 1023, 1024), withExponent(g, 1023, 1024), withExponent(g, ez, ez + 1)};
}

class EmulatedFma : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVAINE_REQUIRE_IMAGE(singlePrecisionImagePath);
        runner_ = makeEmulatedRunner(singlePrecisionImagePath);
        const auto& image = runner_->image();
        const auto symbol = image.findSymbol("fma");
        ASSERT_TRUE(symbol);
        entry_ = image.addressOf(*symbol, runner_->loaded().bases);
    }

    // Empty where the image gives the correctly rounded bits (any NaN where that is a NaN).
    std::string mismatch(const Triple& t) {
        const double got = runner_->callDoubles(entry_, t);
        const double want = std::fma(t[0], t[1], t[2]);
        const bool same = std::isnan(want)
                              ? std::isnan(got)
                              : std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want);
        if (same) return {};
        char text[200];
        std::snprintf(text, sizeof text, "fma(%a, %a, %a) gave %a instead of %a", t[0], t[1], t[2],
                      got, want);
        return text;
    }

    std::string firstMismatch(const OperandClass& c, int count) {
        std::mt19937_64 g(20270102);
        for (int i = 0; i < count; ++i)
            if (std::string m = mismatch(c.make(g)); !m.empty()) return m;
        return {};
    }

    std::unique_ptr<kestrovaine::host::EmulatedRunner> runner_;
    uint32_t entry_ = 0;
};

TEST_F(EmulatedFma, HardCases) {
    const double big = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double cases[][3] = {
        {1.0, 1.0, 0.0},
        {1.5, -1.5, -0.0},
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, -1.0},
        {1.0 + 0x1p-27, 1.0 + 0x1p-27, -0x1p-80},
        {1.0 + 0x1p-27, 1.0 + 0x1p-27, 0x1p-80},
        {0x1.fffffffffffffp0, 0x1.fffffffffffffp0, -0x1.ffffffffffffep1},
        {3.0, 1.0 / 3.0, -1.0},
        {3.0, 5.0, -15.0},
        {-3.0, 5.0, 15.0},
        {1.0 + 0x1p-52, 1.0, -1.0},
        {1.0 + 0x1p-30, 1.0, -1.0},
        {1.0 + 0x1p-31, 1.0, -1.0},
        {1.0 + 0x1p-20, 1.0 - 0x1p-20, -1.0},
        // z just inside and just outside the 74 places it may lie above the product.
        {1.0, 1.0, 0x1p22},
        {1.0, 1.0, -0x1p22},
        {1.0, 1.0, 0x1p23},
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, -0x1p23},
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, 0x1p75},
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, 0x1.0000000000001p53},
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, -0x1.0000000000001p53},
        {0x1.fffffffffffffp0, 0x1.fffffffffffffp0, 0x1p54},
        {0x1.fffffffffffffp0, 0x1.fffffffffffffp0, 0x1p55},
        {0x1.fffffffffffffp0, 0x1.fffffffffffffp0, -0x1p55},
        // z from 107 and 108 places up, where it alone is the result: below a power of two the
        // product may still reach the half place.
        {1.5, -1.5, 0x1p55},
        {1.5, -1.5, 0x1p56},
        {1.5, 1.5, 0x1p56},
        {0x1.fffffffffffffp0, -0x1.fffffffffffffp0, 0x1p56},
        {0x1.fffffffffffffp0, -0x1.fffffffffffffp0, 0x1p57},
        // Roundings up that carry out of the sum's top 64 bits, all ones: the next power of two.
        {2.0 - 0x1p-51, 1.0 + 0x1p-52, 0.0},
        {2.0 - 0x1p-51, -(1.0 + 0x1p-52), -0x1p-120},
        {1.0, 2.0 - 0x1p-52, 0x1p-53 + 0x1p-70},
        // z below the product's lowest bit.
        {1.0, 1.0, 0x1p-105},
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, -0x1p-106},
        // Results at the ends of the normal range, and beyond them.
        {0x1p-511, 0x1p-511, 0.0},
        {0x1p-511, -0x1p-511, 0x1p-1021},
        {0x1p-512, 0x1p-510, -0x1p-1023},
        {0x1p-1020, 0.25, 0x1p-1074},
        {tiny, 1.5, tiny},
        {big, 1.0, 0x1p970},
        {big, 1.0 + 0x1p-52, 0.0},
        {big, 2.0, -big},
        {0x1p1023, 1.0, 0x1p1023},
        {0x1p1023, 1.0, -0x1p1023},
        // Zeros, infinities and NaN.
        {0.0, 5.0, -0.0},
        {-0.0, 5.0, -0.0},
        {0.0, 5.0, 3.0},
        {-0.0, 5.0, 3.0},
        {5.0, -0.0, -3.0},
        {0.0, tiny, 2.0},
        {0.0, 5.0, tiny},
        {0.0, inf, 2.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0, 2.0},
        {inf, 0.0, 1.0},
        {2.0, 3.0, -inf},
        {big, big, -inf},
        {std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(mismatch(Triple{c[0], c[1], c[2]}), "");
}

TEST_F(EmulatedFma, RandomOperandsOfEveryClass) {
    const OperandClass classes[] = {
        {"z at every alignment",
         [](std::mt19937_64& g) { return aligned(g, static_cast<int>(g() % 190) - 40); }},
        {"zero z",
         [](std::mt19937_64& g) {
             return Triple{withExponent(g, 1, 2047), withExponent(g, 1, 2047),
                           (g() & 1) != 0 ? 0.0 : -0.0};
         }},
        {"cancellation of 20 to 60 bits",
         [](std::mt19937_64& g) {
             const double x = withExponent(g, 900, 1150), y = withExponent(g, 900, 1150);
             const int bits = 20 + static_cast<int>(g() % 41);
             return Triple{x, y,
                           -x * y * (1 + std::ldexp(static_cast<double>(g() % 1024), -bits - 10))};
         }},
        {"ties",
         [](std::mt19937_64& g) {
             const double x = 1 + std::ldexp(static_cast<double>(g() % (1u << 26)), -26);
             const double y = 1 + std::ldexp(static_cast<double>(g() % (1u << 26)), -26);
             const double z =
                 std::ldexp(static_cast<double>(g() % 256), -60) * ((g() & 1) != 0 ? 1 : -1);
             return Triple{x, (g() & 1) != 0 ? y : -y, z};
         }},
        {"a double times a float",
         [](std::mt19937_64& g) {
             const double c = withExponent(g, 1013, 1025);
             const auto x = static_cast<double>(static_cast<float>(withExponent(g, 1010, 1030)));
             return Triple{c, x, withExponent(g, 1010, 1030)};
         }},
        {"exponents close together",
         [](std::mt19937_64& g) {
             return Triple{withExponent(g, 1003, 1043), withExponent(g, 1003, 1043),
                           withExponent(g, 1003, 1043)};
         }},
        {"results near and in the subnormal range",
         [](std::mt19937_64& g) {
             const int ex = 1 + static_cast<int>(g() % 1000);
             return Triple{withExponent(g, ex, ex + 1), withExponent(g, 1 - ex + 1023, 1103 - ex),
                           withExponent(g, 0, 60)};
         }},
        {"overflow",
         [](std::mt19937_64& g) {
             return Triple{withExponent(g, 1800, 2047), withExponent(g, 1000, 1400),
                           withExponent(g, 1900, 2047)};
         }},
        {"any bits",
         [](std::mt19937_64& g) {
             return Triple{std::bit_cast<double>(uint64_t{g()}),
                           std::bit_cast<double>(uint64_t{g()}),
                           std::bit_cast<double>(uint64_t{g()})};
         }},
    };
    for (const auto& c : classes) EXPECT_EQ(firstMismatch(c, 50'000), "") << c.name;
}

// The single-precision-FPU image's division, as the pedal runs it, against the host's: the run-time
// ABI's helper that every division of doubles in the image calls, on the hard cases and on random
// operands of every class, with the reciprocal it keeps carried from call to call.
TEST(EmulatedDivide, EqualsTheHostsDivision) {
    KESTROVAINE_REQUIRE_IMAGE(singlePrecisionImagePath);
    auto runner = makeEmulatedRunner(singlePrecisionImagePath);
    const auto symbol = runner->image().findSymbol("__aeabi_ddiv");
    ASSERT_TRUE(symbol);
    const uint32_t entry = runner->image().addressOf(*symbol, runner->loaded().bases);
    // Each pair twice: the first division keeps the divisor's reciprocal, and the second takes
    // the path of a divisor seen before, as the frames' divisions do.
    auto divides = [&](const division_cases::Pair& p) -> ::testing::AssertionResult {
        for (const char* when : {"first", "again"}) {
            const double got = runner->callCoreDoubles(entry, p);
            if (!division_cases::same(got, p[0] / p[1]))
                return ::testing::AssertionFailure()
                       << std::hexfloat << p[0] << " / " << p[1] << " gave " << got
                       << " instead of " << p[0] / p[1] << " (" << when << ")";
        }
        return ::testing::AssertionSuccess();
    };
    for (const auto& p : division_cases::hardCases()) EXPECT_TRUE(divides(p));
    for (const auto& c : division_cases::classes()) {
        std::mt19937_64 g(20270103);
        for (int i = 0; i < 20'000; ++i)
            if (const auto p = c.make(g); !divides(p)) {
                ADD_FAILURE() << c.name << ": " << divides(p).message();
                break;
            }
    }
}

}  // namespace
