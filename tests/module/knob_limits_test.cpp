#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "host/knob_table/knob_table.h"
#include "knobs/knobs.h"
#include "tests/support/module_state.h"

namespace {

using namespace kestrovaine::test;
using kestrovaine::host::KnobInfo;
using kestrovaine::host::knobTable;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct OutOfRange {
    float value;
    float behavesAs;
};

// Just past either end, far past it, infinite and NaN of either sign.
const OutOfRange outOfRange[] = {
    {std::nextafter(100.0f, inf), 100.0f},
    {150.0f, 100.0f},
    {1e30f, 100.0f},
    {std::numeric_limits<float>::max(), 100.0f},
    {inf, 100.0f},
    {-std::numeric_limits<float>::denorm_min(), 0.0f},
    {-1.0f, 0.0f},
    {-1e30f, 0.0f},
    {-inf, 0.0f},
    {nan, 0.0f},
    {-nan, 0.0f},
};

// The in-range knobs the cases start from: a different value for each, so that no knob can pass
// for another.
KnobParams with(const KnobInfo& knob, float value) {
    KnobParams p{35, 45, 55, 65, 75};
    p.*knob.field = value;
    return p;
}

KnobValues limited(const KnobParams& p) {
    return limitKnobs({p.gain, p.master, p.bass, p.middle, p.treble});
}

bool sameBits(const KnobValues& a, const KnobValues& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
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
    for (const KnobInfo& knob : knobTable) {
        for (float v : values) {
            const KnobParams p = with(knob, v);
            EXPECT_TRUE(sameBits(limited(p), {p.gain, p.master, p.bass, p.middle, p.treble}))
                << knob.symbol << " = " << v;
        }
    }
}

// Outside 0..100, infinite or NaN, each knob on its own is limited to the nearest end and the
// others pass untouched; at Init and in Process it behaves exactly as that end would: the same
// state to the bit and the same output.
TEST(KnobLimits, OutOfRangeKnobsBehaveAsTheNearestEnd) {
    for (const KnobInfo& knob : knobTable) {
        for (const OutOfRange& c : outOfRange) {
            SCOPED_TRACE(testing::Message() << knob.symbol << " = " << c.value);
            const KnobParams bad = with(knob, c.value);
            const KnobParams good = with(knob, c.behavesAs);
            EXPECT_TRUE(sameBits(limited(bad), limited(good)));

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
            EXPECT_TRUE(kestrovaine::test::sameBits(got, expected));
            EXPECT_EQ(afterGoodProcess.changed(), "");
        }
    }
}

}  // namespace
