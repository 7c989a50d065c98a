#pragma once

#include "dsp/sections.h"

// Front of the chain: DC-blocking high-pass Pf1, gain-dependent stage Gain, fixed biquads Pf2_1..3.

extern float numPf1[2], denPf1[1], xPf1[2], yPf1[2];
extern float numGain[3], denGain[3], xGain[3], yGain[3];
extern float numPf2_1[3], denPf2_1[2], xPf2_1[3], yPf2_1[3];
extern float numPf2_2[3], denPf2_2[2], xPf2_2[3], yPf2_2[3];
extern float numPf2_3[3], denPf2_3[2], xPf2_3[3], yPf2_3[3];

// Input samples are limited to where no stage ahead of the clipper can overflow: the pre-clip
// chain's largest gain, the L1 norm of its impulse response (3319, at g = 1), times this limit
// stays ten times below the largest float, a margin for the sections' partial sums and for the gain
// stage's movement. A NaN or infinite sample carries no level and is taken as silence.
inline constexpr float inputLimit = 1e34f;
float limitInput(float v);

void resetInputStage();
void setupInputStage();
// numGain / denGain as linear functions of the smoothed gain g (0..1).
void updateGainStage(float g);

// Pf1's and Gain's histories while a Process call runs, and the five sections' histories.
struct FrontStageRun {
    History<float, 1> Pf1;
    History<float, 2> Gain;
};
struct InputStageRun {
    FrontStageRun front;
    FixedBiquadRun Pf2_1, Pf2_2, Pf2_3;
};
void loadInputStage(InputStageRun& run);
void loadFrontStage(FrontStageRun& run);
// phase: that of the frame that would come next (see History).
void storeInputStage(const InputStageRun& run, int phase);
void storeFrontStage(const FrontStageRun& run, int phase);

// Limits v, then runs it through the five sections.
template <int phase>
float inputStage(InputStageRun& run, float v);
// Its front on its own: limits v, then runs it through Pf1 and Gain.
template <int phase>
float frontStage(FrontStageRun& run, float v);
// The same for a single frame, on the file-scope state.
float inputStage(float v);
