#pragma once

// The one nonlinear stage: softClip at four points per frame, interpolated between the previous
// frame's scaled input and this one, decimated back to the frame rate by a 40-tap linear-phase FIR.

inline constexpr int firLength = 40;
inline constexpr int firTaps = firLength / 2;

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
// Its two halves: the frame's four clipped points into the delay line, then the FIR over it.
void clipPoints(ClipperRun& run, float y);
double decimate(const ClipperRun& run);
// The same for a single frame, on the file-scope state.
double clipperStep(float y);
