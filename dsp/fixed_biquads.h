#pragma once

#include "dsp/biquad_wavefront.h"

#if defined(KV_VECTOR_LANES)

#include "dsp/output_stage.h"

inline namespace KV_VECTOR_ISA {

// The chain's thirteen normalised biquads whose coefficients never change, as one wavefront for the
// pipelined frame loop: Post1..Post10 in lanes 0..9, fed by Level, and Pf2_1..Pf2_3 in lanes
// 10..12, fed by the gain stage. A frame's Pf2_3 result comes two steps after it went into Pf2_1,
// its Post10 result nine steps after it went into Post1.
inline constexpr int voicingSections = 10;
inline constexpr int firstPf2Lane = voicingSections;
inline constexpr int pf2Sections = 3;

void loadFixedBiquads(BiquadWavefront& w);
void storeFixedBiquads(const BiquadWavefront& w);

inline void stepFixedBiquads(BiquadWavefront& w, float fromLevel, float fromGain) {
    stepWavefront<firstPf2Lane>(w, fromLevel, fromGain);
}
// Only the lanes set in `taking` step.
inline void stepFixedBiquads(BiquadWavefront& w, float fromLevel, float fromGain, LaneMask taking) {
    stepWavefront<firstPf2Lane>(w, fromLevel, fromGain, taking);
}

// Post10's newest output, scaled by 4.8.
inline float voicingOutput(const BiquadWavefront& w) {
    return wavefrontOutput<voicingSections - 1>(w) * outputScale;
}
// Pf2_3's newest output.
inline float pf2Output(const BiquadWavefront& w) {
    return wavefrontOutput<firstPf2Lane + pf2Sections - 1>(w);
}

}  // namespace KV_VECTOR_ISA

#endif
