#pragma once

#include "dsp/clipper.h"
#include "dsp/exponential.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "knobs/knobs.h"

// The constants the scheduled loop reads from its constants block, in the order of their places:
// X(Name, value) is the place m7Name of M7ConstF or M7ConstD, which the generator lists from here.
// The frame's recorded operations name each constant of the stages by the first place holding its
// value.
#define KV_M7_SINGLE_CONSTANTS(X)               \
    X(Limit, inputLimit)                        \
    X(NegLimit, -inputLimit)                    \
    X(Zero, 0.0f)                               \
    X(InputScale, clip::inputScale)             \
    X(TwoThirds, clip::twoThirds)               \
    X(Third, clip::third)                       \
    X(NewestFactor, clip::newestExponentFactor) \
    X(Steepness, clip::steepness)               \
    X(Underflow, exponential::underflowBound)   \
    X(Amplitude, clip::amplitude)               \
    X(LevelScale, levelScale)                   \
    X(OutputScale, outputScale)                 \
    X(GainStep, gainStepSize)                   \
    X(MasterStep, masterStepSize)               \
    X(B0Slope, gainLines::b0Slope)              \
    X(B0Offset, gainLines::b0Offset)            \
    X(SharedSlope, gainLines::sharedSlope)      \
    X(SharedOffset, gainLines::sharedOffset)    \
    X(B2Slope, gainLines::b2Slope)              \
    X(B2Offset, gainLines::b2Offset)            \
    X(A2Slope, gainLines::a2Slope)              \
    X(BSlope, levelLines::bSlope)               \
    X(A0Offset, levelLines::a0Offset)           \
    X(A1Slope, levelLines::a1Slope)             \
    X(A1Offset, levelLines::a1Offset)

#define KV_M7_DOUBLE_CONSTANTS(X)            \
    X(InvLn2, exponential::invLn2)           \
    X(Shifter, exponential::roundingShifter) \
    X(NegLn2, -exponential::ln2)             \
    X(C7, exponential::c7)                   \
    X(C6, exponential::c6)                   \
    X(C5, exponential::c5)                   \
    X(C4, exponential::c4)                   \
    X(C3, exponential::c3)                   \
    X(C2, exponential::c2)                   \
    X(One, 1.0)
