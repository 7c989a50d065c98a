/*
 * Drives the module and its input limiter with NaN, infinities and samples near the largest float,
 * and checks that the histories stay finite and the output bounded. The module's state is shared
 * by the tests, so those that run samples through it first start it anew with KestrovaineInit.
 * Where a bad sample should count as a tamer one, a second render with that value put in must
 * match bit for bit.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "module/algorithm.h"
#include "tests/support/chain_bounds.h"
#include "tests/support/module_state.h"

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

std::string nonFiniteHistories() {
    return kestrovaine::test::nonFinite(kestrovaine::test::histories());
}

// Starts the module anew, so that two renders can be compared, and passes the whole input as one
// block. Samples go in and out through the even slots of the interleaved buffer; the odd ones go
// in as zero.
std::vector<float> render(const std::vector<float>& input, const KnobParams& knobs) {
    KestrovaineInit(&knobs);
    std::vector<float> buffer(2 * input.size());
    for (size_t n = 0; n < input.size(); ++n) buffer[2 * n] = input[n];
    const uint8_t flag = 1;
    KestrovaineProcess(buffer.data(), static_cast<uint32_t>(input.size()), &knobs, 0, &flag);
    std::vector<float> out(input.size());
    for (size_t n = 0; n < input.size(); ++n) out[n] = buffer[2 * n];
    return out;
}

std::vector<float> guitarLike(size_t frames) {
    std::vector<float> v(frames);
    for (size_t n = 0; n < frames; ++n)
        v[n] = 0.3f * std::sin(0.021f * static_cast<float>(n)) * std::exp(-0.0004f * (n % 2000));
    return v;
}

TEST(InputLimit, PassesEverySampleUpToTheLimitUnchanged) {
    for (float v :
         {0.0f, -0.0f, 1e-45f, 0.5f, -1.0f, 1e30f, -1e30f, 9.99e33f, inputLimit, -inputLimit}) {
        const float limited = limitInput(v);
        // Compares bits, since == would take -0.0f for 0.0f.
        EXPECT_EQ(std::memcmp(&limited, &v, sizeof v), 0) << v;
    }
}

TEST(InputLimit, LimitsHugeSamplesAndSilencesNonFiniteOnes) {
    struct Case {
        float in, out;
    };
    // Finite samples keep their sign and stop at the limit, while an infinity becomes silence.
    for (Case c : {Case{1.0001e34f, inputLimit}, Case{-3e38f, -inputLimit},
                   Case{FLT_MAX, inputLimit}, Case{inf, 0.0f}, Case{-inf, 0.0f}, Case{nan, 0.0f}})
        EXPECT_EQ(limitInput(c.in), c.out) << c.in;
}

// The limit follows from the pre-clip chain's largest gain: its L1 norm, from the module's own
// coefficients, times the limit stays ten times below the largest float.
TEST(InputLimit, LeavesTenfoldHeadroomOverThePreClipChainsLargestGain) {
    KnobParams knobs{0, 50, 50, 50, 50};
    KestrovaineInit(&knobs);
    double worst = 0;
    for (int i = 0; i <= 100; ++i) {
        updateGainStage(static_cast<float>(i) / 100.0f);
        // Clears what the last impulse left, so that the response at this gain starts from rest.
        resetInputStage();
        double norm = 0;
        // The summed absolute impulse response is the largest output a linear filter can reach
        // from inputs within -1..1.
        for (int n = 0; n < 100000; ++n) norm += std::fabs(inputStage(n == 0 ? 1.0f : 0.0f));
        worst = std::max(worst, norm);
    }
    EXPECT_NEAR(worst, 3319, 1);
    // With a limit of about 1e34, 1e34 * 3319 * 10 is 3.32e38, just under FLT_MAX at 3.40e38; a
    // noticeably larger gain in the chain needs a lower limit.
    EXPECT_LT(static_cast<double>(inputLimit) * worst * 10, FLT_MAX);
}

TEST(HostileInput, ANonFiniteSampleActsAsSilenceAndTheChainPlaysOn) {
    const KnobParams knobs{80, 60, 50, 50, 50};
    for (float bad : {nan, inf, -inf}) {
        std::vector<float> input = guitarLike(4000);
        input[1500] = bad;
        const std::vector<float> out = render(input, knobs);
        // Has to come before the reference render, which runs through the same state.
        EXPECT_EQ(nonFiniteHistories(), "") << bad;
        input[1500] = 0.0f;
        const std::vector<float> reference = render(input, knobs);
        EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)), 0) << bad;
    }
}

TEST(HostileInput, HugeSamplesActAsTheLimitAndLeaveEveryHistoryFinite) {
    const KnobParams knobs{100, 100, 50, 50, 50};
    for (float huge : {3e38f, -FLT_MAX, 5e34f}) {
        std::vector<float> input = guitarLike(3000);
        for (size_t n = 1000; n < 1010; ++n) input[n] = (n % 2 ? huge : -huge);
        const std::vector<float> out = render(input, knobs);
        EXPECT_EQ(nonFiniteHistories(), "") << huge;
        for (size_t n = 1000; n < 1010; ++n) input[n] = limitInput(input[n]);
        const std::vector<float> reference = render(input, knobs);
        EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)), 0);
    }
}

// At full gain, a run of samples at the limit whose signs follow the pre-clip chain's impulse
// response drives its output to the largest value it can reach.
TEST(HostileInput, TheWorstCaseSignPatternAtTheLimitStaysFinite) {
    const KnobParams knobs{100, 100, 50, 50, 50};
    KestrovaineInit(&knobs);
    constexpr int length = 20000;
    std::vector<float> response(length);
    for (int n = 0; n < length; ++n) response[n] = inputStage(n == 0 ? 1.0f : 0.0f);
    std::vector<float> input(length);
    // The response is reversed in time so that no product in the convolution is negative at the
    // last sample. For a response of {2, -1} and a limit L the input is {-L, L}, and the last
    // output is 2L + L = 3L, the limit times the L1 norm.
    for (int n = 0; n < length; ++n)
        input[n] = response[length - 1 - n] >= 0 ? inputLimit : -inputLimit;
    render(input, knobs);
    EXPECT_EQ(nonFiniteHistories(), "");
}

TEST(OutputBound, HoldsOverHostileKnobsAndInputs) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> knob(-50.0f, 150.0f);
    const float specials[] = {nan, inf, -inf, 0.0f, 100.0f};
    float peak = 0;
    for (int trial = 0; trial < 40; ++trial) {
        auto pick = [&] { return rng() % 4 == 0 ? specials[rng() % 5] : knob(rng); };
        KnobParams knobs{pick(), pick(), pick(), pick(), pick()};
        KestrovaineInit(&knobs);
        std::vector<float> buffer(2 * 256);
        for (int call = 0; call < 60; ++call) {
            // The knobs jump here with no new init, so the change meets histories already running.
            if (call % 7 == 0) knobs = {pick(), pick(), pick(), pick(), pick()};
            const float level = trial % 2 ? 3e38f : 1e4f;
            for (size_t n = 0; n < 256; ++n) {
                const size_t period = 2 + trial % 23;
                // A square wave that holds each sign for 2 to 24 samples, depending on the trial;
                // counting from the first call keeps its phase across blocks.
                buffer[2 * n] = ((call * 256 + n) / period) % 2 ? level : -level;
                if (rng() % 97 == 0) buffer[2 * n] = specials[rng() % 5];
            }
            const uint8_t flag = 1;
            KestrovaineProcess(buffer.data(), 256, &knobs, 0, &flag);
            for (size_t n = 0; n < 256; ++n) {
                // A NaN output fails here too, as it compares false with any bound.
                ASSERT_LE(std::fabs(buffer[2 * n]), kestrovaine::test::outputBound());
                peak = std::max(peak, std::fabs(buffer[2 * n]));
            }
        }
    }
    RecordProperty("peak", std::to_string(peak));
}

}  // namespace
