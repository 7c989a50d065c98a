#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dsp/input_stage.h"
#include "knobs/knobs.h"
#include "module/algorithm.h"

namespace {

std::vector<float> gainCoefficients() {
    std::vector<float> c(std::begin(numGain), std::end(numGain));
    c.insert(c.end(), std::begin(denGain), std::end(denGain));
    return c;
}

std::vector<float> gainCoefficientsFor(float g) {
    updateGainStage(g);
    return gainCoefficients();
}

// The smoothed gain on the frame before it lands on target, stepping from start.
float lastValueBefore(float start, float target) {
    float g = start;
    for (;;) {
        const float next = stepToward(g, target, gainStepSize);
        if (next == target) return g;
        g = next;
    }
}

struct Movement {
    float fromKnob, toKnob;
};

// The landing step does not update: after a movement the coefficients are those of the last value
// before the target, and they stay so while the target holds.
TEST(GainStageTrigger, AfterAMovementTheCoefficientsAreThoseOfTheStepBeforeTheTarget) {
    const Movement movements[] = {{0, 100}, {100, 0}, {0, 50}, {80, 30}};
    const uint8_t running = 1;
    std::vector<float> block(2 * 4096, 0.25f);
    for (const Movement& m : movements) {
        SCOPED_TRACE(testing::Message() << m.fromKnob << " -> " << m.toKnob);
        const KnobParams start{m.fromKnob, 50, 50, 50, 50};
        const KnobParams moved{m.toKnob, 50, 50, 50, 50};
        KestrovaineInit(&start);
        const float from = knobGainOld;
        const float target = mapGain(m.toKnob);
        ASSERT_NE(from, target);

        // Enough blocks for the whole movement, then more with the knob at rest.
        for (int b = 0; b < 4; ++b) KestrovaineProcess(block.data(), 4096, &moved, 0, &running);
        ASSERT_EQ(knobGainOld, target);
        const std::vector<float> settled = gainCoefficients();

        const float before = lastValueBefore(from, target);
        EXPECT_EQ(settled, gainCoefficientsFor(before)) << "coefficients of " << before;
        EXPECT_NE(settled, gainCoefficientsFor(target));
    }
}

}  // namespace
