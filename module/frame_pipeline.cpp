#include "module/frame_pipeline.h"

#include "dsp/vector_isa.h"

#if defined(KV_VECTOR_LANES)

#include <cstdint>

#include "dsp/clipper_batch.h"
#include "dsp/fixed_biquads.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack_lanes.h"
#include "knobs/knobs.h"
#include "module/frame_loop.h"

inline namespace KV_VECTOR_ISA {

namespace {

// The chain as a pipeline of short stages, each taking a frame some iterations after the stage
// before it: at iteration t the front (limiting, Pf1 and Gain) takes frame t, the pre-clip
// sections frames t - 1, t - 2, ..., one each, the clipper gathers frame t - clipperLag and runs
// eight frames at once when the eighth arrives, its decimator two iterations later, the tone
// stack's feed-forward sums for eight frames two after that, the tone stack takes frame
// t - toneLag, Level frame t - levelLag, and the voicing sections frames t - voicingLag, ..., one
// each; the last one's result, for frame t - resultLag, is written out. The fixed biquads of both
// runs go as one wavefront. The stages run last first, so each takes what the stage before it made
// at an earlier iteration, and the stages of one iteration are independent: the processor overlaps
// them instead of waiting on one frame's long chain. Each stage does the same arithmetic on its
// frame as runFramesInTurn, so the bits are the same; gain steps where the gain stage takes its
// frame, master where Level takes it.
enum Lag : int {
    frontLag = 0,
    preClipLag = 1,
    clipperLag = preClipLag + preClipSections,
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

// The clipper's outputs and the tone stack's feed-forward sums, indexed by frame: two batches, so
// that one is read while the next is formed. The decimator's outputs are also kept twice, so that
// the 13 frames a batch of sums reads are one run; the next batch of sums has read the last five
// before the decimator overwrites them.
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

// The frame lane n of the fixed biquads holds at iteration t is t - laneLags.lag[n]; the spare
// lanes never hold one.
constexpr int32_t never = 1 << 20;
struct LaneLags {
    int32_t lag[wavefrontLanes];
};
constexpr LaneLags laneLags = [] {
    LaneLags l{};
    for (int32_t& lag : l.lag) lag = never;
    for (int k = 0; k < voicingSections; ++k) l.lag[k] = voicingLag + k;
    for (int k = 0; k < preClipSections; ++k) l.lag[firstPreClipLane + k] = preClipLag + k;
    return l;
}();

// The lanes holding one of frames 0 .. entered - 1: those with t - entered < lag <= t.
LaneMask lanesHolding(int64_t t, int64_t entered) {
    auto near = [](int64_t v) { return static_cast<int32_t>(v < -1 ? -1 : v > 64 ? 64 : v); };
    return lanesWhere(laneLags.lag, near(t - entered), near(t));
}

struct Pipeline {
    FrontStageRun front;
    ClipperBatchRun clipper;
    History<float, 1> level;
    // What each stage handed on.
    float fromFront = 0.0f;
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

// Iteration t; phase is that of frame t. The fixed biquads, the tone stack's output lanes and the
// clipper's batch of inputs are variables of their own, apart from the rest of the state, so that
// the compiler keeps them in registers.
template <int phase, Fill fill>
void iterate(Pipeline& p, ToneStackOutputs& tone, BiquadWavefront& fixed, __m256& toClipper,
             float* samples, int64_t t, int64_t entered) {
    constexpr bool steady = fill != Fill::partly;
    constexpr bool knobsMove = fill != Fill::steadyAtRest;
    auto holds = [&](int lag) { return steady || (t >= lag && t - lag < entered); };
    const float fromPreClip = preClipOutput(fixed);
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
            run(first, static_cast<int>(frame - first + 1));
        }
    };
    if (holds(decimatorLag)) {
        batchOf(decimatorLag, [&](int64_t first, int count) {
            float* out = p.fromClipper + bufferSlot(first);
            decimateBatch(p.clipper, first, count, out, out + batchBuffer);
        });
    }
    if (holds(clipperLag)) {
        toClipper = withLane(toClipper, static_cast<int>(inBatch(t - clipperLag)), fromPreClip);
        batchOf(clipperLag,
                [&](int64_t first, int count) { clipBatch(p.clipper, first, count, toClipper); });
    }
    if (holds(frontLag)) {
        if (knobsMove) stepGainStage();
        p.fromFront = frontStage<phase>(p.front, samples[2 * t]);
    }
}

template <Fill fill>
void iterateAt(Pipeline& p, ToneStackOutputs& tone, BiquadWavefront& fixed, __m256& toClipper,
               float* samples, int64_t t, int64_t entered) {
    if (t % 2 == 0) {
        iterate<0, fill>(p, tone, fixed, toClipper, samples, t, entered);
    } else {
        iterate<1, fill>(p, tone, fixed, toClipper, samples, t, entered);
    }
}

// Iterations t, t + 1, ... with every stage busy, while frames enter; t is even. Returns the
// iteration after the one whose frame the flag or the buffer's end stopped at.
template <Fill fill>
int64_t runSteadily(Pipeline& p, ToneStackOutputs& tone, BiquadWavefront& fixed, __m256& toClipper,
                    float* samples, int64_t t, uint32_t frameCount, const uint8_t* runFlag) {
    while (true) {
        iterate<0, fill>(p, tone, fixed, toClipper, samples, t, t + 1);
        if (!goesOn(runFlag, static_cast<uint32_t>(t++), frameCount)) return t;
        iterate<1, fill>(p, tone, fixed, toClipper, samples, t, t + 1);
        if (!goesOn(runFlag, static_cast<uint32_t>(t++), frameCount)) return t;
    }
}

// Filling ends at an even iteration, so that the steady part starts at phase 0.
constexpr int fillingIterations = (resultLag + 2) / 2 * 2;

}  // namespace

}  // namespace KV_VECTOR_ISA

// All of it is inlined into one function whose pipeline nothing else can reach, so that the
// compiler keeps the state in registers.
[[gnu::flatten]] void KV_VECTOR_ISA::runPipeline(float* samples, uint32_t frameCount,
                                                 const uint8_t* runFlag) {
    Pipeline p;
    ToneStackOutputs tone;
    BiquadWavefront fixed;
    __m256 toClipper = _mm256_setzero_ps();
    loadPipeline(p, tone, fixed);
    int64_t t = 0;
    bool open = true;
    while (open && t < fillingIterations) {
        iterateAt<Fill::partly>(p, tone, fixed, toClipper, samples, t, t + 1);
        open = goesOn(runFlag, static_cast<uint32_t>(t++), frameCount);
    }
    if (open) {
        // Targets stay put for the call, so knobs at rest now stay at rest.
        const bool atRest = knobGainOld == knobGain && knobMasterOld == knobMaster;
        t = atRest ? runSteadily<Fill::steadyAtRest>(p, tone, fixed, toClipper, samples, t,
                                                     frameCount, runFlag)
                   : runSteadily<Fill::steadyMoving>(p, tone, fixed, toClipper, samples, t,
                                                     frameCount, runFlag);
    }
    const int64_t entered = t;
    while (t < entered + resultLag)
        iterateAt<Fill::partly>(p, tone, fixed, toClipper, samples, t++, entered);
    storePipeline(p, tone, fixed, entered);
}

#endif
