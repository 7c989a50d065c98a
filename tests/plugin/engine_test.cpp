#include "plugin/engine.h"

#include <gtest/gtest.h>
#include <soxr.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <cmath>
#include <numeric>
#include <vector>

#include "host/design_rate.h"
#include "tests/plugin/support.h"

namespace kestrovaine {
namespace {

using plugin::Engine;
using plugin::maxFramesPerCall;

// Feeds the engine host blocks in the given repeating pattern, knobs[i] for the i-th block.
std::vector<float> runEngine(Engine& engine, std::span<const float> input,
                             std::span<const uint32_t> pattern,
                             const std::vector<KnobParams>& knobs = {}) {
    std::vector<float> output(input.size());
    size_t position = 0;
    for (size_t block = 0; position < input.size(); ++block) {
        const auto n = static_cast<uint32_t>(
            std::min<size_t>(pattern[block % pattern.size()], input.size() - position));
        const KnobParams k = knobs.empty() ? KnobParams{50, 50, 50, 50, 50} : knobs.at(block);
        engine.run(input.data() + position, output.data() + position, n, k);
        position += n;
    }
    return output;
}

// The blocks the module sees for a host block pattern: each host block, split past the limit.
std::vector<uint32_t> moduleBlocks(size_t frames, std::span<const uint32_t> pattern,
                                   std::vector<KnobParams>& knobs) {
    std::vector<uint32_t> blocks;
    std::vector<KnobParams> perModuleBlock;
    size_t position = 0;
    for (size_t block = 0; position < frames; ++block) {
        auto n = static_cast<uint32_t>(
            std::min<size_t>(pattern[block % pattern.size()], frames - position));
        position += n;
        while (n > 0) {
            const uint32_t part = std::min(n, maxFramesPerCall);
            blocks.push_back(part);
            perModuleBlock.push_back(knobs.at(block));
            n -= part;
        }
    }
    knobs = perModuleBlock;
    return blocks;
}

struct DesignRateCase {
    const char* name;
    std::vector<uint32_t> pattern;
};

void PrintTo(const DesignRateCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineAtDesignRate : public testing::TestWithParam<DesignRateCase> {};

// With knobs that change from block to block, the output is the module's with the host's blocks
// (split past maxFramesPerCall) and flush-to-zero set around each call.
TEST_P(EngineAtDesignRate, IsTheModuleWithTheHostsBlocks) {
    const auto& pattern = GetParam().pattern;
    const auto input = test::guitarLike(60000, host::designRate, 7);
    std::vector<KnobParams> knobs;
    for (size_t block = 0; block < input.size(); ++block) {
        const float t = static_cast<float>(block % 97) / 96;
        knobs.push_back({100 * t, 40 + 20 * t, 100 - 100 * t, 30, block < 40 ? 90.0f : 10.0f});
    }
    Engine engine(host::makeNativeRunner(), host::designRate);
    EXPECT_EQ(engine.latency(), 0u);
    EXPECT_FALSE(engine.resampling());
    const auto output = runEngine(engine, input, pattern, knobs);

    auto referenceKnobs = knobs;
    const auto blocks = moduleBlocks(input.size(), pattern, referenceKnobs);
    auto reference = host::makeNativeRunner();
    EXPECT_EQ(
        test::firstDifference(output, test::render(*reference, input, blocks, referenceKnobs)), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, EngineAtDesignRate,
    testing::Values(DesignRateCase{"one", {1}}, DesignRateCase{"sixtyFour", {64}},
                    DesignRateCase{"irregular", {17, 256, 1, 1000, 3}},
                    DesignRateCase{"pastTheLimit", {maxFramesPerCall + 904, 7}}),
    [](const auto& info) { return info.param.name; });

// Flushing is an x86-64 mode (host/runner/denormals.h).
#if defined(__x86_64__)
TEST(Engine, FlushesDenormalsOnlyWhileItRuns) {
    const auto input = test::guitarLike(60000, host::designRate, 3);
    const KnobParams knobs{50, 50, 50, 50, 50};
    auto reference = host::makeNativeRunner();
    const auto flushed = test::render(*reference, input, 64, knobs, true);
    const auto unflushed = test::render(*reference, input, 64, knobs, false);
    const long difference = test::firstDifference(flushed, unflushed);
    ASSERT_NE(difference, -1) << "the test signal must be one where flushing denormals matters";

    const unsigned int callers = _mm_getcsr();
    Engine engine(host::makeNativeRunner(), host::designRate);
    const std::vector<uint32_t> pattern{64};
    const auto output = runEngine(engine, input, pattern);
    EXPECT_EQ(_mm_getcsr(), callers);
    const KnobParams defaults{50, 50, 50, 50, 50};
    EXPECT_EQ(test::firstDifference(output, test::render(*reference, input, 64, defaults, true)),
              -1);
}
#endif

// Converting down from the design rate after the module, in one go, with the engine's recipe.
std::vector<float> convert(std::span<const float> input, double from, double to) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, SOXR_LINEAR_PHASE);
    std::vector<float> output(static_cast<size_t>(std::ceil(input.size() * to / from)) + 64);
    size_t made = 0;
    const soxr_error_t error =
        soxr_oneshot(from, to, 1, input.data(), input.size(), nullptr, output.data(), output.size(),
                     &made, &io, &quality, nullptr);
    if (error != nullptr) throw std::runtime_error(error);
    output.resize(made);
    return output;
}

double relativeError(std::span<const float> got, std::span<const float> want, long shift,
                     size_t from, size_t to) {
    double error = 0;
    double energy = 0;
    for (size_t n = from; n < to; ++n) {
        const double d = got[n + shift] - want[n];
        error += d * d;
        energy += static_cast<double>(want[n]) * want[n];
    }
    return std::sqrt(error / energy);
}

class EngineAtOtherRates : public testing::TestWithParam<double> {};

// The output is the same whatever blocks the host uses, nothing is ever late or dropped, and it
// lags the whole-file conversion to the design rate, module and conversion back by exactly the
// reported latency.
TEST_P(EngineAtOtherRates, LagsAWholeFileConversionByTheReportedLatency) {
    const double rate = GetParam();
    const auto input = test::guitarLike(static_cast<size_t>(rate * 1.5), rate, 11);
    Engine engine(host::makeNativeRunner(), rate);
    ASSERT_TRUE(engine.resampling());
    const uint32_t latency = engine.latency();
    EXPECT_GT(latency, 0u);
    EXPECT_LT(latency, rate / 50) << "more than 20 ms";

    const std::vector<std::vector<uint32_t>> patterns{
        {1}, {64}, {256}, {5000}, {1, 300, 17, 4096, 2}};
    std::vector<float> first;
    for (const auto& pattern : patterns) {
        engine.activate();
        const auto output = runEngine(engine, input, pattern);
        if (first.empty()) {
            first = output;
        } else {
            EXPECT_EQ(test::firstDifference(output, first), -1) << "blocks of " << pattern[0];
        }
    }
    EXPECT_EQ(engine.lateFrames(), 0u);
    EXPECT_EQ(engine.droppedFrames(), 0u);
    for (size_t n = 0; n < latency; ++n) ASSERT_EQ(first[n], 0.0f);

    auto runner = host::makeNativeRunner();
    const auto design = convert(input, rate, host::designRate);
    const auto processed = test::render(*runner, design, 64, {50, 50, 50, 50, 50});
    const auto whole = convert(processed, host::designRate, rate);
    const size_t from = input.size() / 10;
    const size_t to = input.size() * 7 / 10;
    const double aligned = relativeError(first, whole, latency, from, to);
    EXPECT_LT(aligned, 1e-4);
    EXPECT_GT(relativeError(first, whole, latency + 1, from, to), 100 * aligned);
    EXPECT_GT(relativeError(first, whole, latency - 1, from, to), 100 * aligned);
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineAtOtherRates, testing::Values(44100.0, 96000.0, 22050.0),
                         [](const auto& info) { return std::to_string(int(info.param)); });

TEST(Engine, RejectsRatesNoHostUses) {
    for (double rate : {0.0, -48000.0, std::nan("")}) {
        EXPECT_THROW(Engine(host::makeNativeRunner(), rate), std::invalid_argument);
    }
}

}  // namespace
}  // namespace kestrovaine
