/*
 * Owns the arrays of the front and pre-clip sections and runs frames on histories copied out of
 * them. A run is loaded, stepped at alternating phases and stored back. The pre-clip coefficients
 * are copied at load, so setup must come first, while Pf1 and Gain read theirs from the arrays on
 * every frame.
 */
#include "dsp/input_stage.h"

#include <cmath>

#include "dsp/sections.h"

KV_INPUT_STAGE_SECTIONS(KV_SECTION_OBJECTS)

namespace {

// Zero at DC, pole at 0.997735: 2 * b0 = 1 - a1, so the gain at Nyquist is exactly 1.
constexpr float pf1B0 = 0.9988675f;
constexpr float pf1A1 = -0.997735f;

}  // namespace

void resetInputStage() {
    KV_INPUT_STAGE_SECTIONS(KV_CLEAR_SECTION)
}

// Leaves Gain's coefficients alone: updateGainStage must run before the first frame, because
// scaledBiquad divides by denGain[0].
void setupInputStage() {
    numPf1[0] = pf1B0;
    numPf1[1] = -pf1B0;
    denPf1[0] = pf1A1;
    KV_PRE_CLIP_SECTIONS(KV_SET_FIXED_COEFFICIENTS)
}

void updateGainStage(float g) {
    setGainStage(numGain, denGain, g);
}

void loadFrontStage(FrontStageRun& run) {
    KV_FRONT_SECTIONS(KV_LOAD_HISTORY)
}

void loadInputStage(InputStageRun& run) {
    loadFrontStage(run.front);
    KV_PRE_CLIP_SECTIONS(KV_LOAD_FIXED_BIQUAD)
}

void storeFrontStage(const FrontStageRun& run, int phase) {
    KV_FRONT_SECTIONS(KV_STORE_HISTORY)
}

void storeInputStage(const InputStageRun& run, int phase) {
    storeFrontStage(run.front, phase);
    KV_PRE_CLIP_SECTIONS(KV_STORE_FIXED_BIQUAD)
}

template <int phase>
float frontStage(FrontStageRun& run, float v) {
    return frontStage<phase>(numPf1, denPf1, numGain, denGain, run, v);
}
template float frontStage<0>(FrontStageRun& run, float v);
template float frontStage<1>(FrontStageRun& run, float v);

template <int phase>
float inputStage(InputStageRun& run, float v) {
    return inputStage<phase>(numPf1, denPf1, numGain, denGain, run, v);
}
template float inputStage<0>(InputStageRun& run, float v);
template float inputStage<1>(InputStageRun& run, float v);

float inputStage(float v) {
    InputStageRun run;
    loadInputStage(run);
    const float out = inputStage<0>(run, v);
    // The frame ran at phase 0 and put its values in slot 1 of each biquad's ring, so phase 1
    // stores slot 1 as the newest.
    storeInputStage(run, 1);
    return out;
}
