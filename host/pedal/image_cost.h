#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

// What a module image costs on the pedal's Cortex-M7: executed instructions counted by the
// emulated pedal and cycles from its timing model, for Init, a frame with the knobs at rest and
// with gain and master moving, one tone-stack update, a call's fixed cost and the worst 64-frame
// call. The load a pedal must plan for comes from that worst call, never from a per-frame slope,
// which hides whatever a call costs regardless of its frames.

namespace kestrovaine::host {

struct Cost {
    double instructions = 0;
    double cycles = 0;
};

struct ImageCost {
    Cost init;
    Cost frameAtRest;  // per frame, from the difference of a 1024- and a 512-frame call
    Cost frameMoving;
    std::optional<Cost> toneUpdate;  // where the image names its tone-stack update
    Cost call64;                     // one 64-frame call at rest, entry to return
    Cost fixedPerCall;               // two 64-frame calls less one of their 128 frames
    // The longest 64-frame call of a run with all five knobs moving (each call then steps
    // gain and master every frame and updates the tone stack), and of every call measured here.
    Cost worstCall64;
    uint64_t unknownInstructions = 0;
};

inline constexpr double pedalFrameRate = 48000.0;

inline constexpr uint32_t pedalCallFrames = 64;

// Share of a core at clockHz that a 64-frame call of the given cycles takes at 48 kHz, in percent.
inline double loadPercent(double cyclesPerCall, double clockHz) {
    return 100.0 * cyclesPerCall / pedalCallFrames * pedalFrameRate / clockHz;
}

// Throws what loading or running the image throws.
ImageCost measureImageCost(const std::string& imagePath);

void printImageCost(std::ostream& out, const ImageCost& cost);

}  // namespace kestrovaine::host
