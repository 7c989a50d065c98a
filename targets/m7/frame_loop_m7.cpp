#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "dsp/clipper.h"
#include "dsp/exponential.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/tone_stack.h"
#include "knobs/knobs.h"
#include "module/frame_loop.h"
#if !defined(KV_SOFT_DOUBLE)
#include "targets/m7/frame_loop_m7_block.generated.h"
#include "targets/m7/frame_loop_m7_constants.h"
#endif

// The frame loop of the pedal's image. Its in-order core waits out every latency of a chain that
// depends on itself from the first section to the last, so the loop keeps two frames in flight:
// while the tone stack and the output stage work on one frame, the input stage and the clipper
// work on the next. The two halves share nothing within an iteration, and with every stage inlined
// into one body the compiler interleaves them (on a single-precision unit), or a script schedules
// them (on a double-precision one). The run flag is read after each frame enters, as the desktop's
// pipeline does; when it reads zero the frame in flight is finished and the loop ends.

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

#if defined(KV_SOFT_DOUBLE)

// Without a double-precision unit every double operation is a call, and the compiler schedules
// the loop.
[[gnu::flatten]] void runFrames(float* samples, uint32_t frameCount,
                                const volatile uint8_t* runFlag) {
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

#else

namespace {

// With a double-precision unit the whole call runs in a loop scheduled outside the compiler
// (targets/m7/frame_loop_m7_pairs.generated.S, written by targets/m7/gen_frame_loop_m7.py), on a
// state block that holds a copy of every history and of the coefficients that follow the knobs, and
// this block of what stays put for the call.
M7Constants m7Constants;

template <typename Index, typename T>
struct Named {
    Index index;
    T value;
};

// Whether the table names every constant of its block once.
template <typename Index, typename T, size_t n>
constexpr bool namesEachOnce(const Named<Index, T> (&table)[n], int count) {
    if (static_cast<int>(n) != count) return false;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < i; ++j)
            if (table[i].index == table[j].index) return false;
    return true;
}

// The values in the order of their places in the block.
template <typename Index, typename T, size_t n>
constexpr std::array<T, n> inPlaceOrder(const Named<Index, T> (&table)[n]) {
    std::array<T, n> values{};
    for (const auto& [index, value] : table) values[index] = value;
    return values;
}

#define KV_NAMED_CONSTANT(name, value) {m7##name, value},
constexpr Named<M7ConstF, float> constantsF[] = {KV_M7_SINGLE_CONSTANTS(KV_NAMED_CONSTANT)};
static_assert(namesEachOnce(constantsF, m7ConstFCount));
constexpr Named<M7ConstD, double> constantsD[] = {KV_M7_DOUBLE_CONSTANTS(KV_NAMED_CONSTANT)};
#undef KV_NAMED_CONSTANT
static_assert(namesEachOnce(constantsD, m7ConstDCount));

// A fixed biquad's five coefficients and four history slots in the blocks, one section after the
// other in the section table's order.
constexpr int blockCoefficients = 5, blockHistory = 4;
static_assert(std::size(M7Constants{}.pre) == blockCoefficients * preClipSections);
static_assert(std::size(M7Constants{}.post) == blockCoefficients * voicingSections);
static_assert(std::size(M7State{}.preHistory) == blockHistory * preClipSections);
static_assert(std::size(M7State{}.postHistory) == blockHistory * voicingSections);

// Out of line, as toBlock and fromBlock, so that their temporaries are not on the stack beside the
// state block while the loop runs.
[[gnu::noinline]] void setConstants(M7Constants& c) {
    constexpr auto constF = inPlaceOrder(constantsF);
    for (int i = 0; i < m7ConstFCount; ++i) c.constF[i] = constF[i];
    constexpr auto constD = inPlaceOrder(constantsD);
    for (int i = 0; i < m7ConstDCount; ++i) c.constD[i] = constD[i];
    c.pf1[0] = numPf1[0];
    c.pf1[1] = numPf1[1];
    c.pf1[2] = denPf1[0];
    float* to = c.pre;
#define KV_COEFFICIENTS_TO_BLOCK(group, S, ...)        \
    for (int i = 0; i < 3; ++i) to[i] = num##S[i];     \
    for (int i = 0; i < 2; ++i) to[3 + i] = den##S[i]; \
    to += blockCoefficients;
    KV_PRE_CLIP_SECTIONS(KV_COEFFICIENTS_TO_BLOCK)
    to = c.post;
    KV_VOICING_SECTIONS(KV_COEFFICIENTS_TO_BLOCK)
#undef KV_COEFFICIENTS_TO_BLOCK
    for (int i = 0; i < firTaps; ++i) c.fir[i] = numFIRAntiAliasing[i];
}

// A fixed biquad's histories for phase 0, as FixedBiquadRun holds them, and back for the phase the
// next frame would run at.
void historyToBlock(const float (&x)[3], const float (&y)[3], float* to) {
    const float values[] = {x[1], x[2], y[1], y[2]};
    for (int i = 0; i < 4; ++i) to[i] = values[i];
}

void historyFromBlock(const float* from, float (&x)[3], float (&y)[3], int phase) {
    for (int i = 0; i < 2; ++i) {
        x[i + 1] = from[(i + phase) % 2];
        y[i + 1] = from[2 + (i + phase) % 2];
    }
    x[0] = x[1];
    y[0] = y[1];
}

[[gnu::noinline]] void toBlock(M7State& b) {
    b.constants = &m7Constants;
    b.knobs[0] = knobGainOld;
    b.knobs[1] = knobGain;
    b.knobs[2] = knobMasterOld;
    b.knobs[3] = knobMaster;
    b.pf1X = xPf1[1];
    b.pf1Y = yPf1[1];
    for (int i = 0; i < 3; ++i) {
        b.gain[i] = numGain[i];
        b.gain[3 + i] = denGain[i];
    }
    for (int i = 0; i < 2; ++i) {
        b.gainX[i] = xGain[i + 1];
        b.gainY[i] = yGain[i + 1];
    }
    float* to = b.preHistory;
#define KV_HISTORY_TO_BLOCK(group, S, ...) \
    historyToBlock(x##S, y##S, to);        \
    to += blockHistory;
    KV_PRE_CLIP_SECTIONS(KV_HISTORY_TO_BLOCK)
    to = b.postHistory;
    KV_VOICING_SECTIONS(KV_HISTORY_TO_BLOCK)
#undef KV_HISTORY_TO_BLOCK
    b.xPrev = xPrev;
    for (int i = 0; i < firLength; ++i)
        b.ringSlots[i] = b.ringSlots[firLength + i] = xFIRAntiAliasing[i];
    b.ringStart = b.ringSlots;
    b.ring = b.ringSlots;
    for (int i = 0; i < toneCoefficients; ++i) {
        b.toneNum[i] = numEQ[i];
        b.toneDen[i] = denEQ[i];
    }
    for (int i = 0; i < toneOrder; ++i) {
        b.toneX[i] = xEQ[i + 1];
        b.toneY[i] = yEQ[i + 1];
    }
    b.level[0] = numLevel[0];
    b.level[1] = numLevel[1];
    b.level[2] = denLevel[0];
    b.level[3] = denLevel[1];
    b.levelX = xLevel[1];
    b.levelY = yLevel[1];
}

// phase: that of the frame that would come next.
[[gnu::noinline]] void fromBlock(const M7State& b, int phase) {
    knobGainOld = b.knobs[0];
    knobMasterOld = b.knobs[2];
    xPf1[0] = xPf1[1] = b.pf1X;
    yPf1[0] = yPf1[1] = b.pf1Y;
    for (int i = 0; i < 3; ++i) {
        numGain[i] = b.gain[i];
        denGain[i] = b.gain[3 + i];
    }
    for (int i = 0; i < 2; ++i) {
        xGain[i + 1] = b.gainX[(i + phase) % 2];
        yGain[i + 1] = b.gainY[(i + phase) % 2];
    }
    xGain[0] = xGain[1];
    yGain[0] = yGain[1];
    const float* from = b.preHistory;
#define KV_HISTORY_FROM_BLOCK(group, S, ...)   \
    historyFromBlock(from, x##S, y##S, phase); \
    from += blockHistory;
    KV_PRE_CLIP_SECTIONS(KV_HISTORY_FROM_BLOCK)
    from = b.postHistory;
    KV_VOICING_SECTIONS(KV_HISTORY_FROM_BLOCK)
#undef KV_HISTORY_FROM_BLOCK
    xPrev = b.xPrev;
    for (int i = 0; i < firLength; ++i) xFIRAntiAliasing[i] = b.ring[i];
    for (int i = 0; i < toneOrder; ++i) {
        xEQ[i + 1] = b.toneX[i];
        yEQ[i + 1] = b.toneY[i];
    }
    xEQ[0] = xEQ[1];
    yEQ[0] = yEQ[1];
    numLevel[0] = b.level[0];
    numLevel[1] = b.level[1];
    denLevel[0] = b.level[2];
    denLevel[1] = b.level[3];
    xLevel[0] = xLevel[1] = b.levelX;
    yLevel[0] = yLevel[1] = b.levelY;
}

}  // namespace

void runFrames(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag) {
    M7State state;
    setConstants(m7Constants);
    toBlock(state);
    // Targets stay put for the call, so knobs at rest now stay at rest and their steps change
    // nothing.
    const bool atRest = knobGainOld == knobGain && knobMasterOld == knobMaster;
    const uint32_t left = atRest ? kvRunFramesAtRestM7(&state, samples, runFlag, frameCount)
                                 : kvRunFramesMovingM7(&state, samples, runFlag, frameCount);
    fromBlock(state, static_cast<int>((frameCount - left) % 2));
}

#endif
