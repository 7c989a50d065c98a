#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "host/runners/flag_trap.h"
#include "host/runners/runner.h"
#include "tests/support/module_state.h"

namespace {

using namespace kestrovaine::test;
using kestrovaine::host::FlagTrap;
using kestrovaine::host::RunFlagSchedule;

struct FlagCase {
    const char* name;
    RunFlagSchedule schedule;
    uint32_t processedFrames;
};

constexpr uint32_t frames = 16;

// Read 0 comes before the first frame, read n + 1 after frame n.
const FlagCase flagCases[] = {
    {"drops after frame 0", RunFlagSchedule::dropAfterFrame(0), 1},
    {"drops after frame 5", RunFlagSchedule::dropAfterFrame(5), 6},
    {"drops after frame 5, raised again at the next read", {6, 1}, 6},
    {"drops after frame 5, raised again two reads later", {6, 2}, 6},
    {"drops after the last frame", RunFlagSchedule::dropAfterFrame(frames - 1), frames},
    {"never drops", {frames + 1, RunFlagSchedule::forever}, frames},
};

// A flag that reads zero after frame k: frames 0..k are processed exactly as in a block of k + 1
// frames, later frames keep what the host wrote, gain and master took k + 1 steps, the flag was
// read k + 2 times, and raising it again in the same call changes nothing.
TEST(RunFlag, StopsAfterTheFrameWhoseFollowingReadIsZero) {
    if (!FlagTrap::supported()) GTEST_SKIP() << "a changing flag needs the flag trap";
    auto runner = kestrovaine::host::makeNativeRunner();
    const KnobParams start{0, 0, 50, 50, 50};
    const KnobParams moving{100, 100, 50, 50, 50};
    for (const FlagCase& c : flagCases) {
        SCOPED_TRACE(c.name);
        const uint32_t k1 = c.processedFrames;

        runner->init(start);
        std::vector<float> reference = testSignal(k1);
        runner->process(reference, moving);
        const Snapshot referenceState(allState());

        runner->init(start);
        std::vector<float> buffer = testSignal(frames);
        const std::vector<float> written = buffer;
        runner->process(buffer, moving, c.schedule);

        ASSERT_TRUE(runner->lastFlagReads().has_value());
        EXPECT_EQ(*runner->lastFlagReads(), k1 + 1);
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), buffer.begin(),
                               [](float a, float b) { return sameBits(a, b); }));
        for (size_t i = 2 * k1; i < buffer.size(); ++i) {
            EXPECT_TRUE(sameBits(buffer[i], written[i])) << "sample " << i;
        }
        EXPECT_EQ(referenceState.changed(), "");

        float steps = 0.0f;
        for (uint32_t i = 0; i < k1; ++i) steps += 0.0001f;
        EXPECT_EQ(knobGainOld, steps);
        EXPECT_EQ(knobMasterOld, steps);
    }
}

// The host may place the flag byte inside the buffer, where a frame's result overwrites it: here in
// the second sample of frame k, which holds 0x01010101 until frame k writes its silent result,
// 0.0f, over it. The call stops after frame k as with the flag anywhere else, and frames after it
// keep what the host wrote, though the pipeline would have read the flag for frame k long before
// writing frame k.
TEST(RunFlag, InsideTheBufferStopsAfterTheFrameThatClearsIt) {
    static_assert(std::endian::native == std::endian::little);
    const KnobParams start{0, 0, 50, 50, 50};
    const KnobParams moving{100, 100, 50, 50, 50};
    constexpr uint32_t bufferFrames = 100;
    for (uint32_t k : {0u, 37u, bufferFrames - 1}) {
        SCOPED_TRACE(testing::Message() << "flag in frame " << k);
        init(start);
        std::vector<float> reference(2 * (k + 1), 0.0f);
        process(reference, moving);
        const Snapshot referenceState(allState());

        init(start);
        std::vector<float> buffer = testSignal(bufferFrames);
        for (uint32_t n = 0; n < bufferFrames; ++n) buffer[2 * n] = 0.0f;
        const uint32_t raised = 0x01010101u;
        std::memcpy(&buffer[2 * k + 1], &raised, sizeof raised);
        const std::vector<float> written = buffer;
        const auto* flag = reinterpret_cast<const uint8_t*>(&buffer[2 * k + 1]);
        KestrovaineProcess(buffer.data(), bufferFrames, &moving, 0, flag);

        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), buffer.begin(),
                               [](float a, float b) { return sameBits(a, b); }));
        for (size_t i = 2 * (k + 1); i < buffer.size(); ++i) {
            EXPECT_TRUE(sameBits(buffer[i], written[i])) << "sample " << i;
        }
        EXPECT_EQ(referenceState.changed(), "");
    }
}

}  // namespace
