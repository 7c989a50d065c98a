#include "dsp/input_stage.h"

#include <cmath>

#include "dsp/sections.h"

float numPf1[2], denPf1[1], xPf1[2], yPf1[2];
float numGain[3], denGain[3], xGain[3], yGain[3];
float numPf2_1[3], denPf2_1[2], xPf2_1[3], yPf2_1[3];
float numPf2_2[3], denPf2_2[2], xPf2_2[3], yPf2_2[3];
float numPf2_3[3], denPf2_3[2], xPf2_3[3], yPf2_3[3];

namespace {

// Zero at DC, pole at 0.997735: 2 * b0 = 1 - a1, so the gain at Nyquist is exactly 1.
constexpr float pf1B0 = 0.9988675f;
constexpr float pf1A1 = -0.997735f;

constexpr BiquadCoefficients pf2[3] = {
    //   b0          b1          b2          a1          a2
    {1.6164621f, -2.572722f, 0.9564333f, -1.7697096f, 0.777789f},   // Pf2_1
    {2.572722f, -0.4354323f, 0.0021099f, -0.7220579f, 0.0747263f},  // Pf2_2
    {2.572722f, 2.2266197f, 0.3051571f, 0.6462413f, 0.0037067f},    // Pf2_3
};

}  // namespace

void resetInputStage() {
    clearHistory(xPf1, yPf1);
    clearHistory(xGain, yGain);
    clearHistory(xPf2_1, yPf2_1);
    clearHistory(xPf2_2, yPf2_2);
    clearHistory(xPf2_3, yPf2_3);
}

void setupInputStage() {
    numPf1[0] = pf1B0;
    numPf1[1] = -pf1B0;
    denPf1[0] = pf1A1;
    loadNormalisedBiquad(pf2[0], numPf2_1, denPf2_1);
    loadNormalisedBiquad(pf2[1], numPf2_2, denPf2_2);
    loadNormalisedBiquad(pf2[2], numPf2_3, denPf2_3);
}

// Numerator minus denominator is (50.01 - 1) g (1 - z^-2) and the middle terms are shared, so the
// gain is 1 at DC and Nyquist for every g, and exactly 1 throughout at g = 0.
void updateGainStage(float g) {
    const float shared = std::fmaf(-1.90198f, g, 0.1111338f);
    numGain[0] = std::fmaf(50.01f, g, 1.133787f);
    numGain[1] = shared;
    numGain[2] = std::fmaf(-48.10802f, g, -1.022653f);
    denGain[0] = g + 1.133787f;
    denGain[1] = shared;
    denGain[2] = std::fmaf(0.90198f, g, -1.022653f);
}

float limitInput(float v) {
    if (std::fabs(v) <= inputLimit) return v;
    if (!std::isfinite(v)) return 0.0f;
    return v > 0.0f ? inputLimit : -inputLimit;
}

void loadFrontStage(FrontStageRun& run) {
    loadHistory(run.Pf1, xPf1, yPf1);
    loadHistory(run.Gain, xGain, yGain);
}

void loadInputStage(InputStageRun& run) {
    loadFrontStage(run.front);
    loadFixedBiquad(run.Pf2_1, KV_SECTION(Pf2_1));
    loadFixedBiquad(run.Pf2_2, KV_SECTION(Pf2_2));
    loadFixedBiquad(run.Pf2_3, KV_SECTION(Pf2_3));
}

void storeFrontStage(const FrontStageRun& run, int phase) {
    storeHistory(run.Pf1, xPf1, yPf1, phase);
    storeHistory(run.Gain, xGain, yGain, phase);
}

void storeInputStage(const InputStageRun& run, int phase) {
    storeFrontStage(run.front, phase);
    storeHistory(run.Pf2_1.h, xPf2_1, yPf2_1, phase);
    storeHistory(run.Pf2_2.h, xPf2_2, yPf2_2, phase);
    storeHistory(run.Pf2_3.h, xPf2_3, yPf2_3, phase);
}

template <int phase>
float frontStage(FrontStageRun& run, float v) {
    v = limitInput(v);
    v = normalisedFirstOrder<phase>(KV_RUN_SECTION(run, Pf1), v);
    return scaledBiquad<phase>(KV_RUN_SECTION(run, Gain), v);
}
template float frontStage<0>(FrontStageRun& run, float v);
template float frontStage<1>(FrontStageRun& run, float v);

template <int phase>
float inputStage(InputStageRun& run, float v) {
    v = frontStage<phase>(run.front, v);
    v = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Pf2_1), v);
    v = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Pf2_2), v);
    return normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Pf2_3), v);
}
template float inputStage<0>(InputStageRun& run, float v);
template float inputStage<1>(InputStageRun& run, float v);

float inputStage(float v) {
    InputStageRun run;
    loadInputStage(run);
    const float out = inputStage<0>(run, v);
    storeInputStage(run, 1);
    return out;
}
