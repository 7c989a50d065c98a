#include "module/frame_pipeline.h"

#include "dsp/vector_isa.h"

#if defined(KV_VECTOR_LANES)

#include <cstdint>
#include <type_traits>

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

// The same as tables, for the iterations of a call long enough to reach the steady part: while it
// fills, at iteration t the lanes with lag <= t hold a frame; while it drains, d iterations after
// the last frame entered, those with lag > d.
struct LaneMaskTable {
    alignas(32) int32_t lane[resultLag + 1][wavefrontLanes];
};
template <bool filling>
constexpr LaneMaskTable laneMaskTable = [] {
    LaneMaskTable m{};
    for (int i = 0; i <= resultLag; ++i) {
        for (int n = 0; n < wavefrontLanes; ++n) {
            const int32_t lag = laneLags.lag[n];
            m.lane[i][n] = (filling ? lag <= i : lag > i && lag != never) ? -1 : 0;
        }
    }
    return m;
}();
template <bool filling>
LaneMask tabledLanes(int64_t i) {
    const int32_t* lanes = laneMaskTable<filling>.lane[i];
    return {_mm256_load_ps(reinterpret_cast<const float*>(lanes)),
            _mm256_load_ps(reinterpret_cast<const float*>(lanes + 8))};
}

// What lives in memory for the call: the clipper's rings and the batches each stage hands on.
struct Pipeline {
    ClipperBatchRun clipper;
    float fromClipper[2 * batchBuffer] = {};
    double toTone[batchBuffer] = {};
};

// The histories and hand-overs that stay in registers: each part of the call (filling, steady,
// draining) is a function of its own that takes a copy of them into a local and hands it back at
// its end, so that each part's loop gets the registers to itself.
struct Carried {
    FrontStageRun front;
    History<float, 1> level;
    float fromFront = 0.0f;
    float fromTone = 0.0f;
    float fromLevel = 0.0f;
    ToneStackOutputs tone;
    BiquadWavefront fixed;
    __m256 toClipper = _mm256_setzero_ps();
};

// Member by member, so that the compiler copies each in its own type and keeps it in registers.
void copyCarried(Carried& to, const Carried& from) {
    to.front = from.front;
    to.level = from.level;
    to.fromFront = from.fromFront;
    to.fromTone = from.fromTone;
    to.fromLevel = from.fromLevel;
    to.tone.newest = from.tone.newest;
    to.tone.older = from.tone.older;
    const BiquadWavefront& w = from.fixed;
    to.fixed = {w.b0, w.b1, w.b2, w.a1, w.a2, w.x1, w.x2, w.y1, w.y2};
    to.toClipper = from.toClipper;
}

void loadPipeline(Pipeline& p, Carried& c) {
    loadFrontStage(c.front);
    loadClipperBatch(p.clipper);
    loadToneStackOutputs(c.tone);
    float ago[toneOrder];
    loadToneInputs(ago);
    for (int k = 1; k <= toneOrder; ++k) {
        p.fromClipper[bufferSlot(-k)] = p.fromClipper[bufferSlot(-k) + batchBuffer] = ago[k - 1];
    }
    loadLevel(c.level);
    loadFixedBiquads(c.fixed);
}

void storePipeline(const Pipeline& p, const Carried& c, int64_t frames) {
    const int phase = static_cast<int>(frames % 2);
    storeFrontStage(c.front, phase);
    storeClipperBatch(p.clipper, frames);
    storeToneStackOutputs(c.tone);
    float ago[toneOrder];
    for (int k = 1; k <= toneOrder; ++k) ago[k - 1] = p.fromClipper[bufferSlot(frames - k)];
    storeToneInputs(ago);
    storeLevel(c.level);
    storeFixedBiquads(c.fixed);
}

// The stages other than the fixed biquads, by lag, in the order frames meet them, and the first
// voicing section: before it holds a frame, lanes 0..7 of the fixed biquads hold none, and after
// the last frame has entered, all of them hold one until it has passed.
constexpr int stageLags[] = {frontLag, clipperLag, decimatorLag, feedForwardLag,
                             toneLag,  levelLag,   voicingLag,   resultLag};

// Which of those stages hold a frame at an iteration, as a set of lags: while the pipeline fills
// or drains in a call that reaches the steady part, known for each iteration at compile time, so
// that the stages left out cost nothing; otherwise found at each iteration.
template <uint64_t lags>
struct HeldLags {
    constexpr bool operator()(int lag) const { return (lags >> lag & 1) != 0; }
};
// The lags from `above` + 1 to `upTo`.
constexpr uint64_t lagsWithin(int above, int upTo) {
    uint64_t lags = 0;
    for (int lag : stageLags)
        if (lag > above && lag <= upTo) lags |= uint64_t{1} << lag;
    return lags;
}
constexpr uint64_t allLags = lagsWithin(-1, resultLag);
static_assert(resultLag < 64);

struct Holding {
    int64_t t, entered;
    bool operator()(int lag) const { return t >= lag && t - lag < entered; }
};

// How the fixed biquads step: every lane; those of a mask while the pipeline fills or drains in a
// call that reaches the steady part, which leaves out or takes whole the half of the lanes that
// the voicing run's first section tells; or those of a mask.
struct EveryLane {};
struct Filling {
    LaneMask taking;
};
struct Draining {
    LaneMask taking;
};

// Iteration t, frames 0 .. entered - 1 having entered; phase is that of frame t, held tells the
// stages that hold a frame, and the fixed biquads step as `lanes` says. At rest, gain and master
// are at their targets, so their steps would change nothing and are left out (knobsMove false).
template <int phase, bool knobsMove, typename Held, typename Step>
void iterate(Pipeline& p, Carried& c, float* samples, int64_t t, int64_t entered, Held holds,
             Step lanes) {
    const float fromPreClip = preClipOutput(c.fixed);
    if constexpr (std::is_same_v<Step, EveryLane>) {
        stepFixedBiquads(c.fixed, c.fromLevel, c.fromFront);
    } else if constexpr (std::is_same_v<Step, Filling>) {
        if (holds(voicingLag)) {
            stepFixedBiquadHalves<HalfStep::masked, HalfStep::masked>(c.fixed, c.fromLevel,
                                                                      c.fromFront, lanes.taking);
        } else {
            stepFixedBiquadHalves<HalfStep::none, HalfStep::masked>(c.fixed, c.fromLevel,
                                                                    c.fromFront, lanes.taking);
        }
    } else if constexpr (std::is_same_v<Step, Draining>) {
        if (holds(voicingLag)) {
            stepFixedBiquadHalves<HalfStep::all, HalfStep::masked>(c.fixed, c.fromLevel,
                                                                   c.fromFront, lanes.taking);
        } else {
            stepFixedBiquadHalves<HalfStep::masked, HalfStep::masked>(c.fixed, c.fromLevel,
                                                                      c.fromFront, lanes.taking);
        }
    } else {
        stepFixedBiquads(c.fixed, c.fromLevel, c.fromFront, lanes);
    }
    if (holds(resultLag)) {
        float* frame = samples + 2 * (t - resultLag);
        frame[0] = frame[1] = voicingOutput(c.fixed);
    }
    if (holds(levelLag)) {
        if (knobsMove) stepLevel();
        c.fromLevel = levelStage(c.level, c.fromTone);
    }
    if (holds(toneLag))
        c.fromTone = toneStackStepFromFeedForward(c.tone, p.toTone[bufferSlot(t - toneLag)]);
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
        c.toClipper = withLane(c.toClipper, static_cast<int>(inBatch(t - clipperLag)), fromPreClip);
        batchOf(clipperLag,
                [&](int64_t first, int count) { clipBatch(p.clipper, first, count, c.toClipper); });
    }
    if (holds(frontLag)) {
        if (knobsMove) stepGainStage();
        c.fromFront = frontStage<phase>(c.front, samples[2 * t]);
    }
}

template <bool knobsMove, typename Held, typename Step>
void iterateAt(Pipeline& p, Carried& c, float* samples, int64_t t, int64_t entered, Held held,
               Step lanes) {
    if (t % 2 == 0) {
        iterate<0, knobsMove>(p, c, samples, t, entered, held, lanes);
    } else {
        iterate<1, knobsMove>(p, c, samples, t, entered, held, lanes);
    }
}

// Filling ends at an even iteration, so that the steady part starts at phase 0.
constexpr int fillingIterations = (resultLag + 2) / 2 * 2;

// Iterations t .. fillingIterations - 1 while frames enter, each unrolled: which stages hold a
// frame, where the batches run and the lane a frame takes in its batch all follow from t. Returns
// whether the frames of all of them entered; t is then the iteration after the last one.
template <bool knobsMove, int first>
bool fillFrom(Pipeline& p, Carried& c, float* samples, int64_t& t, uint32_t frameCount,
              const uint8_t* runFlag) {
    if constexpr (first == fillingIterations) {
        return true;
    } else {
        constexpr HeldLags<lagsWithin(-1, first)> held;
        iterate<first % 2, knobsMove>(p, c, samples, first, first + 1, held,
                                      Filling{tabledLanes<true>(first)});
        t = first + 1;
        if (!goesOn(runFlag, first, frameCount)) return false;
        return fillFrom<knobsMove, first + 1>(p, c, samples, t, frameCount, runFlag);
    }
}

template <bool knobsMove>
[[gnu::noinline, gnu::flatten]] bool fill(Pipeline& p, Carried& carried, float* samples, int64_t& t,
                                          uint32_t frameCount, const uint8_t* runFlag) {
    Carried c;
    copyCarried(c, carried);
    const bool filled = fillFrom<knobsMove, 0>(p, c, samples, t, frameCount, runFlag);
    copyCarried(carried, c);
    return filled;
}

// Iterations t, t + 1, ... with every stage busy, while frames enter; t is even. Returns the
// iteration after the one whose frame the flag or the buffer's end stopped at.
template <bool knobsMove>
[[gnu::noinline, gnu::flatten]] int64_t runSteadily(Pipeline& p, Carried& carried, float* samples,
                                                    int64_t t, uint32_t frameCount,
                                                    const uint8_t* runFlag) {
    Carried c;
    copyCarried(c, carried);
    constexpr HeldLags<allLags> all;
    while (true) {
        iterate<0, knobsMove>(p, c, samples, t, t + 1, all, EveryLane{});
        if (!goesOn(runFlag, static_cast<uint32_t>(t++), frameCount)) break;
        iterate<1, knobsMove>(p, c, samples, t, t + 1, all, EveryLane{});
        if (!goesOn(runFlag, static_cast<uint32_t>(t++), frameCount)) break;
    }
    copyCarried(carried, c);
    return t;
}

// Iterations entered + d, d = first .. resultLag - 1, after the steady part, each unrolled: the
// stages with lags above d still hold frames.
template <bool knobsMove, int first>
void drainFrom(Pipeline& p, Carried& c, float* samples, int64_t entered) {
    if constexpr (first < resultLag) {
        constexpr HeldLags<lagsWithin(first, resultLag)> held;
        iterate<0, knobsMove>(p, c, samples, entered + first, entered, held,
                              Draining{tabledLanes<false>(first)});
        drainFrom<knobsMove, first + 1>(p, c, samples, entered);
    }
}

template <bool knobsMove>
[[gnu::noinline, gnu::flatten]] void drain(Pipeline& p, Carried& carried, float* samples,
                                           int64_t entered) {
    Carried c;
    copyCarried(c, carried);
    drainFrom<knobsMove, 0>(p, c, samples, entered);
    copyCarried(carried, c);
}

// The flag stopped the frames before the steady part: some stages have yet to take a frame while
// others finish theirs.
[[gnu::noinline, gnu::flatten]] void drainEarly(Pipeline& p, Carried& carried, float* samples,
                                                int64_t entered) {
    Carried c;
    copyCarried(c, carried);
    for (int64_t t = entered; t < entered + resultLag; ++t)
        iterateAt<true>(p, c, samples, t, entered, Holding{t, entered}, lanesHolding(t, entered));
    copyCarried(carried, c);
}

}  // namespace

}  // namespace KV_VECTOR_ISA

void KV_VECTOR_ISA::runPipeline(float* samples, uint32_t frameCount, const uint8_t* runFlag) {
    Pipeline p;
    Carried c;
    loadPipeline(p, c);
    int64_t t = 0;
    // Targets stay put for the call, so knobs at rest now stay at rest.
    if (knobGainOld == knobGain && knobMasterOld == knobMaster) {
        if (fill<false>(p, c, samples, t, frameCount, runFlag)) {
            t = runSteadily<false>(p, c, samples, t, frameCount, runFlag);
            drain<false>(p, c, samples, t);
        } else {
            drainEarly(p, c, samples, t);
        }
    } else if (fill<true>(p, c, samples, t, frameCount, runFlag)) {
        t = runSteadily<true>(p, c, samples, t, frameCount, runFlag);
        drain<true>(p, c, samples, t);
    } else {
        drainEarly(p, c, samples, t);
    }
    storePipeline(p, c, t);
}

#endif
