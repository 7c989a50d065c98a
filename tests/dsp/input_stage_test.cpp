#include "dsp/input_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/sections.h"
#include "knobs/knobs.h"
#include "knobs/tapers.h"
#include "tests/dsp/response.h"
#include "tests/support/module_state.h"

namespace {

using namespace kestrovaine::test;

std::vector<SectionObjects> inputStageSections() {
    return sectionObjects({SectionGroup::front, SectionGroup::preClip});
}
Snapshot histories() {
    return Snapshot(historiesOf(inputStageSections()));
}
Snapshot fixedCoefficients() {
    return Snapshot(coefficientsOf(inputStageSections(), SectionDrive::fixed));
}

Rational pf1() {
    return {{numPf1[0], numPf1[1]}, {1.0, denPf1[0]}};
}
Rational gainStage() {
    return {{numGain[0], numGain[1], numGain[2]}, {denGain[0], denGain[1], denGain[2]}};
}
Rational normalisedBiquad(const float (&num)[3], const float (&den)[2]) {
    return {{num[0], num[1], num[2]}, {1.0, den[0], den[1]}};
}
Rational normalisedBiquad(const SectionObjects& s) {
    return normalisedBiquad(*static_cast<const float(*)[3]>(s.num.data),
                            *static_cast<const float(*)[2]>(s.den.data));
}
Cascade pf2() {
    Cascade c;
    for (const auto& s : sectionObjects({SectionGroup::preClip}))
        c.sections.push_back(normalisedBiquad(s));
    return c;
}

class InputStage : public ::testing::Test {
  protected:
    void SetUp() override {
        resetInputStage();
        setupInputStage();
        updateGainStage(0.0615f);
    }
};

TEST_F(InputStage, Pf1BlocksDcExactlyAndPassesNyquistExactly) {
    EXPECT_EQ(static_cast<double>(numPf1[0]) + numPf1[1], 0.0);
    EXPECT_EQ(std::abs(pf1().at(-1.0)), 1.0);
    EXPECT_NEAR(findCrossing(pf1(), std::sqrt(0.5), 1e-6, 0.01), 0.00072, 5e-6);
}

// b0 * c is rounded, so b0 * c + b1 * c leaves that rounding (at most half an ulp of c) as a
// constant input, which the pole lifts 441-fold: the decay ends near 2.6e-5 of c, not at zero.
TEST_F(InputStage, Pf1TurnsAConstantIntoADecayFromB0TimesTheInput) {
    for (float c : {1.0f, 0.3f, -0.7f, 1000.0f, 1e-3f}) {
        SCOPED_TRACE(c);
        resetInputStage();
        float previous = normalisedFirstOrder(KV_SECTION(Pf1), c);
        EXPECT_EQ(previous, 0.9988675f * c);
        for (int n = 1; n < 6000; ++n) {
            const float out = normalisedFirstOrder(KV_SECTION(Pf1), c);
            ASSERT_NEAR(out, 0.997735 * previous, 0x1p-23 * std::fabs(c)) << "frame " << n;
            previous = out;
        }
        EXPECT_LT(std::fabs(previous), 3e-5 * std::fabs(c));
    }
}

// Settled to about 2e-5 of c, not to an ulp: the rounding of each frame is biased the same way
// on both half-cycles and the 0.997735 pole accumulates the bias (3.3e-5 is the worst seen over
// thousands of random amplitudes; 256.43268 is that one).
TEST_F(InputStage, Pf1SettlesToTheAlternationOfAnAlternatingInput) {
    for (float c : {1.0f, 0.3f, -2.5f, 1e-3f, 256.43268f}) {
        SCOPED_TRACE(c);
        resetInputStage();
        for (int n = 0; n < 6000; ++n) normalisedFirstOrder(KV_SECTION(Pf1), n % 2 ? -c : c);
        for (int n = 6000; n < 6100; ++n) {
            const float v = n % 2 ? -c : c;
            const float out = normalisedFirstOrder(KV_SECTION(Pf1), v);
            ASSERT_NEAR(out, v, 4e-5 * std::fabs(c)) << "frame " << n;
        }
    }
}

struct GainCase {
    float g;
    double peak, at;
    double peakTolerance, atTolerance;
};

// Peak of the gain stage's raised band and where it lies, to the digits quoted for it.
constexpr GainCase gainPeaks[] = {
    {0.01f, 1.454, 0.750, 5e-4, 5e-4},
    {0.0615f, 3.788, 0.492, 5e-4, 5e-4},
    {0.1f, 5.52, 0.415, 5e-3, 5e-4},
    {1.0f, 44.48, 0.151, 5e-3, 5e-4},
};

TEST_F(InputStage, GainStagePeaksWhereItsCoefficientsPutIt) {
    EXPECT_EQ(pow4[knobIndex(50.0f)], 0.0615f);
    for (const GainCase& k : gainPeaks) {
        SCOPED_TRACE(k.g);
        updateGainStage(k.g);
        const auto peak = findPeak(gainStage(), 0.0, 1.0);
        EXPECT_NEAR(peak.magnitude, k.peak, k.peakTolerance);
        EXPECT_NEAR(peak.frequency, k.at, k.atTolerance);
    }
}

double ulp(float v) {
    return std::nextafter(std::fabs(v), INFINITY) - std::fabs(v);
}

// Numerator and denominator differ by (50.01 - 1) g (1 - z^-2), which vanishes at z = 1 and
// z = -1; what is left is the rounding of the outer coefficients and of the g-constants, over a
// denominator that at Nyquist shrinks with g.
TEST_F(InputStage, GainStageIsUnityAtDcAndNyquistForEveryGain) {
    for (float g : {0.0001f, 0.01f, 0.0615f, 0.1f, 0.25f, 0.5f, 0.75f, 1.0f}) {
        SCOPED_TRACE(g);
        updateGainStage(g);
        const double rounding =
            (ulp(numGain[0]) + ulp(denGain[0]) + ulp(numGain[2]) + ulp(denGain[2]) +
             g * (ulp(50.01f) + ulp(48.10802f) + ulp(0.90198f))) /
            2;
        for (double z : {1.0, -1.0}) {
            const double d = denGain[0] + denGain[1] * z + denGain[2];
            EXPECT_NEAR(std::abs(gainStage().at(z)), 1.0, rounding / std::fabs(d)) << z;
        }
    }
}

TEST_F(InputStage, GainStageAtZeroGainIsTheIdentity) {
    updateGainStage(0.0f);
    const float expected[3] = {1.133787f, 0.1111338f, -1.022653f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(numGain[i], expected[i]) << i;
        EXPECT_EQ(denGain[i], expected[i]) << i;
    }
    // The feed-forward and feedback sums round differently, and the moving pole at -0.99999988
    // lets that noise build up slowly: a few 1e-6 after 20,000 frames of unit-scale input.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int n = 0; n < 20000; ++n) {
        const float v = d(rng);
        ASSERT_NEAR(scaledBiquad(KV_SECTION(Gain), v), v, 4e-6) << "frame " << n;
    }
}

// Each coefficient at g = 1 is the sum of its two constants, rounded once.
TEST_F(InputStage, GainStageAtFullGainRoundsEachSumOnce) {
    updateGainStage(1.0f);
    auto once = [](float a, float b) { return static_cast<float>(double{a} + double{b}); };
    EXPECT_EQ(numGain[0], once(50.01f, 1.133787f));
    EXPECT_EQ(numGain[1], once(-1.90198f, 0.1111338f));
    EXPECT_EQ(numGain[2], once(-48.10802f, -1.022653f));
    EXPECT_EQ(denGain[0], once(1.0f, 1.133787f));
    EXPECT_EQ(denGain[1], once(-1.90198f, 0.1111338f));
    EXPECT_EQ(denGain[2], once(0.90198f, -1.022653f));
}

// Every value the smoothed gain takes on its way from 0 to 1 and back, and every taper entry.
std::vector<float> gainValues() {
    std::vector<float> values;
    for (float g = 0.0f; g != 1.0f; g = stepToward(g, 1.0f, gainStepSize)) values.push_back(g);
    for (float g = 1.0f; g != 0.0f; g = stepToward(g, 0.0f, gainStepSize)) values.push_back(g);
    for (int i = 0; i < Taper::size; ++i) values.push_back(pow4[i]);
    return values;
}

TEST_F(InputStage, GainStageSharesItsMiddleCoefficientAndKeepsItsPolesInside) {
    for (float g : gainValues()) {
        updateGainStage(g);
        ASSERT_EQ(numGain[1], denGain[1]) << g;
        const auto [p, q] = quadraticRoots(denGain[0], denGain[1], denGain[2]);
        ASSERT_LT(std::abs(p), 1.0) << g;
        ASSERT_LT(std::abs(q), 1.0) << g;
    }
}

TEST_F(InputStage, FixedPolesLieInsideTheUnitCircle) {
    EXPECT_LT(std::fabs(denPf1[0]), 1.0f);
    for (const auto& s : sectionObjects({SectionGroup::preClip})) {
        const auto* den = static_cast<const float*>(s.den.data);
        const auto [p, q] = quadraticRoots(1.0, den[0], den[1]);
        EXPECT_LT(std::abs(p), 1.0) << s.info.name;
        EXPECT_LT(std::abs(q), 1.0) << s.info.name;
    }
}

TEST_F(InputStage, Pf2CascadeHasItsQuotedResponse) {
    const Cascade c = pf2();
    EXPECT_NEAR(c.magnitude(0.0), 0.403, 5e-4);
    EXPECT_NEAR(c.magnitude(1.0), 4.427, 5e-4);
    const auto peak = findPeak(c, 0.0, 1.0);
    EXPECT_NEAR(peak.magnitude, 55.74, 5e-3);
    EXPECT_NEAR(peak.frequency, 0.0304, 5e-5);
}

TEST_F(InputStage, ZeroInGivesExactlyZeroOut) {
    for (float g : {0.0f, 0.0615f, 1.0f}) {
        resetInputStage();
        updateGainStage(g);
        for (int n = 0; n < 1000; ++n) ASSERT_EQ(inputStage(0.0f), 0.0f) << g;
    }
}

// An update between frames rewrites only numGain and denGain: the histories carry on and the
// new coefficients act from the next frame.
TEST_F(InputStage, GainUpdateBetweenFramesLeavesEveryHistoryAlone) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (int n = 0; n < 300; ++n) inputStage(d(rng));

    const Snapshot before = histories();
    const Snapshot fixedBefore = fixedCoefficients();
    updateGainStage(0.5f);
    EXPECT_EQ(before.changed(), "");
    EXPECT_EQ(fixedBefore.changed(), "");

    const float next = d(rng);
    const float withNew = inputStage(next);
    const Snapshot after = histories();

    // The same frame again from the same histories, with the old coefficients.
    before.restore();
    updateGainStage(0.0615f);
    const float withOld = inputStage(next);
    EXPECT_NE(withNew, withOld);
    EXPECT_NE(after.changed(), "");
}

}  // namespace
