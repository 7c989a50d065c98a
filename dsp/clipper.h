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

// The FIR in its own two halves, which a pipeline may run a frame apart: the second half reads
// slots 4..35 of the frame's window only, which the next frame's points leave alone.
inline constexpr int firSecondHalf = 14;
inline const float* decimatorWindow(const ClipperRun& run) {
    return run.ring + run.newest;
}
// Slot 0 is the newest; each frame pushes four slots, so a value lives for ten frames.
inline float firPair(const float* line, int k) {
    return line[k] + line[firLength - 1 - k];
}
// Taps 0..3, then 19 down to 14.
float decimateFirstHalf(const float* line);
// Taps 13 down to 4, onto the first half's sum.
double decimateSecondHalf(const float* line, float firstHalf);
// The same for a single frame, on the file-scope state.
double clipperStep(float y);
