#pragma once

#include <cstdint>

// The pipelined frame loop (frame_loop.h), built for x86-64-v3 (see dsp/vector_isa.h) and called
// only where the processor has AVX2 and FMA.
inline namespace x86_64_v3 {
void runPipeline(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag);
}
