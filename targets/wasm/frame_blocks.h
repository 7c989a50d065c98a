#pragma once

#include <cstdint>

// The WebAssembly build's frame loop for calls of two frames or more (frame_loop.h's pipelined
// form): the chain a block of frames at a time, stage by stage, with the same bits as frames in
// turn. It reads the run flag for a frame before it writes the frames before that one.
void runFramesInBlocks(float* samples, uint32_t frameCount, const volatile uint8_t* runFlag);
