// Written by scripts/gen-frame-loop-m7; do not edit.
#pragma once

#include <cstddef>
#include <cstdint>

// The work block of the pedal's scheduled frame loop (module/frame_loop_m7_pairs.S): the
// histories, coefficients and constants of the chain where one base register reaches them all.
struct alignas(8) M7Block {
    float* ring;
    float* ringStart;
    float constF[16];
    double constD[12];
    float pf1[3];
    float pf1X;
    float pf1Y;
    float gain[6];
    float gainX[2];
    float gainY[2];
    float pre[27];
    float fir[20];
    float xPrev;
    int32_t scratch[8];
    double toneNum[6];
    double toneDen[6];
    double toneX[5];
    double toneY[5];
    double clipped;
    float level[4];
    float levelX;
    float levelY;
    float post[90];
};
static_assert(sizeof(M7Block) == 1024);
static_assert(offsetof(M7Block, ring) == 0);
static_assert(offsetof(M7Block, ringStart) == 4);
static_assert(offsetof(M7Block, constF) == 8);
static_assert(offsetof(M7Block, constD) == 72);
static_assert(offsetof(M7Block, pf1) == 168);
static_assert(offsetof(M7Block, pf1X) == 180);
static_assert(offsetof(M7Block, pf1Y) == 184);
static_assert(offsetof(M7Block, gain) == 188);
static_assert(offsetof(M7Block, gainX) == 212);
static_assert(offsetof(M7Block, gainY) == 220);
static_assert(offsetof(M7Block, pre) == 228);
static_assert(offsetof(M7Block, fir) == 336);
static_assert(offsetof(M7Block, xPrev) == 416);
static_assert(offsetof(M7Block, scratch) == 420);
static_assert(offsetof(M7Block, toneNum) == 456);
static_assert(offsetof(M7Block, toneDen) == 504);
static_assert(offsetof(M7Block, toneX) == 552);
static_assert(offsetof(M7Block, toneY) == 592);
static_assert(offsetof(M7Block, clipped) == 632);
static_assert(offsetof(M7Block, level) == 640);
static_assert(offsetof(M7Block, levelX) == 656);
static_assert(offsetof(M7Block, levelY) == 660);
static_assert(offsetof(M7Block, post) == 664);

// The constants' places in constF and constD.
enum M7ConstF : int {
    m7Limit,
    m7NegLimit,
    m7Zero,
    m7InputScale,
    m7TwoThirds,
    m7Third,
    m7NewestFactor,
    m7Steepness,
    m7Underflow,
    m7Amplitude,
    m7LevelScale,
    m7OutputScale
};
enum M7ConstD : int { m7InvLn2, m7Shifter, m7NegLn2, m7C7, m7C6, m7C5, m7C4, m7C3, m7C2, m7One };
// The FIR's ring follows the block in the same allocation; ring points into it.
struct M7Work {
    M7Block block;
    float ring[80];
};
static_assert(offsetof(M7Work, ring) == 1024);

// Runs the call's frames through the chain as runFrames does, the first frame having been
// preceded by a run flag found up; returns the frames left unprocessed.
extern "C" uint32_t kvRunFramesM7(M7Work* work, float* samples, const uint8_t* runFlag,
                                  uint32_t frameCount);
