// Written by targets/m7/gen_frame_loop_m7.py; do not edit.
#pragma once

#include <cstddef>
#include <cstdint>

// The blocks the pedal's scheduled frame loop (frame_loop_m7_pairs.generated.S) works on: what
// changes during a call, on the caller's stack, and what stays put for it.
struct M7Constants;
struct alignas(8) M7Constants {
    double constD[10];
    float constF[25];
    // numPf1[0], numPf1[1], denPf1[0]
    float pf1[3];
    // per section num[0..2], den[0..1]
    float pre[15];
    float fir[20];
    float post[50];
};
static_assert(sizeof(M7Constants) == 536);
static_assert(offsetof(M7Constants, constD) == 0);
static_assert(offsetof(M7Constants, constF) == 80);
static_assert(offsetof(M7Constants, pf1) == 180);
static_assert(offsetof(M7Constants, pre) == 192);
static_assert(offsetof(M7Constants, fir) == 252);
static_assert(offsetof(M7Constants, post) == 332);
struct alignas(8) M7State {
    // ring + newest of ClipperRun
    float* ring;
    float* ringStart;
    const M7Constants* constants;
    // knobGainOld, knobGain, knobMasterOld, knobMaster
    float knobs[4];
    float pf1X;
    float pf1Y;
    // numGain, denGain
    float gain[6];
    float gainX[2];
    float gainY[2];
    // per section h.xAgo[0..1], h.yAgo[0..1]
    float preHistory[12];
    float xPrev;
    // the points' sign words, then each 2^k's high word
    int32_t scratch[8];
    double toneNum[6];
    double toneDen[6];
    double toneX[5];
    double toneY[5];
    // the FIR output of the frame in flight
    double clipped;
    // numLevel[0], numLevel[1], denLevel[0], denLevel[1]
    float level[4];
    float levelX;
    float levelY;
    // as preHistory
    float postHistory[40];
    // ClipperRun's ring
    float ringSlots[80];
};
static_assert(sizeof(M7State) == 848);
static_assert(offsetof(M7State, ring) == 0);
static_assert(offsetof(M7State, ringStart) == 4);
static_assert(offsetof(M7State, constants) == 8);
static_assert(offsetof(M7State, knobs) == 12);
static_assert(offsetof(M7State, pf1X) == 28);
static_assert(offsetof(M7State, pf1Y) == 32);
static_assert(offsetof(M7State, gain) == 36);
static_assert(offsetof(M7State, gainX) == 60);
static_assert(offsetof(M7State, gainY) == 68);
static_assert(offsetof(M7State, preHistory) == 76);
static_assert(offsetof(M7State, xPrev) == 124);
static_assert(offsetof(M7State, scratch) == 128);
static_assert(offsetof(M7State, toneNum) == 160);
static_assert(offsetof(M7State, toneDen) == 208);
static_assert(offsetof(M7State, toneX) == 256);
static_assert(offsetof(M7State, toneY) == 296);
static_assert(offsetof(M7State, clipped) == 336);
static_assert(offsetof(M7State, level) == 344);
static_assert(offsetof(M7State, levelX) == 360);
static_assert(offsetof(M7State, levelY) == 364);
static_assert(offsetof(M7State, postHistory) == 368);
static_assert(offsetof(M7State, ringSlots) == 528);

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
    m7OutputScale,
    m7GainStep,
    m7MasterStep,
    m7B0Slope,
    m7B0Offset,
    m7SharedSlope,
    m7SharedOffset,
    m7B2Slope,
    m7B2Offset,
    m7A2Slope,
    m7BSlope,
    m7A0Offset,
    m7A1Slope,
    m7A1Offset,
    m7ConstFCount
};
enum M7ConstD : int {
    m7InvLn2,
    m7Shifter,
    m7NegLn2,
    m7C7,
    m7C6,
    m7C5,
    m7C4,
    m7C3,
    m7C2,
    m7One,
    m7ConstDCount
};

// Run the call's frames through the chain as runFrames does, the flag having been found up before
// the first frame, the knobs at rest or moving; return the frames left unprocessed.
extern "C" uint32_t kvRunFramesAtRestM7(M7State* state, float* samples, const volatile uint8_t* runFlag,
                                        uint32_t frameCount);
extern "C" uint32_t kvRunFramesMovingM7(M7State* state, float* samples, const volatile uint8_t* runFlag,
                                        uint32_t frameCount);
