#include "targets/x86-64-v3/frame_pipeline.h"

#include "dsp/vector_isa.h"

#if defined(KV_VECTOR_LANES)

#include <cstdint>
#include <type_traits>

#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "knobs/knobs.h"
#include "module/frame_loop.h"
#include "targets/x86-64-v3/clipper_batch.h"
#include "targets/x86-64-v3/fixed_biquads.h"
#include "targets/x86-64-v3/tone_stack_lanes.h"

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

// For a call that reaches the steady part, the lanes of each half of the fixed biquads (0..7 and
// 8..15) step together: a half starts at the smallest lag of its lanes, and a lane whose lag comes
// later has stepped on the values it had before the call, which it takes back before its first
// frame; while the pipeline drains, a half steps until its last lane has passed the last frame,
// and each lane stores its histories once that frame has passed it.
constexpr int firstLagOf(int half) {
    int first = never;
    for (int n = 8 * half; n < 8 * half + 8; ++n)
        first = laneLags.lag[n] < first ? laneLags.lag[n] : first;
    return first;
}
constexpr int lastLagOf(int half) {
    int last = -1;
    for (int n = 8 * half; n < 8 * half + 8; ++n)
        if (laneLags.lag[n] != never && laneLags.lag[n] > last) last = laneLags.lag[n];
    return last;
}
// The lanes of a half that take their first frame at iteration t and have stepped before it.
constexpr int restoredAt(int t, int half) {
    int bits = 0;
    for (int n = 0; n < 8; ++n)
        if (laneLags.lag[8 * half + n] == t && t > firstLagOf(half)) bits |= 1 << n;
    return bits;
}
// The lanes of a half with lags above `lag`.
constexpr int laterThan(int lag, int half) {
    int bits = 0;
    for (int n = 0; n < 8; ++n)
        if (laneLags.lag[8 * half + n] > lag) bits |= 1 << n;
    return bits;
}
// The lane with the given lag, if any.
constexpr int laneWithLag(int lag) {
    for (int n = 0; n < wavefrontLanes; ++n)
        if (laneLags.lag[n] == lag) return n;
    return -1;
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

// All but the fixed biquads, which the draining stores as it goes.
void storePipeline(const Pipeline& p, const Carried& c, int64_t frames) {
    const int phase = static_cast<int>(frames % 2);
    storeFrontStage(c.front, phase);
    storeClipperBatch(p.clipper, frames);
    storeToneStackOutputs(c.tone);
    float ago[toneOrder];
    for (int k = 1; k <= toneOrder; ++k) ago[k - 1] = p.fromClipper[bufferSlot(frames - k)];
    storeToneInputs(ago);
    storeLevel(c.level);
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

// How the fixed biquads step: every lane; each half stepping whole or not at all, some lanes
// first taking back their values from `start`; or the lanes of a mask.
struct EveryLane {};
template <HalfStep lo, HalfStep hi, int restoreLo = 0, int restoreHi = 0>
struct Halves {
    const BiquadWavefront* start = nullptr;
    void step(BiquadWavefront& w, float fromLevel, float fromGain) const {
        if constexpr (restoreLo != 0 || restoreHi != 0)
            restoreLanes<restoreLo, restoreHi>(w, *start);
        stepFixedBiquadHalves<lo, hi>(w, fromLevel, fromGain, LaneMask{});
    }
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
    } else if constexpr (std::is_same_v<Step, LaneMask>) {
        stepFixedBiquads(c.fixed, c.fromLevel, c.fromFront, lanes);
    } else {
        lanes.step(c.fixed, c.fromLevel, c.fromFront);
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
bool fillFrom(Pipeline& p, Carried& c, const BiquadWavefront& start, float* samples, int64_t& t,
              uint32_t frameCount, const volatile uint8_t* runFlag) {
    if constexpr (first == fillingIterations) {
        return true;
    } else {
        constexpr HeldLags<lagsWithin(-1, first)> held;
        auto from = [](int half) {
            return first >= firstLagOf(half) ? HalfStep::all : HalfStep::none;
        };
        const Halves<from(0), from(1), restoredAt(first, 0), restoredAt(first, 1)> lanes{&start};
        iterate<first % 2, knobsMove>(p, c, samples, first, first + 1, held, lanes);
        t = first + 1;
        if (!goesOn(runFlag, first, frameCount)) {
            // The lanes yet to take a frame go back to their values for the masked steps.
            restoreLanes<laterThan(first, 0), laterThan(first, 1)>(c.fixed, start);
            return false;
        }
        return fillFrom<knobsMove, first + 1>(p, c, start, samples, t, frameCount, runFlag);
    }
}

template <bool knobsMove>
bool fill(Pipeline& p, Carried& carried, float* samples, int64_t& t, uint32_t frameCount,
          const volatile uint8_t* runFlag) {
    Carried c;
    copyCarried(c, carried);
    const BiquadWavefront start = c.fixed;
    const bool filled = fillFrom<knobsMove, 0>(p, c, start, samples, t, frameCount, runFlag);
    copyCarried(carried, c);
    return filled;
}

// Iterations t, t + 1, ... with every stage busy, while frames enter; t is even. Returns the
// iteration after the one whose frame the flag or the buffer's end stopped at.
template <bool knobsMove>
int64_t runSteadily(Pipeline& p, Carried& carried, float* samples, int64_t t, uint32_t frameCount,
                    const volatile uint8_t* runFlag) {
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
        auto until = [](int half) {
            return first < lastLagOf(half) ? HalfStep::all : HalfStep::none;
        };
        iterate<0, knobsMove>(p, c, samples, entered + first, entered, held,
                              Halves<until(0), until(1)>{});
        if constexpr (laneWithLag(first + 1) >= 0)
            storeFixedBiquadLane<laneWithLag(first + 1)>(c.fixed);
        drainFrom<knobsMove, first + 1>(p, c, samples, entered);
    }
}

template <bool knobsMove>
void drain(Pipeline& p, Carried& carried, float* samples, int64_t entered) {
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
    storeFixedBiquads(c.fixed);
    copyCarried(carried, c);
}

// Each part at rest and moving, a function of its own (and not a template, so that its name
// shows its namespace).
[[gnu::noinline, gnu::flatten]] bool fillAtRest(Pipeline& p, Carried& c, float* samples, int64_t& t,
                                                uint32_t frameCount,
                                                const volatile uint8_t* runFlag) {
    return fill<false>(p, c, samples, t, frameCount, runFlag);
}
[[gnu::noinline, gnu::flatten]] bool fillMoving(Pipeline& p, Carried& c, float* samples, int64_t& t,
                                                uint32_t frameCount,
                                                const volatile uint8_t* runFlag) {
    return fill<true>(p, c, samples, t, frameCount, runFlag);
}
[[gnu::noinline, gnu::flatten]] int64_t runAtRest(Pipeline& p, Carried& c, float* samples,
                                                  int64_t t, uint32_t frameCount,
                                                  const volatile uint8_t* runFlag) {
    return runSteadily<false>(p, c, samples, t, frameCount, runFlag);
}
[[gnu::noinline, gnu::flatten]] int64_t runMoving(Pipeline& p, Carried& c, float* samples,
                                                  int64_t t, uint32_t frameCount,
                                                  const volatile uint8_t* runFlag) {
    return runSteadily<true>(p, c, samples, t, frameCount, runFlag);
}
[[gnu::noinline, gnu::flatten]] void drainAtRest(Pipeline& p, Carried& c, float* samples,
                                                 int64_t entered) {
    drain<false>(p, c, samples, entered);
}
[[gnu::noinline, gnu::flatten]] void drainMoving(Pipeline& p, Carried& c, float* samples,
                                                 int64_t entered) {
    drain<true>(p, c, samples, entered);
}

}  // namespace

}  // namespace KV_VECTOR_ISA

void KV_VECTOR_ISA::runPipeline(float* samples, uint32_t frameCount,
                                const volatile uint8_t* runFlag) {
    Pipeline p;
    Carried c;
    loadPipeline(p, c);
    int64_t t = 0;
    // Targets stay put for the call, so knobs at rest now stay at rest.
    if (knobGainOld == knobGain && knobMasterOld == knobMaster) {
        if (fillAtRest(p, c, samples, t, frameCount, runFlag)) {
            t = runAtRest(p, c, samples, t, frameCount, runFlag);
            drainAtRest(p, c, samples, t);
        } else {
            drainEarly(p, c, samples, t);
        }
    } else if (fillMoving(p, c, samples, t, frameCount, runFlag)) {
        t = runMoving(p, c, samples, t, frameCount, runFlag);
        drainMoving(p, c, samples, t);
    } else {
        drainEarly(p, c, samples, t);
    }
    storePipeline(p, c, t);
}

#endif
