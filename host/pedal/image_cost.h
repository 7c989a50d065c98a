#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

// What a module image costs on the pedal's Cortex-M7: executed instructions counted by the
// emulated pedal and cycles from its timing model, for Init, a frame with the knobs at rest and
// with gain and master moving, one tone-stack update and one 64-frame call.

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
    uint64_t unknownInstructions = 0;
};

inline constexpr double pedalFrameRate = 48000.0;

// Share of a core at clockHz that cyclesPerFrame takes at 48 kHz, in percent.
inline double loadPercent(double cyclesPerFrame, double clockHz) {
    return 100.0 * cyclesPerFrame * pedalFrameRate / clockHz;
}

// Throws what loading or running the image throws.
ImageCost measureImageCost(const std::string& imagePath);

void printImageCost(std::ostream& out, const ImageCost& cost);

}  // namespace kestrovaine::host
