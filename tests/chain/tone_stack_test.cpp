#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/tone_stack.h"
#include "host/runners/runner.h"
#include "knobs/knobs.h"

namespace {

using Coefficients = std::array<double, toneCoefficients>;

// Holds copies, so two settings can be compared after updateToneStack has overwritten the module's
// arrays.
struct ToneCoefficients {
    Coefficients num, den;
};

ToneCoefficients currentTone() {
    ToneCoefficients c;
    // The size is taken from the source, so numEQ and denEQ must hold exactly toneCoefficients
    // doubles each.
    std::memcpy(c.num.data(), numEQ, sizeof numEQ);
    std::memcpy(c.den.data(), denEQ, sizeof denEQ);
    return c;
}

// Sets the smoothed values directly, in the range 0 to 1, without knob mapping or stepping. The
// module stays at this setting afterwards, and the filter tests rely on that when they call
// toneStackStep.
ToneCoefficients toneAt(float b, float m, float t) {
    knobBassOld = b;
    knobMiddleOld = m;
    knobTrebleOld = t;
    updateToneStack();
    return currentTone();
}

// The powers of b, m and t in the term of each row of the two tables. The constants' bits are
// pinned by the golden render's digest of the coefficients (golden_test.cpp).
struct Powers {
    int b = 0, m = 0, t = 0;
};
constexpr Powers numeratorRows[numeratorTerms] = {
    {0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {2, 0, 0}, {0, 1, 0}, {1, 0, 1},
    {2, 0, 1}, {1, 1, 0}, {0, 1, 1}, {2, 1, 0}, {0, 2, 0}, {1, 2, 0},
    {0, 2, 1}, {2, 2, 0}, {1, 1, 1}, {2, 1, 1}, {2, 2, 1}, {1, 2, 1}};
constexpr Powers denominatorRows[denominatorTerms] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0},
                                                      {0, 1, 0}, {2, 1, 0}, {0, 2, 0},
                                                      {1, 1, 0}, {2, 2, 0}, {1, 2, 0}};

// The cancellation that makes the DC gain independent of middle and treble; it holds for the
// computed coefficients only because all six of a table see the same value of each term.
TEST(ToneConstants, TermsWithMiddleOrTrebleCancelOverTheSixCoefficients) {
    auto check = [](const auto& rows, const auto& constants) {
        for (size_t r = 0; r < std::size(rows); ++r) {
            if (rows[r].m == 0 && rows[r].t == 0) continue;
            long double sum = 0;
            for (int k = 0; k < toneCoefficients; ++k) sum += constants[r][k];
            EXPECT_LT(std::fabs(static_cast<double>(sum)), 1e-13) << "row " << r;
        }
    };
    check(numeratorRows, numeratorConstants);
    check(denominatorRows, denominatorConstants);
}

TEST(ToneStack, AllZeroGivesTheConstantTermsAndAllOneTheColumnSums) {
    const ToneCoefficients zero = toneAt(0.0f, 0.0f, 0.0f);
    const ToneCoefficients one = toneAt(1.0f, 1.0f, 1.0f);
    for (int k = 0; k < toneCoefficients; ++k) {
        // With all values at zero only row 0 is left, so it must be the constant term, and the
        // match is exact. With all values at one each term is 1, and only the order of summation
        // can make a difference, hence the small tolerance below.
        EXPECT_EQ(zero.num[k], numeratorConstants[0][k]) << k;
        EXPECT_EQ(zero.den[k], denominatorConstants[0][k]) << k;
        long double numSum = 0, denSum = 0;
        for (int r = 0; r < numeratorTerms; ++r) numSum += numeratorConstants[r][k];
        for (int r = 0; r < denominatorTerms; ++r) denSum += denominatorConstants[r][k];
        EXPECT_NEAR(one.num[k], static_cast<double>(numSum), 1e-14) << k;
        EXPECT_NEAR(one.den[k], static_cast<double>(denSum), 1e-14) << k;
    }
}

// Against the tables with the test's own reading of the terms: catches a term built from the
// wrong factors or a product not rounded to single precision.
TEST(ToneStack, CoefficientsAreThePolynomialsOfTheTables) {
    const float values[] = {0.0f, 0.0615f, 0.25f, 0.3333f, 0.5f, 0.7057f, 0.9377f, 1.0f};
    for (float b : values) {
        for (float m : values) {
            for (float t : values) {
                const ToneCoefficients c = toneAt(b, m, t);
                // b^2, m^2, b m, b t and m t are single-precision products; b m enters b m t, and
                // m t enters b^2 m t. Every longer product is taken exactly here.
                const long double bb = b * b, bm = b * m, bt = b * t, mm = m * m, mt = m * t;
                auto term = [&](const Powers& row) -> long double {
                    long double v = 1;
                    int bp = row.b, mp = row.m, tp = row.t;
                    if (bp == 2) v *= bb, bp = 0;
                    if (mp == 2) v *= mm, mp = 0;
                    if (bp == 1 && mp == 1) v *= bm, bp = mp = 0;
                    if (bp == 1 && tp == 1 && row.m == 0) v *= bt, bp = tp = 0;
                    if (mp == 1 && tp == 1) v *= mt, mp = tp = 0;
                    if (bp) v *= b;
                    if (mp) v *= m;
                    if (tp) v *= t;
                    return v;
                };
                for (int k = 0; k < toneCoefficients; ++k) {
                    long double num = 0, den = 0;
                    for (int r = 0; r < numeratorTerms; ++r)
                        num += numeratorConstants[r][k] * term(numeratorRows[r]);
                    for (int r = 0; r < denominatorTerms; ++r)
                        den += denominatorConstants[r][k] * term(denominatorRows[r]);
                    EXPECT_NEAR(c.num[k], static_cast<double>(num), 1e-14)
                        << "numEQ[" << k << "] at " << b << ", " << m << ", " << t;
                    EXPECT_NEAR(c.den[k], static_cast<double>(den), 1e-14)
                        << "denEQ[" << k << "] at " << b << ", " << m << ", " << t;
                }
            }
        }
    }
}

// den[0] is what the filter divides by, so it must not reach zero or change sign between any two
// settings.
TEST(ToneStack, DivisorIsNegativeOverTheWholeBassMiddleSquare) {
    constexpr int steps = 100;
    // The start values lie outside the expected range at either end, so the first point of the
    // grid replaces both.
    double highest = -1, lowest = 0;
    float lowestB = 0, lowestM = 0, highestB = 0, highestM = 0;
    for (int i = 0; i <= steps; ++i) {
        for (int j = 0; j <= steps; ++j) {
            // The endpoints are reached exactly, as 100 / 100 is 1.0f, which allows the exact
            // comparisons of the position below.
            const float b = static_cast<float>(i) / steps, m = static_cast<float>(j) / steps;
            const double d = toneAt(b, m, 0.5f).den[0];
            ASSERT_LT(d, 0.0) << b << ", " << m;
            if (d > highest) highest = d, highestB = b, highestM = m;
            if (d < lowest) lowest = d, lowestB = b, lowestM = m;
        }
    }
    EXPECT_EQ(highestB, 1.0f);
    EXPECT_EQ(highestM, 0.0f);
    // The divisor comes closest to zero at full bass with middle at zero, about 200 times smaller
    // than at its largest magnitude.
    EXPECT_NEAR(highest, -0.00073, 0.000005);
    EXPECT_NEAR(toneAt(0.0f, 1.0f, 0.5f).den[0], -0.0147, 0.00005);
    EXPECT_NEAR(toneAt(1.0f, 1.0f, 0.5f).den[0], -0.0129, 0.00005);
    EXPECT_NEAR(lowest, -0.155, 0.0005);
    EXPECT_NEAR(lowestB, 0.5f, 0.03);
    EXPECT_NEAR(lowestM, 0.66f, 0.03);
    EXPECT_EQ(toneAt(0.0f, 0.0f, 0.5f).den[0], denominatorConstants[0][0]);
}

// With sign 1 this is the polynomial's value at DC; with sign -1 it is c0 - c1 + c2 - ..., the
// value at Nyquist. The ratio of the numerator's sum to the denominator's is the gain there.
double sum(const Coefficients& c, double sign) {
    double s = 0, w = 1;
    for (double v : c) s += w * v, w *= sign;
    return s;
}

TEST(ToneStack, GainAtDcDependsOnBassAlone) {
    struct Case {
        float b;
        double gain;
    };
    const Case cases[] = {
        {0.0f, 0.2260}, {0.25f, 0.5889}, {0.5f, 0.7197}, {0.75f, 0.7866}, {1.0f, 0.8210}};
    const float others[] = {0.0f, 0.1f, 0.5f, 0.9f, 1.0f};
    for (const Case& c : cases) {
        const ToneCoefficients base = toneAt(c.b, 0.5f, 0.5f);
        // The setting with middle and treble at 0.5 serves as reference. Comparing ratios makes
        // 1e-7 a relative bound, equally strict for a gain of 0.226 and one of 0.821.
        const double reference = sum(base.num, 1) / sum(base.den, 1);
        EXPECT_NEAR(reference, c.gain, 0.00005) << c.b;
        for (float m : others) {
            for (float t : others) {
                const ToneCoefficients tc = toneAt(c.b, m, t);
                const double gain = sum(tc.num, 1) / sum(tc.den, 1);
                EXPECT_NEAR(gain / reference, 1.0, 1e-7) << c.b << ", " << m << ", " << t;
            }
        }
    }
}

TEST(ToneStack, GainAtNyquistIsTheTrebleValueAwayFromTheTwoCorners) {
    const float grid[] = {0.0f, 0.05f, 0.25f, 0.5f, 0.75f, 0.95f, 1.0f};
    const float trebles[] = {0.0f, 0.0631f, 0.3156f, 0.7057f, 1.0f};
    for (float b : grid) {
        for (float m : grid) {
            // Leaves out middle at zero with bass at either end; the other points of the grid all
            // have to meet the tolerance.
            if (m == 0.0f && (b == 0.0f || b == 1.0f)) continue;
            for (float t : trebles) {
                const ToneCoefficients c = toneAt(b, m, t);
                EXPECT_NEAR(sum(c.num, -1) / sum(c.den, -1), t, 1e-4)
                    << b << ", " << m << ", " << t;
            }
        }
    }
}

// Through the module's own per-frame step: an impulse dies away, and a constant input settles at
// the DC gain.
TEST(ToneStack, ImpulseDiesAwayAndConstantSettlesAwayFromTheCorners) {
    const float grid[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    for (float b : grid) {
        for (float m : grid) {
            if (m == 0.0f && (b == 0.0f || b == 1.0f)) continue;
            const ToneCoefficients c = toneAt(b, m, 0.5f);
            // Clears the histories but keeps the coefficients toneAt has just set, and c must
            // still describe them for the comparison further down.
            resetToneStack();
            double peak = 0, tail = 0;
            constexpr int frames = 6000;
            for (int n = 0; n < frames; ++n) {
                const double y = std::fabs(toneStackStep(n == 0 ? 1.0 : 0.0));
                peak = std::max(peak, y);
                // The tail is the largest output of the last 1000 frames, judged against the peak
                // so that the bound does not depend on the gain of the setting.
                if (n >= frames - 1000) tail = std::max(tail, y);
            }
            EXPECT_GT(peak, 0.01) << b << ", " << m;
            EXPECT_LT(tail, 1e-12 * peak) << b << ", " << m;

            // Without this second reset the constant input would start from what the impulse left
            // behind.
            resetToneStack();
            float y = 0;
            for (int n = 0; n < frames; ++n) y = toneStackStep(0.5);
            EXPECT_NEAR(y, 0.5 * sum(c.num, 1) / sum(c.den, 1), 1e-6) << b << ", " << m;
        }
    }
}

using kestrovaine::host::makeNativeRunner;

// Only the first sample of each frame carries the sine and the second stays zero. The phase starts
// at 0, so the very first sample is zero as well.
std::vector<float> signal(int frames, float amplitude) {
    std::vector<float> buffer(2 * frames);
    for (int n = 0; n < frames; ++n) buffer[2 * n] = amplitude * std::sin(0.05f * n);
    return buffer;
}

// Compares bytes, so the smallest change in any coefficient counts, even 0.0 against -0.0.
bool sameBits(const ToneCoefficients& a, const ToneCoefficients& b) {
    return std::memcmp(a.num.data(), b.num.data(), sizeof a.num) == 0 &&
           std::memcmp(a.den.data(), b.den.data(), sizeof a.den) == 0;
}

TEST(ToneStackInProcess, UnchangedToneValuesLeaveTheCoefficientsAlone) {
    auto runner = makeNativeRunner();
    // The values are gain, master and then the three tone knobs, with middle in fourth place.
    const KnobParams start{30, 40, 37, 63, 71};
    runner->init(start);
    const ToneCoefficients afterInit = currentTone();
    std::vector<float> buffer = signal(256, 0.3f);
    // Gain and master move; the tone values are at rest.
    runner->process(buffer, {80, 90, 37, 63, 71});
    EXPECT_TRUE(sameBits(currentTone(), afterInit));
    // Not recomputed at all: a marker in the coefficients survives.
    numEQ[3] = 12345.0;
    // A call without frames still takes its smoothing step, so it would overwrite the marker if
    // the tone values were not at rest.
    std::vector<float> none;
    runner->process(none, {80, 90, 37, 63, 71});
    EXPECT_EQ(numEQ[3], 12345.0);
    // Puts computed coefficients back in place of the marker, which would otherwise stay in the
    // shared state for later tests.
    runner->init(start);
}

TEST(ToneStackInProcess, ToneChangesKeepTheHistories) {
    auto runner = makeNativeRunner();
    runner->init({50, 50, 20, 20, 20});
    std::vector<float> buffer = signal(300, 0.5f);
    runner->process(buffer, {50, 50, 20, 20, 20});
    double x[toneCoefficients], y[toneCoefficients];
    // Copied after real frames have run, so the comparison below is made on filled histories.
    std::memcpy(x, xEQ, sizeof x);
    std::memcpy(y, yEQ, sizeof y);
    const ToneCoefficients before = currentTone();

    std::vector<float> none;
    // Moves the tone values by one step without pushing a frame, so any change in the histories
    // could only come from the coefficient update.
    runner->process(none, {50, 50, 90, 80, 70});
    const ToneCoefficients after = currentTone();
    EXPECT_FALSE(sameBits(after, before));
    EXPECT_EQ(std::memcmp(x, xEQ, sizeof x), 0);
    EXPECT_EQ(std::memcmp(y, yEQ, sizeof y), 0);

    // The next frame combines the new coefficients with the histories as they stood.
    std::vector<float> one = signal(1, 0.5f);
    // The sine starts at zero, so the sample is replaced to give the frame a real input.
    one[0] = 0.25f;
    runner->process(one, {50, 50, 90, 80, 70});
    // This call has stepped the tone values once more, so the coefficients are read again instead
    // of using those in after.
    const ToneCoefficients used = currentTone();
    // The newest input sits at index 1 once a frame is done. Reading it there gives what reached
    // the tone stack, whatever the stages before it made of the 0.25.
    const double v = xEQ[1];
    long double feedForward = used.num[0] * static_cast<long double>(v), feedback = 0;
    for (int i = 1; i < toneCoefficients; ++i) {
        feedForward += used.num[i] * static_cast<long double>(x[i]);
        feedback += used.den[i] * static_cast<long double>(y[i]);
    }
    // Before the frame x[i] and y[i] were i frames old, so they pair with num[i] and den[i]; the
    // divisor is den[0].
    const double expected = static_cast<double>((feedForward - feedback) / used.den[0]);
    EXPECT_NEAR(yEQ[1], expected, 1e-12 * std::fabs(expected));
    for (int i = 2; i < toneCoefficients; ++i) {
        // Each history moves by one place per frame: what was at index 1 is now at index 2, and so
        // on.
        EXPECT_EQ(xEQ[i], x[i - 1]) << i;
        EXPECT_EQ(yEQ[i], y[i - 1]) << i;
    }
}

// The one tone step of a call comes before its first frame, and no frame steps again: a block
// processed in one call equals a call of no frame followed by the frames with the tone values
// held where that one step left them.
TEST(ToneStackInProcess, AllFramesOfOneCallSeeTheSameCoefficients) {
    auto runner = makeNativeRunner();
    const KnobParams start{60, 70, 30, 50, 40};
    const KnobParams moving{60, 70, 30, 100, 40};
    runner->init(start);
    std::vector<float> whole = signal(200, 0.4f);
    runner->process(whole, moving);
    const float stepped = knobMiddleOld;
    // One step of 0.004 from 0.5 towards the value for knob 100. Stepping in each of the 200
    // frames would have gone far beyond 0.504.
    EXPECT_EQ(stepped, 0.5f + 0.004f);
    const ToneCoefficients afterWhole = currentTone();

    // A middle knob value whose target is exactly the stepped value holds it at rest.
    float held = 50.4f;
    while (mapMiddle(held) < stepped) held = std::nextafter(held, 100.0f);
    while (mapMiddle(held) > stepped) held = std::nextafter(held, 0.0f);
    // Any mismatch would make the second call step the middle again, and the split run would then
    // use other coefficients than the whole one.
    ASSERT_EQ(mapMiddle(held), stepped);

    // Both runs must start from the same state, histories included, or the buffers could not match
    // bit for bit.
    runner->init(start);
    std::vector<float> none;
    // Takes the single step on its own; the frames follow in the next call with the middle already
    // at its target.
    runner->process(none, moving);
    std::vector<float> split = signal(200, 0.4f);
    runner->process(split, {60, 70, 30, held, 40});
    EXPECT_TRUE(sameBits(currentTone(), afterWhole));
    EXPECT_EQ(std::memcmp(whole.data(), split.data(), whole.size() * sizeof(float)), 0);
}

}  // namespace
