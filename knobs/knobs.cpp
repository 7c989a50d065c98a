/*
 * Turns limited knob positions into the 0..1 values the signal chain uses, and holds the smoothed
 * state. Init jumps that state to the mapped values. Each Process call sets new gain and master
 * targets, which the frame loop approaches, and moves the tone values itself.
 */
#include "knobs/knobs.h"

#include "knobs/tapers.h"

#define KV_DEFINE_KNOB_STATE(name) float name;
KV_KNOB_STATE(KV_DEFINE_KNOB_STATE)
#undef KV_DEFINE_KNOB_STATE

namespace {

float limitKnob(float v) {
    // NaN fails both comparisons and so ends at 0.
    return v > 100.0f ? 100.0f : (v >= 0.0f ? v : 0.0f);
}

}  // namespace

KnobValues limitKnobs(const KnobValues& block) {
    return {limitKnob(block.gain), limitKnob(block.master), limitKnob(block.bass),
            limitKnob(block.middle), limitKnob(block.treble)};
}

int32_t knobIndex(float v) {
    return static_cast<int32_t>(v * 2.55f);
}

// Gain 50 gives index 127, hence (125 / 251)^4, stored as 0.0615.
float mapGain(float v) {
    return pow4[knobIndex(v)];
}
float mapMaster(float v) {
    return v * 0.01f;
}
float mapBass(float v) {
    return pow4[knobIndex(v)];
}
float mapMiddle(float v) {
    return v * 0.01f;
}
float mapTreble(float v) {
    return pow0_5[knobIndex(v)];
}

void setSmoothedKnobs(const KnobValues& k) {
    knobGainOld = mapGain(k.gain);
    knobMasterOld = mapMaster(k.master);
    knobBassOld = mapBass(k.bass);
    knobMiddleOld = mapMiddle(k.middle);
    knobTrebleOld = mapTreble(k.treble);
}

bool setTargetsAndStepTone(const KnobValues& k) {
    knobGain = mapGain(k.gain);
    knobMaster = mapMaster(k.master);
    const float bass = mapBass(k.bass);
    const float middle = mapMiddle(k.middle);
    const float treble = mapTreble(k.treble);
    // One unsettled value steps all three; stepToward leaves settled ones unchanged.
    if (knobBassOld == bass && knobTrebleOld == treble && knobMiddleOld == middle) return false;
    knobBassOld = stepToward(knobBassOld, bass, bassStepSize);
    knobMiddleOld = stepToward(knobMiddleOld, middle, middleStepSize);
    knobTrebleOld = stepToward(knobTrebleOld, treble, trebleStepSize);
    return true;
}
