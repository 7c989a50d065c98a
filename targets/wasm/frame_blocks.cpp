#include "targets/wasm/frame_blocks.h"

#include <wasm_simd128.h>

#include <cstdint>
#include <cstring>

#include "dsp/clipper.h"
#include "dsp/exponential.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/sections.h"
#include "dsp/tone_stack.h"
#include "module/frame_loop.h"
#include "targets/wasm/float_lanes.h"

// Frames in turn spend most of their time waiting: each step of the exact fused multiply-adds
// waits on the one before it. Here each stage takes a whole block of frames before the next one
// does, so that the clipper's and the decimator's work for four frames goes in the lanes of one
// vector, the exponential's for sixteen points side by side, and the tone stack's feed-forward
// sums for two frames at once; the sections with feedback step frame by frame as before. Every
// lane does the scalar stage's arithmetic in its order, so the bits are those of frames in turn.
// Gain steps as the front takes each frame and master as Level does: they are independent.

namespace {

using float_lanes::exactFmaf;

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

v128_t splat(float v) {
    return wasm_f32x4_splat(v);
}

// Frames f .. f + 3 through softClip at their four points, from the last pre-clip section's
// outputs y; the first `count` of them are frames of the call.
void clipFour(ClipperBlock& c, int f, int count, v128_t y) {
    using namespace clip;
    const v128_t x = wasm_f32x4_mul(y, splat(inputScale));
    const v128_t x1 = wasm_i32x4_shuffle(splat(c.xPrev), x, 0, 4, 5, 6);
    const v128_t d = wasm_f32x4_sub(x, x1);
    const v128_t pointTwoThirds = exactFmaf(d, splat(twoThirds), x1);
    const v128_t pointOneThird = exactFmaf(d, splat(third), x1);
    alignas(16) float xs[4];
    wasm_v128_store(xs, x);
    c.xPrev = xs[count - 1];

    const v128_t sign[4] = {x, pointTwoThirds, pointOneThird, x1};
    const v128_t source[4] = {y, pointTwoThirds, pointOneThird, x1};
    const float factor[4] = {newestExponentFactor, steepness, steepness, steepness};
    v128_t up[4];
    alignas(16) float exponent[16], e[16];
    for (int s = 0; s < 4; ++s) {
        up[s] = wasm_f32x4_gt(sign[s], splat(0.0f));
        const v128_t signedFactor = wasm_v128_bitselect(splat(-factor[s]), splat(factor[s]), up[s]);
        wasm_v128_store(exponent + 4 * s, wasm_f32x4_mul(source[s], signedFactor));
    }
    expSinglePairs<8>(exponent, e);
    for (int s = 0; s < 4; ++s) {
        const v128_t es = wasm_v128_load(e + 4 * s);
        const v128_t clipped =
            exactFmaf(wasm_v128_bitselect(wasm_f32x4_neg(es), es, up[s]), splat(amplitude),
                      wasm_v128_bitselect(splat(amplitude), splat(-amplitude), up[s]));
        wasm_v128_store(c.slot[s] + historyFrames + f, clipped);
    }
}

// The FIR outputs of frames f .. f + 3, as clipperStep forms them.
v128_t decimateFour(const ClipperBlock& c, int f) {
    auto line = [&](int k) { return wasm_v128_load(c.slot[k % 4] + historyFrames + f - k / 4); };
    auto pair = [&](int k) { return wasm_f32x4_add(line(k), line(firLength - 1 - k)); };
    auto tap = [](int k) { return splat(numFIRAntiAliasing[k]); };
    v128_t sum = wasm_f32x4_mul(tap(0), pair(0));
    for (int k = 1; k <= 3; ++k) sum = exactFmaf(tap(k), pair(k), sum);
    for (int k = firTaps - 1; k >= 4; --k) sum = exactFmaf(tap(k), pair(k), sum);
    return sum;
}

// The tone stack for `count` frames of decimated input: the feed-forward sums of two frames at a
// time, then each frame's output from its sum and the outputs before it.
void toneBlock(History<double, toneOrder>& h, const float* decimated, int count, float* out) {
    using exact_fma::Pair;
    // inputs[toneOrder + f] is frame f's input; the five before frame 0 are the history's.
    double inputs[toneOrder + blockFrames + 1];
    for (int k = 0; k < toneOrder; ++k) inputs[toneOrder - 1 - k] = h.xAgo[k];
    for (int f = 0; f < count; ++f) inputs[toneOrder + f] = decimated[f];
    inputs[toneOrder + count] = 0.0;
    double feedForward[blockFrames + 1];
    auto at = [&](int f) {
        Pair v;
        std::memcpy(&v, inputs + toneOrder + f, sizeof v);
        return v;
    };
    auto coefficient = [](int i) { return Pair{numEQ[i], numEQ[i]}; };
    for (int f = 0; f < count; f += 2) {
        Pair sum = coefficient(1) * at(f - 1);
        sum = exactFma(coefficient(0), at(f), sum);
        for (int i = 2; i <= toneOrder; ++i) sum = exactFma(coefficient(i), at(f - i), sum);
        std::memcpy(feedForward + f, &sum, sizeof sum);
    }
    for (int f = 0; f < count; ++f) {
        const double y = fifthOrderFromFeedForward(denEQ, h.yAgo, feedForward[f]);
        for (int i = toneOrder - 1; i >= 1; --i) h.yAgo[i] = h.yAgo[i - 1];
        h.yAgo[0] = y;
        out[f] = static_cast<float>(y);
    }
    for (int k = 0; k < toneOrder; ++k) h.xAgo[k] = inputs[toneOrder + count - 1 - k];
}

struct BlockRun {
    InputStageRun input;
    ClipperBlock clipper;
    ToneStackRun tone;
    OutputStageRun output;
};

// The front and the pre-clip sections for frames first, first + 1, ... of the call, into
// preClip[0], preClip[1], ..., reading the run flag after each; at most a block of them. Returns
// how many, and clears goingOn where the flag or the buffer's end stopped them.
int enterFrames(BlockRun& run, const float* samples, uint32_t first, uint32_t frameCount,
                const volatile uint8_t* runFlag, float* preClip, bool& goingOn) {
    int count = 0;
    // Blocks start at even frames, and so at phase 0.
    auto enter = [&]<int phase>() {
        stepGainStage();
        preClip[count] = inputStage<phase>(run.input, samples[2 * (first + count)]);
        goingOn = goesOn(runFlag, first + count++, frameCount);
        return goingOn;
    };
    while (count < blockFrames && enter.template operator()<0>() && enter.template operator()<1>()) {
    }
    return count;
}

// Level and the voicing sections for `count` frames from the tone stack, into both samples of
// frames first, first + 1, ...
void leaveFrames(BlockRun& run, float* samples, uint32_t first, int count, const float* toned) {
    int f = 0;
    auto leave = [&]<int phase>() {
        stepLevel();
        float* frame = samples + 2 * (first + f);
        frame[0] = frame[1] = outputStage<phase>(run.output, toned[f]);
        return ++f < count;
    };
    while (leave.template operator()<0>() && leave.template operator()<1>()) {
    }
}

}  // namespace

void runFramesInBlocks(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag) {
    BlockRun run;
    loadInputStage(run.input);
    loadClipperBlock(run.clipper);
    loadToneStack(run.tone);
    loadOutputStage(run.output);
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
            clipFour(run.clipper, f, inGroup, wasm_v128_load(preClip + f));
            wasm_v128_store(decimated + f, decimateFour(run.clipper, f));
        }
        float toned[blockFrames];
        toneBlock(run.tone.EQ, decimated, count, toned);
        leaveFrames(run, samples, first, count, toned);
        first += static_cast<uint32_t>(count);
    }
    const int phase = static_cast<int>(first % 2);
    storeInputStage(run.input, phase);
    storeClipperBlock(run.clipper, count);
    storeToneStack(run.tone);
    storeOutputStage(run.output, phase);
}
