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
