#pragma once

// What the module's constants say about the size of its signals, worked out once here for the
// tests, the fuzz targets and the soak, so that none of them carries a figure of its own.

#include <cmath>
#include <vector>

#include "dsp/clipper.h"
#include "dsp/output_stage.h"
#include "dsp/section_table.h"
#include "dsp/tone_stack.h"
#include "host/knob_table/knob_table.h"
#include "module/algorithm.h"
#include "tests/support/module_state.h"

namespace kestrovaine::test {

// softClip stays within plus or minus its amplitude, and reaches it exactly where amplitude times
// e^(-steepness v) falls to half an ulp of the amplitude (2^-20 for 30).
inline constexpr float clipCeiling = clip::amplitude;
inline double clipReachesCeilingFrom() {
    const double halfUlp = std::ldexp(1.0, std::ilogb(clip::amplitude) - 24);
    return std::log(clip::amplitude / halfUlp) / clip::steepness;
}

// The sum of the decimator's taps and of their magnitudes, over all 40 slots.
inline double decimatorGain() {
    double sum = 0;
    for (float tap : numFIRAntiAliasing) sum += 2.0 * tap;
    return sum;
}
inline double decimatorAbsoluteSum() {
    double sum = 0;
    for (float tap : numFIRAntiAliasing) sum += 2.0 * std::fabs(tap);
    return sum;
}

namespace detail {

// The sum of the magnitudes of a cascade's impulse response, in double precision; long enough
// for the tone stack's slowest pole to have died away.
inline double l1Norm(const std::vector<SectionObjects>& cascade) {
    constexpr int length = 48000;
    std::vector<double> signal(length, 0.0);
    signal[0] = 1.0;
    for (const SectionObjects& s : cascade) {
        const int order = s.info.order;
        auto coefficient = [&](const StateObject& o, int i) {
            return s.info.doublePrecision ? static_cast<const double*>(o.data)[i]
                                          : double{static_cast<const float*>(o.data)[i]};
        };
        std::vector<double> b(order + 1), a(order + 1, 1.0);
        for (int i = 0; i <= order; ++i) b[i] = coefficient(s.num, i);
        const bool scaled = s.info.form == SectionForm::scaled;
        for (int i = scaled ? 0 : 1; i <= order; ++i) a[i] = coefficient(s.den, scaled ? i : i - 1);
        std::vector<double> x(order + 1, 0.0), y(order + 1, 0.0);
        for (double& v : signal) {
            for (int i = order; i > 0; --i) x[i] = x[i - 1], y[i] = y[i - 1];
            x[0] = v;
            double sum = 0;
            for (int i = 0; i <= order; ++i) sum += b[i] * x[i];
            for (int i = 1; i <= order; ++i) sum -= a[i] * y[i];
            v = y[0] = sum / a[0];
        }
    }
    double norm = 0;
    for (double v : signal) norm += std::fabs(v);
    return norm;
}

// The largest L1 norm of one run over every combination of knob ends: for the tone stack and
// Level the largest norms lie at the ends (a grid of every fifth knob position finds none
// larger).
inline double largestL1Norm(SectionGroup group) {
    double largest = 0;
    for (unsigned corner = 0; corner < 1u << host::knobCount; ++corner) {
        KnobParams k{};
        for (size_t i = 0; i < host::knobCount; ++i) {
            const host::KnobInfo& knob = host::knobTable[i];
            k.*knob.field = corner >> i & 1 ? knob.maximum : knob.minimum;
        }
        KestrovaineInit(&k);
        largest = std::fmax(largest, l1Norm(sectionObjects({group})));
    }
    return largest;
}

}  // namespace detail

// No processed sample leaves plus or minus this: the clipper's ceiling through the decimator's
// and every later section's largest gain for any input (the L1 norms of their impulse responses),
// with 1 % for knobs moving while the signal runs, rounded up to a whole number. Works the norms
// out from the module's coefficients once, leaving the module's state as it found it.
inline float outputBound() {
    static const float bound = [] {
        const Snapshot state(allState());
        const double atRest = clipCeiling * decimatorAbsoluteSum() *
                              detail::largestL1Norm(SectionGroup::tone) *
                              detail::largestL1Norm(SectionGroup::level) * levelScale *
                              detail::largestL1Norm(SectionGroup::voicing) * outputScale;
        state.restore();
        return static_cast<float>(std::ceil(atRest * 1.01));
    }();
    return bound;
}

}  // namespace kestrovaine::test
