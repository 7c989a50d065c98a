/*
 * Connects the host's entry points to the processing chain. Init puts the smoothed knob values
 * straight at the block's settings, then resets the stages and computes coefficients. Process sets
 * new targets and leaves gain and master to step in the frame loop.
 */
#include "module/algorithm.h"

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "knobs/knobs.h"
#include "module/frame_loop.h"

// Until the first Init every coefficient is zero and the scaled sections would divide by zero, so
// Process leaves everything alone before then.
bool initialised;

namespace {

const char algorithmName[] = "Kestrovaine";

KnobValues readKnobs(const KnobParams& block) {
    return limitKnobs({block.gain, block.master, block.bass, block.middle, block.treble});
}

}  // namespace

extern "C" {

const AlgorithmHeader algorithmHeader = {
    {0, 0, 0, 0, 0}, kestrovaineAlgorithmId, algorithmName,
    KestrovaineInit, KestrovaineProcess,     algorithmEndMarker,
};

void KestrovaineInit(const KnobParams* knobs) {
    const KnobValues k = readKnobs(*knobs);
    // Comes before the updates below, which read the smoothed values it sets.
    setSmoothedKnobs(k);

    resetClipper();
    resetInputStage();
    resetToneStack();
    resetOutputStage();

    setupInputStage();
    updateGainStage(knobGainOld);
    updateTone();
    initLevel(k.master, knobMasterOld);
    setupOutputStage();
    initialised = true;
}

void KestrovaineProcess(float* samples, uint32_t frameCount, const KnobParams* knobs, uint32_t,
                        const volatile uint8_t* runFlag) {
    if (!initialised) return;
    // Runs ahead of the early return, so a call with zero frames still moves bass by up to 0.004.
    if (setTargetsAndStepTone(readKnobs(*knobs))) updateTone();
    // runFrames requires at least one frame and a flag already found non-zero.
    if (frameCount == 0 || !running(runFlag)) return;
    runFrames(samples, frameCount, runFlag);
}

}  // extern "C"
