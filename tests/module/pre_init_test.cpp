#include <gtest/gtest.h>

#include <vector>

#include "tests/support/module_state.h"

namespace {

using namespace kestrovaine::test;

// Before any Init every coefficient is zero and the scaled sections would divide by zero: Process
// must leave the buffer and every piece of state as loaded, whatever the knobs and the flag say.
TEST(BeforeInit, ProcessLeavesBufferAndStateUntouched) {
    ASSERT_EQ(nonZero(allState()), "") << "state is not as loaded: something called Init";
    const KnobParams knobs[] = {{100, 100, 100, 100, 100}, {0, 0, 0, 0, 0}, {50, 20, 80, 10, 60}};
    for (const KnobParams& k : knobs) {
        std::vector<float> buffer = testSignal(64);
        const std::vector<float> written = buffer;
        process(buffer, k);
        EXPECT_TRUE(sameBits(buffer, written));
        processNoFrames(k);
        EXPECT_EQ(nonZero(allState()), "");
    }
}

}  // namespace
