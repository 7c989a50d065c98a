/*
 * Runs the module's Init for a set of knobs and copies the coefficients it leaves into vectors of
 * doubles, which tools can then search by group or by drive. The copy walks the chain's macro list
 * and sectionTable in step, and the output stage's scales are kept beside the sections as a single
 * gain. A drive can also be traced back to the knobs behind it.
 */
#include "host/render/module_coefficients.h"

#include <iterator>

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"

namespace kestrovaine::tools {
namespace {

// The array bounds give n and d, so a section of another order needs no change here.
template <typename T, size_t n, size_t d>
SectionCoefficients coefficients(const SectionInfo& info, const T (&num)[n], const T (&den)[d]) {
    SectionCoefficients s{info, {std::begin(num), std::end(num)}, {}};
    if (info.form == SectionForm::normalised) s.den.push_back(1.0);
    s.den.insert(s.den.end(), std::begin(den), std::end(den));
    return s;
}

}  // namespace

ModuleCoefficients moduleCoefficientsAfterInit(const KnobParams& knobs) {
    // Has to come before the copying below, which takes whatever the arrays hold at that moment.
    algorithmHeader.initEntry(&knobs);
    ModuleCoefficients c;
    const SectionInfo* info = sectionTable;
// Rows of sectionTable are matched by position alone, so the table must keep the macro list's
// order or a section gets another's info.
#define KV_PROBE_SECTION(group, S, ...) c.sections.push_back(coefficients(*info++, num##S, den##S));
    KV_CHAIN_SECTIONS(KV_PROBE_SECTION)
#undef KV_PROBE_SECTION
    const SectionInfo scales{
        SectionGroup::voicing, "scales",       SectionForm::normalised, false, 0,
        SectionDrive::fixed,   "output scales"};
    c.outputScales = {scales, {double{levelScale} * double{outputScale}}, {1.0}};
    return c;
}

// The pointers lead into this object's sections, so they hold only while it lives and that vector
// is unchanged. outputScales is not searched.
std::vector<const SectionCoefficients*> ModuleCoefficients::group(SectionGroup g) const {
    std::vector<const SectionCoefficients*> found;
    for (const auto& s : sections)
        if (s.info.group == g) found.push_back(&s);
    return found;
}

std::vector<const SectionCoefficients*> ModuleCoefficients::drivenBy(SectionDrive d) const {
    std::vector<const SectionCoefficients*> found;
    for (const auto& s : sections)
        if (s.info.drive == d) found.push_back(&s);
    return found;
}

// Knobs are told apart by the KnobParams field they set, not by name or position. A fixed drive
// gives an empty list.
std::vector<const host::KnobInfo*> knobsDriving(SectionDrive d) {
    // What the module's knob mapping feeds each knob-driven stage from.
    auto drives = [d](float KnobParams::*field) {
        switch (d) {
            case SectionDrive::fixed:
                return false;
            case SectionDrive::gain:
                return field == &KnobParams::gain;
            case SectionDrive::master:
                return field == &KnobParams::master;
            case SectionDrive::toneKnobs:
                return field == &KnobParams::bass || field == &KnobParams::middle ||
                       field == &KnobParams::treble;
        }
        return false;
    };
    std::vector<const host::KnobInfo*> found;
    for (const auto& k : host::knobTable)
        if (drives(k.field)) found.push_back(&k);
    return found;
}

float softClipCurve(float v) {
    return softClip(v);
}

float softClipInputScale() {
    return clip::inputScale;
}

}  // namespace kestrovaine::tools
