#pragma once

#include <cstdint>

// The frame loop for calls of two frames or more where the processor has 128-bit vectors but no
// fused multiply-add (frame_loop.h's pipelined form in WebAssembly and on x86-64 without FMA): the
// chain a block of frames at a time, stage by stage, with the same bits as frames in turn. It
// reads the run flag for a frame before it writes the frames before that one.
void runFramesInBlocks(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag);
