#pragma once

#include <cstdint>

#include "knobs/knob_state.h"
#include "knobs/numbers.h"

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

// Moves v by s towards t; the step that would reach or pass t lands exactly on t. Towards a higher
// t that is min(v + s, t); towards a lower one v - s where that lies above t, else t (a select, not
// a maximum, so that +0 from the step gives way to a t of -0), which at t gives t. Knob values are
// never NaN.
template <typename F>
F stepToward(F v, F t, F s) {
    if (alreadyAt(v, t)) return t;
    return either(
        greater(t, v), [&] { return atMost(v + s, t); },
        [&] {
            const F down = v - s;
            return choose(greater(down, t), down, t);
        });
}

// Init: the block's mapped values straight into the smoothed values; the targets are left alone.
void setSmoothedKnobs(const KnobValues& k);
// Process: gain and master targets from the block, then the per-call tone step. Returns whether
// the tone values moved, in which case the caller recomputes the tone stack.
bool setTargetsAndStepTone(const KnobValues& k);
// Per frame, first in the frame, on any number type. Returns whether gain is held at its target,
// where the gain-stage coefficients stay as they are. The test follows the step: the landing step
// itself updates nothing.
template <typename F>
auto stepGain(F& gain, F target) {
    gain = stepToward(gain, target, F(gainStepSize));
    return equal(gain, target);
}

// Per frame, after the gain step: update(M) for the stepped master M, unless master was already
// at its target, where it keeps its value (which may be the other zero than the target's) and
// the places update sets keep theirs. The test precedes the step: every moving step updates, the
// landing one included.
template <typename F, typename Update, typename... Places>
void stepMaster(F& master, F target, Update update, Places&... places) {
    const auto held = equal(master, target);
    unlessHeld(
        held,
        [&] {
            master = stepToward(master, target, F(masterStepSize));
            update(master);
        },
        master, places...);
}

// The same on the file-scope knob state; each returns whether the coefficients are due for the
// new value.
inline bool stepGain() {
    return !stepGain(knobGainOld, knobGain);
}

inline bool stepMaster() {
    bool due = false;
    stepMaster(knobMasterOld, knobMaster, [&](float) { due = true; });
    return due;
}
