#include "module/frame_loop.h"

#include <cstdint>

#include "dsp/biquad_wavefront.h"
#include "dsp/clipper.h"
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

// One frame through the whole chain after the other.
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

// The chain as a pipeline. At iteration t the front (input filters and gain stage) takes frame t,
// the clipper frame t - 1, the tone stack frame t - 2, Level frame t - 3, and lane k of the voicing
// wavefront frame t - 4 - k; Post10's result, for frame t - 13, is written out. The stages run last
// first, so each takes what the stage before it made at the previous iteration, and the stages of
// one iteration are independent: the processor overlaps them instead of waiting on one frame's
// long chain. Each stage does the same arithmetic on its frame as runFramesInTurn, so the bits are
// the same; gain steps where the gain stage takes its frame, master where Level takes it.
enum Lag : int { frontLag = 0, clipperLag = 1, toneLag = 2, levelLag = 3, voicingLag = 4 };
constexpr int resultLag = voicingLag + voicingSections - 1;

struct Pipeline {
    InputStageRun input;
    ClipperRun clipper;
    ToneStackRun tone;
    History<float, 1> level;
    BiquadWavefront voicing;
    // What each stage handed on at the previous iteration.
    float fromFront = 0.0f;
    double fromClipper = 0.0;
    float fromTone = 0.0f;
    float fromLevel = 0.0f;
};

void loadPipeline(Pipeline& p) {
    loadInputStage(p.input);
    loadClipper(p.clipper);
    loadToneStack(p.tone);
    loadLevel(p.level);
    loadVoicing(p.voicing);
}

void storePipeline(const Pipeline& p, int phase) {
    storeInputStage(p.input, phase);
    storeClipper(p.clipper);
    storeToneStack(p.tone);
    storeLevel(p.level);
    storeVoicing(p.voicing);
}

// Iteration t, with frames 0 .. entered - 1 in the pipeline; phase is that of frame t. When full,
// every stage holds a frame, which the steady part of the loop guarantees.
template <int phase, bool full>
void iterate(Pipeline& p, float* samples, int64_t t, int64_t entered) {
    auto holds = [&](int lag) { return full || (t >= lag && t - lag < entered); };
    if (full) {
        stepWavefront(p.voicing, p.fromLevel);
    } else {
        auto lane = [](int64_t k) { return static_cast<int>(k < 0 ? 0 : k > 16 ? 16 : k); };
        stepWavefront(p.voicing, p.fromLevel, lane(t - voicingLag - entered + 1),
                      lane(t - voicingLag + 1));
    }
    if (holds(resultLag)) {
        float* frame = samples + 2 * (t - resultLag);
        frame[0] = frame[1] = voicingOutput(p.voicing);
    }
    if (holds(levelLag)) {
        stepLevel();
        p.fromLevel = levelStage(p.level, p.fromTone);
    }
    if (holds(toneLag)) p.fromTone = toneStackStep(p.tone, p.fromClipper);
    if (holds(clipperLag)) p.fromClipper = clipperStep(p.clipper, p.fromFront);
    if (holds(frontLag)) {
        stepGainStage();
        p.fromFront = inputStage<phase>(p.input, samples[2 * t]);
    }
}

void iteratePartly(Pipeline& p, float* samples, int64_t t, int64_t entered) {
    if (t % 2 == 0) {
        iterate<0, false>(p, samples, t, entered);
    } else {
        iterate<1, false>(p, samples, t, entered);
    }
}

// Filling ends at an even iteration, so that the steady part starts at phase 0.
constexpr int fillingIterations = (resultLag + 2) / 2 * 2;

void runFramesPipelined(float* samples, uint32_t frameCount, const uint8_t* runFlag) {
    Pipeline p;
    loadPipeline(p);
    int64_t t = 0;
    bool open = true;
    while (open && t < fillingIterations) {
        iteratePartly(p, samples, t, t + 1);
        open = goesOn(runFlag, static_cast<uint32_t>(t++), frameCount);
    }
    while (open) {
        iterate<0, true>(p, samples, t, t + 1);
        if (!(open = goesOn(runFlag, static_cast<uint32_t>(t++), frameCount))) break;
        iterate<1, true>(p, samples, t, t + 1);
        open = goesOn(runFlag, static_cast<uint32_t>(t++), frameCount);
    }
    const int64_t entered = t;
    while (t < entered + resultLag) iteratePartly(p, samples, t++, entered);
    storePipeline(p, static_cast<int>(entered % 2));
}

// Below this the pipeline's filling and draining cost more than the overlap gains.
constexpr uint32_t pipelineMinimumFrames = 32;

#endif

}  // namespace

void runFrames(float* samples, uint32_t frameCount, const uint8_t* runFlag) {
#if defined(KV_BIQUAD_WAVEFRONT)
    if (frameCount >= pipelineMinimumFrames) {
        runFramesPipelined(samples, frameCount, runFlag);
        return;
    }
#endif
    runFramesInTurn(samples, frameCount, runFlag);
}
