#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/algorithm.h"
#include "tools/console.h"

namespace kestrovaine::tools {

struct VectorsOptions {
    std::string folder;
    // Images whose emulated output must equal the library's; empty: this build's two, where built.
    std::vector<std::string> images;
};

// A knob block from the Process call that starts at `frame`, a multiple of 64.
struct VectorChange {
    uint32_t frame;
    KnobParams knobs;
};

// One test vector: a short input, the knobs Init takes and the changes after it.
struct TestVector {
    std::string name;
    std::string what;
    std::vector<float> input;
    KnobParams knobs;
    std::vector<VectorChange> changes;
};

inline constexpr uint32_t vectorBlockFrames = 64;

std::vector<TestVector> testVectors();

// The module's output for a vector in 64-frame calls: the first sample of each frame.
std::vector<float> expectedOutput(const TestVector& vector, const std::string& engine,
                                  const std::string& imagePath = {});

// Writes the vectors, their expected outputs, a manifest and a README into a new (or empty)
// folder; returns the exit code.
int runVectors(const VectorsOptions& options, const Console& console);

}  // namespace kestrovaine::tools
