#include <gtest/gtest.h>

#include <vector>

#include "host/runner/runner.h"
#include "knobs/knobs.h"

namespace {

using kestrovaine::host::RunFlagSchedule;

TEST(RunFlag, DropAfterFrameKLeavesLaterFramesAndCountsSteps) {
    auto runner = kestrovaine::host::makeNativeRunner();
    runner->init({0, 0, 50, 50, 50});
    const KnobParams moving{100, 100, 50, 50, 50};
    std::vector<float> buffer(2 * 16);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = 1000.0f + static_cast<float>(i);
    const std::vector<float> before = buffer;
    constexpr uint32_t k = 5;
    runner->process(buffer, moving, RunFlagSchedule::dropAfterFrame(k));
    EXPECT_EQ(runner->lastFlagReads(), k + 2);
    for (size_t i = 2 * (k + 1); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], before[i]) << i;
    EXPECT_EQ(knobGainOld, (k + 1) * 0.0001f);
}

}  // namespace
