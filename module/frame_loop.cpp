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

// The chain as a pipeline of short stages, each a frame behind the one before it: at iteration t
// the front (limiting, Pf1 and Gain) takes frame t, Pf2_1..Pf2_3 frames t - 1 .. t - 3, the
// clipper's points frame t - 4, the decimator's halves frames t - 5 and t - 6, the tone stack frame
// t - 7, Level frame t - 8, and lane k of the voicing wavefront frame t - 9 - k; Post10's result,
// for frame t - 18, is written out. The stages run last first, so each takes what the stage before
// it made at the previous iteration, and the stages of one iteration are independent: the
// processor overlaps them instead of waiting on one frame's long chain. Each stage does the same
// arithmetic on its frame as runFramesInTurn, so the bits are the same; gain steps where the gain
// stage takes its frame, master where Level takes it.
enum Lag : int {
    frontLag = 0,
    pf2Lag = 1,
    pointsLag = 4,
    firstHalfLag = 5,
    secondHalfLag = 6,
    toneLag = 7,
    levelLag = 8,
    voicingLag = 9,
    resultLag = voicingLag + voicingSections - 1
};

// A stage's histories run at the phase of its frame.
constexpr int phaseAt(int phase, int lag) {
    return (phase + lag) % 2;
}

struct Pipeline {
    InputStageRun input;
    ClipperRun clipper;
    ToneStackRun tone;
    History<float, 1> level;
    // What each stage handed on at the previous iteration.
    float fromFront = 0.0f;
    float fromPf2[3] = {};
    const float* window = nullptr;
    float firstHalf = 0.0f;
    double fromDecimator = 0.0;
    float fromTone = 0.0f;
    float fromLevel = 0.0f;
};

void loadPipeline(Pipeline& p, BiquadWavefront& voicing) {
    loadInputStage(p.input);
    loadClipper(p.clipper);
    loadToneStack(p.tone);
    loadLevel(p.level);
    loadVoicing(voicing);
}

void storePipeline(const Pipeline& p, const BiquadWavefront& voicing, int phase) {
    storeInputStage(p.input, phase);
    storeClipper(p.clipper);
    storeToneStack(p.tone);
    storeLevel(p.level);
    storeVoicing(voicing);
}

// Which stages hold a frame at iteration t, frames 0 .. entered - 1 having entered: while the
// pipeline fills or drains, those whose frame is one of them; in the steady part, all. At rest,
// gain and master are at their targets, so their steps would change nothing and are left out.
enum class Fill { partly, steadyAtRest, steadyMoving };

template <int phase, Fill fill>
void iterate(Pipeline& p, BiquadWavefront& voicing, float* samples, int64_t t, int64_t entered) {
    constexpr bool steady = fill != Fill::partly;
    constexpr bool knobsMove = fill != Fill::steadyAtRest;
    auto holds = [&](int lag) { return steady || (t >= lag && t - lag < entered); };
    if (steady) {
        stepWavefront(voicing, p.fromLevel);
    } else {
        auto lane = [](int64_t k) {
            return static_cast<int>(k < 0 ? 0 : k > wavefrontLanes ? wavefrontLanes : k);
        };
        stepWavefront(voicing, p.fromLevel, lane(t - voicingLag - entered + 1),
                      lane(t - voicingLag + 1));
    }
    if (holds(resultLag)) {
        float* frame = samples + 2 * (t - resultLag);
        frame[0] = frame[1] = voicingOutput(voicing);
    }
    if (holds(levelLag)) {
        if (knobsMove) stepLevel();
        p.fromLevel = levelStage(p.level, p.fromTone);
    }
    if (holds(toneLag)) p.fromTone = toneStackStep(p.tone, p.fromDecimator);
    if (holds(secondHalfLag)) p.fromDecimator = decimateSecondHalf(p.window, p.firstHalf);
    if (holds(firstHalfLag)) {
        p.window = decimatorWindow(p.clipper);
        p.firstHalf = decimateFirstHalf(p.window);
    }
    if (holds(pointsLag)) clipPoints(p.clipper, p.fromPf2[2]);
    if (holds(pf2Lag + 2))
        p.fromPf2[2] = pf2Stage<phaseAt(phase, pf2Lag + 2), 3>(p.input, p.fromPf2[1]);
    if (holds(pf2Lag + 1))
        p.fromPf2[1] = pf2Stage<phaseAt(phase, pf2Lag + 1), 2>(p.input, p.fromPf2[0]);
    if (holds(pf2Lag)) p.fromPf2[0] = pf2Stage<phaseAt(phase, pf2Lag), 1>(p.input, p.fromFront);
    if (holds(frontLag)) {
        if (knobsMove) stepGainStage();
        p.fromFront = frontStage<phase>(p.input, samples[2 * t]);
    }
}

template <Fill fill>
void iterateAt(Pipeline& p, BiquadWavefront& voicing, float* samples, int64_t t, int64_t entered) {
    if (t % 2 == 0) {
        iterate<0, fill>(p, voicing, samples, t, entered);
    } else {
        iterate<1, fill>(p, voicing, samples, t, entered);
    }
}

// Iterations t, t + 1, ... with every stage busy, while frames enter; t is even. Returns the
// iteration after the one whose frame the flag or the buffer's end stopped at.
template <Fill fill>
int64_t runSteadily(Pipeline& p, BiquadWavefront& voicing, float* samples, int64_t t,
                    uint32_t frameCount, const uint8_t* runFlag) {
    while (true) {
        iterate<0, fill>(p, voicing, samples, t, t + 1);
        if (!goesOn(runFlag, static_cast<uint32_t>(t++), frameCount)) return t;
        iterate<1, fill>(p, voicing, samples, t, t + 1);
        if (!goesOn(runFlag, static_cast<uint32_t>(t++), frameCount)) return t;
    }
}

// Filling ends at an even iteration, so that the steady part starts at phase 0.
constexpr int fillingIterations = (resultLag + 2) / 2 * 2;

// All of it is inlined into one function whose pipeline nothing else can reach, so that the
// compiler keeps the state in registers.
[[gnu::flatten]] void runFramesPipelined(float* samples, uint32_t frameCount,
                                         const uint8_t* runFlag) {
    Pipeline p;
    BiquadWavefront voicing;
    loadPipeline(p, voicing);
    int64_t t = 0;
    bool open = true;
    while (open && t < fillingIterations) {
        iterateAt<Fill::partly>(p, voicing, samples, t, t + 1);
        open = goesOn(runFlag, static_cast<uint32_t>(t++), frameCount);
    }
    if (open) {
        // Targets stay put for the call, so knobs at rest now stay at rest.
        const bool atRest = knobGainOld == knobGain && knobMasterOld == knobMaster;
        t = atRest ? runSteadily<Fill::steadyAtRest>(p, voicing, samples, t, frameCount, runFlag)
                   : runSteadily<Fill::steadyMoving>(p, voicing, samples, t, frameCount, runFlag);
    }
    const int64_t entered = t;
    while (t < entered + resultLag) iterateAt<Fill::partly>(p, voicing, samples, t++, entered);
    storePipeline(p, voicing, static_cast<int>(entered % 2));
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
