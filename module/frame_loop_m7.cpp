#include <cstdint>

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "knobs/knobs.h"
#include "module/frame_loop.h"

// The frame loop of the pedal's image. Its in-order core waits out every latency of a chain that
// depends on itself from the first section to the last, so the loop keeps two frames in flight:
// while the tone stack and the output stage work on one frame, the input stage and the clipper
// work on the next. The two halves share nothing within an iteration, and with every stage inlined
// into one body the compiler interleaves them. The run flag is read after each frame enters, as
// the desktop's pipeline does; when it reads zero the frame in flight is finished and the loop
// ends.

bool goesOn(const uint8_t* runFlag, uint32_t n, uint32_t frameCount) {
    return running(runFlag) && n + 1 < frameCount;
}

void stepGainStage() {
    if (stepGain()) updateGainStage(knobGainOld);
}

void stepLevel() {
    if (stepMaster()) updateLevel(knobMasterOld);
}

namespace {

// Every history of the chain, held for the length of a call.
struct ChainRun {
    InputStageRun input;
    ClipperRun clipper;
    ToneStackRun tone;
    OutputStageRun output;
};

// The input stage and the clipper for a frame entering; gain has taken its step.
template <int phase>
[[gnu::always_inline]] inline double enter(ChainRun& run, float v) {
    return clipperStep(run.clipper, inputStage<phase>(run.input, v));
}

// The output stage for the frame leaving, into both of its samples; master has taken its step.
template <int phase>
[[gnu::always_inline]] inline void leave(ChainRun& run, float toned, float* frame) {
    const float out = outputStage<phase>(run.output, toned);
    frame[0] = out;
    frame[1] = out;
}

// Frame n + 1 enters at phase p while frame n leaves at phase 1 - p. The tone stack's division
// comes first, so that the entering frame's work fills its latency.
template <int p>
[[gnu::always_inline]] inline double overlap(ChainRun& run, double clipped, float* samples,
                                             uint32_t n) {
    stepGainStage();
    stepLevel();
    const float toned = toneStackStep(run.tone, clipped);
    const double next = enter<p>(run, samples[2 * (n + 1)]);
    leave<1 - p>(run, toned, samples + 2 * n);
    return next;
}

}  // namespace

[[gnu::flatten]] void runFrames(float* samples, uint32_t frameCount, const uint8_t* runFlag) {
    ChainRun run;
    loadInputStage(run.input);
    loadClipper(run.clipper);
    loadToneStack(run.tone);
    loadOutputStage(run.output);
    stepGainStage();
    double clipped = enter<0>(run, samples[0]);
    uint32_t n = 0;
    // Frame n is in flight at phase n % 2.
    while (true) {
        if (!goesOn(runFlag, n, frameCount)) {
            stepLevel();
            leave<0>(run, toneStackStep(run.tone, clipped), samples + 2 * n);
            break;
        }
        clipped = overlap<1>(run, clipped, samples, n++);
        if (!goesOn(runFlag, n, frameCount)) {
            stepLevel();
            leave<1>(run, toneStackStep(run.tone, clipped), samples + 2 * n);
            break;
        }
        clipped = overlap<0>(run, clipped, samples, n++);
    }
    ++n;
    const int phase = static_cast<int>(n % 2);
    storeInputStage(run.input, phase);
    storeClipper(run.clipper);
    storeToneStack(run.tone);
    storeOutputStage(run.output, phase);
}
