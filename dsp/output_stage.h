#pragma once

#include "dsp/sections.h"

// End of the chain: master level Level, scale by 0.05, voicing biquads Post1..Post10, scale by 4.8.

extern float numLevel[2], denLevel[2], xLevel[2], yLevel[2];
extern float numPost1[3], denPost1[2], xPost1[3], yPost1[3];
extern float numPost2[3], denPost2[2], xPost2[3], yPost2[3];
extern float numPost3[3], denPost3[2], xPost3[3], yPost3[3];
extern float numPost4[3], denPost4[2], xPost4[3], yPost4[3];
extern float numPost5[3], denPost5[2], xPost5[3], yPost5[3];
extern float numPost6[3], denPost6[2], xPost6[3], yPost6[3];
extern float numPost7[3], denPost7[2], xPost7[3], yPost7[3];
extern float numPost8[3], denPost8[2], xPost8[3], yPost8[3];
extern float numPost9[3], denPost9[2], xPost9[3], yPost9[3];
extern float numPost10[3], denPost10[2], xPost10[3], yPost10[3];

// The scales after Level and after Post10.
inline constexpr float levelScale = 0.05f;
inline constexpr float outputScale = 4.8f;

void resetOutputStage();
void setupOutputStage();
// numLevel / denLevel from the smoothed master M (0..1).
void updateLevel(float M);
// The same at initialisation, where numLevel is formed from the master knob value on 0..100.
void initLevel(float masterKnob, float M);

// The eleven sections' histories while a Process call runs.
struct OutputStageRun {
    History<float, 1> Level;
    FixedBiquadRun Post1, Post2, Post3, Post4, Post5, Post6, Post7, Post8, Post9, Post10;
};
void loadOutputStage(OutputStageRun& run);
// phase: that of the frame that would come next (see History).
void storeOutputStage(const OutputStageRun& run, int phase);

template <int phase>
float outputStage(OutputStageRun& run, float v);

// Level and the 0.05 after it on their own, with Level's history while a call runs.
void loadLevel(History<float, 1>& level);
void storeLevel(const History<float, 1>& level);
float levelStage(History<float, 1>& level, float v);

// The same for a single frame, on the file-scope state.
float outputStage(float v);
