#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/module/module_state.h"

namespace {

using namespace kestrovaine::test;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct OutOfRange {
    float value;
    float behavesAs;
};

const OutOfRange outOfRange[] = {
    {std::nextafter(100.0f, inf), 100.0f},
    {150.0f, 100.0f},
    {1e30f, 100.0f},
    {inf, 100.0f},
    {-std::numeric_limits<float>::denorm_min(), 0.0f},
    {-1.0f, 0.0f},
    {-1e30f, 0.0f},
    {-inf, 0.0f},
    {nan, 0.0f},
    {-nan, 0.0f},
};

const char* const positionNames[] = {"gain", "master", "bass", "middle", "treble"};

KnobParams with(int position, float value) {
    KnobParams p{35, 45, 55, 65, 75};
    float* slots[] = {&p.gain, &p.master, &p.bass, &p.middle, &p.treble};
    *slots[position] = value;
    return p;
}

// Outside 0..100, infinite or NaN, each knob behaves exactly as 100 or 0 would, at Init and in
// Process: the same state to the bit and the same output.
TEST(KnobLimits, OutOfRangeKnobsBehaveAsTheNearestEnd) {
    for (int position = 0; position < 5; ++position) {
        for (const OutOfRange& c : outOfRange) {
            SCOPED_TRACE(testing::Message() << positionNames[position] << " = " << c.value);
            const KnobParams bad = with(position, c.value);
            const KnobParams good = with(position, c.behavesAs);

            init(good);
            const Snapshot afterGoodInit(allState());
            init(bad);
            EXPECT_EQ(afterGoodInit.changed(), "");

            init({50, 50, 50, 50, 50});
            std::vector<float> expected = testSignal(300);
            process(expected, good);
            processNoFrames(good);
            const Snapshot afterGoodProcess(allState());

            init({50, 50, 50, 50, 50});
            std::vector<float> got = testSignal(300);
            process(got, bad);
            processNoFrames(bad);
            EXPECT_TRUE(sameBits(got, expected));
            EXPECT_EQ(afterGoodProcess.changed(), "");
        }
    }
}

}  // namespace
