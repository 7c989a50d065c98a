#pragma once

#include "dsp/sections.h"

// The tone stack EQ: one fifth-order section in double precision whose twelve coefficients are
// polynomials of the smoothed bass, middle and treble values.

inline constexpr int toneOrder = 5;
inline constexpr int toneCoefficients = toneOrder + 1;
inline constexpr int numeratorTerms = 18;
inline constexpr int denominatorTerms = 9;

KV_TONE_SECTIONS(KV_DECLARE_SECTION)
static_assert(sizeof numEQ == sizeof(double) * toneCoefficients);

// Rows: the terms, in the order below; columns: the coefficient each constant belongs to.
extern const double numeratorConstants[numeratorTerms][toneCoefficients];
extern const double denominatorConstants[denominatorTerms][toneCoefficients];

void resetToneStack();
// Reads knobBassOld, knobMiddleOld and knobTrebleOld; writes all of numEQ and denEQ.
void updateToneStack();

// The section's histories while a Process call runs.
struct ToneStackRun {
    KV_TONE_SECTIONS(KV_HISTORY_MEMBER)
};
void loadToneStack(ToneStackRun& run);
void storeToneStack(const ToneStackRun& run);

// Input: the decimator's output; the result is rounded to single precision.
float toneStackStep(ToneStackRun& run, double v);

inline float narrowed(double v) {
    return static_cast<float>(v);
}
// The same on the section's coefficients and history in any number type.
template <typename D>
auto toneStackStep(const D (&num)[toneCoefficients], const D (&den)[toneCoefficients],
                   History<D, toneOrder>& h, D v) {
    return narrowed(scaledFifthOrder(num, den, h, v));
}
// The same for a single frame, on the file-scope state.
float toneStackStep(double v);

// The input history as the decimator's float outputs it came from, for the pipelined frame loop
// (tone_stack_lanes.h): ago[k - 1] is that of k frames ago.
void loadToneInputs(float (&ago)[toneOrder]);
void storeToneInputs(const float (&ago)[toneOrder]);
