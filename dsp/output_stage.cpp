#include "dsp/output_stage.h"

#include <cmath>
#include <iterator>

#include "dsp/sections.h"

KV_OUTPUT_STAGE_SECTIONS(KV_SECTION_OBJECTS)

namespace {

// In the order of the voicing run.
constexpr BiquadCoefficients post[] = {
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
static_assert(std::size(post) == voicingSections);

// Both denominator coefficients depend on M only through M - M^2; the subtraction in denLevel[0]
// comes before the square is added.
void setLevelDenominator(float M) {
    using namespace levelLines;
    denLevel[0] = (a0Offset - M) + M * M;
    denLevel[1] = std::fmaf(M - M * M, a1Slope, a1Offset);
}

}  // namespace

void resetOutputStage() {
    KV_OUTPUT_STAGE_SECTIONS(KV_CLEAR_SECTION)
}

void setupOutputStage() {
    const BiquadCoefficients* coefficients = post;
    KV_VOICING_SECTIONS(KV_SET_FIXED_COEFFICIENTS)
}

// numLevel[0] = numLevel[1] puts a zero at Nyquist for every M.
void updateLevel(float M) {
    const float b = M * levelLines::bSlope;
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
