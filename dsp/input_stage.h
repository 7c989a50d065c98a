#pragma once

#include "dsp/sections.h"

// Front of the chain: DC-blocking high-pass Pf1, gain-dependent stage Gain, then the fixed pre-clip
// biquads (the front and pre-clip runs of dsp/section_table.h).

KV_INPUT_STAGE_SECTIONS(KV_DECLARE_SECTION)

// Input samples are limited to where no stage ahead of the clipper can overflow: the pre-clip
// chain's largest gain, the L1 norm of its impulse response (3319, at g = 1), times this limit
// stays ten times below the largest float, a margin for the sections' partial sums and for the gain
// stage's movement. A NaN or infinite sample carries no level and is taken as silence.
inline constexpr float inputLimit = 1e34f;
// Without a branch: held within the limit, then 0 where it was infinite or NaN.
template <typename F>
F limitInput(F v) {
    const F held = atLeast(atMost(v, F(inputLimit)), F(-inputLimit));
    return choose(infiniteOrNaN(v), F(0.0f), held);
}

void resetInputStage();
void setupInputStage();
// numGain / denGain as linear functions of the smoothed gain g (0..1): each coefficient is
// offset + slope g, denGain[0] being g + b0Offset and denGain[1] the shared middle term.
namespace gainLines {
inline constexpr float b0Slope = 50.01f;
inline constexpr float b0Offset = 1.133787f;
inline constexpr float sharedSlope = -1.90198f;
inline constexpr float sharedOffset = 0.1111338f;
inline constexpr float b2Slope = -48.10802f;
inline constexpr float b2Offset = -1.022653f;
inline constexpr float a2Slope = 0.90198f;
}  // namespace gainLines
// Numerator minus denominator is (50.01 - 1) g (1 - z^-2) and the middle terms are shared, so the
// gain is 1 at DC and Nyquist for every g, and exactly 1 throughout at g = 0.
template <typename T>
void setGainStage(T (&num)[3], T (&den)[3], T g) {
    using namespace gainLines;
    const T shared = fused(T(sharedSlope), g, T(sharedOffset));
    num[0] = fused(T(b0Slope), g, T(b0Offset));
    num[1] = shared;
    num[2] = fused(T(b2Slope), g, T(b2Offset));
    den[0] = g + T(b0Offset);
    den[1] = shared;
    den[2] = fused(T(a2Slope), g, T(b2Offset));
}
void updateGainStage(float g);

// The front's histories while a Process call runs, and those of the whole stage.
struct FrontStageRun {
    KV_FRONT_SECTIONS(KV_HISTORY_MEMBER)
};
struct InputStageRun {
    FrontStageRun front;
    KV_PRE_CLIP_SECTIONS(KV_FIXED_BIQUAD_MEMBER)
};
void loadInputStage(InputStageRun& run);
void loadFrontStage(FrontStageRun& run);
// phase: that of the frame that would come next (see History).
void storeInputStage(const InputStageRun& run, int phase);
void storeFrontStage(const FrontStageRun& run, int phase);

// Limits v, then runs it through the stage's sections.
template <int phase>
float inputStage(InputStageRun& run, float v);
// Its front on its own: limits v, then runs it through Pf1 and Gain.
template <int phase>
float frontStage(FrontStageRun& run, float v);
// The same for a single frame, on the file-scope state.
float inputStage(float v);

// The pre-clip run on its own, on a run holding its sections in any number type.
template <int phase, typename Run, typename T>
T preClipStep(Run& run, T v) {
    KV_PRE_CLIP_SECTIONS(KV_STEP_FIXED_BIQUAD)
    return v;
}

// The front and the whole stage in any number type: Pf1's and Gain's coefficients as given, their
// histories in the front's run (Pf1, Gain) and the pre-clip sections in the stage's.
template <int phase, typename T, typename Front>
T frontStage(const T (&numPf1)[2], const T (&denPf1)[1], const T (&numGain)[3],
             const T (&denGain)[3], Front& front, T v) {
    v = limitInput(v);
    v = normalisedFirstOrder<phase>(numPf1, denPf1, front.Pf1, v);
    return scaledBiquad<phase>(numGain, denGain, front.Gain, v);
}

template <int phase, typename T, typename Run>
T inputStage(const T (&numPf1)[2], const T (&denPf1)[1], const T (&numGain)[3],
             const T (&denGain)[3], Run& run, T v) {
    return preClipStep<phase>(run,
                              frontStage<phase>(numPf1, denPf1, numGain, denGain, run.front, v));
}
