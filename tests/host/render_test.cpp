#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>

#include "host/render/render.h"

namespace {

using namespace kestrovaine::host;

TEST(RenderFrames, BlockSizesOutsideTheRangeAreRefused) {
    auto runner = makeNativeRunner();
    const std::vector<float> input(100, 0.1f);
    for (uint32_t block : {0u, maxBlockFrames + 1}) {
        RenderSettings s;
        s.blockFrames = block;
        EXPECT_THROW(renderFrames(*runner, input, s), std::invalid_argument) << block;
    }
    RenderSettings s;
    s.blockFrames = maxBlockFrames;
    EXPECT_EQ(renderFrames(*runner, input, s).size(), 200u);
}

TEST(RenderFrames, FlushingDenormalsIsUndoneAfterEveryCall) {
    auto runner = makeNativeRunner();
    std::vector<float> input(1000);
    for (size_t i = 0; i < input.size(); ++i) input[i] = 0.3f * std::sin(0.05f * i);
    RenderSettings s;
    const unsigned before = _mm_getcsr();
    const auto plain = renderFrames(*runner, input, s);
    s.flushDenormals = true;
    uint64_t calls = 0;
    const auto flushed = renderFrames(*runner, input, s, [&](uint64_t, uint64_t) {
        EXPECT_EQ(_mm_getcsr(), before);
        ++calls;
    });
    EXPECT_EQ(calls, (input.size() + 63) / 64);
    EXPECT_EQ(_mm_getcsr(), before);
    // A signal well above the denormal range comes out the same either way.
    EXPECT_EQ(plain, flushed);
}

}  // namespace
