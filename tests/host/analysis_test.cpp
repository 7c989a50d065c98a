/*
 * Checks the frequency-response and harmonic-analysis code against values worked out by hand. The
 * first test needs no signal, while the second builds a sine with two known overtones and passes
 * the same samples to both analysers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "host/render/harmonics.h"
#include "host/render/response.h"

namespace {

using namespace kestrovaine::host;

TEST(Response, OnePoleMatchesItsClosedForm) {
    const std::vector<double> num = {0.5}, den = {1, -0.5};
    for (double f : {0.0, 1000.0, 12000.0, 24000.0}) {
        const double w = 2 * std::numbers::pi * f / 48000;
        // The denominator is |1 - 0.5e^(-jw)|, whose square is 1.25 - cos(w): gain 1 at 0 Hz and
        // 0.5/1.5 = 1/3 at 24 kHz.
        const double expected = 0.5 / std::sqrt(1.25 - std::cos(w));
        EXPECT_NEAR(magnitudeAt(num, den, f, 48000), expected, 1e-12) << f;
    }
    const auto f = logFrequencies(10, 24000, 5);
    EXPECT_DOUBLE_EQ(f.front(), 10);
    EXPECT_DOUBLE_EQ(f.back(), 24000);
    EXPECT_NEAR(f[2], std::sqrt(10.0 * 24000), 1e-9);
}

TEST(Spectrum, ReadsLevelsAndThdOfKnownHarmonics) {
    constexpr double rate = 48000, f0 = 220;
    std::vector<float> x(65536);
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = 2 * std::numbers::pi * f0 * n / rate;
        x[n] = static_cast<float>(0.5 * std::sin(t) + 0.05 * std::sin(3 * t + 1) +
                                  0.025 * std::sin(5 * t));
    }
    const auto a = analyseHarmonics(x, rate, f0);
    EXPECT_NEAR(a.fundamentalDb, 20 * std::log10(0.5), 0.01);
    EXPECT_NEAR(a.thd, std::sqrt(0.01 + 0.0025), 1e-4);
    ASSERT_EQ(a.harmonicDb.size(), 9u);
    EXPECT_NEAR(a.harmonicDb[1], 20 * std::log10(0.05), 0.01);
    // Index 0 is the second harmonic, absent from the signal, so index 1 is the third.
    EXPECT_LT(a.harmonicDb[0], -100);

    const auto s = windowedSpectrum(x, rate);
    const auto peak = std::max_element(s.levelDb.begin(), s.levelDb.end()) - s.levelDb.begin();
    EXPECT_NEAR(s.frequency[peak], f0, rate / x.size());
    // Bins are about 0.73 Hz apart and 220 Hz falls between two, hence the loose 1 dB.
    EXPECT_NEAR(s.levelDb[peak], 20 * std::log10(0.5), 1.0);
}

}  // namespace
