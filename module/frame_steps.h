#pragma once

#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "knobs/knobs.h"

// Gain's and master's steps before a frame, each with the coefficients that follow it, on any
// number type: no coefficient changes once the knob is at its target.
template <typename F>
void stepGainStage(F& gain, F target, F (&num)[3], F (&den)[3]) {
    const auto held = stepGain(gain, target);
    unlessHeld(
        held, [&] { setGainStage(num, den, gain); }, num, den);
}

template <typename F>
void stepLevel(F& master, F target, F (&num)[2], F (&den)[2]) {
    stepMaster(
        master, target, [&](F M) { setLevel(num, den, M); }, num, den);
}
