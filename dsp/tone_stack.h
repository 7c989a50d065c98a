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
// For the pipelined frame loop on x86-64 with AVX2 and FMA, the section in two parts. First the
// feed-forward sums of eight frames at once, lane by lane fifthOrderFeedForward, from the
// decimator's outputs of frames f - 5 .. f + 7 (decimated[-5] .. decimated[7]); then each frame's
// output from its sum. The output history stays in vector registers for the call: lanes 0..3 of
// newer hold the outputs of 1..4 frames ago, oldest that of 5. The input history is then the
// decimator's outputs, which the loop keeps and stores back.
struct ToneStackOutputs {
    __m256d newer;
    double oldest;
};
void loadToneStackOutputs(ToneStackOutputs& run);
void storeToneStackOutputs(const ToneStackOutputs& run);
void toneFeedForwardBatch(const float* decimated, double* feedForward);
float toneStackStepFromFeedForward(ToneStackOutputs& run, double feedForward);
#endif
// The input history as the decimator's float outputs it came from: ago[k - 1] is that of k frames
// ago.
void loadToneInputs(float (&ago)[toneOrder]);
void storeToneInputs(const float (&ago)[toneOrder]);
