#pragma once

#include <array>
#include <string>
#include <vector>

#include "module/algorithm.h"

namespace kestrovaine::tools {

// One filter section as a transfer function: num holds b0..bN, den holds a0..aN (a 1 put in front
// for the sections whose a0 is implied).
struct SectionCoefficients {
    std::string name;
    std::vector<double> num;
    std::vector<double> den;
};

struct ModuleCoefficients {
    SectionCoefficients pf1;
    SectionCoefficients gain;
    std::array<SectionCoefficients, 3> pf2;
    SectionCoefficients eq;
    SectionCoefficients level;
    std::array<SectionCoefficients, 10> post;
    SectionCoefficients outputScales;  // 0.05 after Level and 4.8 after Post10, as one gain
};

// The coefficients the module's own Init writes for these knobs. This and softClipCurve are the
// only places outside the tests that look inside the module: the response pictures must show the
// module's own numbers, not a second copy of them. Init resets the module linked into this
// program, so call this before running that module for sound.
ModuleCoefficients moduleCoefficientsAfterInit(const KnobParams& knobs);

// The module's clipper curve at v.
float softClipCurve(float v);

}  // namespace kestrovaine::tools
