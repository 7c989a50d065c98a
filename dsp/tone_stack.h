#pragma once

#include "dsp/biquad_wavefront.h"
#include "dsp/sections.h"

// The tone stack EQ: one fifth-order section in double precision whose twelve coefficients are
// polynomials of the smoothed bass, middle and treble values.

inline constexpr int toneOrder = 5;
inline constexpr int toneCoefficients = toneOrder + 1;
inline constexpr int numeratorTerms = 18;
inline constexpr int denominatorTerms = 9;

extern double numEQ[toneCoefficients], denEQ[toneCoefficients];
extern double xEQ[toneCoefficients], yEQ[toneCoefficients];

// Rows: the terms, in the order below; columns: the coefficient each constant belongs to.
extern const double numeratorConstants[numeratorTerms][toneCoefficients];
extern const double denominatorConstants[denominatorTerms][toneCoefficients];

void resetToneStack();
// Reads knobBassOld, knobMiddleOld and knobTrebleOld; writes all of numEQ and denEQ.
void updateToneStack();

// The section's histories while a Process call runs.
struct ToneStackRun {
    History<double, toneOrder> EQ;
};
void loadToneStack(ToneStackRun& run);
void storeToneStack(const ToneStackRun& run);

// Input: the decimator's output; the result is rounded to single precision.
float toneStackStep(ToneStackRun& run, double v);
// The same for a single frame, on the file-scope state.
float toneStackStep(double v);

#if defined(KV_BIQUAD_WAVEFRONT)
// The histories for the pipelined frame loop, in vector registers: lanes 0..3 of newer hold the
// values of 1..4 frames ago, oldest that of 5. The step is scaledFifthOrder's arithmetic on them.
struct ToneStackLanes {
    __m256d xNewer, yNewer;
    double xOldest, yOldest;
};
void loadToneStackLanes(ToneStackLanes& run);
void storeToneStackLanes(const ToneStackLanes& run);
float toneStackStep(ToneStackLanes& run, double v);
#endif
