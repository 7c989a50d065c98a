#include "targets/blocks128/frame_blocks.h"

#include <cstdint>
#include <cstring>

#include "dsp/clipper.h"
#include "dsp/exponential.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/sections.h"
#include "dsp/tone_stack.h"
#include "module/frame_loop.h"
#include "targets/blocks128/chained_fma.h"
#include "targets/blocks128/float_lanes.h"
#include "targets/blocks128/lanes.h"

// Where the processor has no fused multiply-add (WebAssembly, x86-64 without FMA), frames in turn
// spend most of their time waiting: each step of the exact fused multiply-adds in software waits
// on the one before it. Here each stage takes a whole block of frames before the next one
// does, so that the clipper's and the decimator's work for four frames goes in the lanes of one
// vector, the exponential's for sixteen points side by side, and the tone stack's feed-forward
// sums for two frames at once; the sections with feedback step frame by frame as before. Every
// lane does the scalar stage's arithmetic in its order, so the bits are those of frames in turn.
// Gain steps as the front takes each frame and master as Level does: they are independent. The
// vectors are those of 128 bits that both targets have (lanes.h).

namespace {

using float_lanes::exactFmaf;
using float_lanes::FastSums;
using float_lanes::narrowed;
using float_lanes::Wide;
using float_lanes::widened;
using namespace lanes128;

constexpr int blockFrames = 64;
static_assert(blockFrames % 4 == 0);
// The decimator's window reaches nine frames back; the delay line between calls holds ten.
constexpr int historyFrames = firLength / 4;

// The clipper's delay line for a block: slot[s][historyFrames + f] holds the point s of frame f
// (0 the newest point, as in the delay line), frames -10 .. -1 being the ten before the block.
// The FIR's slot k of frame f is then point k % 4 of frame f - k / 4, and four frames of a tap
// are one load.
struct ClipperBlock {
    float xPrev;
    alignas(16) float slot[4][historyFrames + blockFrames];
};

void loadClipperBlock(ClipperBlock& c) {
    c.xPrev = xPrev;
    for (int k = 0; k < firLength; ++k)
        c.slot[k % 4][historyFrames - 1 - k / 4] = xFIRAntiAliasing[k];
}

// After the block's first `frames` frames.
void storeClipperBlock(const ClipperBlock& c, int frames) {
    xPrev = c.xPrev;
    for (int k = 0; k < firLength; ++k)
        xFIRAntiAliasing[k] = c.slot[k % 4][historyFrames + frames - 1 - k / 4];
}

// The block's last ten frames become the history of the next.
void carryClipperBlock(ClipperBlock& c) {
    for (auto& s : c.slot) std::memmove(s, s + blockFrames, sizeof(float) * historyFrames);
}

// The exponential's evaluation on count floats in pairs of lanes, each step a loop over the
// pairs in place: a value is a handle on one of a few rows of pairs, taken in turn, so that no step
// copies a whole row. V8 runs such loops well, where it spills the steps written out for all pairs
// at once. A row lives for far fewer steps than there are rows.
template <int count>
struct PairRowOps {
    using Element = exponential::PairOps;
    static constexpr int n = count / 2;
    static constexpr bool keepsNaN = false;
    struct Floats {
        float v[count];
    };
    struct Row {
        exact_fma::Pair v[n];
    };
    static constexpr int rows = 32;
    static inline Row table[rows];
    static inline int nextRow = 0;
    struct D {
        Row* row;
    };
    static D fresh() {
        nextRow = (nextRow + 1) % rows;
        return {&table[nextRow]};
    }
    static Floats atLeast(Floats x, float bound) {
        for (float& f : x.v) f = Element::atLeast(f, bound);
        return x;
    }
    static D widen(const Floats& x) {
        const D d = fresh();
        for (int i = 0; i < n; ++i) d.row->v[i] = Element::load(&x.v[2 * i]);
        return d;
    }
    static Floats narrow(D d) {
        Floats x;
        for (int i = 0; i < n; ++i) Element::store(d.row->v[i], &x.v[2 * i]);
        return x;
    }
    template <typename Op>
    static D each(Op op) {
        const D d = fresh();
        for (int i = 0; i < n; ++i) d.row->v[i] = op(i);
        return d;
    }
    static D all(double v) {
        return each([&](int) { return Element::all(v); });
    }
    static D add(D a, D b) {
        return each([&](int i) { return Element::add(a.row->v[i], b.row->v[i]); });
    }
    static D sub(D a, D b) {
        return each([&](int i) { return Element::sub(a.row->v[i], b.row->v[i]); });
    }
    static D mul(D a, D b) {
        return each([&](int i) { return Element::mul(a.row->v[i], b.row->v[i]); });
    }
    static D fmadd(D a, D b, D c) {
        return each([&](int i) { return Element::fmadd(a.row->v[i], b.row->v[i], c.row->v[i]); });
    }
    static D powerOfTwo(D shifted) {
        return each([&](int i) { return Element::powerOfTwo(shifted.row->v[i]); });
    }
    // r split once for the Horner steps, whose sums' errors come from the shorter exact form for
    // an addend that outweighs the product.
    struct Split {
        D value, high, low;
    };
    static Split hornerFactor(D r) {
        const Split s{r, fresh(), fresh()};
        for (int i = 0; i < n; ++i)
            exact_fma::split(r.row->v[i], s.high.row->v[i], s.low.row->v[i]);
        return s;
    }
    static D hornerStep(D p, const Split& r, D c) {
        return each([&](int i) {
            return exactFmaInRangeSmallerProduct(p.row->v[i], r.value.row->v[i], r.high.row->v[i],
                                                 r.low.row->v[i], c.row->v[i]);
        });
    }
};

// Frames f .. f + 3 through softClip at their four points, from the last pre-clip section's
// outputs y; the first `count` of them are frames of the call.
void clipFour(ClipperBlock& c, int f, int count, Floats y) {
    using namespace clip;
    const Floats x = mul(y, all(inputScale));
    const Floats x1 = shiftedUp(x, all(c.xPrev));
    const Floats d = sub(x, x1);
    const Floats pointTwoThirds = exactFmaf(d, all(twoThirds), x1);
    const Floats pointOneThird = exactFmaf(d, all(third), x1);
    alignas(16) float xs[4];
    store(xs, x);
    c.xPrev = xs[count - 1];

    const Floats sign[4] = {x, pointTwoThirds, pointOneThird, x1};
    const Floats source[4] = {y, pointTwoThirds, pointOneThird, x1};
    const float factor[4] = {newestExponentFactor, steepness, steepness, steepness};
    Floats up[4];
    PairRowOps<16>::Floats exponent;
    for (int s = 0; s < 4; ++s) {
        up[s] = greaterThan(sign[s], all(0.0f));
        const Floats signedFactor = select(up[s], all(-factor[s]), all(factor[s]));
        store(exponent.v + 4 * s, mul(source[s], signedFactor));
    }
    PairRowOps<16>::Floats e;
    if (!exponential::plainInPairs<16>(exponent.v, e.v)) [[unlikely]]
#if defined(__wasm_simd128__)
        e = exponential::single<PairRowOps<16>>(exponent);
#else
        // With SSE2 the steps written out for all pairs: PairRowOps' table of rows would add a
        // page to the writable memory of every copy of the library the plugin loads.
        exponential::sideBySide<exponential::PairOps, 16>(exponent.v, e.v);
#endif
    for (int s = 0; s < 4; ++s) {
        const Floats es = load(e.v + 4 * s);
        static_assert(amplitude == 30.0f, "the range below is for this amplitude's bits");
        // A midpoint between two floats is common here, and needs no second look where the
        // double sum is exact.
        const Mask sumIsExact = float_lanes::sumWithThirtyIsExact(es);
        const Floats clipped = float_lanes::exactFmafWhereSumExact(
            sumIsExact, select(up[s], negated(es), es), all(amplitude),
            select(up[s], all(amplitude), all(-amplitude)));
        store(c.slot[s] + historyFrames + f, clipped);
    }
}

// The FIR outputs of frames f .. f + 3, as clipperStep forms them.
Floats decimateFour(const ClipperBlock& c, int f) {
    auto line = [&](int k) { return load(c.slot[k % 4] + historyFrames + f - k / 4); };
    auto pair = [&](int k) { return add(line(k), line(firLength - 1 - k)); };
    auto tap = [](int k) { return all(numFIRAntiAliasing[k]); };
    auto wideTap = [](int k) {
        const Doubles t = {numFIRAntiAliasing[k], numFIRAntiAliasing[k]};
        return Wide{t, t};
    };
    // The taps in clipperStep's order, each sum taken by fmaf(k, sum).
    auto sumOfTaps = [&](auto fmaf) {
        Floats sum = mul(tap(0), pair(0));
        for (int k = 1; k <= 3; ++k) sum = fmaf(k, sum);
        for (int k = firTaps - 1; k >= 4; --k) sum = fmaf(k, sum);
        return sum;
    };
    FastSums sums;
    const Floats sum =
        sumOfTaps([&](int k, Floats s) { return sums.fmaf(wideTap(k), widened(pair(k)), s); });
    if (!sums.anyOutside()) [[likely]]
        return sum;
    return sumOfTaps([&](int k, Floats s) { return exactFmaf(tap(k), pair(k), s); });
}

// The tone stack's feed-forward sums for `count` frames of decimated input, two frames at a
// time; the input history moves on past them.
void toneFeedForward(History<double, toneOrder>& h, const float* decimated, int count,
                     double* feedForward) {
    using exact_fma::Pair;
    // inputs[toneOrder + f] is frame f's input; the five before frame 0 are the history's. Each
    // input and coefficient is a factor of six sums, so each is split once.
    double inputs[toneOrder + blockFrames + 1], high[toneOrder + blockFrames + 1],
        low[toneOrder + blockFrames + 1];
    for (int k = 0; k < toneOrder; ++k) inputs[toneOrder - 1 - k] = h.xAgo[k];
    for (int f = 0; f < count; ++f) inputs[toneOrder + f] = decimated[f];
    inputs[toneOrder + count] = 0.0;
    const int splitCount = toneOrder + count + 1;
    for (int i = 0; i < splitCount; ++i) exact_fma::split(inputs[i], high[i], low[i]);
    auto at = [](const double* line, int f) {
        Pair v;
        std::memcpy(&v, line + toneOrder + f, sizeof v);
        return v;
    };
    Pair c[toneCoefficients], cHigh[toneCoefficients], cLow[toneCoefficients];
    for (int i = 0; i < toneCoefficients; ++i) {
        c[i] = Pair{numEQ[i], numEQ[i]};
        exact_fma::split(c[i], cHigh[i], cLow[i]);
    }
    for (int f = 0; f < count; f += 2) {
        Pair sum = c[1] * at(inputs, f - 1);
        sum = exactFmaSplit(c[0], cHigh[0], cLow[0], at(inputs, f), at(high, f), at(low, f), sum);
        for (int i = 2; i <= toneOrder; ++i)
            sum = exactFmaSplit(c[i], cHigh[i], cLow[i], at(inputs, f - i), at(high, f - i),
                                at(low, f - i), sum);
        std::memcpy(feedForward + f, &sum, sizeof sum);
    }
    for (int k = 0; k < toneOrder; ++k) h.xAgo[k] = inputs[toneOrder + count - 1 - k];
}

// The tone stack's denominator and output history for the call, in the number type whose fused
// multiply-adds suit the feedback sum's chain.
struct ToneFeedback {
    chained_fma::Chained den[toneCoefficients];
    chained_fma::Chained yAgo[toneOrder];
};

void loadToneFeedback(ToneFeedback& t, const History<double, toneOrder>& h) {
    for (int i = 0; i < toneCoefficients; ++i) t.den[i] = {denEQ[i]};
    for (int i = 0; i < toneOrder; ++i) t.yAgo[i] = {h.yAgo[i]};
}

void storeToneFeedback(const ToneFeedback& t, History<double, toneOrder>& h) {
    for (int i = 0; i < toneOrder; ++i) h.yAgo[i] = t.yAgo[i].v;
}

// A frame's output from its feed-forward sum; the output history moves on.
float toneFromFeedForward(ToneFeedback& t, double feedForward) {
    const chained_fma::Chained y = fifthOrderFromFeedForward(t.den, t.yAgo, {feedForward});
    for (int i = toneOrder - 1; i >= 1; --i) t.yAgo[i] = t.yAgo[i - 1];
    t.yAgo[0] = y;
    return static_cast<float>(y.v);
}

// A run of fixed normalised biquads as a wavefront in vectors of four lanes, lane k section k:
// at step t lane 0 takes frame t of the run's input and every other lane the output the lane
// below made at the step before, so lane k takes frame t - k, and the sections of a step are
// independent of each other. Each lane does normalisedBiquad's arithmetic; lanes past the last
// section have zero coefficients and are never read.
template <int sections>
struct Wavefront {
    static constexpr int groups = (sections + 3) / 4;
    Floats b0[groups], a1[groups];
    // The factors of the exact sums, widened once: the coefficients, and each lane's input one and
    // two frames ago and output two frames ago, which it takes as they move on.
    Wide b1[groups], b2[groups], a2[groups];
    Wide x1[groups], x2[groups], y2[groups];
    // Each lane's output one frame ago, both ways.
    Floats y1[groups];
    Wide y1Wide[groups];
};

template <int sections>
using SectionRuns = FixedBiquadRun* const (&)[sections];

// From the runs' histories at phase 0.
template <int sections>
void loadWavefront(Wavefront<sections>& w, SectionRuns<sections> runs) {
    constexpr int lanes = 4 * Wavefront<sections>::groups;
    alignas(16) float b0[lanes] = {}, b1[lanes] = {}, b2[lanes] = {}, a1[lanes] = {},
                      a2[lanes] = {}, x1[lanes] = {}, x2[lanes] = {}, y1[lanes] = {},
                      y2[lanes] = {};
    for (int k = 0; k < sections; ++k) {
        const FixedBiquadRun& r = *runs[k];
        b0[k] = r.num[0];
        b1[k] = r.num[1];
        b2[k] = r.num[2];
        a1[k] = r.den[0];
        a2[k] = r.den[1];
        x1[k] = r.h.xAgo[agoSlot<2>(0, 0)];
        x2[k] = r.h.xAgo[agoSlot<2>(1, 0)];
        y1[k] = r.h.yAgo[agoSlot<2>(0, 0)];
        y2[k] = r.h.yAgo[agoSlot<2>(1, 0)];
    }
    for (int g = 0; g < Wavefront<sections>::groups; ++g) {
        w.b0[g] = load(b0 + 4 * g);
        w.b1[g] = widened(load(b1 + 4 * g));
        w.b2[g] = widened(load(b2 + 4 * g));
        w.a1[g] = load(a1 + 4 * g);
        w.a2[g] = widened(load(a2 + 4 * g));
        w.x1[g] = widened(load(x1 + 4 * g));
        w.x2[g] = widened(load(x2 + 4 * g));
        w.y1[g] = load(y1 + 4 * g);
        w.y1Wide[g] = widened(w.y1[g]);
        w.y2[g] = widened(load(y2 + 4 * g));
    }
}

// Back into the runs' histories, for a next frame at the given phase.
template <int sections>
void storeWavefront(const Wavefront<sections>& w, SectionRuns<sections> runs, int phase) {
    constexpr int lanes = 4 * Wavefront<sections>::groups;
    alignas(16) float x1[lanes], x2[lanes], y1[lanes], y2[lanes];
    for (int g = 0; g < Wavefront<sections>::groups; ++g) {
        store(x1 + 4 * g, narrowed(w.x1[g]));
        store(x2 + 4 * g, narrowed(w.x2[g]));
        store(y1 + 4 * g, w.y1[g]);
        store(y2 + 4 * g, narrowed(w.y2[g]));
    }
    for (int k = 0; k < sections; ++k) {
        FixedBiquadRun& r = *runs[k];
        r.h.xAgo[agoSlot<2>(0, phase)] = x1[k];
        r.h.xAgo[agoSlot<2>(1, phase)] = x2[k];
        r.h.yAgo[agoSlot<2>(0, phase)] = y1[k];
        r.h.yAgo[agoSlot<2>(1, phase)] = y2[k];
    }
}

// A step's sums again through exactFmaf, for the rare step in which a lane of one of them needs
// the exact path; out of line, so that the step keeps nothing for it.
template <int sections>
[[gnu::noinline]] void exactSums(const Wavefront<sections>& w, const Floats* inFirst,
                                 const Floats* outFirst, Floats* feedForward, Floats* feedback) {
    for (int g = 0; g < Wavefront<sections>::groups; ++g) {
        feedForward[g] = exactFmaf(narrowed(w.b2[g]), narrowed(w.x2[g]),
                                   exactFmaf(narrowed(w.b1[g]), narrowed(w.x1[g]), inFirst[g]));
        feedback[g] = exactFmaf(narrowed(w.a2[g]), narrowed(w.y2[g]), outFirst[g]);
    }
}

// One step with v as lane 0's input. Masked, only lanes low .. high, those holding a frame, step;
// the others keep their histories.
template <bool masked, int sections>
void stepWavefront(Wavefront<sections>& w, float v, int low = 0, int high = sections - 1) {
    constexpr int groups = Wavefront<sections>::groups;
    Floats in[groups], inFirst[groups], outFirst[groups], feedForward[groups], feedback[groups];
    FastSums sums;
    for (int g = 0; g < groups; ++g) {
        in[g] = shiftedUp(w.y1[g], g == 0 ? all(v) : w.y1[g - 1]);
        inFirst[g] = mul(w.b0[g], in[g]);
        outFirst[g] = mul(w.a1[g], w.y1[g]);
        feedForward[g] = sums.fmaf(w.b2[g], w.x2[g], sums.fmaf(w.b1[g], w.x1[g], inFirst[g]));
        feedback[g] = sums.fmaf(w.a2[g], w.y2[g], outFirst[g]);
    }
    if (sums.anyOutside()) [[unlikely]]
        exactSums(w, inFirst, outFirst, feedForward, feedback);
    for (int g = 0; g < groups; ++g) {
        const Floats out = sub(feedForward[g], feedback[g]);
        if constexpr (masked) {
            const Mask holding = lanesWithin(4 * g, low, high);
            const Wide x1 = w.x1[g];
            w.x2[g] = float_lanes::select(holding, x1, w.x2[g]);
            w.x1[g] = float_lanes::select(holding, widened(in[g]), x1);
            w.y2[g] = float_lanes::select(holding, w.y1Wide[g], w.y2[g]);
            w.y1[g] = select(holding, out, w.y1[g]);
        } else {
            w.x2[g] = w.x1[g];
            w.x1[g] = widened(in[g]);
            w.y2[g] = w.y1Wide[g];
            w.y1[g] = out;
        }
        w.y1Wide[g] = widened(w.y1[g]);
    }
}

// The last section's newest output.
template <int sections>
float wavefrontOutput(const Wavefront<sections>& w) {
    constexpr int last = sections - 1;
    return laneOf<last % 4>(w.y1[last / 4]);
}

// Step t of a run whose frames 0, 1, ... enter one a step, with frame t's input v: lane k takes
// frame t - k, and only lanes 0 .. t hold one for the first steps. Returns whether the last lane
// has given out a frame's result, that of frame t - (sections - 1).
template <int sections>
bool enterWavefront(Wavefront<sections>& w, float v, uint32_t t) {
    constexpr int last = sections - 1;
    if (t >= last) {
        stepWavefront<false>(w, v);
        return true;
    }
    stepWavefront<true>(w, v, 0, static_cast<int>(t));
    return false;
}

// After `entered` frames, the steps that take the last of them through the run's other lanes,
// each result to out(frame, value).
template <int sections, typename Out>
void drainWavefront(Wavefront<sections>& w, uint32_t entered, Out out) {
    constexpr int last = sections - 1;
    for (int d = 1; d <= last; ++d) {
        const uint32_t t = entered - 1 + static_cast<uint32_t>(d);
        stepWavefront<true>(w, 0.0f, d, t < last ? static_cast<int>(t) : last);
        if (t >= last) out(t - last, wavefrontOutput(w));
    }
}

struct BlockRun {
    InputStageRun input;
    ClipperBlock clipper;
    ToneStackRun tone;
    ToneFeedback toneFeedback;
    OutputStageRun output;
    Wavefront<preClipSections> preClip;
    Wavefront<voicingSections> voicing;
};

#define KV_SECTION_RUN(stage, S, ...) &run.stage.S,
#define KV_PRE_CLIP_RUN(group, S, ...) KV_SECTION_RUN(input, S)
#define KV_VOICING_RUN(group, S, ...) KV_SECTION_RUN(output, S)

void loadBlockRun(BlockRun& run) {
    loadInputStage(run.input);
    loadClipperBlock(run.clipper);
    loadToneStack(run.tone);
    loadToneFeedback(run.toneFeedback, run.tone.EQ);
    loadOutputStage(run.output);
    FixedBiquadRun* const preClip[] = {KV_PRE_CLIP_SECTIONS(KV_PRE_CLIP_RUN)};
    loadWavefront(run.preClip, preClip);
    FixedBiquadRun* const voicing[] = {KV_VOICING_SECTIONS(KV_VOICING_RUN)};
    loadWavefront(run.voicing, voicing);
}

// After `frames` frames of the call, `count` of them in the last block.
void storeBlockRun(BlockRun& run, uint32_t frames, int count) {
    const int phase = static_cast<int>(frames % 2);
    FixedBiquadRun* const preClip[] = {KV_PRE_CLIP_SECTIONS(KV_PRE_CLIP_RUN)};
    storeWavefront(run.preClip, preClip, phase);
    FixedBiquadRun* const voicing[] = {KV_VOICING_SECTIONS(KV_VOICING_RUN)};
    storeWavefront(run.voicing, voicing, phase);
    storeInputStage(run.input, phase);
    storeClipperBlock(run.clipper, count);
    storeToneFeedback(run.toneFeedback, run.tone.EQ);
    storeToneStack(run.tone);
    storeOutputStage(run.output, phase);
}

#undef KV_SECTION_RUN
#undef KV_PRE_CLIP_RUN
#undef KV_VOICING_RUN

// The front and the pre-clip sections for frames first, first + 1, ... of the call, into
// preClip[0], preClip[1], ..., reading the run flag after each; at most a block of them. Returns
// how many, and clears goingOn where the flag or the buffer's end stopped them.
int enterFrames(BlockRun& run, const float* samples, uint32_t first, uint32_t frameCount,
                const volatile uint8_t* runFlag, float* preClip, bool& goingOn) {
    constexpr int last = preClipSections - 1;
    int count = 0;
    // Blocks start at even frames, and so at phase 0.
    auto enter = [&]<int phase>() {
        stepGainStage();
        const float v = frontStage<phase>(run.input.front, samples[2 * (first + count)]);
        if (enterWavefront(run.preClip, v, static_cast<uint32_t>(count)))
            preClip[count - last] = wavefrontOutput(run.preClip);
        goingOn = goesOn(runFlag, first + count++, frameCount);
        return goingOn;
    };
    while (count < blockFrames && enter.template operator()<0>() &&
           enter.template operator()<1>()) {
    }
    drainWavefront(run.preClip, static_cast<uint32_t>(count),
                   [&](uint32_t frame, float v) { preClip[frame] = v; });
    return count;
}

}  // namespace

void runFramesInBlocks(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag) {
    BlockRun run;
    loadBlockRun(run);
    // The voicing run's steps go on from block to block: frame t leaves it at step t + last.
    constexpr int last = voicingSections - 1;
    auto out = [samples](uint32_t frame, float v) {
        samples[2 * frame] = samples[2 * frame + 1] = v * outputScale;
    };
    uint32_t first = 0;
    int count = 0;
    bool goingOn = true;
    while (goingOn) {
        if (first != 0) carryClipperBlock(run.clipper);
        alignas(16) float preClip[blockFrames] = {};
        count = enterFrames(run, samples, first, frameCount, runFlag, preClip, goingOn);
        alignas(16) float decimated[blockFrames];
        for (int f = 0; f < count; f += 4) {
            const int inGroup = count - f < 4 ? count - f : 4;
            clipFour(run.clipper, f, inGroup, load(preClip + f));
            store(decimated + f, decimateFour(run.clipper, f));
        }
        double feedForward[blockFrames + 1];
        toneFeedForward(run.tone.EQ, decimated, count, feedForward);
        // Each frame's tone stack output waits on the one before it; the voicing sections' step
        // beside it works on earlier frames and fills that wait.
        for (int f = 0; f < count; ++f) {
            const float toned = toneFromFeedForward(run.toneFeedback, feedForward[f]);
            stepLevel();
            const uint32_t t = first + static_cast<uint32_t>(f);
            if (enterWavefront(run.voicing, levelStage(run.output.Level, toned), t))
                out(t - last, wavefrontOutput(run.voicing));
        }
        first += static_cast<uint32_t>(count);
    }
    drainWavefront(run.voicing, first, out);
    storeBlockRun(run, first, count);
}
