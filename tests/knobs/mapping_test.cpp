/*
 * Checks how a knob position from 0 to 100 becomes a table index and then the values for gain,
 * bass, master, middle and treble. Comparisons are exact, so expected values must be the very
 * floats the mappings return.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "knobs/knobs.h"

namespace {

struct IndexCase {
    float knob;
    int32_t index;
};

// The product is truncated towards zero, neither rounded nor limited.
const IndexCase indexCases[] = {
    {0.0f, 0}, {100.0f, 255}, {50.0f, 127}, {1.0f, 2},  {2.0f, 5},   {99.0f, 252},  {0.39f, 0},
    {0.4f, 1}, {10.5f, 26},   {10.6f, 27},  {-0.3f, 0}, {-1.0f, -2}, {150.0f, 382},
};

TEST(KnobIndex, Cases) {
    for (const IndexCase& c : indexCases) EXPECT_EQ(knobIndex(c.knob), c.index) << c.knob;
}

// At multiples of 20 the product is whole: 20 gives exactly 51. A float product slightly too low
// would truncate to 50.
TEST(KnobIndex, WholeKnobValuesGiveTheExactFloorOfTimes255Hundredths) {
    for (int v = 0; v <= 100; ++v) EXPECT_EQ(knobIndex(static_cast<float>(v)), v * 255 / 100) << v;
}

struct MappingCase {
    float knob;
    float gainAndBass;
    float master;
    float middle;
    float treble;
};

// Master and middle are written as float products, because a rounded decimal could differ in the
// last bit. Knob 10.5 has index 26 and still gives zero gain; 10.6 has index 27 and gives 0.0001.
const MappingCase mappingCases[] = {
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {100.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {50.0f, 0.0615f, 0.5f, 0.5f, 0.7057f},
    {10.5f, 0.0f, 10.5f * 0.01f, 10.5f * 0.01f, 0.3092f},
    {10.6f, 0.0001f, 10.6f * 0.01f, 10.6f * 0.01f, 0.3156f},
    {1.1f, 0.0f, 1.1f * 0.01f, 1.1f * 0.01f, 0.0f},
    {1.2f, 0.0f, 1.2f * 0.01f, 1.2f * 0.01f, 0.0631f},
};

TEST(KnobMapping, Examples) {
    for (const MappingCase& c : mappingCases) {
        SCOPED_TRACE(c.knob);
        EXPECT_EQ(mapGain(c.knob), c.gainAndBass);
        EXPECT_EQ(mapBass(c.knob), c.gainAndBass);
        EXPECT_EQ(mapMaster(c.knob), c.master);
        EXPECT_EQ(mapMiddle(c.knob), c.middle);
        EXPECT_EQ(mapTreble(c.knob), c.treble);
    }
}

TEST(KnobMapping, GainAndBassStayZeroUpTo10Point5AndTrebleUpTo1Point1) {
    for (float v = 0.0f; v <= 10.5f; v += 0.01f) {
        ASSERT_EQ(mapGain(v), 0.0f) << v;
        ASSERT_EQ(mapBass(v), 0.0f) << v;
    }
    // Adding 0.01 repeatedly accumulates rounding error, so the loop may miss the exact endpoint.
    EXPECT_EQ(mapGain(10.5f), 0.0f);
    for (float v = 0.0f; v <= 1.1f; v += 0.001f) {
        ASSERT_EQ(mapTreble(v), 0.0f) << v;
    }
    EXPECT_EQ(mapTreble(1.1f), 0.0f);
}

}  // namespace
