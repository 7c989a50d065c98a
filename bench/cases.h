#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "module/algorithm.h"

// What the benchmarks and the instruction-count driver feed the module: a plucked-string-like
// input and the knob schedules of the measured cases, all computed before anything is measured.

namespace kestrovaine::bench {

inline constexpr double frameRate = 48000.0;

// Interleaved two-channel frames: a 110 Hz tone with a few harmonics, plucked every half second
// and decaying, peaking near 0.5 like a hot pickup.
inline std::vector<float> guitarInput(uint32_t frames) {
    std::vector<float> samples(2 * static_cast<size_t>(frames));
    for (uint32_t n = 0; n < frames; ++n) {
        const double t = n / frameRate;
        const double sincePluck = std::fmod(t, 0.5);
        double v = 0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * 110.0 * h * t) / h;
        const auto s = static_cast<float>(0.25 * std::exp(-4.0 * sincePluck) * v);
        samples[2 * n] = s;
        samples[2 * n + 1] = s;
    }
    return samples;
}

enum class Case { rest, gainMasterMoving, toneMoving };

inline const char* caseName(Case c) {
    switch (c) {
        case Case::rest:
            return "rest";
        case Case::gainMasterMoving:
            return "gain_master_moving";
        case Case::toneMoving:
            return "tone_moving";
    }
    return "";
}

inline KnobParams initialKnobs(Case c) {
    // Gain knob 84 maps to about 0.5, like the master's 50, so that the moving case swings both
    // between about 0.5 and 0.9 without ever landing.
    return c == Case::gainMasterMoving ? KnobParams{84, 50, 50, 50, 50}
                                       : KnobParams{50, 50, 50, 50, 50};
}

// The knob block of the call that starts at frame firstFrame, as call number call.
inline KnobParams knobsFor(Case c, uint64_t firstFrame, uint64_t call) {
    KnobParams k = initialKnobs(c);
    switch (c) {
        case Case::rest:
            break;
        case Case::gainMasterMoving: {
            // Gain and master step by 0.0001 per frame; turning every 4096 frames they never land.
            const float target = (firstFrame / 4096) % 2 == 0 ? 100.0f : 0.0f;
            k.gain = target;
            k.master = target;
            break;
        }
        case Case::toneMoving:
            // Treble steps by 0.002 per call from 0.7057; turning every 100 calls it never lands.
            k.treble = (call / 100) % 2 == 0 ? 100.0f : 0.0f;
            break;
    }
    return k;
}

}  // namespace kestrovaine::bench
