/*
 * Checks how each knob's smoothed value moves towards its target and which of those moves rewrite
 * the coefficients behind it. A row of a table names a Knob, and small switches turn that into the
 * module's live value, its mapping, its coefficient group and its update function. Each test
 * starts from init, since all of them share the module's global state, and then calls the module's
 * Process. The step helper reduces such a call to a single smoothing step and reports the value
 * before and after it and whether the coefficients were rewritten.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/knob_table/knob_table.h"
#include "tests/support/module_state.h"

namespace {

using namespace kestrovaine::test;

enum class Knob { gain, master, bass, middle, treble };

// Returns a reference to the module's live variable, so a read after a Process call sees the
// stepped value. The return after the switch serves only a value outside the enumerators.
float& smoothed(Knob k) {
    switch (k) {
        case Knob::gain:
            return knobGainOld;
        case Knob::master:
            return knobMasterOld;
        case Knob::bass:
            return knobBassOld;
        case Knob::middle:
            return knobMiddleOld;
        case Knob::treble:
            return knobTrebleOld;
    }
    return knobGainOld;
}

// The target that a knob position stands for, taken from the module's own mapping so the test
// holds no second copy of it.
float mapped(Knob k, float v) {
    switch (k) {
        case Knob::gain:
            return mapGain(v);
        case Knob::master:
            return mapMaster(v);
        case Knob::bass:
            return mapBass(v);
        case Knob::middle:
            return mapMiddle(v);
        case Knob::treble:
            return mapTreble(v);
    }
    return 0.0f;
}

// Gain and master step once for each processed frame, the tone values once per call even when the
// call has no frames.
bool perFrame(Knob k) {
    return k == Knob::gain || k == Knob::master;
}

// Bass, middle and treble drive one common group, so they share the default branch here and in
// recompute.
StateGroup updatedBy(Knob k) {
    switch (k) {
        case Knob::gain:
            return gainCoefficients();
        case Knob::master:
            return levelCoefficients();
        default:
            return toneStackCoefficients();
    }
}

// Recomputes the coefficients k drives as its update would for the smoothed value v.
void recompute(Knob k, float v) {
    // The tone update takes no argument and v is ignored for it: the smoothed tone values must
    // already stand at v when this is called.
    switch (k) {
        case Knob::gain:
            updateGainStage(v);
            return;
        case Knob::master:
            updateLevel(v);
            return;
        default:
            updateToneStack();
            return;
    }
}

// Knob and the host-side knob table list the knobs in the same order, that of KnobParams.
KnobParams block(Knob k, float value) {
    KnobParams p{50, 50, 50, 50, 50};
    // The table entry holds a pointer to a KnobParams member. The other four knobs stay at 50 in
    // both the starting and the target block, so only k moves.
    p.*kestrovaine::host::knobTable[static_cast<size_t>(k)].field = value;
    return p;
}

struct StepResult {
    float before;
    float after;
    bool updated;
};

// One smoothing step of k through the module's own Process: one processed frame for gain and
// master, one call with no frames for the tone values. Reports whether the update ran.
StepResult step(Knob k, const KnobParams& to) {
    const float before = smoothed(k);
    // The probe has to be in place before the call, so that an update shows even if it writes the
    // values that were there before.
    const CoefficientProbe probe(updatedBy(k));
    if (perFrame(k)) {
        std::vector<float> frame(2, 0.0f);
        process(frame, to);
    } else {
        processNoFrames(to);
    }
    const bool updated = probe.rewritten();
    EXPECT_TRUE(updated || probe.untouched()) << "coefficients only partly rewritten";
    // With no update the group is still as the probe left it, so the earlier coefficients are put
    // back for the steps that follow. After an update the new ones must stay.
    if (!updated) probe.restore();
    return {before, smoothed(k), updated};
}

// The fields from and to are knob positions from 0 to 100, while target is the smoothed value that
// the position to leads to.
struct Movement {
    const char* name;
    Knob knob;
    float from;
    float to;
    float target;
    // Rounding can add a step: master to 0.5 at 0.0001 a step would take 5000, but the sum is
    // still short of 0.5 then, and step 5001 lands.
    int steps;
    // Whether the step that reaches the target also rewrites the coefficients. For gain it does
    // not.
    bool landingUpdates;
};

// Counts are those of repeated single-precision addition under the step rule.
const Movement movements[] = {
    {"gain 0 to 1", Knob::gain, 0, 100, 1.0f, 10000, false},
    {"gain 10.5 to 10.6", Knob::gain, 10.5f, 10.6f, 0.0001f, 1, false},
    {"master 0 to 1", Knob::master, 0, 100, 1.0f, 10000, true},
    {"master 0 to 0.5", Knob::master, 0, 50, 0.5f, 5001, true},
    {"bass 0 to 1", Knob::bass, 0, 100, 1.0f, 250, true},
    {"middle 0 to 1", Knob::middle, 0, 100, 1.0f, 250, true},
    {"treble 0 to 1", Knob::treble, 0, 100, 1.0f, 501, true},
    {"treble 1 to 0", Knob::treble, 100, 0, 0.0f, 501, true},
};

TEST(Smoothing, StepCountsAndLandingRules) {
    for (const Movement& m : movements) {
        SCOPED_TRACE(m.name);
        init(block(m.knob, m.from));
        const KnobParams to = block(m.knob, m.to);
        const bool rising = m.target > smoothed(m.knob);
        int steps = 0;
        int updates = 0;
        StepResult last{};
        // The bound ends the loop for a value that never lands; the step count below then fails.
        while (smoothed(m.knob) != m.target && steps < 20000) {
            last = step(m.knob, to);
            ++steps;
            if (last.updated) ++updates;
            ASSERT_TRUE(rising ? (last.after > last.before && last.after <= m.target)
                               : (last.after < last.before && last.after >= m.target))
                << "step " << steps << " from " << last.before << " to " << last.after;
            // Short of the target every step must update, whatever the knob; only the landing step
            // may differ.
            if (last.after != m.target) {
                ASSERT_TRUE(last.updated) << "step " << steps;
            }
        }
        EXPECT_EQ(steps, m.steps);
        EXPECT_EQ(smoothed(m.knob), m.target);
        EXPECT_EQ(last.updated, m.landingUpdates);
        // Gain 0 to 1 takes 10000 steps but only 9999 updates, because its last step lands without
        // one.
        EXPECT_EQ(updates, m.landingUpdates ? steps : steps - 1);

        // The coefficients left behind: those of the target where the landing step updates,
        // those of the value one step before the target where it does not.
        const Snapshot left(updatedBy(m.knob));
        recompute(m.knob, m.landingUpdates ? m.target : last.before);
        EXPECT_EQ(left.changed(), "");
        if (!m.landingUpdates && steps > 1) {
            // Shows that the stale coefficients really differ from the target's, without which the
            // check above could not tell the two rules apart.
            recompute(m.knob, m.target);
            EXPECT_NE(left.changed(), "");
        }
        // The recomputations overwrote the live coefficients, so what Process left is put back
        // before the next step.
        left.restore();

        // One more step at the target must neither move the value nor update anything.
        const StepResult rest = step(m.knob, to);
        EXPECT_FALSE(rest.updated);
        EXPECT_EQ(rest.after, m.target);
    }
}

// The knob starts at from, takes stepsBefore steps towards toward, and is then sent to back.
struct Reversal {
    const char* name;
    Knob knob;
    float from;
    float toward;
    float back;
    int stepsBefore;
    float stepSize;
};

const Reversal reversals[] = {
    {"gain", Knob::gain, 0, 100, 0, 37, 0.0001f},
    {"master", Knob::master, 0, 100, 0, 37, 0.0001f},
    {"master to a target within one step", Knob::master, 0, 100, 0.36f, 37, 0.0001f},
    {"master falling", Knob::master, 100, 0, 100, 37, 0.0001f},
    {"bass", Knob::bass, 0, 100, 0, 20, 0.004f},
    {"treble falling", Knob::treble, 100, 0, 100, 30, 0.002f},
};

// A knob reversed in mid-movement turns back at once from where it stands and lands on the new
// target without passing it.
TEST(Smoothing, ReversalTurnsBackAtOnceWithNoOvershoot) {
    for (const Reversal& r : reversals) {
        SCOPED_TRACE(r.name);
        init(block(r.knob, r.from));
        for (int i = 0; i < r.stepsBefore; ++i) step(r.knob, block(r.knob, r.toward));
        const float reached = smoothed(r.knob);
        const KnobParams back = block(r.knob, r.back);
        const float target = mapped(r.knob, r.back);

        const bool rising = target > reached;
        // Where one full step would lead if no target were in the way.
        const float free = rising ? reached + r.stepSize : reached - r.stepSize;
        // A full step that would reach or pass the target is cut to land on it. Gain after 37
        // steps stands near 0.0037, so its first step back to 0 goes to about 0.0036 and is not
        // cut.
        const float first = (rising ? free >= target : free <= target) ? target : free;
        StepResult s = step(r.knob, back);
        EXPECT_EQ(s.after, first);
        int steps = 1;
        while (s.after != target && steps < 1000) {
            s = step(r.knob, back);
            ++steps;
            ASSERT_TRUE(rising ? (s.after > s.before && s.after <= target)
                               : (s.after < s.before && s.after >= target))
                << "step " << steps << " from " << s.before << " to " << s.after;
        }
        EXPECT_EQ(s.after, target);
        // The way back may take one step more than the way out, which leaves room for rounding in
        // the sums.
        EXPECT_LE(steps, r.stepsBefore + 1);
    }
}

TEST(Smoothing, OnlyTrebleDifferingStepsTrebleAloneOncePerCall) {
    init({30, 30, 50, 50, 50});
    const float bass = knobBassOld;
    const float middle = knobMiddleOld;
    const CoefficientProbe tone(toneStackCoefficients());
    const CoefficientProbe gainAndLevel(join({gainCoefficients(), levelCoefficients()}));
    std::vector<float> buffer = testSignal(64);
    process(buffer, {30, 30, 50, 50, 60});
    EXPECT_TRUE(sameBits(knobBassOld, bass));
    EXPECT_TRUE(sameBits(knobMiddleOld, middle));
    // The buffer has 64 frames, yet treble moves by a single step of 0.002 from 0.7057, its value
    // at knob 50.
    EXPECT_EQ(knobTrebleOld, 0.7057f + 0.002f);
    EXPECT_TRUE(tone.rewritten());
    EXPECT_TRUE(gainAndLevel.untouched());
    gainAndLevel.restore();

    // What Process wrote must equal a fresh tone update from the smoothed values as they now
    // stand.
    const Snapshot written(toneStackCoefficients());
    updateToneStack();
    EXPECT_EQ(written.changed(), "");
}

// The tone knobs stay at 50 while gain and master step through 64 frames, so any rewrite of the
// tone group would come from the wrong knob.
TEST(Smoothing, ToneAtRestUpdatesNothingWhileGainAndMasterMove) {
    init({30, 30, 50, 50, 50});
    const Snapshot toneKnobs(StateGroup{object("knobBassOld", knobBassOld),
                                        object("knobMiddleOld", knobMiddleOld),
                                        object("knobTrebleOld", knobTrebleOld)});
    const CoefficientProbe tone(toneStackCoefficients());
    std::vector<float> buffer = testSignal(64);
    process(buffer, {80, 70, 50, 50, 50});
    EXPECT_TRUE(tone.untouched());
    EXPECT_EQ(toneKnobs.changed(), "");
    tone.restore();
}

}  // namespace
