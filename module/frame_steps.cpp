/*
 * Ties the gain, level and tone steps to the shared knob and coefficient variables, and tells the
 * frame loop when to stop.
 */
#include <cstdint>

#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "knobs/knobs.h"
#include "module/frame_loop.h"
#include "module/frame_steps.h"
#if defined(KV_PIPELINE_V3)
#include "targets/x86-64-v3/tone_stack_lanes.h"
#endif

// What every form of the frame loop does between frames, on every target.

bool goesOn(const volatile uint8_t* runFlag, uint32_t n, uint32_t frameCount) {
    // n is the frame just done: of 64 frames, n = 62 can go on and n = 63 ends.
    return running(runFlag) && n + 1 < frameCount;
}

void stepGainStage() {
    stepGainStage(knobGainOld, knobGain, numGain, denGain);
}

void stepLevel() {
    stepLevel(knobMasterOld, knobMaster, numLevel, denLevel);
}

void updateTone() {
#if defined(KV_PIPELINE_V3)
    if (fmaPipelineRuns()) {
        updateToneStackFused();
        return;
    }
#endif
    updateToneStack();
}
