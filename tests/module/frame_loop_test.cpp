#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/exact_fma.h"
#include "host/runners/flag_trap.h"
#include "host/runners/runner.h"
#include "module/frame_loop.h"
#include "tests/support/module_state.h"

namespace {

using namespace kestrovaine::test;
using kestrovaine::host::FlagTrap;
using kestrovaine::host::RunFlagSchedule;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// One call that ends before the loop, with the flag value the trap returns and the number of reads
// expected of it.
struct EarlyReturn {
    const char* name;
    uint32_t frameCount;
    uint8_t flag;
    uint32_t flagReads;
};

// Both return before the frame loop, after the targets are set and the tone values stepped. With
// no frames the flag is not even read.
const EarlyReturn earlyReturns[] = {
    {"no frames", 0, 1, 0},
    {"flag zero at entry", 8, 0, 1},
};

TEST(FrameLoop, NoFramesAndFlagZeroAtEntrySetTargetsAndStepToneOnly) {
    if (!FlagTrap::supported()) GTEST_SKIP() << "counting flag reads needs the flag trap";
    for (const EarlyReturn& e : earlyReturns) {
        SCOPED_TRACE(e.name);
        init({20, 30, 40, 50, 60});
        std::vector<float> warmUp = testSignal(64);
        process(warmUp, {70, 80, 60, 50, 30});
        // Init zeroes the histories, so without this warm-up having left something in them, a call
        // that wrongly cleared them would pass the untouched check below.
        ASSERT_NE(nonZero(histories()), "");
        const float bass = knobBassOld;
        const float treble = knobTrebleOld;
        const float middle = knobMiddleOld;

        const Snapshot untouched(
            join({histories(), gainCoefficients(), levelCoefficients(), fixedCoefficients(),
                  StateGroup{object("knobGainOld", knobGainOld),
                             object("knobMasterOld", knobMasterOld)}}));
        // Filling with a NaN pattern shows that the update ran even for a coefficient recomputed
        // to its old value, which a before-and-after comparison would miss.
        const CoefficientProbe tone(toneStackCoefficients());
        std::vector<float> buffer = testSignal(8);
        const std::vector<float> written = buffer;
        const KnobParams next{90, 10, 10, 50, 90};
        // Bass and treble must lie more than one step from their new targets, so that the single
        // call moves each by exactly one full step. Middle is 50 in all three knob blocks, so it
        // already sits on its target and must keep its bits.
        ASSERT_GT(bass - mapBass(next.bass), bassStepSize);
        ASSERT_GT(mapTreble(next.treble) - treble, trebleStepSize);
        ASSERT_EQ(middle, mapMiddle(next.middle));
        {
            FlagTrap trap([&](uint32_t) { return e.flag; });
            KestrovaineProcess(buffer.data(), e.frameCount, &next, 0, trap.flag());
            EXPECT_EQ(trap.reads(), e.flagReads);
        }
        EXPECT_TRUE(sameBits(buffer, written));
        EXPECT_EQ(knobGain, mapGain(next.gain));
        EXPECT_EQ(knobMaster, mapMaster(next.master));
        EXPECT_EQ(knobBassOld, bass - bassStepSize);
        EXPECT_EQ(knobTrebleOld, treble + trebleStepSize);
        EXPECT_TRUE(sameBits(knobMiddleOld, middle));
        EXPECT_TRUE(tone.rewritten());
        EXPECT_EQ(untouched.changed(), "");
    }
}

TEST(FrameLoop, WritesBothSamplesOfEachFrameAndNoFrameBeyondTheCount) {
    init({20, 30, 40, 50, 60});
    std::vector<float> buffer = testSignal(64);
    const std::vector<float> written = buffer;
    const uint8_t flag = 1;
    const KnobParams knobs{60, 70, 40, 50, 60};
    constexpr uint32_t count = 40;
    KestrovaineProcess(buffer.data(), count, &knobs, 0, &flag);
    for (uint32_t n = 0; n < count; ++n) {
        // The second samples start as marks from -1000 downwards, so a pair can match only if the
        // frame was written.
        EXPECT_TRUE(sameBits(buffer[2 * n], buffer[2 * n + 1])) << n;
        EXPECT_TRUE(std::isfinite(buffer[2 * n])) << n;
    }
    EXPECT_FALSE(sameBits(buffer, written));
    // Indices count samples, two to a frame: 40 frames cover 0 to 79, and 80 to 127 must keep
    // their input.
    for (size_t i = 2 * count; i < buffer.size(); ++i) {
        EXPECT_TRUE(sameBits(buffer[i], written[i])) << i;
    }
}

struct Variant {
    const char* name;
    float secondSample;  // written into every frame's second sample
    uint32_t unused;
};

// The reference run keeps testSignal's marks in its second samples, so even the zero variant
// differs from it in input. NaN and infinity would spread through the filter histories if they
// were read.
const Variant variants[] = {
    {"second samples zero", 0.0f, 0},
    {"second samples NaN", nan, 0},
    {"second samples inf", -inf, 0},
    {"second samples huge", 3e38f, 0},
    {"fourth argument 1", 0.0f, 1},
    {"fourth argument all ones", 0.0f, 0xFFFFFFFFu},
    {"fourth argument top bit", 0.0f, 0x80000000u},
};

struct Setting {
    const char* name;
    KnobParams start, moving;
};

// Knobs moving from where Init left them, at rest, and across their whole range both ways.
const Setting settings[] = {
    {"moving", {20, 30, 40, 50, 60}, {60, 70, 45, 40, 80}},
    {"at rest", {50, 50, 50, 50, 50}, {50, 50, 50, 50, 50}},
    {"all rising", {0, 0, 0, 0, 0}, {100, 100, 100, 100, 100}},
    {"all falling", {100, 100, 100, 100, 100}, {0, 0, 0, 0, 0}},
};

// The second sample of a frame is never read and the fourth argument never looked at; both samples
// of every frame carry its result.
TEST(FrameLoop, SecondSampleAndFourthArgumentHaveNoEffect) {
    for (const Setting& s : settings) {
        init(s.start);
        std::vector<float> reference = testSignal(512);
        process(reference, s.moving);
        const Snapshot referenceState(allState());
        for (size_t n = 0; n < reference.size() / 2; ++n)
            ASSERT_TRUE(sameBits(reference[2 * n], reference[2 * n + 1]))
                << s.name << ", frame " << n;

        for (const Variant& v : variants) {
            SCOPED_TRACE(testing::Message() << s.name << ", " << v.name);
            // Init leaves the knob targets as the previous run set them. The comparison of whole
            // state still holds because process sets them again from the same block.
            init(s.start);
            std::vector<float> buffer = testSignal(512);
            for (size_t n = 0; n < buffer.size() / 2; ++n) buffer[2 * n + 1] = v.secondSample;
            process(buffer, s.moving, 1, v.unused);
            EXPECT_TRUE(sameBits(buffer, reference));
            EXPECT_EQ(referenceState.changed(), "");
        }
    }
}

struct FormCase {
    const char* name;
    KnobParams knobs;
};

// From a state reached with other knob values, so that gain, master and the tone values move.
const FormCase formCases[] = {
    {"at rest", {40, 60, 30, 70, 55}},
    {"gain and master moving", {90, 10, 30, 70, 55}},
    {"tone moving", {40, 60, 100, 0, 100}},
};

// Where the pipeline fills and drains: counts around its length and with every remainder of the
// clipper's eight-frame batches, and the flag dropping in its first and last frames; for the loop
// of blocks, short calls, every remainder of its four-frame vectors and the ends of its 64-frame
// blocks.
const uint32_t formFrameCounts[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  18, 19, 20,  21,  22,
                                    23, 26, 27, 32, 33, 40, 47, 63, 64, 65, 66, 127, 128, 257};
constexpr uint32_t never = RunFlagSchedule::forever;
const uint32_t formDrops[] = {0,  1,  2,  5,  13, 17, 18,  19,  20,
                              21, 30, 38, 62, 63, 64, 126, 255, never};

using FrameLoopForm = void (*)(float*, uint32_t, const volatile uint8_t*);

// Frames in turn with the exact fused multiply-add in software, as on a processor without the
// instruction.
void framesInTurnInSoftware(float* samples, uint32_t frames, const volatile uint8_t* flag) {
    withoutFmaInstruction = true;
    runFramesInTurn(samples, frames, flag);
    withoutFmaInstruction = false;
}

// The pipelined form as on a processor without the instruction: on x86-64 the loop of blocks.
void pipelinedInSoftware(float* samples, uint32_t frames, const volatile uint8_t* flag) {
    withoutFmaInstruction = true;
    runFramesPipelined(samples, frames, flag);
    withoutFmaInstruction = false;
}

const struct {
    const char* name;
    FrameLoopForm run;
} fastForms[] = {
    {"pipelined", runFramesPipelined},
    {"pipelined without the fma instruction", pipelinedInSoftware},
    {"frames in turn with the fma instruction", runFramesInTurn},
};

// The pipelined loop, and frames in turn with the processor's fused multiply-add, give frames in
// turn in software bit for bit: samples, every piece of state, and the flag reads, wherever the
// flag drops.
TEST(FrameLoop, PipelineEqualsFramesInTurn) {
    if (!FlagTrap::supported()) GTEST_SKIP() << "a changing flag needs the flag trap";
    if (!pipelineRuns()) GTEST_SKIP() << "this build or this processor has no pipeline";
    KestrovaineInit(&formCases[0].knobs);
    std::vector<float> warmUp = testSignal(3000);
    const KnobParams earlier{40, 60, 30, 70, 55};
    const uint8_t up = 1;
    KestrovaineProcess(warmUp.data(), 3000, &earlier, 0, &up);
    const Snapshot start(allState());

    struct Result {
        std::vector<float> samples;
        Snapshot state;
        uint32_t reads;
    };
    auto run = [&](const FormCase& c, uint32_t frames, uint32_t drop, auto loop) {
        start.restore();
        std::vector<float> samples = testSignal(frames, 0.5f);
        const RunFlagSchedule schedule =
            drop == never ? RunFlagSchedule{} : RunFlagSchedule::dropAfterFrame(drop);
        FlagTrap trap([&](uint32_t read) { return schedule.readsNonZero(read) ? 1 : 0; });
        if (setTargetsAndStepTone(limitKnobs(
                {c.knobs.gain, c.knobs.master, c.knobs.bass, c.knobs.middle, c.knobs.treble})))
            updateToneStack();
        if (running(trap.flag())) loop(samples.data(), frames, trap.flag());
        return Result{samples, Snapshot(allState()), trap.reads()};
    };
    for (const FormCase& c : formCases) {
        for (uint32_t frames : formFrameCounts) {
            for (uint32_t drop : formDrops) {
                if (drop != never && drop >= frames) continue;
                SCOPED_TRACE(testing::Message() << c.name << ", " << frames << " frames, drop "
                                                << (drop == never ? -1 : int64_t{drop}));
                const Result inTurn = run(c, frames, drop, framesInTurnInSoftware);
                for (const auto& form : fastForms) {
                    SCOPED_TRACE(form.name);
                    const Result fast = run(c, frames, drop, form.run);
                    EXPECT_TRUE(sameBits(fast.samples, inTurn.samples));
                    EXPECT_TRUE(fast.state == inTurn.state);
                    EXPECT_EQ(fast.reads, inTurn.reads);
                }
            }
        }
    }
}

// A state in which the fifth voicing section's feedback sum, a2 y2 + a1 y1, rounded to double
// lies on a midpoint between two floats, from which a second rounding goes the wrong way: the
// loop of blocks must give that step's sums the exact path, as frames in turn does.
TEST(FrameLoop, PipelinedSumOnAFloatMidpointIsRoundedOnce) {
    if (!pipelineRuns()) GTEST_SKIP() << "this build or this processor has no pipeline";
    init({40, 60, 30, 70, 55});
    yPost5[1] = 0x1.fae14ap+0f;
    yPost5[2] = 0x1.14b912p-7f;
    const float outFirst = denPost5[0] * yPost5[1];
    ASSERT_FALSE(
        sameBits(static_cast<float>(static_cast<double>(denPost5[1]) * yPost5[2] + outFirst),
                 exactFmaf(denPost5[1], yPost5[2], outFirst)));
    const Snapshot start(allState());
    const uint8_t up = 1;
    std::vector<float> inTurn = testSignal(16);
    framesInTurnInSoftware(inTurn.data(), 16, &up);
    const Snapshot afterInTurn(allState());
    start.restore();
    std::vector<float> pipelined = testSignal(16);
    pipelinedInSoftware(pipelined.data(), 16, &up);
    EXPECT_TRUE(sameBits(pipelined, inTurn));
    EXPECT_EQ(afterInTurn.changed(), "");
}

}  // namespace
