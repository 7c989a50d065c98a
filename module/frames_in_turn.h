#pragma once

#include <cstdint>

#include "dsp/clipper.h"
#include "dsp/clipper_step.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "dsp/vector_isa.h"
#include "module/frame_loop.h"

// Frames in turn, for both of its builds on x86-64: the baseline's (module/frame_loop.cpp) and
// the one for x86-64-v3 (targets/x86-64-v3/frames_in_turn.cpp), where the stages' fused
// multiply-adds become the instruction. The latter's copy lives in that build's namespace.

#if defined(KV_VECTOR_ISA)
inline namespace KV_VECTOR_ISA {
#endif
namespace {

// Every history of the chain, held for the length of a call.
struct ChainRun {
    InputStageRun input;
    ClipperRun clipper;
    ToneStackRun tone;
    OutputStageRun output;
};

inline void loadChain(ChainRun& run) {
    loadInputStage(run.input);
    loadClipper(run.clipper);
    loadToneStack(run.tone);
    loadOutputStage(run.output);
}

inline void storeChain(const ChainRun& run, int phase) {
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
    const double clipped = clipperFrame(run.clipper, y);
    const float toned = toneStackStep(run.tone, clipped);
    const float out = outputStage<phase>(run.output, toned);
    frame[0] = out;
    frame[1] = out;
}

[[gnu::always_inline]] inline void framesInTurn(float* samples, uint32_t frameCount,
                                                const volatile uint8_t* runFlag) {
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

}  // namespace
#if defined(KV_VECTOR_ISA)
}  // namespace KV_VECTOR_ISA
#endif
