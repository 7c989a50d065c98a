#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/render/render.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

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

#if defined(__x86_64__) || defined(__i386__)

// Passes the module's calls through and notes the floating-point control word in each.
class WatchingRunner final : public Runner {
  public:
    ModuleInfo info() const override { return inner_->info(); }
    void init(const KnobParams& knobs) override { inner_->init(knobs); }
    void process(std::span<float> frames, const KnobParams& knobs, const RunFlagSchedule& flag,
                 uint32_t unused) override {
        controlWords.push_back(_mm_getcsr());
        inner_->process(frames, knobs, flag, unused);
    }
    std::optional<uint32_t> lastFlagReads() const override { return inner_->lastFlagReads(); }

    std::vector<unsigned> controlWords;

  private:
    std::unique_ptr<Runner> inner_ = makeNativeRunner();
};

TEST(RenderFrames, FlushDenormalsHoldsOnlyDuringEachProcessCall) {
    constexpr unsigned ftzDaz = 0x8040;
    // The low six bits are sticky exception flags, set by any arithmetic.
    constexpr unsigned controls = ~0x3Fu;
    const std::vector<float> input(300, 0.25f);
    const unsigned before = _mm_getcsr();
    for (bool flush : {false, true}) {
        WatchingRunner runner;
        RenderSettings s;
        s.flushDenormals = flush;
        renderFrames(runner, input, s);
        ASSERT_EQ(runner.controlWords.size(), 5u);
        for (unsigned word : runner.controlWords) EXPECT_EQ(word & ftzDaz, flush ? ftzDaz : 0u);
        EXPECT_EQ(_mm_getcsr() & controls, before & controls);
    }
}

#endif

}  // namespace
