#pragma once

#include <cstdint>

// Every read fetches the byte anew; the host may write it from another thread or an interrupt.
inline bool running(const uint8_t* runFlag) {
    return __atomic_load_n(runFlag, __ATOMIC_RELAXED) != 0;
}

// Runs frames 0, 1, ... of the buffer through the chain in place, each frame's result into both of
// its samples, reading the run flag after each and stopping after the frame after which it reads
// zero. The caller has read the flag once before the first frame and found it non-zero; frameCount
// is at least 1. Gain and master take one step before each frame.
void runFrames(float* samples, uint32_t frameCount, const uint8_t* runFlag);

// The two forms runFrames chooses between, which give the same bits: every frame through the whole
// chain in turn, as on the pedal, and a pipeline of stages a frame apart for calls long enough to
// fill it. The pipeline is built for x86-64 only, in two forms: with AVX2 and FMA, and with
// AVX-512, which runFrames takes where the processor has it.
void runFramesInTurn(float* samples, uint32_t frameCount, const uint8_t* runFlag);
enum class PipelineForm { avx2, avx512 };
// Whether this build carries the form and this processor can run it.
bool pipelineRuns(PipelineForm form);
// The frames through the pipeline in the given form, which must run here.
void runFramesPipelined(PipelineForm form, float* samples, uint32_t frameCount,
                        const uint8_t* runFlag);

// For both forms of the loop. After frame n: reads the flag, and goes on while it is up and
// frames remain.
bool goesOn(const uint8_t* runFlag, uint32_t n, uint32_t frameCount);
// Gain's and master's step before a frame, each with the coefficients that follow it.
void stepGainStage();
void stepLevel();
