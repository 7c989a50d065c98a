#pragma once

#include "dsp/sections.h"

// End of the chain: master level Level, scale by 0.05, the fixed voicing biquads, scale by 4.8
// (the level and voicing runs of dsp/section_table.h).

KV_OUTPUT_STAGE_SECTIONS(KV_DECLARE_SECTION)

// The scales after Level and after the last voicing section.
inline constexpr float levelScale = 0.05f;
inline constexpr float outputScale = 4.8f;

void resetOutputStage();
void setupOutputStage();
// numLevel / denLevel from the smoothed master M (0..1): numLevel[0] = numLevel[1] = bSlope M,
// denLevel[0] = (a0Offset - M) + M^2, denLevel[1] = fma(M - M^2, a1Slope, a1Offset).
namespace levelLines {
inline constexpr float bSlope = -0.2355491f;
inline constexpr float a0Offset = -0.4555491f;
inline constexpr float a1Slope = 0.9528902f;
inline constexpr float a1Offset = -0.02591322f;
}  // namespace levelLines
// Both denominator coefficients depend on M only through M - M^2; the subtraction in den[0] comes
// before the square is added.
template <typename T>
void setLevelDenominator(T (&den)[2], T M) {
    using namespace levelLines;
    den[0] = (T(a0Offset) - M) + M * M;
    den[1] = fused(M - M * M, T(a1Slope), T(a1Offset));
}
// num[0] = num[1] puts a zero at Nyquist for every M.
template <typename T>
void setLevel(T (&num)[2], T (&den)[2], T M) {
    const T b = M * T(levelLines::bSlope);
    num[0] = b;
    num[1] = b;
    setLevelDenominator(den, M);
}
void updateLevel(float M);
// The same at initialisation, where numLevel is formed from the master knob value on 0..100.
void initLevel(float masterKnob, float M);

// The stage's histories while a Process call runs.
struct OutputStageRun {
    KV_LEVEL_SECTIONS(KV_HISTORY_MEMBER)
    KV_VOICING_SECTIONS(KV_FIXED_BIQUAD_MEMBER)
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

// The voicing run on its own, on a run holding its sections in any number type.
template <int phase, typename Run, typename T>
T voicingStep(Run& run, T v) {
    KV_VOICING_SECTIONS(KV_STEP_FIXED_BIQUAD)
    return v;
}

// Level and its scale, and the whole stage, in any number type: Level's coefficients as given, its
// history (Level) and the voicing sections in the run.
template <typename T>
T levelStage(const T (&num)[2], const T (&den)[2], History<T, 1>& level, T v) {
    return scaledFirstOrder(num, den, level, v) * T(levelScale);
}

template <int phase, typename T, typename Run>
T outputStage(const T (&numLevel)[2], const T (&denLevel)[2], Run& run, T v) {
    return voicingStep<phase>(run, levelStage(numLevel, denLevel, run.Level, v)) * T(outputScale);
}
