#include "module/frame_loop.h"

#include <cstdint>

#include "module/frames_in_turn.h"
#include "targets/blocks128/frame_blocks.h"
#include "targets/x86-64-v3/frame_pipeline.h"
#include "targets/x86-64-v3/frames_in_turn.h"

namespace {

// Below this the pipeline's filling and draining cost more than the overlap gains: calls of two
// frames already take about half the time of frames in turn, while a single frame takes about as
// long and twice the instructions (BM_CallDistribution).
constexpr uint32_t pipelineMinimumFrames = 2;

}  // namespace

void runFramesInTurn(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag) {
#if defined(KV_PIPELINE_V3)
    if (fmaPipelineRuns()) {
        runFramesInTurnFused(samples, frameCount, runFlag);
        return;
    }
#endif
    framesInTurn(samples, frameCount, runFlag);
}

bool framesInTurnOnly = false;
bool withoutFmaInstruction = false;

bool fmaPipelineRuns() {
#if defined(KV_PIPELINE_V3)
    return !withoutFmaInstruction && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool pipelineRuns() {
#if defined(KV_BLOCKS128)
    return true;
#else
    return fmaPipelineRuns();
#endif
}

void runFramesPipelined(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag) {
#if defined(KV_PIPELINE_V3)
    if (fmaPipelineRuns()) {
        runPipeline(samples, frameCount, runFlag);
        return;
    }
#endif
#if defined(KV_BLOCKS128)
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
