#pragma once

#include <cstdint>

// The pipelined frame loop (frame_loop.h), built once for each instruction set on x86-64 (see
// dsp/vector_isa.h). The frame loop names both builds to choose between them.
inline namespace avx2 {
void runFramesPipelined(float* samples, uint32_t frameCount, const uint8_t* runFlag);
}
inline namespace avx512 {
void runFramesPipelined(float* samples, uint32_t frameCount, const uint8_t* runFlag);
}
