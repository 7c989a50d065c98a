#include "module/frame_loop.h"

#include <cstdint>

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "knobs/knobs.h"
#include "targets/wasm/frame_blocks.h"
#include "targets/x86-64-v3/frame_pipeline.h"

namespace {

// Below this the pipeline's filling and draining cost more than the overlap gains: calls of two
// frames already take about half the time of frames in turn, while a single frame takes about as
// long and twice the instructions (BM_CallDistribution).
constexpr uint32_t pipelineMinimumFrames = 2;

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

void runFramesInTurn(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag) {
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

bool framesInTurnOnly = false;

bool pipelineRuns() {
#if defined(KV_PIPELINE_V3)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#elif defined(KV_WASM_BLOCKS)
    return true;
#else
    return false;
#endif
}

void runFramesPipelined(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag) {
#if defined(KV_PIPELINE_V3)
    runPipeline(samples, frameCount, runFlag);
#elif defined(KV_WASM_BLOCKS)
    runFramesInBlocks(samples, frameCount, runFlag);
#else
    runFramesInTurn(samples, frameCount, runFlag);
#endif
}

void runFrames(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag) {
    const auto flagAt = reinterpret_cast<uintptr_t>(runFlag);
    const auto bufferAt = reinterpret_cast<uintptr_t>(samples);
    const bool flagInBuffer = flagAt - bufferAt < uintptr_t{frameCount} * 2 * sizeof(float);
    if (frameCount >= pipelineMinimumFrames && !flagInBuffer && !framesInTurnOnly &&
        pipelineRuns()) {
        runFramesPipelined(samples, frameCount, runFlag);
        return;
    }
    runFramesInTurn(samples, frameCount, runFlag);
}
