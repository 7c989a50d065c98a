#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/module_state.h"

namespace {

using namespace kestrovaine::test;

const KnobParams initBlocks[] = {
    {0, 0, 0, 0, 0},       {100, 100, 100, 100, 100},
    {50, 50, 50, 50, 50},  {10.6f, 37.3f, 1.2f, 99.9f, 60},
    {73, 3, 88, 12, 0.5f},
};

// Coefficients written by Init equal those the update functions give for the smoothed values.
TEST(Init, MapsStraightAndWritesCoefficientsFromTheSmoothedValues) {
    for (const KnobParams& k : initBlocks) {
        SCOPED_TRACE(testing::Message() << k.gain << " " << k.master << " " << k.bass << " "
                                        << k.middle << " " << k.treble);
        init(k);
        EXPECT_EQ(knobGainOld, mapGain(k.gain));
        EXPECT_EQ(knobMasterOld, mapMaster(k.master));
        EXPECT_EQ(knobBassOld, mapBass(k.bass));
        EXPECT_EQ(knobMiddleOld, mapMiddle(k.middle));
        EXPECT_EQ(knobTrebleOld, mapTreble(k.treble));
        EXPECT_EQ(nonZero(histories()), "");

        const Snapshot written(
            join({gainCoefficients(), toneStackCoefficients(), levelCoefficients()}));
        updateGainStage(knobGainOld);
        updateToneStack();
        EXPECT_EQ(written.changed(), "");
        // The level numerator is formed from the knob value at Init; its denominator as ever.
        const float initNumerator = k.master * -0.002355491f;
        EXPECT_TRUE(sameBits(numLevel[0], initNumerator));
        EXPECT_TRUE(sameBits(numLevel[1], initNumerator));
        const Snapshot denominator(StateGroup{object("denLevel", denLevel)});
        updateLevel(knobMasterOld);
        EXPECT_EQ(denominator.changed(), "");
        written.restore();
    }
}

TEST(Init, LeavesTheTargetsAlone) {
    init({0, 0, 0, 0, 0});
    std::vector<float> buffer = testSignal(4);
    process(buffer, {60, 70, 0, 0, 0});
    init({20, 20, 20, 20, 20});
    EXPECT_EQ(knobGain, mapGain(60));
    EXPECT_EQ(knobMaster, mapMaster(70));
}

// The Init-time numerator (knob value times -0.002355491) and the running one (M times -0.2355491)
// differ in the last bit for 40 whole knob values, and the Init-time one holds while the master
// knob rests.
TEST(Init, LevelNumeratorFormPersistsWhileMasterRests) {
    int differing = 0;
    for (int v = 0; v <= 100; ++v) {
        const auto knob = static_cast<float>(v);
        const KnobParams k{30, knob, 50, 50, 50};
        init(k);
        const float initForm = knob * -0.002355491f;
        const float runningForm = mapMaster(knob) * -0.2355491f;
        ASSERT_TRUE(sameBits(numLevel[0], initForm)) << v;
        if (!sameBits(initForm, runningForm)) ++differing;

        std::vector<float> buffer = testSignal(64);
        process(buffer, k);
        ASSERT_TRUE(sameBits(numLevel[0], initForm)) << v;
    }
    EXPECT_EQ(differing, 40);
}

// Process right after Init with the same block: nothing moves, no coefficient is written.
TEST(Init, SameBlockAfterInitMovesNothing) {
    for (const KnobParams& k : initBlocks) {
        init(k);
        const Snapshot knobs(smoothedKnobs());
        const CoefficientProbe probe(
            join({gainCoefficients(), levelCoefficients(), toneStackCoefficients()}));
        const Snapshot fixed(fixedCoefficients());
        std::vector<float> buffer = testSignal(256);
        process(buffer, k);
        EXPECT_TRUE(probe.untouched());
        EXPECT_EQ(knobs.changed(), "");
        EXPECT_EQ(fixed.changed(), "");
        probe.restore();
    }
}

// A second Init zeroes every history, sets the smoothed values and rewrites every coefficient,
// wherever smoothing had got to, exactly as an Init from a settled state does.
TEST(Init, ReInitMidMovementStartsAfresh) {
    const KnobParams fresh{35, 65, 45, 55, 75};
    init(fresh);
    init(fresh);
    const Snapshot settled(join({allCoefficients(), smoothedKnobs()}));

    init({0, 0, 0, 0, 0});
    const KnobParams moving{100, 100, 100, 100, 100};
    for (int call = 0; call < 5; ++call) {
        std::vector<float> buffer = testSignal(300);
        process(buffer, moving);
    }
    ASSERT_GT(knobGainOld, 0.0f);
    ASSERT_LT(knobGainOld, 1.0f);
    ASSERT_GT(knobBassOld, 0.0f);
    ASSERT_LT(knobTrebleOld, 1.0f);
    ASSERT_NE(nonZero(histories()), "");

    init(fresh);
    EXPECT_EQ(nonZero(histories()), "");
    EXPECT_TRUE(Snapshot(join({allCoefficients(), smoothedKnobs()})) == settled);
    EXPECT_EQ(knobGain, 1.0f);
    EXPECT_EQ(knobMaster, 1.0f);

    const CoefficientProbe probe(
        join({gainCoefficients(), levelCoefficients(), toneStackCoefficients()}));
    std::vector<float> buffer = testSignal(16);
    process(buffer, fresh);
    EXPECT_TRUE(probe.untouched());
    probe.restore();
}

}  // namespace
