/*
 * Runs one set of typed tests over five recursive filter forms, three first- and second-order
 * float ones stored in two layouts plus a fifth-order double one. Each test builds its own
 * section, loads coefficients from chosen poles, and compares every output with a difference
 * equation evaluated in long double. That reference reads the section's histories, so it has to be
 * computed before the section steps and shifts them. The last test leaves the typed set and checks
 * biquads copied from the module's global arrays by their first three impulse terms.
 */
#include "dsp/sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "dsp/input_stage.h"
#include "tests/support/module_state.h"

namespace {

// One section of a form over small local arrays. a(i) and b(i) read the coefficients in the full
// convention a0..aN, b0..bN whatever the form stores.
template <typename V, int N, bool Scaled, auto evaluate>
struct Form {
    using Value = V;
    static constexpr int order = N;
    static constexpr bool scaled = Scaled;

    V num[N + 1]{};
    // The scaled forms store a0..aN. The normalised ones store only a1..aN, with a0 = 1 implied,
    // so a1 sits at index 0.
    V den[Scaled ? N + 1 : N]{};
    // Between frames slots 0 and 1 both hold the newest sample, so for the coming frame x[i] with
    // i >= 1 is already the input of i frames ago. The outputs in y are laid out the same way.
    V x[N + 1]{};
    V y[N + 1]{};

    // Advances the histories by one frame, so anything needed from the old state must be read
    // first.
    V step(V v) { return evaluate(num, den, x, y, v); }

    // Widens the coefficient as stored, after its rounding to V, so the reference works with the
    // values the section really uses and not with the decimals given to load.
    long double b(int i) const { return num[i]; }
    long double a(int i) const {
        if constexpr (Scaled) return den[i];
        return i == 0 ? 1.0L : den[i - 1];
    }

    // Denominator a0 * prod (1 - p z^-1) over the given real poles; numerator as given.
    void load(const std::array<double, N + 1>& numerator, const std::array<double, N>& poles,
              double a0) {
        std::array<double, N + 1> poly{};
        poly[0] = 1.0;
        // Multiplies in one factor (1 - p z^-1) per pass. i runs downwards so that poly[i - 1] is
        // still the value from before this pass. Poles 0.9 and -0.5 give 1, -0.9, 0 and then 1,
        // -0.4, -0.45.
        for (int k = 0; k < N; ++k)
            for (int i = k + 1; i >= 1; --i) poly[i] -= poles[k] * poly[i - 1];
        // The numerator is not multiplied by a0, so in a scaled form a0 also divides the output:
        // b0 = 0.6 with a0 = 1.25 answers a unit impulse with 0.48. The histories are left alone,
        // which lets a test reload a running section.
        for (int i = 0; i <= N; ++i) num[i] = static_cast<V>(numerator[i]);
        if constexpr (Scaled) {
            for (int i = 0; i <= N; ++i) den[i] = static_cast<V>(a0 * poly[i]);
        } else {
            // a0 is ignored here, since this layout has no place for it.
            for (int i = 1; i <= N; ++i) den[i - 1] = static_cast<V>(poly[i]);
        }
    }
};

// Each form on a section's own arrays, as the single-frame stages call it.
#define KV_ARRAY_FORM(form) [](auto&... a) { return form(a...); }
using NormalisedFirstOrder = Form<float, 1, false, KV_ARRAY_FORM(normalisedFirstOrder)>;
using ScaledFirstOrder = Form<float, 1, true, KV_ARRAY_FORM(scaledFirstOrder)>;
using NormalisedBiquad = Form<float, 2, false, KV_ARRAY_FORM(normalisedBiquad)>;
using ScaledBiquad = Form<float, 2, true, KV_ARRAY_FORM(scaledBiquad)>;
using ScaledFifthOrder = Form<double, 5, true, KV_ARRAY_FORM(scaledFifthOrder)>;

// Two stable coefficient sets per order, with a0 away from 1 for the scaled forms.
template <int N>
struct Coefficients;
template <>
struct Coefficients<1> {
    static constexpr std::array<double, 2> numA{0.6, -0.35}, numB{0.9, 0.2};
    static constexpr std::array<double, 1> polesA{0.8}, polesB{-0.6};
};
template <>
struct Coefficients<2> {
    static constexpr std::array<double, 3> numA{0.5, 0.3, -0.2}, numB{1.2, -0.4, 0.1};
    static constexpr std::array<double, 2> polesA{0.9, -0.5}, polesB{0.3, 0.7};
};
template <>
struct Coefficients<5> {
    static constexpr std::array<double, 6> numA{0.7, -0.2, 0.45, 0.1, -0.3, 0.05};
    static constexpr std::array<double, 6> numB{1.1, 0.4, -0.25, 0.3, 0.15, -0.1};
    static constexpr std::array<double, 5> polesA{0.9, -0.7, 0.5, 0.2, -0.3};
    static constexpr std::array<double, 5> polesB{0.8, -0.5, 0.4, 0.1, -0.6};
};

template <typename F>
void loadA(F& f) {
    f.load(Coefficients<F::order>::numA, Coefficients<F::order>::polesA, F::scaled ? 1.25 : 1.0);
}
template <typename F>
void loadB(F& f) {
    f.load(Coefficients<F::order>::numB, Coefficients<F::order>::polesB, F::scaled ? 0.8 : 1.0);
}

// The form's formula from the histories as they stand before the frame, and a bound on the
// rounding of the section's own arithmetic.
template <typename F>
struct Expected {
    long double value;
    long double tolerance;
};

template <typename F>
Expected<F> formula(const F& f, typename F::Value v) {
    long double sum = f.b(0) * v;
    // Sums the absolute values of the terms. When large terms cancel, the rounding error follows
    // their size and not that of the small result.
    long double magnitude = std::fabs(sum);
    for (int i = 1; i <= F::order; ++i) {
        const long double forward = f.b(i) * f.x[i];
        const long double back = f.a(i) * f.y[i];
        sum += forward - back;
        magnitude += std::fabs(forward) + std::fabs(back);
    }
    const long double eps = std::numeric_limits<typename F::Value>::epsilon();
    const long double scale = std::fabs(f.a(0));
    // Allows 2N + 3 epsilons of the summed term sizes, for example 7 for a biquad, divided by a0
    // like the value itself. The smallest denormal keeps the tolerance above zero when every term
    // is zero.
    return {sum / f.a(0), (2 * F::order + 3) * eps * magnitude / scale +
                              std::numeric_limits<typename F::Value>::denorm_min()};
}

template <typename F>
void expectBetweenFramesInvariant(const F& f, typename F::Value v, typename F::Value out) {
    EXPECT_EQ(f.x[0], v);
    EXPECT_EQ(f.x[1], v);
    EXPECT_EQ(f.y[0], out);
    EXPECT_EQ(f.y[1], out);
}

std::vector<double> randomInput(size_t n, unsigned seed) {
    // The fixed seed repeats the same sequence on every run, so a failing frame can be reproduced.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& s : v) s = d(rng);
    return v;
}

template <typename F>
class SectionForm : public ::testing::Test {};

using Forms = ::testing::Types<NormalisedFirstOrder, ScaledFirstOrder, NormalisedBiquad,
                               ScaledBiquad, ScaledFifthOrder>;

class FormNames {
  public:
    template <typename F>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<F, NormalisedFirstOrder>) return "NormalisedFirstOrder";
        if constexpr (std::is_same_v<F, ScaledFirstOrder>) return "ScaledFirstOrder";
        if constexpr (std::is_same_v<F, NormalisedBiquad>) return "NormalisedBiquad";
        if constexpr (std::is_same_v<F, ScaledBiquad>) return "ScaledBiquad";
        // Any type not matched above gets this name, so a new form needs its own branch.
        return "ScaledFifthOrder";
    }
};

TYPED_TEST_SUITE(SectionForm, Forms, FormNames);

TYPED_TEST(SectionForm, ZeroInGivesExactlyZeroOut) {
    TypeParam f;
    loadA(f);
    for (int n = 0; n < 64; ++n) {
        // A negative coefficient times zero gives -0, which still compares equal to 0.
        ASSERT_EQ(f.step(0), 0) << "frame " << n;
        for (int i = 0; i <= TypeParam::order; ++i) {
            ASSERT_EQ(f.x[i], 0);
            ASSERT_EQ(f.y[i], 0);
        }
    }
}

TYPED_TEST(SectionForm, FollowsItsFormulaAndShiftsItsHistories) {
    using V = typename TypeParam::Value;
    constexpr int N = TypeParam::order;
    TypeParam f;
    loadA(f);
    for (double s : randomInput(500, 7)) {
        const V v = static_cast<V>(s);
        V xBefore[N + 1], yBefore[N + 1];
        // The step overwrites both histories, so they are copied first to check the shift
        // afterwards.
        std::copy(std::begin(f.x), std::end(f.x), xBefore);
        std::copy(std::begin(f.y), std::end(f.y), yBefore);
        const Expected<TypeParam> expected = formula(f, v);
        const V out = f.step(v);
        ASSERT_NEAR(out, expected.value, expected.tolerance);
        expectBetweenFramesInvariant(f, v, out);
        // Starts at 2 because slots 0 and 1 were checked just above; for the first-order forms the
        // loop is empty.
        for (int i = 2; i <= N; ++i) {
            ASSERT_EQ(f.x[i], xBefore[i - 1]) << "slot " << i;
            ASSERT_EQ(f.y[i], yBefore[i - 1]) << "slot " << i;
        }
    }
}

TYPED_TEST(SectionForm, ImpulseResponseFollowsTheRecursion) {
    using V = typename TypeParam::Value;
    constexpr int N = TypeParam::order;
    TypeParam f;
    loadA(f);
    std::vector<long double> h;
    for (int n = 0; n < 12; ++n) {
        // Solves for h[n] from b[n] and the earlier terms; past n = N only the feedback remains.
        // With the first-order set and a0 = 1, h runs 0.6, then -0.35 + 0.8 * 0.6 = 0.13, then 0.8
        // * 0.13 = 0.104.
        long double acc = n <= N ? f.b(n) : 0.0L;
        for (int i = 1; i <= std::min(n, N); ++i) acc -= f.a(i) * h[n - i];
        h.push_back(acc / f.a(0));
        const V v = n == 0 ? V{1} : V{0};
        const V out = f.step(v);
        EXPECT_NEAR(out, h[n], 64 * std::numeric_limits<V>::epsilon()) << "frame " << n;
        expectBetweenFramesInvariant(f, v, out);
    }
}

// A rewrite between frames reaches the output on the very next frame, which reads the histories
// exactly as the previous frame left them.
TYPED_TEST(SectionForm, CoefficientRewriteActsFromTheNextFrameOn) {
    using V = typename TypeParam::Value;
    const std::vector<double> input = randomInput(40, 11);
    TypeParam f;
    loadA(f);
    for (size_t n = 0; n < 20; ++n) f.step(static_cast<V>(input[n]));

    // The copy takes the arrays by value, so it keeps the first coefficient set and the same
    // histories and shows what the output would have been without the rewrite.
    TypeParam unchanged = f;
    loadB(f);
    EXPECT_TRUE(std::equal(std::begin(f.x), std::end(f.x), std::begin(unchanged.x)));
    EXPECT_TRUE(std::equal(std::begin(f.y), std::end(f.y), std::begin(unchanged.y)));

    double largestChange = 0;
    for (size_t n = 20; n < input.size(); ++n) {
        const V v = static_cast<V>(input[n]);
        const Expected<TypeParam> expected = formula(f, v);
        const V out = f.step(v);
        const V old = unchanged.step(v);
        ASSERT_NEAR(out, expected.value, expected.tolerance) << "frame " << n;
        // Only on this frame do both sections start from equal histories, so a difference here
        // comes from the coefficients alone.
        if (n == 20) {
            EXPECT_NE(out, old);
        }
        largestChange = std::max<double>(largestChange, std::fabs(out - old));
        expectBetweenFramesInvariant(f, v, out);
    }
    // A change this large cannot be mere rounding, so the new set must have taken effect.
    EXPECT_GT(largestChange, 0.1);
}

struct FixedBiquad {
    std::string name;
    BiquadCoefficients c;
};

// The chain's pre-clip biquads, as the module sets them up, and one with large feedback terms.
std::vector<FixedBiquad> impulseCases() {
    resetInputStage();
    setupInputStage();
    std::vector<FixedBiquad> cases;
    // The values are copied into each case, so later writes to the module's arrays do not affect
    // them.
    for (const auto& s : kestrovaine::test::sectionObjects({SectionGroup::preClip})) {
        const auto* num = static_cast<const float*>(s.num.data);
        const auto* den = static_cast<const float*>(s.den.data);
        cases.push_back({s.info.name, {num[0], num[1], num[2], den[0], den[1]}});
    }
    cases.push_back({"resonant", {0.25f, -0.5f, 0.125f, -1.9f, 0.95f}});
    return cases;
}

TEST(NormalisedBiquad, ImpulseGivesTheFirstThreeTermsOfTheIdentity) {
    for (const FixedBiquad& k : impulseCases()) {
        SCOPED_TRACE(k.name);
        float num[3], den[2], x[3] = {}, y[3] = {};
        loadNormalisedBiquad(k.c, num, den);
        const double b0 = k.c.b0, b1 = k.c.b1, b2 = k.c.b2, a1 = k.c.a1, a2 = k.c.a2;
        // Long division of the transfer function gives these terms. For the resonant case they are
        // -0.5 + 1.9 * 0.25 = -0.025 and 0.125 + 1.9 * -0.025 - 0.95 * 0.25 = -0.16.
        const double second = b1 - a1 * b0;
        const double third = b2 - a1 * second - a2 * b0;
        const double tolerance = 8 * std::numeric_limits<float>::epsilon();
        // The three calls are consecutive frames on the same x and y, so their order matters. The
        // first is exact because the histories are still zero and b0 is multiplied by 1.
        EXPECT_EQ(normalisedBiquad(num, den, x, y, 1.0f), k.c.b0);
        // The tolerance follows the terms and not their sum: in the resonant case 0.5 and 0.475
        // nearly cancel to -0.025.
        EXPECT_NEAR(normalisedBiquad(num, den, x, y, 0.0f), second,
                    tolerance * (std::fabs(b1) + std::fabs(a1 * b0)));
        EXPECT_NEAR(normalisedBiquad(num, den, x, y, 0.0f), third,
                    tolerance * (std::fabs(b2) + std::fabs(a1 * second) + std::fabs(a2 * b0)));
    }
}

}  // namespace
