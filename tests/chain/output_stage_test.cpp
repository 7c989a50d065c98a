#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "dsp/output_stage.h"
#include "dsp/sections.h"
#include "host/runner/runner.h"
#include "knobs/knobs.h"

namespace {

struct Span {
    float* data;
    size_t bytes;
};

#define KV_HISTORY(S)               \
    Span{x##S, sizeof x##S}, Span { \
        y##S, sizeof y##S           \
    }

// The 22 histories of the level and voicing sections.
std::array<Span, 22> histories() {
    return {KV_HISTORY(Level), KV_HISTORY(Post1), KV_HISTORY(Post2), KV_HISTORY(Post3),
            KV_HISTORY(Post4), KV_HISTORY(Post5), KV_HISTORY(Post6), KV_HISTORY(Post7),
            KV_HISTORY(Post8), KV_HISTORY(Post9), KV_HISTORY(Post10)};
}

std::vector<unsigned char> saveHistories() {
    std::vector<unsigned char> saved;
    for (const Span& s : histories()) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data);
        saved.insert(saved.end(), p, p + s.bytes);
    }
    return saved;
}

void restoreHistories(const std::vector<unsigned char>& saved) {
    size_t at = 0;
    for (const Span& s : histories()) {
        std::memcpy(s.data, saved.data() + at, s.bytes);
        at += s.bytes;
    }
}

struct Biquad {
    float* num;
    float* den;
};

#define KV_POST(n)             \
    Biquad {                   \
        numPost##n, denPost##n \
    }

std::array<Biquad, 10> postSections() {
    return {KV_POST(1), KV_POST(2), KV_POST(3), KV_POST(4), KV_POST(5),
            KV_POST(6), KV_POST(7), KV_POST(8), KV_POST(9), KV_POST(10)};
}

// The values the master smoothing passes through from 0 to 1.
std::vector<float> masterPath() {
    std::vector<float> path{0.0f};
    while (path.back() != 1.0f) path.push_back(stepToward(path.back(), 1.0f, masterStepSize));
    return path;
}

TEST(Level, NumeratorHoldsOneValueTwiceAfterEveryUpdate) {
    for (float M : masterPath()) {
        updateLevel(M);
        ASSERT_EQ(std::bit_cast<uint32_t>(numLevel[1]), std::bit_cast<uint32_t>(numLevel[0])) << M;
    }
    for (int p = 0; p <= 100; ++p) {
        initLevel(static_cast<float>(p), mapMaster(static_cast<float>(p)));
        ASSERT_EQ(std::bit_cast<uint32_t>(numLevel[1]), std::bit_cast<uint32_t>(numLevel[0])) << p;
    }
}

TEST(Level, TheThreeMasterCasesStepBySingleStep) {
    updateLevel(0.0f);
    EXPECT_EQ(numLevel[0], 0.0f);
    EXPECT_EQ(numLevel[1], 0.0f);
    EXPECT_EQ(denLevel[0], -0.4555491f);
    EXPECT_EQ(denLevel[1], -0.02591322f);

    updateLevel(0.5f);
    EXPECT_EQ(numLevel[0], 0.5f * -0.2355491f);
    EXPECT_EQ(numLevel[1], 0.5f * -0.2355491f);
    float difference = -0.4555491f - 0.5f;
    EXPECT_EQ(denLevel[0], difference + 0.25f);
    // 0.25 * 0.9528902 is exact, so the fused and the plain form agree here.
    EXPECT_EQ(denLevel[1], 0.25f * 0.9528902f - 0.02591322f);

    updateLevel(1.0f);
    EXPECT_EQ(numLevel[0], -0.2355491f);
    EXPECT_EQ(numLevel[1], -0.2355491f);
    EXPECT_EQ(denLevel[1], -0.02591322f);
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
        if (initNumerator != M * -0.2355491f) ++differing;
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
        EXPECT_EQ(numLevel[0] - numLevel[1], 0.0f) << c.M;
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
    for (int n = 0; n < 50; ++n) scaledFirstOrder(KV_SECTION(Level), 0.5f);
    updateLevel(0.0f);
    float previous = yLevel[1];
    ASSERT_NE(previous, 0.0f);
    for (int n = 0; n < 6; ++n) {
        const float out = scaledFirstOrder(KV_SECTION(Level), n % 2 ? 1e6f : -3.0f);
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

std::complex<double> biquadResponse(const Biquad& s, double f) {
    const std::complex<double> z1 = std::polar(1.0, -M_PI * f);
    const std::complex<double> z2 = z1 * z1;
    return (static_cast<double>(s.num[0]) + static_cast<double>(s.num[1]) * z1 +
            static_cast<double>(s.num[2]) * z2) /
           (1.0 + static_cast<double>(s.den[0]) * z1 + static_cast<double>(s.den[1]) * z2);
}

double cascadeGain(double f) {
    std::complex<double> h = 1;
    for (const Biquad& s : postSections()) h *= biquadResponse(s, f);
    return std::abs(h);
}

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
        for (int n = 0; n < 4000; ++n) {
            w = alternate && n % 2 ? -a : a;
            w = normalisedBiquad(KV_SECTION(Post1), w);
            w = normalisedBiquad(KV_SECTION(Post2), w);
            w = normalisedBiquad(KV_SECTION(Post3), w);
            w = normalisedBiquad(KV_SECTION(Post4), w);
            w = normalisedBiquad(KV_SECTION(Post5), w);
            w = normalisedBiquad(KV_SECTION(Post6), w);
            w = normalisedBiquad(KV_SECTION(Post7), w);
            w = normalisedBiquad(KV_SECTION(Post8), w);
            w = normalisedBiquad(KV_SECTION(Post9), w);
            w = normalisedBiquad(KV_SECTION(Post10), w);
        }
        return w;
    };
    EXPECT_NEAR(run(0.5f, false) / 0.5, cascadeGain(0), 1e-4);
    resetOutputStage();
    EXPECT_NEAR(std::fabs(run(0.5f, true)) / 0.5, cascadeGain(1), 1e-4);
}

TEST_F(Voicing, EveryPoleIsInsideTheUnitCircle) {
    double largest = 0;
    int largestAt = -1;
    const auto sections = postSections();
    for (int i = 0; i < 10; ++i) {
        const double a1 = sections[i].den[0], a2 = sections[i].den[1];
        const std::complex<double> root = std::sqrt(std::complex<double>(a1 * a1 - 4 * a2));
        for (const std::complex<double> pole : {(-a1 + root) / 2.0, (-a1 - root) / 2.0}) {
            EXPECT_LT(std::abs(pole), 1.0) << "Post" << i + 1;
            if (std::abs(pole) > largest) largest = std::abs(pole), largestAt = i + 1;
        }
    }
    EXPECT_EQ(largestAt, 3);
    EXPECT_NEAR(largest, 0.987, 0.0005);
}

TEST_F(Voicing, LevelUpdateBetweenFramesLeavesTheHistories) {
    updateLevel(0.5f);
    for (int n = 0; n < 100; ++n) outputStage(0.3f * std::sin(0.1f * n));
    const std::vector<unsigned char> before = saveHistories();
    const float unchanged = outputStage(0.2f);
    restoreHistories(before);

    updateLevel(0.9f);
    EXPECT_EQ(saveHistories(), before);
    const float changed = outputStage(0.2f);
    EXPECT_NE(changed, unchanged);
}

TEST_F(Voicing, SilenceThroughZeroHistoriesIsExactlyZero) {
    updateLevel(0.7f);
    for (int n = 0; n < 64; ++n) ASSERT_EQ(std::bit_cast<uint32_t>(outputStage(0.0f)), 0u) << n;
}

}  // namespace
