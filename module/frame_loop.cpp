#include "module/frame_loop.h"

#include <cstdint>

#include "dsp/clipper.h"
#include "dsp/fixed_biquads.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "knobs/knobs.h"

namespace {

// After frame n: reads the flag, and goes on while it is up and frames remain.
bool goesOn(const uint8_t* runFlag, uint32_t n, uint32_t frameCount) {
    return running(runFlag) && n + 1 < frameCount;
}

void stepGainStage() {
    if (stepGain()) updateGainStage(knobGainOld);
}

void stepLevel() {
    if (stepMaster()) updateLevel(knobMasterOld);
}

// Every history of the chain, held for the length of a call.
struct ChainRun {
    InputStageRun input;
    ClipperRun clipper;
    ToneStackRun tone;
    OutputStageRun output;
};

void loadChain(ChainRun& run) {
    loadInputStage(run.input);
    loadClipper(run.clipper);
    loadToneStack(run.tone);
    loadOutputStage(run.output);
}

void storeChain(const ChainRun& run, int phase) {
    storeInputStage(run.input, phase);
    storeClipper(run.clipper);
    storeToneStack(run.tone);
    storeOutputStage(run.output, phase);
}

// Frames alternate between the two phases of the biquads' histories (see History).
template <int phase>
void processFrame(ChainRun& run, float* frame) {
    stepGainStage();
    stepLevel();
    const float y = inputStage<phase>(run.input, frame[0]);
    const double clipped = clipperStep(run.clipper, y);
    const float toned = toneStackStep(run.tone, clipped);
    const float out = outputStage<phase>(run.output, toned);
    frame[0] = out;
    frame[1] = out;
}

}  // namespace

void runFramesInTurn(float* samples, uint32_t frameCount, const uint8_t* runFlag) {
    ChainRun run;
    loadChain(run);
    uint32_t n = 0;
    while (true) {
        processFrame<0>(run, samples + 2 * n);
        if (!goesOn(runFlag, n++, frameCount)) break;
        processFrame<1>(run, samples + 2 * n);
        if (!goesOn(runFlag, n++, frameCount)) break;
    }
    storeChain(run, static_cast<int>(n % 2));
}

#if defined(KV_BIQUAD_WAVEFRONT)

namespace {

// The chain as a pipeline of short stages, each taking a frame some iterations after the stage
// before it: at iteration t the front (limiting, Pf1 and Gain) takes frame t, Pf2_1..Pf2_3 frames
// t - 1 .. t - 3, the clipper gathers frame t - 4 and runs eight frames at once when the eighth
// arrives, its decimator two iterations later, the tone stack's feed-forward sums for eight frames
// two after that, the tone stack takes frame t - 16, Level frame t - 17, and Post1..Post10 frames
// t - 18 .. t - 27; Post10's result, for frame t - 27, is written out. The thirteen fixed biquads
// run as one wavefront. The stages run last first, so each takes what the stage before it made at
// an earlier iteration, and the stages of one iteration are independent: the processor overlaps
// them instead of waiting on one frame's long chain. Each stage does the same arithmetic on its
// frame as runFramesInTurn, so the bits are the same; gain steps where the gain stage takes its
// frame, master where Level takes it.
enum Lag : int {
    frontLag = 0,
    pf2Lag = 1,
    clipperLag = pf2Lag + pf2Sections,
    // The decimator runs a batch two iterations after the clipper, and the tone stack's
    // feed-forward sums two iterations after the latest its batch's decimator can run, so that each
    // finds the one before it done; the tone stack takes each frame an iteration after that.
    decimatorLag = clipperLag + 2,
    feedForwardLag = decimatorLag + clipperBatch + 1,
    toneLag,
    levelLag,
    voicingLag,
    resultLag = voicingLag + voicingSections - 1
};
static_assert(toneLag == 16 && resultLag == 27, "the lags the comment above gives");

// The clipper's inputs and outputs and the tone stack's feed-forward sums, indexed by frame: two
// batches, so that one is read while the next is formed. The decimator's outputs are also kept
// twice, so that the 13 frames a batch of sums reads are one run; the next batch of sums has read
// the last five before the decimator overwrites them.
constexpr int batchBuffer = 2 * clipperBatch;
static_assert(feedForwardLag - decimatorLag < batchBuffer - 1);
static_assert((batchBuffer & (batchBuffer - 1)) == 0);
// Where frame f's entries are: frames are never negative, so a mask does.
constexpr int64_t bufferSlot(int64_t frame) {
    return frame & (batchBuffer - 1);
}
constexpr int64_t inBatch(int64_t frame) {
    return frame & (clipperBatch - 1);
}

// The frame lane n of the fixed biquads holds at iteration t is t - laneLags[n]; the spare lanes
// never hold one.
constexpr int32_t never = 1 << 20;
constexpr int32_t laneLags[wavefrontLanes] = {
    voicingLag,     voicingLag + 1, voicingLag + 2, voicingLag + 3, voicingLag + 4, voicingLag + 5,
    voicingLag + 6, voicingLag + 7, voicingLag + 8, voicingLag + 9, pf2Lag,         pf2Lag + 1,
    pf2Lag + 2,     never,          never,          never};
static_assert(firstPf2Lane == voicingSections && firstPf2Lane + pf2Sections < wavefrontLanes);

// The lanes holding one of frames 0 .. entered - 1: those with t - entered < lag <= t.
Lanes lanesHolding(int64_t t, int64_t entered) {
    auto near = [](int64_t v) { return static_cast<int32_t>(v < -1 ? -1 : v > 64 ? 64 : v); };
    return lanesWhere(laneLags, near(t - entered), near(t));
}

struct Pipeline {
    FrontStageRun front;
    ClipperBatchRun clipper;
    History<float, 1> level;
    // What each stage handed on.
    float fromFront = 0.0f;
    float toClipper[batchBuffer] = {};
    float fromClipper[2 * batchBuffer] = {};
    double toTone[batchBuffer] = {};
    float fromTone = 0.0f;
    float fromLevel = 0.0f;
};

void loadPipeline(Pipeline& p, ToneStackOutputs& tone, BiquadWavefront& fixed) {
    loadFrontStage(p.front);
    loadClipperBatch(p.clipper);
    loadToneStackOutputs(tone);
    float ago[toneOrder];
    loadToneInputs(ago);
    for (int k = 1; k <= toneOrder; ++k) {
        p.fromClipper[bufferSlot(-k)] = p.fromClipper[bufferSlot(-k) + batchBuffer] = ago[k - 1];
    }
    loadLevel(p.level);
    loadFixedBiquads(fixed);
}

void storePipeline(const Pipeline& p, const ToneStackOutputs& tone, const BiquadWavefront& fixed,
                   int64_t frames) {
    const int phase = static_cast<int>(frames % 2);
    storeFrontStage(p.front, phase);
    storeClipperBatch(p.clipper, frames);
    storeToneStackOutputs(tone);
    float ago[toneOrder];
    for (int k = 1; k <= toneOrder; ++k) ago[k - 1] = p.fromClipper[bufferSlot(frames - k)];
    storeToneInputs(ago);
    storeLevel(p.level);
    storeFixedBiquads(fixed);
}

// Which stages hold a frame at iteration t, frames 0 .. entered - 1 having entered: while the
// pipeline fills or drains, those whose frame is one of them; in the steady part, all. At rest,
// gain and master are at their targets, so their steps would change nothing and are left out.
enum class Fill { partly, steadyAtRest, steadyMoving };

// Iteration t; phase is that of frame t. The fixed biquads and the tone stack's output lanes are
// variables of their own, apart from the rest of the state, so that the compiler keeps them in
// registers.
template <int phase, Fill fill>
void iterate(Pipeline& p, ToneStackOutputs& tone, BiquadWavefront& fixed, float* samples, int64_t t,
             int64_t entered) {
    constexpr bool steady = fill != Fill::partly;
    constexpr bool knobsMove = fill != Fill::steadyAtRest;
    auto holds = [&](int lag) { return steady || (t >= lag && t - lag < entered); };
    const float fromPf2 = pf2Output(fixed);
    if (steady) {
        stepFixedBiquads(fixed, p.fromLevel, p.fromFront);
    } else {
        stepFixedBiquads(fixed, p.fromLevel, p.fromFront, lanesHolding(t, entered));
    }
    if (holds(resultLag)) {
        float* frame = samples + 2 * (t - resultLag);
        frame[0] = frame[1] = voicingOutput(fixed);
    }
    if (holds(levelLag)) {
        if (knobsMove) stepLevel();
        p.fromLevel = levelStage(p.level, p.fromTone);
    }
    if (holds(toneLag))
        p.fromTone = toneStackStepFromFeedForward(tone, p.toTone[bufferSlot(t - toneLag)]);
    if (holds(feedForwardLag) && inBatch(t - feedForwardLag) == 0) {
        const int64_t first = t - feedForwardLag;
        toneFeedForwardBatch(p.fromClipper + bufferSlot(first - toneOrder) + toneOrder,
                             p.toTone + bufferSlot(first));
    }
    // A batch runs once its last frame is in: the eighth, or the last to enter.
    auto batchOf = [&](int lag, auto run) {
        const int64_t frame = t - lag;
        if (inBatch(frame) == clipperBatch - 1 || frame == entered - 1) {
            const int64_t first = frame - inBatch(frame);
            run(first, static_cast<int>(frame - first + 1), bufferSlot(first));
        }
    };
    if (holds(decimatorLag)) {
        batchOf(decimatorLag, [&](int64_t first, int count, int64_t at) {
            decimateBatch(p.clipper, first, count, p.fromClipper + at,
                          p.fromClipper + at + batchBuffer);
        });
    }
    if (holds(clipperLag)) {
        p.toClipper[bufferSlot(t - clipperLag)] = fromPf2;
        batchOf(clipperLag, [&](int64_t first, int count, int64_t at) {
            clipBatch(p.clipper, first, count, p.toClipper + at);
        });
    }
    if (holds(frontLag)) {
        if (knobsMove) stepGainStage();
        p.fromFront = frontStage<phase>(p.front, samples[2 * t]);
    }
}

template <Fill fill>
void iterateAt(Pipeline& p, ToneStackOutputs& tone, BiquadWavefront& fixed, float* samples,
               int64_t t, int64_t entered) {
    if (t % 2 == 0) {
        iterate<0, fill>(p, tone, fixed, samples, t, entered);
    } else {
        iterate<1, fill>(p, tone, fixed, samples, t, entered);
    }
}

// Iterations t, t + 1, ... with every stage busy, while frames enter; t is even. Returns the
// iteration after the one whose frame the flag or the buffer's end stopped at.
template <Fill fill>
int64_t runSteadily(Pipeline& p, ToneStackOutputs& tone, BiquadWavefront& fixed, float* samples,
                    int64_t t, uint32_t frameCount, const uint8_t* runFlag) {
    while (true) {
        iterate<0, fill>(p, tone, fixed, samples, t, t + 1);
        if (!goesOn(runFlag, static_cast<uint32_t>(t++), frameCount)) return t;
        iterate<1, fill>(p, tone, fixed, samples, t, t + 1);
        if (!goesOn(runFlag, static_cast<uint32_t>(t++), frameCount)) return t;
    }
}

// Filling ends at an even iteration, so that the steady part starts at phase 0.
constexpr int fillingIterations = (resultLag + 2) / 2 * 2;

// Below this the pipeline's filling and draining cost more than the overlap gains: it already
// takes a third less time than frames in turn for calls of 8 frames, and a single frame twice the
// time.
constexpr uint32_t pipelineMinimumFrames = 8;

}  // namespace

// All of it is inlined into one function whose pipeline nothing else can reach, so that the
// compiler keeps the state in registers.
[[gnu::flatten]] void runFramesPipelined(float* samples, uint32_t frameCount,
                                         const uint8_t* runFlag) {
    Pipeline p;
    ToneStackOutputs tone;
    BiquadWavefront fixed;
    loadPipeline(p, tone, fixed);
    int64_t t = 0;
    bool open = true;
    while (open && t < fillingIterations) {
        iterateAt<Fill::partly>(p, tone, fixed, samples, t, t + 1);
        open = goesOn(runFlag, static_cast<uint32_t>(t++), frameCount);
    }
    if (open) {
        // Targets stay put for the call, so knobs at rest now stay at rest.
        const bool atRest = knobGainOld == knobGain && knobMasterOld == knobMaster;
        t = atRest
                ? runSteadily<Fill::steadyAtRest>(p, tone, fixed, samples, t, frameCount, runFlag)
                : runSteadily<Fill::steadyMoving>(p, tone, fixed, samples, t, frameCount, runFlag);
    }
    const int64_t entered = t;
    while (t < entered + resultLag) iterateAt<Fill::partly>(p, tone, fixed, samples, t++, entered);
    storePipeline(p, tone, fixed, entered);
}

#else

void runFramesPipelined(float* samples, uint32_t frameCount, const uint8_t* runFlag) {
    runFramesInTurn(samples, frameCount, runFlag);
}

#endif

bool pipelineBuilt() {
#if defined(KV_BIQUAD_WAVEFRONT)
    return true;
#else
    return false;
#endif
}

void runFrames(float* samples, uint32_t frameCount, const uint8_t* runFlag) {
#if defined(KV_BIQUAD_WAVEFRONT)
    if (frameCount >= pipelineMinimumFrames) {
        runFramesPipelined(samples, frameCount, runFlag);
        return;
    }
#endif
    runFramesInTurn(samples, frameCount, runFlag);
}
