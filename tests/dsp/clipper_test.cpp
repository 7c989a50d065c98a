#include "dsp/clipper.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/exponential.h"
#include "tests/support/chain_bounds.h"

namespace {

using kestrovaine::test::clipCeiling;
using kestrovaine::test::decimatorGain;

double exactCurve(double v) {
    return std::copysign(clip::amplitude * -std::expm1(-clip::steepness * std::fabs(v)), v);
}

TEST(SoftClip, KeyValues) {
    EXPECT_EQ(softClip(0.0f), 0.0f);
    EXPECT_EQ(softClip(-0.0f), 0.0f);
    EXPECT_EQ(softClip(2.0f), clipCeiling);
    EXPECT_EQ(softClip(-2.0f), -clipCeiling);
    EXPECT_EQ(softClip(1e30f), clipCeiling);
    EXPECT_EQ(softClip(-1e30f), -clipCeiling);
    EXPECT_EQ(softClip(std::numeric_limits<float>::infinity()), clipCeiling);
    EXPECT_EQ(softClip(-std::numeric_limits<float>::infinity()), -clipCeiling);
    // Near zero, just under the line of slope amplitude times steepness.
    for (float v : {0.001f, -0.001f}) {
        EXPECT_NEAR(softClip(v), exactCurve(v), 4e-6) << v;
        EXPECT_LT(std::fabs(softClip(v)), clip::amplitude * clip::steepness * 0.001f) << v;
    }
}

TEST(SoftClip, IsExactlyOdd) {
    std::vector<float> v;
    for (double e = -9; e <= 3; e += 1e-4) v.push_back(static_cast<float>(std::pow(10.0, e)));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(0.0f, 2.0f);
    for (int i = 0; i < 100000; ++i) v.push_back(d(rng));
    for (float a : v) ASSERT_EQ(softClip(-a), -softClip(a)) << a;
}

// The curve rounds to its amplitude once amplitude times e is at most half an ulp of it.
TEST(SoftClip, ReachesExactlyItsAmplitudeWhereTheExponentialFallsBelowHalfAnUlp) {
    const uint32_t from = std::bit_cast<uint32_t>(1.5f), to = std::bit_cast<uint32_t>(4.0f);
    float threshold = 0;
    for (uint32_t bits = from; bits <= to; ++bits) {
        const float v = std::bit_cast<float>(bits);
        const float out = softClip(v);
        ASSERT_EQ(softClip(-v), -out);
        if (threshold == 0 && out == clipCeiling) threshold = v;
        if (threshold != 0) {
            ASSERT_EQ(out, clipCeiling) << v;
        }
    }
    EXPECT_NEAR(threshold, kestrovaine::test::clipReachesCeilingFrom(), 5e-5);
    EXPECT_LT(softClip(std::nextafter(threshold, 0.0f)), clipCeiling);
    for (float v : {4.0f, 17.0f, 1e6f, std::numeric_limits<float>::max()})
        EXPECT_EQ(softClip(v), clipCeiling) << v;
}

// The full 40-tap response, slot n weighted by h[n].
std::vector<double> firImpulseResponse() {
    std::vector<double> h(firLength);
    for (int k = 0; k < firTaps; ++k) h[k] = h[firLength - 1 - k] = numFIRAntiAliasing[k];
    return h;
}

// f is a fraction of the slot rate; the frame rate is a quarter of it.
std::complex<double> firResponse(double f) {
    const std::vector<double> h = firImpulseResponse();
    std::complex<double> sum = 0;
    for (int n = 0; n < firLength; ++n)
        sum += h[n] * std::polar(1.0, -2 * std::numbers::pi * f * n);
    return sum;
}

double decibels(double m) {
    return 20 * std::log10(m);
}

TEST(AntiAliasingFir, ResponseFollowsFromTheTaps) {
    EXPECT_NEAR(decimatorGain(), 0.9998, 5e-5);

    // Linear phase: with the delay of 19.5 slots taken out, the response is real.
    for (double f = 0; f <= 0.5; f += 0.001) {
        const std::complex<double> aligned =
            firResponse(f) * std::polar(1.0, 2 * std::numbers::pi * f * 19.5);
        ASSERT_NEAR(aligned.imag(), 0.0, 1e-12) << f;
    }

    // At half the slot rate every tap meets its partner with the opposite sign.
    double alternating = 0;
    const std::vector<double> h = firImpulseResponse();
    for (int n = 0; n < firLength; ++n) alternating += n % 2 ? -h[n] : h[n];
    EXPECT_EQ(alternating, 0.0);

    const double frameNyquist = std::abs(firResponse(0.125));
    EXPECT_NEAR(decibels(frameNyquist), -43.9, 0.05);
    for (double f = 0.125; f <= 0.5; f += 1e-4)
        ASSERT_LE(std::abs(firResponse(f)), frameNyquist) << f;

    for (double f = 0; f <= 0.04; f += 1e-4) ASSERT_NEAR(std::abs(firResponse(f)), 1.0, 0.005) << f;

    double lo = 0.04, hi = 0.125;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        (decibels(std::abs(firResponse(mid))) > -3.0 ? lo : hi) = mid;
    }
    EXPECT_NEAR(lo, 0.0748, 5e-5);
}

class Clipper : public ::testing::Test {
  protected:
    void SetUp() override { resetClipper(); }

    static std::vector<float> line() { return {xFIRAntiAliasing, xFIRAntiAliasing + firLength}; }
};

// The point at t = 1 as the step forms it: the exponent straight from y.
float newestPoint(float y) {
    using namespace clip;
    if (y * inputScale > 0.0f)
        return std::fmaf(-expSingle(y * -newestExponentFactor), amplitude, amplitude);
    return std::fmaf(expSingle(y * newestExponentFactor), amplitude, -amplitude);
}

// Difference allowed between two clipped values of one point whose exponents were formed in two
// ways: a few ulps of the value, and a few ulps of e near 1 times the amplitude where the curve is
// steep.
float exponentRounding(float a, float b) {
    const float m = std::max(std::fabs(a), std::fabs(b));
    return 4 * (std::nextafter(m, INFINITY) - m) + 4 * clip::amplitude * 0x1p-24f;
}

TEST_F(Clipper, AllZeroInputGivesExactlyZero) {
    for (int n = 0; n < 100; ++n) {
        ASSERT_EQ(clipperStep(0.0f), 0.0) << n;
        ASSERT_EQ(xPrev, 0.0f);
        for (float s : line()) ASSERT_EQ(s, 0.0f);
    }
}

TEST_F(Clipper, FirstFrameAfterResetHoldsThreeNewPointsAndAZero) {
    for (float y : {10.0f, -10.0f}) {
        SCOPED_TRACE(y);
        resetClipper();
        const double out = clipperStep(y);
        const float x = clip::inputScale * y;
        const std::vector<float> s = line();
        const float c3 = newestPoint(y), c2 = softClip(clip::twoThirds * x),
                    c1 = softClip(clip::third * x);
        EXPECT_EQ(s[0], c3);
        EXPECT_NEAR(s[0], softClip(x), exponentRounding(s[0], softClip(x)));
        EXPECT_EQ(s[1], c2);
        EXPECT_EQ(s[2], c1);
        for (int k = 3; k < firLength; ++k) EXPECT_EQ(s[k], 0.0f) << k;
        const float* tap = numFIRAntiAliasing;
        EXPECT_NEAR(out, double{tap[0]} * c3 + double{tap[1]} * c2 + double{tap[2]} * c1, 1e-8);
        EXPECT_EQ(xPrev, x);
    }
}

// Small, in the curve's knee, and far beyond it, of both signs.
const float heldInputs[] = {10.0f, -10.0f, 1000.0f, -1000.0f, 0.5f};

// From the second frame all four points are x; from the eleventh every slot holds the curve at x.
TEST_F(Clipper, HeldInputSettlesFromTheEleventhFrame) {
    for (float y : heldInputs) {
        SCOPED_TRACE(y);
        resetClipper();
        std::vector<double> out;
        for (int n = 0; n < 30; ++n) {
            out.push_back(clipperStep(y));
            if (n >= 1) {
                const float c = softClip(clip::inputScale * y);
                EXPECT_EQ(xFIRAntiAliasing[1], c);
                EXPECT_EQ(xFIRAntiAliasing[2], c);
                EXPECT_EQ(xFIRAntiAliasing[3], c);
                EXPECT_NEAR(xFIRAntiAliasing[0], c, exponentRounding(xFIRAntiAliasing[0], c));
            }
        }
        EXPECT_NE(out[9], out[10]);
        for (int n = 10; n < 30; ++n) EXPECT_EQ(out[n], out[10]) << n;
        const double expected = decimatorGain() * softClip(clip::inputScale * y);
        EXPECT_NEAR(out[10], expected, 2e-6 * std::fabs(expected) + 1e-9);
    }
}

TEST_F(Clipper, OppositePairsGiveExactlyZero) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-30.0f, 30.0f);
    const float p = 0.13f, y = -4.0f;

    // The four points this frame will insert, found by running it once.
    xPrev = p;
    clipperStep(y);
    float fresh[4];
    std::memcpy(fresh, xFIRAntiAliasing, sizeof fresh);

    // Before the shift, slot j moves to j + 4: old slots 32..35 meet the new points, old slots
    // j and 31 - j meet each other.
    float before[firLength];
    for (int j = 0; j < 16; ++j) {
        before[j] = d(rng);
        before[31 - j] = -before[j];
    }
    for (int k = 0; k < 4; ++k) before[35 - k] = -fresh[k];
    for (int j = 36; j < firLength; ++j) before[j] = d(rng);

    std::memcpy(xFIRAntiAliasing, before, sizeof before);
    xPrev = p;
    EXPECT_EQ(clipperStep(y), 0.0);
    for (int k = 0; k < firTaps; ++k)
        EXPECT_EQ(xFIRAntiAliasing[k], -xFIRAntiAliasing[firLength - 1 - k]) << k;
}

// Zero points in, a single 1 shifted into slot j: the output is that slot's weight alone.
TEST_F(Clipper, EverySlotCarriesItsPairedTap) {
    for (int j = 4; j < firLength; ++j) {
        resetClipper();
        xFIRAntiAliasing[j - 4] = 1.0f;
        EXPECT_EQ(clipperStep(0.0f), numFIRAntiAliasing[std::min(j, firLength - 1 - j)]) << j;
    }
}

TEST_F(Clipper, SlotThreeRepeatsSlotFourUpToExponentRounding) {
    std::mt19937 rng(4);
    std::normal_distribution<float> d(0.0f, 40.0f);
    for (int n = 0; n < 20000; ++n) {
        const float y = n % 500 < 250 ? d(rng) : d(rng) * 1e-3f;
        clipperStep(y);
        const float a = xFIRAntiAliasing[3], b = xFIRAntiAliasing[4];
        ASSERT_NEAR(a, b, exponentRounding(a, b)) << "frame " << n;
    }
}

// For some y the exponent y times the newest point's factor and the scaled input times the
// steepness differ, and so may the newest point; the step must take the one formed from y.
TEST_F(Clipper, NewestPointTakesItsExponentFromY) {
    int distinct = 0;
    for (float y = 1.0f; y < 100.0f && distinct < 20; y = std::nextafter(y * 1.001f, INFINITY)) {
        const float viaY = newestPoint(y);
        if (viaY == softClip(clip::inputScale * y)) continue;
        ++distinct;
        for (float v : {y, -y}) {
            resetClipper();
            clipperStep(v);
            EXPECT_EQ(xFIRAntiAliasing[0], std::copysign(viaY, v)) << v;
        }
    }
    EXPECT_EQ(distinct, 20);
}

}  // namespace
