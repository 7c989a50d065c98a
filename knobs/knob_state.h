#pragma once

// The knobs' state objects, as the image's symbols name them: the targets of the two knobs stepped
// every frame, then the five smoothed values. knobs.h declares them and knobs.cpp defines them
// from these lists, and inspect and the tests name them from here.
#define KV_KNOB_TARGETS(X) X(knobGain) X(knobMaster)
#define KV_SMOOTHED_KNOBS(X) \
    X(knobGainOld) X(knobMasterOld) X(knobBassOld) X(knobMiddleOld) X(knobTrebleOld)
#define KV_KNOB_STATE(X) KV_KNOB_TARGETS(X) KV_SMOOTHED_KNOBS(X)

#define KV_KNOB_SYMBOL(name) #name,
inline constexpr const char* knobStateSymbols[] = {KV_KNOB_STATE(KV_KNOB_SYMBOL)};
#undef KV_KNOB_SYMBOL
