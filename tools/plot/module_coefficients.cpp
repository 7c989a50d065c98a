/*
 * Runs the module's Init for a set of knobs and copies the coefficient arrays it wrote into one
 * uniform form, so that sections stored with and without a leading denominator term can be
 * evaluated alike. The copies stay valid when a later Init overwrites the arrays.
 */
#include "tools/plot/module_coefficients.h"

#include <iterator>

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"

namespace kestrovaine::tools {
namespace {

// For sections whose denominator array already holds a0; both arrays are copied as they stand and
// widened to double.
template <typename T, size_t n, size_t d>
SectionCoefficients scaled(std::string name, const T (&num)[n], const T (&den)[d]) {
    return {std::move(name), {std::begin(num), std::end(num)}, {std::begin(den), std::end(den)}};
}

// For sections stored without a0: the 1 goes in front, so {a1, a2} becomes {1, a1, a2}.
template <size_t n, size_t d>
SectionCoefficients normalised(std::string name, const float (&num)[n], const float (&den)[d]) {
    SectionCoefficients s{std::move(name), {std::begin(num), std::end(num)}, {1.0}};
    s.den.insert(s.den.end(), std::begin(den), std::end(den));
    return s;
}

}  // namespace

ModuleCoefficients moduleCoefficientsAfterInit(const KnobParams& knobs) {
    // Must come first, since the arrays read below get their values from this call.
    algorithmHeader.initEntry(&knobs);
    ModuleCoefficients c;
    c.pf1 = normalised("Pf1", numPf1, denPf1);
    c.gain = scaled("Gain", numGain, denGain);
    c.pf2 = {normalised("Pf2_1", numPf2_1, denPf2_1), normalised("Pf2_2", numPf2_2, denPf2_2),
             normalised("Pf2_3", numPf2_3, denPf2_3)};
    c.eq = scaled("EQ", numEQ, denEQ);
    c.level = scaled("Level", numLevel, denLevel);
    c.post = {normalised("Post1", numPost1, denPost1), normalised("Post2", numPost2, denPost2),
              normalised("Post3", numPost3, denPost3), normalised("Post4", numPost4, denPost4),
              normalised("Post5", numPost5, denPost5), normalised("Post6", numPost6, denPost6),
              normalised("Post7", numPost7, denPost7), normalised("Post8", numPost8, denPost8),
              normalised("Post9", numPost9, denPost9), normalised("Post10", numPost10, denPost10)};
    // Both factors are widened before multiplying, so the product is not rounded to float.
    c.outputScales = {"scales", {double{levelScale} * double{outputScale}}, {1.0}};
    return c;
}

float softClipCurve(float v) {
    return softClip(v);
}

}  // namespace kestrovaine::tools
