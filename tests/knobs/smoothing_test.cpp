/*
 * Checks how the current knob values move towards their targets: first the plain step function,
 * then the rules for gain, master and tone, which act on global pairs of a target and an Old
 * value. These globals outlive each test, so a test must set the ones it depends on before
 * stepping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "knobs/knobs.h"

namespace {

struct StepCase {
    float value;
    float target;
    float step;
    float next;
};

const StepCase stepCases[] = {
    {0.5f, 0.5f, 0.0001f, 0.5f},
    {0.0f, 1.0f, 0.0001f, 0.0001f},
    {0.3f, 1.0f, 0.004f, 0.3f + 0.004f},
    {0.3f, 0.0f, 0.004f, 0.3f - 0.004f},
    // Reaching the target exactly, and passing it, both land on it.
    {0.0f, 0.0001f, 0.0001f, 0.0001f},
    {0.0f, 0.00005f, 0.0001f, 0.00005f},
    {0.0001f, 0.0f, 0.0001f, 0.0f},
    {0.99f, 1.0f, 0.02f, 1.0f},
    {0.01f, 0.0f, 0.02f, 0.0f},
    {0.7057f, 0.7058f, 0.002f, 0.7058f},
};

TEST(StepRule, Cases) {
    for (const StepCase& c : stepCases) {
        EXPECT_EQ(stepToward(c.value, c.target, c.step), c.next)
            << c.value << " -> " << c.target << " by " << c.step;
    }
}

// Goes between every pair of targets, requiring strict progress at each step. The widest distance,
// 0 to 1 in steps of 0.0001, takes about 10000 steps, so the cap of 20000 only stops a walk that
// never lands.
TEST(StepRule, NeverOvershootsAndLandsExactly) {
    const float targets[] = {0.0f, 0.0615f, 0.5f, 0.7057f, 1.0f};
    for (float from : targets) {
        for (float to : targets) {
            float v = from;
            int steps = 0;
            while (v != to && steps < 20000) {
                const float next = stepToward(v, to, 0.0001f);
                ASSERT_TRUE(from < to ? (next > v && next <= to) : (next < v && next >= to))
                    << from << " -> " << to << " at " << v;
                v = next;
                ++steps;
            }
            EXPECT_EQ(v, to) << from << " -> " << to;
        }
    }
}

// The gain's update test follows its step, so its landing step updates nothing; the master's test
// precedes its step, so its landing step updates.
TEST(SmoothingRules, GainHalfwayTakes5001StepsAndItsLandingStepUpdatesNothing) {
    knobGainOld = 0.0f;
    knobGain = 0.5f;
    int steps = 0;
    // Starts as true so that the final check passes only if the landing step itself returned
    // false.
    bool landingUpdated = true;
    while (knobGainOld != knobGain) {
        const bool updated = stepGain();
        ++steps;
        if (knobGainOld == knobGain) {
            landingUpdated = updated;
        } else {
            ASSERT_TRUE(updated) << "step " << steps;
        }
    }
    // Exact arithmetic would need 0.5 / 0.0001 = 5000 steps. Rounding in the running sum leaves
    // the value just short, and one more, shortened step lands on the target.
    EXPECT_EQ(steps, 5001);
    EXPECT_FALSE(landingUpdated);
    EXPECT_FALSE(stepGain());
    EXPECT_EQ(knobGainOld, 0.5f);
}

TEST(SmoothingRules, MasterLandingStepUpdatesAndRestUpdatesNothing) {
    knobMasterOld = 0.0f;
    knobMaster = 0.5f;
    int steps = 0;
    while (knobMasterOld != knobMaster) {
        ASSERT_TRUE(stepMaster()) << "step " << steps;
        ++steps;
    }
    EXPECT_EQ(steps, 5001);
    EXPECT_FALSE(stepMaster());
    EXPECT_EQ(knobMasterOld, 0.5f);
}

TEST(SmoothingRules, GainAtRestStillWritesAndUpdatesNothing) {
    knobGainOld = 0.25f;
    knobGain = 0.25f;
    EXPECT_FALSE(stepGain());
    EXPECT_EQ(knobGainOld, 0.25f);
}

// The last three block values are bass, middle and treble. Bass and middle move by 0.004 per call
// and treble by 0.002, so treble going from 0.7057 towards 0.7756 first reaches 0.7077.
TEST(SmoothingRules, ToneStepsEachValueOnItsOwnAndReportsMovement) {
    knobBassOld = 0.0615f;
    knobMiddleOld = 0.5f;
    knobTrebleOld = 0.7057f;
    // Only the treble differs: bass and middle stay where they are.
    EXPECT_TRUE(setTargetsAndStepTone({0, 0, 50, 50, 60}));
    EXPECT_EQ(knobBassOld, 0.0615f);
    EXPECT_EQ(knobMiddleOld, 0.5f);
    EXPECT_EQ(knobTrebleOld, 0.7057f + 0.002f);

    // At rest: nothing moves and nothing is due.
    knobTrebleOld = 0.7756f;
    EXPECT_FALSE(setTargetsAndStepTone({0, 0, 50, 50, 60}));
    EXPECT_EQ(knobTrebleOld, 0.7756f);

    // Each by its own step size, in either direction.
    EXPECT_TRUE(setTargetsAndStepTone({0, 0, 0, 100, 0}));
    EXPECT_EQ(knobBassOld, 0.0615f - 0.004f);
    EXPECT_EQ(knobMiddleOld, 0.5f + 0.004f);
    EXPECT_EQ(knobTrebleOld, 0.7756f - 0.002f);
}

// The call sets the gain and master targets but leaves their Old values alone; those move through
// stepGain and stepMaster.
TEST(SmoothingRules, ProcessTargetsComeFromTheBlock) {
    knobGainOld = 0.0f;
    knobMasterOld = 0.0f;
    setTargetsAndStepTone({50, 50, 50, 50, 50});
    EXPECT_EQ(knobGain, 0.0615f);
    EXPECT_EQ(knobMaster, 0.5f);
    EXPECT_EQ(knobGainOld, 0.0f);
    EXPECT_EQ(knobMasterOld, 0.0f);
}

}  // namespace
