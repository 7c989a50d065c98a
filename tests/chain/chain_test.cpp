#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/knob_table/knob_table.h"
#include "host/runners/runner.h"
#include "tests/chain/test_signals.h"

namespace {

using chain_test::interleave;
using kestrovaine::host::makeNativeRunner;
using kestrovaine::host::Runner;

// A run of calls: each with its knob block and number of frames.
struct Call {
    KnobParams knobs;
    int frames;
};

std::vector<float> render(Runner& runner, const KnobParams& initKnobs,
                          const std::vector<Call>& calls, const std::vector<float>& input,
                          float second = 0.0f) {
    runner.init(initKnobs);
    std::vector<float> frames = interleave(input, second);
    size_t at = 0;
    for (const Call& call : calls) {
        std::span<float> block(frames.data() + 2 * at, 2 * static_cast<size_t>(call.frames));
        runner.process(block, call.knobs);
        at += call.frames;
    }
    EXPECT_EQ(at, input.size());
    return frames;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Setting {
    KnobParams init, process;
};

// At rest, every knob moving, and the extremes of each knob.
const Setting settings[] = {
    {{50, 50, 50, 50, 50}, {50, 50, 50, 50, 50}},   {{0, 0, 0, 0, 0}, {100, 100, 100, 100, 100}},
    {{100, 100, 100, 100, 100}, {0, 0, 0, 0, 0}},   {{100, 100, 0, 0, 0}, {100, 100, 0, 0, 0}},
    {{100, 100, 100, 0, 0}, {100, 100, 100, 0, 0}}, {{10, 90, 30, 70, 20}, {95, 5, 80, 10, 90}},
};

TEST(Chain, SilenceGivesExactZeros) {
    auto runner = makeNativeRunner();
    for (const Setting& s : settings) {
        const std::vector<float> out =
            render(*runner, s.init, {{s.process, 1000}, {s.process, 1}, {s.process, 3000}},
                   std::vector<float>(4001, 0.0f));
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    }
}

TEST(Chain, MasterZeroGivesExactZerosFromInit) {
    std::vector<float> input = chain_test::pluck(3000, 97, 0.8f, 7);
    for (int n = 0; n < 200; ++n) input[n] *= 1000.0f;
    // Any finite input: samples are limited before the input filters, whose sums would otherwise
    // leave the float range (from about 2.6e35 at full gain) and send a NaN past the zero
    // numerator.
    const float extremes[] = {1e30f, -1e30f, FLT_MIN, -FLT_TRUE_MIN, 40.0f, -3e5f, 0.0f, FLT_MAX};
    for (int n = 0; n < 400; ++n) input.push_back(extremes[n % std::size(extremes)]);
    for (int n = 0; n < 400; ++n) input.push_back(n % 2 ? FLT_MAX : -FLT_MAX);

    auto runner = makeNativeRunner();
    for (const Setting& s : settings) {
        KnobParams init = s.init, process = s.process;
        init.master = process.master = 0;
        const int frames = static_cast<int>(input.size());
        const std::vector<float> out =
            render(*runner, init, {{process, 100}, {process, frames - 100}}, input);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    }
}

// Gain and master are stepped per frame, so splitting a block changes nothing while only they
// move; the tone values are stepped per call, so with one of them moving the split shows, from the
// second call on.
TEST(Chain, SplittingABlockChangesNothingWhileTheToneIsAtRest) {
    const std::vector<float> input = chain_test::pluck(3000, 61, 0.5f, 3);
    const KnobParams init{20, 30, 40, 50, 60};
    auto runner = makeNativeRunner();
    auto check = [&](const std::string& moving, const KnobParams& knobs, bool stepsPerFrame) {
        SCOPED_TRACE(moving);
        const std::vector<float> whole = render(*runner, init, {{knobs, 3000}}, input);
        for (int first : {1, 17, 1000, 2999}) {
            const std::vector<float> split =
                render(*runner, init, {{knobs, first}, {knobs, 3000 - first}}, input);
            EXPECT_EQ(sameBits(whole, split), stepsPerFrame) << first;
            EXPECT_EQ(std::memcmp(whole.data(), split.data(), 2 * first * sizeof(float)), 0)
                << first;
        }
    };
    check("gain and master", {80, 90, 40, 50, 60}, true);
    for (const auto& knob : kestrovaine::host::knobTable) {
        KnobParams knobs = init;
        knobs.*knob.field = init.*knob.field < 50 ? knob.maximum : knob.minimum;
        const bool stepsPerFrame =
            knob.field == &KnobParams::gain || knob.field == &KnobParams::master;
        check(std::string(knob.symbol), knobs, stepsPerFrame);
    }
}

}  // namespace
