#include "dsp/output_stage.h"

#include <cmath>

#include "dsp/sections.h"

float numLevel[2], denLevel[2], xLevel[2], yLevel[2];
float numPost1[3], denPost1[2], xPost1[3], yPost1[3];
float numPost2[3], denPost2[2], xPost2[3], yPost2[3];
float numPost3[3], denPost3[2], xPost3[3], yPost3[3];
float numPost4[3], denPost4[2], xPost4[3], yPost4[3];
float numPost5[3], denPost5[2], xPost5[3], yPost5[3];
float numPost6[3], denPost6[2], xPost6[3], yPost6[3];
float numPost7[3], denPost7[2], xPost7[3], yPost7[3];
float numPost8[3], denPost8[2], xPost8[3], yPost8[3];
float numPost9[3], denPost9[2], xPost9[3], yPost9[3];
float numPost10[3], denPost10[2], xPost10[3], yPost10[3];

namespace {

constexpr BiquadCoefficients post[10] = {
    //   b0          b1           b2          a1           a2
    {0.90881f, -1.648661f, 0.7415408f, -1.9381077f, 0.9411501f},    // Post1
    {0.8556905f, -1.648661f, 0.7950282f, -1.6146944f, 0.6260684f},  // Post2
    {0.8996902f, -1.648661f, 0.7580439f, -1.7501103f, 0.7531542f},  // Post3
    {1.1573911f, -1.648661f, 0.5771803f, -1.6082417f, 0.8288838f},  // Post4
    {1.0340165f, -1.648661f, 0.8349365f, -0.6307761f, 0.1753432f},  // Post5
    {1.648661f, -1.4489939f, 0.4815875f, -1.7035522f, 0.7278285f},  // Post6
    {1.648661f, -0.4045728f, 0.3376267f, 0.0829509f, 0.0390883f},   // Post7
    {1.648661f, 0.4728335f, 0.151744f, 0.0582444f, 0.0019888f},     // Post8
    {0.1114706f, 0.102254f, 0.0255754f, 0.999909f, 0.2296804f},     // Post9
    {1.0594034f, 1.648661f, 0.6226944f, 1.7703314f, 0.7840467f},    // Post10
};

// Both denominator coefficients depend on M only through M - M^2; the subtraction in denLevel[0]
// comes before the square is added.
void setLevelDenominator(float M) {
    denLevel[0] = (-0.4555491f - M) + M * M;
    denLevel[1] = std::fmaf(M - M * M, 0.9528902f, -0.02591322f);
}

}  // namespace

void resetOutputStage() {
    clearHistory(xLevel, yLevel);
    clearHistory(xPost1, yPost1);
    clearHistory(xPost2, yPost2);
    clearHistory(xPost3, yPost3);
    clearHistory(xPost4, yPost4);
    clearHistory(xPost5, yPost5);
    clearHistory(xPost6, yPost6);
    clearHistory(xPost7, yPost7);
    clearHistory(xPost8, yPost8);
    clearHistory(xPost9, yPost9);
    clearHistory(xPost10, yPost10);
}

void setupOutputStage() {
    loadNormalisedBiquad(post[0], numPost1, denPost1);
    loadNormalisedBiquad(post[1], numPost2, denPost2);
    loadNormalisedBiquad(post[2], numPost3, denPost3);
    loadNormalisedBiquad(post[3], numPost4, denPost4);
    loadNormalisedBiquad(post[4], numPost5, denPost5);
    loadNormalisedBiquad(post[5], numPost6, denPost6);
    loadNormalisedBiquad(post[6], numPost7, denPost7);
    loadNormalisedBiquad(post[7], numPost8, denPost8);
    loadNormalisedBiquad(post[8], numPost9, denPost9);
    loadNormalisedBiquad(post[9], numPost10, denPost10);
}

// numLevel[0] = numLevel[1] puts a zero at Nyquist for every M.
void updateLevel(float M) {
    const float b = M * -0.2355491f;
    numLevel[0] = b;
    numLevel[1] = b;
    setLevelDenominator(M);
}

void initLevel(float masterKnob, float M) {
    const float b = masterKnob * -0.002355491f;
    numLevel[0] = b;
    numLevel[1] = b;
    setLevelDenominator(M);
}

void loadOutputStage(OutputStageRun& run) {
    loadHistory(run.Level, xLevel, yLevel);
    loadFixedBiquad(run.Post1, KV_SECTION(Post1));
    loadFixedBiquad(run.Post2, KV_SECTION(Post2));
    loadFixedBiquad(run.Post3, KV_SECTION(Post3));
    loadFixedBiquad(run.Post4, KV_SECTION(Post4));
    loadFixedBiquad(run.Post5, KV_SECTION(Post5));
    loadFixedBiquad(run.Post6, KV_SECTION(Post6));
    loadFixedBiquad(run.Post7, KV_SECTION(Post7));
    loadFixedBiquad(run.Post8, KV_SECTION(Post8));
    loadFixedBiquad(run.Post9, KV_SECTION(Post9));
    loadFixedBiquad(run.Post10, KV_SECTION(Post10));
}

void storeOutputStage(const OutputStageRun& run, int phase) {
    storeHistory(run.Level, xLevel, yLevel, phase);
    storeHistory(run.Post1.h, xPost1, yPost1, phase);
    storeHistory(run.Post2.h, xPost2, yPost2, phase);
    storeHistory(run.Post3.h, xPost3, yPost3, phase);
    storeHistory(run.Post4.h, xPost4, yPost4, phase);
    storeHistory(run.Post5.h, xPost5, yPost5, phase);
    storeHistory(run.Post6.h, xPost6, yPost6, phase);
    storeHistory(run.Post7.h, xPost7, yPost7, phase);
    storeHistory(run.Post8.h, xPost8, yPost8, phase);
    storeHistory(run.Post9.h, xPost9, yPost9, phase);
    storeHistory(run.Post10.h, xPost10, yPost10, phase);
}

void loadLevel(History<float, 1>& level) {
    loadHistory(level, xLevel, yLevel);
}

void storeLevel(const History<float, 1>& level) {
    storeHistory(level, xLevel, yLevel, 0);
}

float levelStage(History<float, 1>& level, float v) {
    return scaledFirstOrder(numLevel, denLevel, level, v) * levelScale;
}

template <int phase>
float outputStage(OutputStageRun& run, float v) {
    float w = levelStage(run.Level, v);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post1), w);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post2), w);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post3), w);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post4), w);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post5), w);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post6), w);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post7), w);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post8), w);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post9), w);
    w = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, Post10), w);
    return w * outputScale;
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
