#include <gtest/gtest.h>

#include <cmath>

#include "host/render/riff.h"

namespace {

using kestrovaine::host::demoRiff;

TEST(DemoRiff, IsRepeatableGuitarLevelAndPlaysThroughout) {
    for (double rate : {48000.0, 44100.0}) {
        const auto riff = demoRiff(rate);
        EXPECT_EQ(riff, demoRiff(rate));
        const double seconds = riff.size() / rate;
        EXPECT_GE(seconds, 8.0);
        EXPECT_LE(seconds, 10.0);
        float peak = 0;
        double sum = 0, energy = 0;
        for (float v : riff) {
            peak = std::fmax(peak, std::fabs(v));
            sum += v;
            energy += v * v;
        }
        EXPECT_EQ(peak, 0.5f) << "peaks at -6 dBFS";
        EXPECT_LT(std::fabs(sum / riff.size()), 1e-3) << "no DC";
        // The energy is a sum of squares, hence 10 rather than 20 times the logarithm.
        const double rmsDb = 10 * std::log10(energy / riff.size());
        EXPECT_GT(rmsDb, -30);
        EXPECT_LT(rmsDb, -12);
        // Every half second up to the last chord's tail has something playing.
        const auto half = static_cast<size_t>(rate / 2);
        // Leaves out the final second: for 8 s at 48000, the last window checked starts at 6 s and
        // ends at 6.5 s.
        for (size_t start = 0; start + half < riff.size() - rate; start += half) {
            float local = 0;
            for (size_t i = start; i < start + half; ++i)
                local = std::fmax(local, std::fabs(riff[i]));
            EXPECT_GT(local, 0.01f) << "silent at " << start / rate << " s";
        }
    }
}

}  // namespace
