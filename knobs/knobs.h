#pragma once

#include <cstdint>

#include "knobs/knob_state.h"

// Knob values arrive on 0..100; everything here is on 0..1. Gain and master are stepped once per
// processed frame, the three tone values once per Process call. All comparisons are exact.

#define KV_DECLARE_KNOB_STATE(name) extern float name;
KV_KNOB_STATE(KV_DECLARE_KNOB_STATE)
#undef KV_DECLARE_KNOB_STATE

inline constexpr float gainStepSize = 0.0001f;
inline constexpr float masterStepSize = 0.0001f;
inline constexpr float bassStepSize = 0.004f;
inline constexpr float middleStepSize = 0.004f;
inline constexpr float trebleStepSize = 0.002f;

// The five knob values of a block, limited to 0..100 (NaN taken as 0) so that no table is indexed
// out of range and no coefficient formula leaves the range where its denominator stays clear of 0.
struct KnobValues {
    float gain, master, bass, middle, treble;
};

KnobValues limitKnobs(const KnobValues& block);

// Truncation of v * 2.55 towards zero: 0..100 gives 0..255.
int32_t knobIndex(float v);

float mapGain(float v);
float mapMaster(float v);
float mapBass(float v);
float mapMiddle(float v);
float mapTreble(float v);

// Moves v by s towards t; the step that would reach or pass t lands exactly on t.
inline float stepToward(float v, float t, float s) {
    if (v == t) return t;
    if (t > v) {
        const float w = v + s;
        return w >= t ? t : w;
    }
    const float w = v - s;
    return w <= t ? t : w;
}

// Init: the block's mapped values straight into the smoothed values; the targets are left alone.
void setSmoothedKnobs(const KnobValues& k);
// Process: gain and master targets from the block, then the per-call tone step. Returns whether
// the tone values moved, in which case the caller recomputes the tone stack.
bool setTargetsAndStepTone(const KnobValues& k);
// Per frame, first in the frame. Returns whether the gain-stage coefficients are due for
// knobGainOld. The test follows the step: the landing step itself updates nothing.
inline bool stepGain() {
    knobGainOld = stepToward(knobGainOld, knobGain, gainStepSize);
    return knobGainOld != knobGain;
}

// Per frame, after the gain step. Returns whether the level coefficients are due for
// knobMasterOld. The test precedes the step: every moving step updates, the landing one included.
inline bool stepMaster() {
    if (knobMasterOld == knobMaster) return false;
    knobMasterOld = stepToward(knobMasterOld, knobMaster, masterStepSize);
    return true;
}
