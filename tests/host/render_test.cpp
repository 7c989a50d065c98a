/*
 * Tests rendering from the block loop in renderFrames up to renderAudio, which adds rate
 * conversion, gains and the choice of input channel. Most checks render the same signal by two
 * routes and demand equal samples, without a tolerance. Each of those renders gets a runner of its
 * own, so nothing carries over from one to the other. On x86 a wrapping runner also records the
 * floating-point control word that the module's process calls run under.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "host/audio/resample.h"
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
    // Mono in, interleaved stereo out: 100 input samples give 200. The largest block is allowed
    // even though the input may not fill it.
    EXPECT_EQ(renderFrames(*runner, input, s).size(), 200u);
}

std::vector<float> pluck(size_t frames, int channels = 1) {
    std::vector<float> x(frames * channels);
    for (size_t i = 0; i < x.size(); ++i) {
        // The index runs over interleaved samples, so with two channels each gets different
        // values, and picking the wrong one shows in the output.
        x[i] = 0.4f * std::exp(-1e-4f * i) * std::sin(0.037f * i) + 0.01f * std::sin(1.3f * i);
    }
    return x;
}

// The render of a whole file at once, as it was done before it streamed: the whole input
// converted, rendered and converted back in one piece each.
std::vector<float> inOnePiece(const std::vector<float>& mono, int rate, const RenderSettings& s) {
    auto runner = makeNativeRunner();
    const auto up = resample(mono, rate, s.designRate);
    const auto frames = renderFrames(*runner, up, s);
    std::vector<float> first(frames.size() / 2);
    // Keeps the first sample of each stereo frame, giving the mono signal that is converted back.
    for (size_t n = 0; n < first.size(); ++n) first[n] = frames[2 * n];
    auto back = resample(first, s.designRate, rate);
    // Converting there and back need not return the exact length, so the result is cut or padded
    // with zeros to that of the input.
    back.resize(mono.size(), 0.0f);
    std::vector<float> stereo(2 * back.size());
    for (size_t n = 0; n < back.size(); ++n) stereo[2 * n] = stereo[2 * n + 1] = back[n];
    return stereo;
}

TEST(RenderPipeline, StreamingAtAnotherRateEqualsTheRenderInOnePiece) {
    const struct {
        int rate;
        size_t frames;
        uint32_t block;
    } cases[] = {{44100, 20000, 64}, {96000, 7777, 37}, {22050, 3001, 4096}, {8000, 5, 64}};
    for (const auto& c : cases) {
        const Audio input{c.rate, 1, pluck(c.frames)};
        RenderRequest request;
        request.settings.blockFrames = c.block;
        request.settings.knobs = {80, 40, 60, 30, 70};
        auto runner = makeNativeRunner();
        const Audio out = renderAudio(*runner, input, request);
        EXPECT_EQ(out.rate, c.rate);
        // Exact equality: a filter history lost or a sample shifted at a block boundary fails
        // here. A block of 37 does not divide 7777 frames evenly, and the last case has only 5
        // frames.
        EXPECT_EQ(out.samples, inOnePiece(input.samples, c.rate, request.settings)) << c.rate;
    }
}

TEST(RenderPipeline, GainsAndTheInputChannel) {
    const auto stereo = pluck(4000, 2);
    std::vector<float> second(4000);
    for (size_t n = 0; n < second.size(); ++n) second[n] = stereo[2 * n + 1];
    const auto render = [&](const RenderRequest& r, const std::vector<float>& samples, int ch) {
        auto runner = makeNativeRunner();
        return renderAudio(*runner, Audio{48000, ch, samples}, r).samples;
    };
    RenderRequest plain;
    const auto reference = render(plain, second, 1);
    RenderRequest pick;
    // Counted from zero, so this is the second channel; the notices for the user count from one.
    pick.inputChannel = 1;
    EXPECT_EQ(render(pick, stereo, 2), reference);

    // Input gain scales what the module sees; output gain what it gave.
    RenderRequest in;
    in.inputGainDb = 20 * std::log10(2.0);
    std::vector<float> doubled = second;
    // The factor is worked out from the decibel value rather than written as 2, so that rounding
    // on the way through decibels cannot upset the exact comparison.
    for (auto& v : doubled) v *= static_cast<float>(std::pow(10.0, in.inputGainDb / 20));
    EXPECT_EQ(render(in, second, 1), render(plain, doubled, 1));
    RenderRequest out;
    out.outputGainDb = -6;
    const auto quieter = render(out, second, 1);
    const float g = static_cast<float>(std::pow(10.0, -6.0 / 20));
    ASSERT_EQ(quieter.size(), reference.size());
    // Output gain is a plain factor on the finished samples, about 0.501 for -6 dB, so the
    // reference render can be scaled afterwards.
    for (size_t i = 0; i < quieter.size(); ++i) ASSERT_EQ(quieter[i], reference[i] * g);

    RenderRequest missing;
    // A stereo input has channels 0 and 1, so 2 is the first index out of range.
    missing.inputChannel = 2;
    EXPECT_THROW(render(missing, stereo, 2), std::invalid_argument);
}

TEST(RenderPipeline, ASilentChannelIsToldOnlyWhenAnotherIsNot) {
    const struct {
        std::vector<float> peaks;
        int chosen;
        const char* says;
    } cases[] = {
        {{0, 0.3f}, 0, "channel 1 of the input is silent while channel 2 is not"},
        {{0, 0.01f, 0.2f}, 0, "--input-channel 3"},
        {{0.2f, 0}, 0, nullptr},
        {{0, 0}, 0, nullptr},
        {{0}, 0, nullptr},
        {{1e-6f, 1e-4f}, 0, nullptr},
        {{0.5f, 0}, 1, "channel 2 of the input is silent while channel 1"},
    };
    for (const auto& c : cases) {
        // With peaks 0, 0.01 and 0.2 the notice suggests channel 3, the loudest, not the first
        // that has sound. Inputs silent throughout or with a single channel give no notice, as no
        // other choice would help.
        const auto notice = silentChannelNotice(c.peaks, c.chosen);
        if (c.says == nullptr) {
            EXPECT_FALSE(notice) << *notice;
        } else {
            ASSERT_TRUE(notice) << c.says;
            EXPECT_NE(notice->find(c.says), std::string::npos) << *notice;
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)

// Passes the module's calls through and notes the floating-point control word in each.
class WatchingRunner final : public Runner {
  public:
    ModuleInfo info() const override { return inner_->info(); }
    void init(const KnobParams& knobs) override { inner_->init(knobs); }
    void process(std::span<float> frames, const KnobParams& knobs, const RunFlagSchedule& flag,
                 uint32_t unused) override {
        // Read before the call is passed on, so it is the state the module starts with.
        controlWords.push_back(_mm_getcsr());
        inner_->process(frames, knobs, flag, unused);
    }
    std::optional<uint32_t> lastFlagReads() const override { return inner_->lastFlagReads(); }

    std::vector<unsigned> controlWords;

  private:
    std::unique_ptr<Runner> inner_ = makeNativeRunner();
};

TEST(RenderFrames, FlushDenormalsHoldsOnlyDuringEachProcessCall) {
    // Bit 15 flushes subnormal results to zero and bit 6 reads subnormal operands as zero.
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
        // Also makes sure the loop below has words to check.
        ASSERT_EQ(runner.controlWords.size(), 5u);
        for (unsigned word : runner.controlWords) EXPECT_EQ(word & ftzDaz, flush ? ftzDaz : 0u);
        // Compared after both renders, so a mode left switched on once the render returns is
        // caught.
        EXPECT_EQ(_mm_getcsr() & controls, before & controls);
    }
}

#endif

}  // namespace
