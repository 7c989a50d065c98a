#pragma once

#include <cstdint>

// The one nonlinear stage: softClip at four points per frame, interpolated between the previous
// frame's scaled input and this one, decimated back to the frame rate by a 40-tap linear-phase FIR.

inline constexpr int firLength = 40;
inline constexpr int firTaps = firLength / 2;

// The input scale, softClip's bound and steepness, and what follows from them.
namespace clip {
inline constexpr float inputScale = 0.02f;
inline constexpr float amplitude = 30.0f;
inline constexpr float steepness = 10.0f;
// The newest point's exponent is formed straight from y, with the product of the two factors.
inline constexpr float newestExponentFactor = inputScale * steepness;
static_assert(newestExponentFactor == 0.19999999f);
inline constexpr float third = 1.0f / 3.0f;
inline constexpr float twoThirds = 2.0f / 3.0f;
}  // namespace clip

extern float xPrev;
extern float xFIRAntiAliasing[firLength];
extern const float numFIRAntiAliasing[firTaps];

// 30 (1 - e^(-10 |v|)) with the sign of v: odd, bounded by 30, slope 300 at 0.
float softClip(float v);

void resetClipper();

// The stage while a Process call runs: xPrev, and the delay line held as 80 slots in which every
// value is written twice, so that the 40 slots of xFIRAntiAliasing are always one contiguous
// window (slot k at ring[newest + k]) and nothing moves per frame. Loaded from the file-scope
// state at the start of a call and stored back at its end; between calls xPrev and
// xFIRAntiAliasing are the truth.
struct ClipperRun {
    float xPrev;
    int newest;
    float ring[2 * firLength];
};
void loadClipper(ClipperRun& run);
void storeClipper(const ClipperRun& run);

// Takes the output y of the last pre-clip biquad; returns the FIR output for the tone stack.
double clipperStep(ClipperRun& run, float y);
// The same for a single frame, on the file-scope state.
double clipperStep(float y);
