#pragma once

#include <cstdint>

// Every read fetches the byte anew; the host may write it from another thread or an interrupt.
inline bool running(const volatile uint8_t* runFlag) {
    return __atomic_load_n(runFlag, __ATOMIC_RELAXED) != 0;
}

// Runs frames 0, 1, ... of the buffer through the chain in place, each frame's result into both of
// its samples, reading the run flag after each and stopping after the frame after which it reads
// zero. The caller has read the flag once before the first frame and found it non-zero; frameCount
// is at least 1. Gain and master take one step before each frame.
void runFrames(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag);

// The two forms runFrames chooses between, which give the same bits: every frame through the whole
// chain in turn, as on the pedal, and a pipelined form for calls long enough to fill it. On x86-64
// the pipelined form is a pipeline of stages a frame apart, built for x86-64-v3, where the
// processor has AVX2 and FMA, and elsewhere a loop of blocks of frames in 128-bit vectors
// (targets/blocks128/frame_blocks.h), which WebAssembly takes too. runFrames takes it where the run
// flag lies outside the buffer (either form reads the flag for a frame before it writes the frames
// before that one). Frames in turn is built twice on x86-64, for the baseline and for x86-64-v3,
// and takes the latter where the pipeline could run.
void runFramesInTurn(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag);
// Whether this build carries a pipelined form this processor can run.
bool pipelineRuns();
// Whether that is the pipeline built for x86-64-v3: the build has it, the processor has AVX2 and
// FMA, and withoutFmaInstruction leaves it to.
bool fmaPipelineRuns();
// The frames through the pipelined form, which must run here, with the run flag outside the buffer.
void runFramesPipelined(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag);
// Set, runFrames takes frames in turn for every call: for benchmarks and tests that measure or
// check that form through the entry points.
extern bool framesInTurnOnly;
// Set, the frame loop and the tone stack's update run as on a processor without a fused
// multiply-add, with the exact one in software: for benchmarks and tests of that path on a
// processor that has the instruction.
extern bool withoutFmaInstruction;

// For both forms of the loop. After frame n: reads the flag, and goes on while it is up and
// frames remain.
bool goesOn(const volatile uint8_t* runFlag, uint32_t n, uint32_t frameCount);
// Gain's and master's step before a frame, each with the coefficients that follow it.
void stepGainStage();
void stepLevel();
// The tone stack's coefficients from the knobs' values (updateToneStack), with the processor's
// fused multiply-add where the pipeline runs: the same arithmetic and the same bits.
void updateTone();
