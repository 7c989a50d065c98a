/*
 * Checks the output stage: the first-order Level section, whose coefficients follow the master
 * value M, and the cascade of voicing biquads. The Level tests set M through updateLevel or the
 * runner's init and compare numLevel and denLevel with the formulas, partly bit for bit. The
 * voicing tests work out gains and poles from the coefficients, then run the sections frame by
 * frame to confirm them. Coefficients and histories are shared state that outlives a test, so each
 * test sets what it depends on first.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/output_stage.h"
#include "dsp/sections.h"
#include "host/runners/runner.h"
#include "knobs/knobs.h"
#include "tests/support/module_state.h"

namespace {

using kestrovaine::test::historiesOf;
using kestrovaine::test::sectionObjects;
using kestrovaine::test::Snapshot;

Snapshot levelAndVoicingHistories() {
    return Snapshot(historiesOf(sectionObjects({SectionGroup::level, SectionGroup::voicing})));
}

struct Biquad {
    std::string name;
    const float* num;
    const float* den;
};

// The entries point into the sections' own coefficient arrays, so a test reads the values in force
// when it uses them, not those at the time of this call.
std::vector<Biquad> voicingSections() {
    std::vector<Biquad> sections;
    for (const auto& s : sectionObjects({SectionGroup::voicing})) {
        sections.push_back({s.info.name, static_cast<const float*>(s.num.data),
                            static_cast<const float*>(s.den.data)});
    }
    return sections;
}

// The values the master smoothing passes through from 0 to 1.
std::vector<float> masterPath() {
    // Both ends are in the path. The loop ends only because stepToward lands on exactly 1.
    std::vector<float> path{0.0f};
    while (path.back() != 1.0f) path.push_back(stepToward(path.back(), 1.0f, masterStepSize));
    return path;
}

TEST(Level, NumeratorHoldsOneValueTwiceAfterEveryUpdate) {
    for (float M : masterPath()) {
        updateLevel(M);
        // Comparing bits also tells 0 from -0, which a float comparison would take as equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(numLevel[1]), std::bit_cast<uint32_t>(numLevel[0])) << M;
    }
    for (int p = 0; p <= 100; ++p) {
        initLevel(static_cast<float>(p), mapMaster(static_cast<float>(p)));
        ASSERT_EQ(std::bit_cast<uint32_t>(numLevel[1]), std::bit_cast<uint32_t>(numLevel[0])) << p;
    }
}

TEST(Level, TheThreeMasterCasesStepBySingleStep) {
    // EXPECT_EQ takes -0 and 0 as equal, so the sign that a zero M gets from the negative constant
    // does not matter here.
    updateLevel(0.0f);
    EXPECT_EQ(numLevel[0], 0.0f);
    EXPECT_EQ(numLevel[1], 0.0f);
    EXPECT_EQ(denLevel[0], -0.4555491f);
    EXPECT_EQ(denLevel[1], -0.02591322f);

    updateLevel(0.5f);
    EXPECT_EQ(numLevel[0], 0.5f * -0.2355491f);
    EXPECT_EQ(numLevel[1], 0.5f * -0.2355491f);
    // M - M M is largest here, 0.25, which gives denLevel[0] of about -0.7055 and denLevel[1] of
    // about 0.2123.
    float difference = -0.4555491f - 0.5f;
    EXPECT_EQ(denLevel[0], difference + 0.25f);
    // 0.25 * 0.9528902 is exact, so the fused and the plain form agree here.
    EXPECT_EQ(denLevel[1], 0.25f * 0.9528902f - 0.02591322f);

    updateLevel(1.0f);
    EXPECT_EQ(numLevel[0], -0.2355491f);
    EXPECT_EQ(numLevel[1], -0.2355491f);
    EXPECT_EQ(denLevel[1], -0.02591322f);
    // Floats between 1 and 2 lie four times as far apart as those around 0.4555, so subtracting 1
    // rounds away low bits that adding 1 cannot bring back. The result misses -0.4555491 by less
    // than 1e-7, but it does miss it.
    difference = -0.4555491f - 1.0f;
    EXPECT_EQ(denLevel[0], difference + 1.0f);
    EXPECT_NE(denLevel[0], -0.4555491f);
    EXPECT_NEAR(denLevel[0], -0.4555491f, 1e-7f);
}

// Fused or not, denLevel[1] is one of the two roundings of (M - M M) 0.9528902 - 0.02591322.
TEST(Level, DenominatorFollowsTheMasterValue) {
    for (float M : masterPath()) {
        updateLevel(M);
        const float difference = -0.4555491f - M;
        const float square = M * M;
        // The sum is rounded after each step, so the comparison holds only for this grouping: M is
        // subtracted first and the square added last.
        ASSERT_EQ(denLevel[0], difference + square) << M;
        const float x = M - square;
        const float product = x * 0.9528902f;
        const float plain = product - 0.02591322f;
        const float fused = std::fmaf(x, 0.9528902f, -0.02591322f);
        ASSERT_TRUE(denLevel[1] == plain || denLevel[1] == fused) << M;
        ASSERT_EQ(numLevel[0], M * -0.2355491f) << M;
    }
}

TEST(Level, InitFormsTheNumeratorFromTheKnobValue) {
    auto runner = kestrovaine::host::makeNativeRunner();
    int differing = 0;
    for (int p = 0; p <= 100; ++p) {
        const float knob = static_cast<float>(p);
        const KnobParams block{40, knob, 50, 50, 50};
        runner->init(block);
        const float M = knob * 0.01f;
        ASSERT_EQ(numLevel[0], knob * -0.002355491f) << p;
        const float initNumerator = numLevel[0];
        const float initDenominator[2] = {denLevel[0], denLevel[1]};
        // Init multiplies the knob value once, while the update form rounds knob * 0.01 first and
        // then the product. The two can differ in the last bit, and the count at the end pins for
        // how many of the 101 knob values they do.
        if (initNumerator != M * -0.2355491f) ++differing;
        // This overwrites numLevel with the update form, which is why init's values were saved
        // above and the runner is initialised again below.
        updateLevel(M);
        EXPECT_EQ(denLevel[0], initDenominator[0]) << p;
        EXPECT_EQ(denLevel[1], initDenominator[1]) << p;
        // It stays while the master is at rest.
        runner->init(block);
        std::vector<float> buffer(2 * 32, 0.1f);
        runner->process(buffer, block);
        EXPECT_EQ(numLevel[0], initNumerator) << p;
    }
    EXPECT_EQ(differing, 40);
}

// The denominator denLevel[0] + denLevel[1] / z is zero at z = -denLevel[1] / denLevel[0]. The
// call also leaves Level set to M, which callers may rely on.
double levelPole(float M) {
    updateLevel(M);
    return -static_cast<double>(denLevel[1]) / denLevel[0];
}

TEST(Level, ZeroAtNyquistGainAtDcAndPole) {
    struct Case {
        float M;
        double dcGain, pole;
    };
    const Case cases[] = {{0.0f, 0.0, -0.0569}, {0.5f, 0.478, 0.301}, {1.0f, 0.978, -0.0569}};
    for (const Case& c : cases) {
        const double pole = levelPole(c.M);
        // At Nyquist 1 / z is -1, so the numerator becomes the difference of its two equal values.
        // The coefficients read from here on are those levelPole has just set.
        EXPECT_EQ(numLevel[0] - numLevel[1], 0.0f) << c.M;
        // At DC 1 / z is 1, so the gain is the ratio of the sums: for M = 0.5 about -0.2355 /
        // (-0.7055 + 0.2123) = 0.478.
        const double dc = (static_cast<double>(numLevel[0]) + numLevel[1]) /
                          (static_cast<double>(denLevel[0]) + denLevel[1]);
        EXPECT_NEAR(dc, c.dcGain, 0.0005) << c.M;
        EXPECT_NEAR(pole, c.pole, 0.0005) << c.M;
    }
    // Through the section itself: an input alternating in sign dies out.
    for (float M : {0.0f, 0.3f, 0.5f, 0.8f, 1.0f}) {
        updateLevel(M);
        std::memset(xLevel, 0, sizeof xLevel);
        std::memset(yLevel, 0, sizeof yLevel);
        float out = 1;
        // The start-up transient shrinks by the pole in each frame, and the pole is at most about
        // 0.301 in size, so 200 frames leave nothing measurable of it.
        for (int n = 0; n < 200; ++n)
            out = scaledFirstOrder(KV_SECTION(Level), n % 2 ? -0.7f : 0.7f);
        EXPECT_LT(std::fabs(out), 1e-6f) << M;
    }
}

// With M = 0 the numerator is zero, so from non-zero histories each output of Level is the last one
// times -denLevel[1] / denLevel[0], whatever comes in.
TEST(Level, MasterZeroOnlyDecaysWhatTheHistoriesHold) {
    updateLevel(0.6f);
    std::memset(xLevel, 0, sizeof xLevel);
    std::memset(yLevel, 0, sizeof yLevel);
    // Fills the histories with something to decay, since updateLevel changes the coefficients and
    // leaves the histories alone.
    for (int n = 0; n < 50; ++n) scaledFirstOrder(KV_SECTION(Level), 0.5f);
    updateLevel(0.0f);
    float previous = yLevel[1];
    ASSERT_NE(previous, 0.0f);
    for (int n = 0; n < 6; ++n) {
        const float out = scaledFirstOrder(KV_SECTION(Level), n % 2 ? 1e6f : -3.0f);
        // The input's share is multiplied by zero, so even 1e6 adds nothing. What remains flips
        // its sign each frame and keeps about 5.7 percent of its size.
        EXPECT_EQ(out, (0.0f - -0.02591322f * previous) / -0.4555491f) << n;
        EXPECT_NEAR(out / previous, -0.0569, 0.0001) << n;
        previous = out;
    }
}

TEST(Level, PoleIsTheSameForMAndOneMinusMToFloatRounding) {
    double worst = 0;
    for (float M : masterPath()) {
        const double here = levelPole(M), mirrored = levelPole(1.0f - M);
        worst = std::max(worst, std::fabs(here - mirrored));
    }
    EXPECT_LT(worst, 2e-7);
    EXPECT_GT(worst, 0.0);
}

// Here f is a fraction of Nyquist, so f = 0 gives 1 / z = 1 and f = 1 gives -1. The denominator's
// leading 1 is implied, and den holds only the two coefficients after it.
std::complex<double> biquadResponse(const Biquad& s, double f) {
    const std::complex<double> z1 = std::polar(1.0, -M_PI * f);
    const std::complex<double> z2 = z1 * z1;
    return (static_cast<double>(s.num[0]) + static_cast<double>(s.num[1]) * z1 +
            static_cast<double>(s.num[2]) * z2) /
           (1.0 + static_cast<double>(s.den[0]) * z1 + static_cast<double>(s.den[1]) * z2);
}

double cascadeGain(double f) {
    std::complex<double> h = 1;
    for (const Biquad& s : voicingSections()) h *= biquadResponse(s, f);
    return std::abs(h);
}

// Every voicing test starts from a reset and a fresh setup, so none depends on what ran before it.
class Voicing : public testing::Test {
  protected:
    void SetUp() override {
        resetOutputStage();
        setupOutputStage();
    }
};

TEST_F(Voicing, CascadeResponse) {
    EXPECT_NEAR(cascadeGain(0), 0.402, 0.0005);
    EXPECT_NEAR(cascadeGain(1), 2.12, 0.005);
    double lowest = 10, where = 0;
    // The step is twenty times finer than the tolerance on where the minimum lies.
    for (double f = 0.001; f < 0.3; f += 0.0001) {
        const double g = cascadeGain(f);
        if (g < lowest) lowest = g, where = f;
    }
    EXPECT_NEAR(lowest, 0.279, 0.0005);
    EXPECT_NEAR(where, 0.051, 0.002);
}

// The same figures through the sections' own per-frame evaluation.
TEST_F(Voicing, CascadeSettlesAtItsDcAndNyquistGains) {
    auto run = [](float a, bool alternate) {
        float w = 0;
        // The largest pole is about 0.987 in size, and its 4000th power is far below float
        // precision, so the last output is the settled one.
        for (int n = 0; n < 4000; ++n) {
            w = alternate && n % 2 ? -a : a;
#define KV_STEP(group, S, ...) w = normalisedBiquad(KV_SECTION(S), w);
            KV_VOICING_SECTIONS(KV_STEP)
#undef KV_STEP
        }
        return w;
    };
    EXPECT_NEAR(run(0.5f, false) / 0.5, cascadeGain(0), 1e-4);
    resetOutputStage();
    // The last frame, n = 3999, is odd and its input is -a, so only the size is compared. The
    // constant input above is compared with its sign.
    EXPECT_NEAR(std::fabs(run(0.5f, true)) / 0.5, cascadeGain(1), 1e-4);
}

TEST_F(Voicing, EveryPoleIsInsideTheUnitCircle) {
    double largest = 0;
    std::string largestAt;
    for (const Biquad& s : voicingSections()) {
        const double a1 = s.den[0], a2 = s.den[1];
        // The complex square root also covers a negative discriminant, where the two poles are a
        // conjugate pair of equal size.
        const std::complex<double> root = std::sqrt(std::complex<double>(a1 * a1 - 4 * a2));
        for (const std::complex<double> pole : {(-a1 + root) / 2.0, (-a1 - root) / 2.0}) {
            EXPECT_LT(std::abs(pole), 1.0) << s.name;
            if (std::abs(pole) > largest) largest = std::abs(pole), largestAt = s.name;
        }
    }
    EXPECT_EQ(largestAt, "Post3");
    EXPECT_NEAR(largest, 0.987, 0.0005);
}

TEST_F(Voicing, LevelUpdateBetweenFramesLeavesTheHistories) {
    updateLevel(0.5f);
    for (int n = 0; n < 100; ++n) outputStage(0.3f * std::sin(0.1f * n));
    const Snapshot before = levelAndVoicingHistories();
    const float unchanged = outputStage(0.2f);
    // Puts back the histories from before the first output, so both outputs start from the same
    // state and input and only the new master value can make them differ.
    before.restore();

    updateLevel(0.9f);
    EXPECT_TRUE(levelAndVoicingHistories() == before);
    const float changed = outputStage(0.2f);
    EXPECT_NE(changed, unchanged);
}

TEST_F(Voicing, SilenceThroughZeroHistoriesIsExactlyZero) {
    updateLevel(0.7f);
    // The bit pattern must be that of +0; a -0 would fail.
    for (int n = 0; n < 64; ++n) ASSERT_EQ(std::bit_cast<uint32_t>(outputStage(0.0f)), 0u) << n;
}

}  // namespace
