#pragma once

#include "targets/x86-64-v3/biquad_wavefront.h"

#if defined(KV_VECTOR_LANES)

#include "dsp/input_stage.h"
#include "dsp/output_stage.h"

inline namespace KV_VECTOR_ISA {

// The chain's normalised biquads whose coefficients never change, as one wavefront for the
// pipelined frame loop: the voicing run in the first lanes, fed by Level, and the pre-clip run in
// the lanes after it, fed by the gain stage. A frame's result from the last section of a run comes
// one step per further section after it went into the run's first.
inline constexpr int firstPreClipLane = voicingSections;
static_assert(voicingSections + preClipSections <= wavefrontLanes);

void loadFixedBiquads(BiquadWavefront& w);
void storeFixedBiquads(const BiquadWavefront& w);

inline void stepFixedBiquads(BiquadWavefront& w, float fromLevel, float fromGain) {
    stepWavefront<firstPreClipLane>(w, fromLevel, fromGain);
}
// Only the lanes set in `taking` step.
inline void stepFixedBiquads(BiquadWavefront& w, float fromLevel, float fromGain, LaneMask taking) {
    stepWavefront<firstPreClipLane>(w, fromLevel, fromGain, taking);
}

// The same, each half of the lanes stepping as told.
template <HalfStep lo, HalfStep hi>
void stepFixedBiquadHalves(BiquadWavefront& w, float fromLevel, float fromGain, LaneMask taking) {
    stepWavefrontHalves<firstPreClipLane, lo, hi>(w, fromLevel, fromGain, taking);
}
// The voicing run fills lanes 0..7 and more; the pre-clip run lies in lanes 8..15.
static_assert(voicingSections >= 8 && firstPreClipLane >= 8);

// Each lane's section's histories, in lane order.
struct SectionHistories {
    float (*x)[3];
    float (*y)[3];
};
#define KV_SECTION_HISTORIES(group, S, ...) SectionHistories{&x##S, &y##S},
inline constexpr SectionHistories fixedBiquadHistories[] = {
    KV_VOICING_SECTIONS(KV_SECTION_HISTORIES) KV_PRE_CLIP_SECTIONS(KV_SECTION_HISTORIES)};
#undef KV_SECTION_HISTORIES
inline constexpr int fixedBiquadLanes = voicingSections + preClipSections;

// One lane's histories back into its section's arrays, slot 0 holding the newest value as slot 1
// does: for a lane that has taken its last frame of the call while others go on.
template <int lane>
void storeFixedBiquadLane(const BiquadWavefront& w) {
    static_assert(lane >= 0 && lane < fixedBiquadLanes);
    float(&x)[3] = *fixedBiquadHistories[lane].x;
    float(&y)[3] = *fixedBiquadHistories[lane].y;
    x[0] = x[1] = laneValue<lane>(w.x1);
    x[2] = laneValue<lane>(w.x2);
    y[0] = y[1] = laneValue<lane>(w.y1);
    y[2] = laneValue<lane>(w.y2);
}

// The last voicing section's newest output, scaled by 4.8.
inline float voicingOutput(const BiquadWavefront& w) {
    return wavefrontOutput<voicingSections - 1>(w) * outputScale;
}
// The last pre-clip section's newest output.
inline float preClipOutput(const BiquadWavefront& w) {
    return wavefrontOutput<firstPreClipLane + preClipSections - 1>(w);
}

}  // namespace KV_VECTOR_ISA

#endif
