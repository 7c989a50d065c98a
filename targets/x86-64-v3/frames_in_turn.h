#pragma once

#include <cstdint>

// Frames in turn (frame_loop.h) built for x86-64-v3, with the processor's fused multiply-add in
// place of the exact one in software: the same bits. Called only where the processor has AVX2 and
// FMA.
inline namespace x86_64_v3 {
void runFramesInTurnFused(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag);
}
