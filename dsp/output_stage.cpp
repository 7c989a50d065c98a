/*
 * Owns the arrays of Level and the voicing sections, and runs frames either through the whole
 * stage or through Level alone. Voicing coefficients are fixed at setup and copied into each run;
 * Level's follow the master and are read from the arrays on every frame.
 */
#include "dsp/output_stage.h"

#include <cmath>

#include "dsp/sections.h"

KV_OUTPUT_STAGE_SECTIONS(KV_SECTION_OBJECTS)

void resetOutputStage() {
    KV_OUTPUT_STAGE_SECTIONS(KV_CLEAR_SECTION)
}

void setupOutputStage() {
    KV_VOICING_SECTIONS(KV_SET_FIXED_COEFFICIENTS)
}

void updateLevel(float M) {
    // For M in 0..1, M - M^2 stays within 0..0.25, so denLevel[0] lies between about -0.7055 and
    // -0.4555 and the division by it never meets zero.
    setLevel(numLevel, denLevel, M);
}

void initLevel(float masterKnob, float M) {
    const float b = masterKnob * -0.002355491f;
    numLevel[0] = b;
    numLevel[1] = b;
    setLevelDenominator(denLevel, M);
}

void loadOutputStage(OutputStageRun& run) {
    KV_LEVEL_SECTIONS(KV_LOAD_HISTORY)
    KV_VOICING_SECTIONS(KV_LOAD_FIXED_BIQUAD)
}

void storeOutputStage(const OutputStageRun& run, int phase) {
    KV_LEVEL_SECTIONS(KV_STORE_HISTORY)
    KV_VOICING_SECTIONS(KV_STORE_FIXED_BIQUAD)
}

void loadLevel(History<float, 1>& level) {
    loadHistory(level, xLevel, yLevel);
}

void storeLevel(const History<float, 1>& level) {
    // Level is first order and shifts its history, so agoSlot ignores the phase and 0 serves after
    // any frame.
    storeHistory(level, xLevel, yLevel, 0);
}

float levelStage(History<float, 1>& level, float v) {
    return levelStage(numLevel, denLevel, level, v);
}

template <int phase>
float outputStage(OutputStageRun& run, float v) {
    return outputStage<phase>(numLevel, denLevel, run, v);
}
template float outputStage<0>(OutputStageRun& run, float v);
template float outputStage<1>(OutputStageRun& run, float v);

float outputStage(float v) {
    OutputStageRun run;
    loadOutputStage(run);
    const float out = outputStage<0>(run, v);
    storeOutputStage(run, 1);
    return out;
}
