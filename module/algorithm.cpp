#include "module/algorithm.h"

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "knobs/knobs.h"

// Until the first Init every coefficient is zero and the scaled sections would divide by zero, so
// Process leaves everything alone before then.
bool initialised;

namespace {

const char algorithmName[] = "Kestrovaine";

KnobValues readKnobs(const KnobParams& block) {
    return limitKnobs({block.gain, block.master, block.bass, block.middle, block.treble});
}

// Every read fetches the byte anew; the host may write it from another thread or an interrupt.
bool running(const uint8_t* runFlag) {
    return __atomic_load_n(runFlag, __ATOMIC_RELAXED) != 0;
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
float processFrame(ChainRun& run, float input) {
    if (stepGain()) updateGainStage(knobGainOld);
    if (stepMaster()) updateLevel(knobMasterOld);
    const float y = inputStage<phase>(run.input, input);
    const double clipped = clipperStep(run.clipper, y);
    const float toned = toneStackStep(run.tone, clipped);
    return outputStage<phase>(run.output, toned);
}

// The frame's result goes to both of its samples.
template <int phase>
void processFrameInPlace(ChainRun& run, float* frame) {
    const float out = processFrame<phase>(run, frame[0]);
    frame[0] = out;
    frame[1] = out;
}

}  // namespace

extern "C" {

const AlgorithmHeader algorithmHeader = {
    {0, 0, 0, 0, 0}, kestrovaineAlgorithmId, algorithmName,
    KestrovaineInit, KestrovaineProcess,     algorithmEndMarker,
};

void KestrovaineInit(const KnobParams* knobs) {
    const KnobValues k = readKnobs(*knobs);
    setSmoothedKnobs(k);

    resetClipper();
    resetInputStage();
    resetToneStack();
    resetOutputStage();

    setupInputStage();
    updateGainStage(knobGainOld);
    updateToneStack();
    initLevel(k.master, knobMasterOld);
    setupOutputStage();
    initialised = true;
}

void KestrovaineProcess(float* samples, uint32_t frameCount, const KnobParams* knobs, uint32_t,
                        const uint8_t* runFlag) {
    if (!initialised) return;
    if (setTargetsAndStepTone(readKnobs(*knobs))) updateToneStack();
    if (frameCount == 0 || !running(runFlag)) return;
    ChainRun run;
    loadChain(run);
    uint32_t n = 0;
    while (true) {
        processFrameInPlace<0>(run, samples + 2 * n++);
        if (!running(runFlag) || n == frameCount) break;
        processFrameInPlace<1>(run, samples + 2 * n++);
        if (!running(runFlag) || n == frameCount) break;
    }
    storeChain(run, static_cast<int>(n % 2));
}

}  // extern "C"
