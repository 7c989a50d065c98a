#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "knobs/knobs.h"

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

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
    EXPECT_EQ(mapGain(10.5f), 0.0f);
    for (float v = 0.0f; v <= 1.1f; v += 0.001f) {
        ASSERT_EQ(mapTreble(v), 0.0f) << v;
    }
    EXPECT_EQ(mapTreble(1.1f), 0.0f);
}

TEST(KnobLimits, InRangeValuesPassBitForBit) {
    const float values[] = {0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            1e-30f,
                            0.5f,
                            10.5f,
                            50.0f,
                            std::nextafter(100.0f, 0.0f),
                            100.0f};
    for (float v : values) {
        const KnobValues limited = limitKnobs({v, v, v, v, v});
        for (float out :
             {limited.gain, limited.master, limited.bass, limited.middle, limited.treble}) {
            EXPECT_EQ(std::memcmp(&out, &v, sizeof v), 0) << v;
        }
    }
}

struct LimitCase {
    float in;
    float out;
};

const LimitCase limitCases[] = {
    {std::nextafter(100.0f, inf), 100.0f},
    {150.0f, 100.0f},
    {std::numeric_limits<float>::max(), 100.0f},
    {inf, 100.0f},
    {-std::numeric_limits<float>::denorm_min(), 0.0f},
    {-20.0f, 0.0f},
    {-inf, 0.0f},
    {nan, 0.0f},
    {-nan, 0.0f},
};

TEST(KnobLimits, OutOfRangeAndNonFiniteValues) {
    for (const LimitCase& c : limitCases) {
        // Each position on its own, the others in range, so no position borrows from another.
        for (int position = 0; position < 5; ++position) {
            float block[5] = {30.0f, 40.0f, 50.0f, 60.0f, 70.0f};
            float expected[5] = {30.0f, 40.0f, 50.0f, 60.0f, 70.0f};
            block[position] = c.in;
            expected[position] = c.out;
            const KnobValues limited =
                limitKnobs({block[0], block[1], block[2], block[3], block[4]});
            const float got[5] = {limited.gain, limited.master, limited.bass, limited.middle,
                                  limited.treble};
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0)
                    << "input " << c.in << " at position " << position << ", slot " << i << " gave "
                    << got[i];
            }
        }
    }
}

}  // namespace
