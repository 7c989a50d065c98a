#pragma once

#include <string>
#include <vector>

#include "dsp/section_table.h"
#include "host/knob_table/knob_table.h"
#include "module/algorithm.h"

namespace kestrovaine::tools {

// One filter section as a transfer function: num holds b0..bN, den holds a0..aN (a 1 put in front
// for the sections whose a0 is implied).
struct SectionCoefficients {
    SectionInfo info;
    std::vector<double> num;
    std::vector<double> den;
};

struct ModuleCoefficients {
    std::vector<SectionCoefficients> sections;  // in the chain's order
    SectionCoefficients outputScales;           // the two scales of the output stage, as one gain

    // The sections of one run, or those of the given drive, in the chain's order.
    std::vector<const SectionCoefficients*> group(SectionGroup g) const;
    std::vector<const SectionCoefficients*> drivenBy(SectionDrive d) const;
};

// The coefficients the module's own Init writes for these knobs. This and the clipper's two
// functions below are the only places outside the tests that look inside the module: the
// response pictures must show the module's own numbers, not a second copy of them. Init resets
// the module linked into this program, so call this before running that module for sound.
ModuleCoefficients moduleCoefficientsAfterInit(const KnobParams& knobs);

// The knobs whose smoothed values a section's coefficients follow, in the knob table's order.
std::vector<const host::KnobInfo*> knobsDriving(SectionDrive d);

// The module's clipper curve at v, and the scale from the last pre-clip filter to its input.
float softClipCurve(float v);
float softClipInputScale();

}  // namespace kestrovaine::tools
