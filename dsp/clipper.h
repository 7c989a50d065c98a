#pragma once

#include <cstdint>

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
// The same for a single frame, on the file-scope state.
double clipperStep(float y);

// The stage eight frames at a time, for the pipelined frame loop on x86-64 with AVX2 and FMA: each
// lane does clipperStep's arithmetic for one frame. The delay line is held as four rings of
// frames, one for each of a frame's four slots, every value written twice so that any 17
// consecutive frames are one contiguous run; the FIR's slot k of frame f is then slot k % 4 of
// frame f - k / 4, and the eight frames of a tap are one load. Frames count from 0 at the start of
// a call; the frames before it are loaded from xFIRAntiAliasing.
inline constexpr int clipperBatch = 8;
inline constexpr int batchRingFrames = 32;
struct ClipperBatchRun {
    float xPrev;
    alignas(32) float slot[4][2 * batchRingFrames];
};
void loadClipperBatch(ClipperBatchRun& run);
// After frames 0 .. frames - 1 of the call.
void storeClipperBatch(const ClipperBatchRun& run, int64_t frames);
// Frames first .. first + count - 1, first a multiple of eight and count at most eight: their
// points through softClip into the delay line, from the outputs y of the last pre-clip biquad.
// Lanes from count on are computed from whatever y holds there and are never read back.
void clipBatch(ClipperBatchRun& run, int64_t first, int count, const float* y);
// The same frames' FIR outputs into out[0 .. count - 1] and mirror[0 .. count - 1]. A pipeline runs
// it some frames after clipBatch, once the delay line's new values are in memory: reading them
// straight back would wait on the stores.
void decimateBatch(const ClipperBatchRun& run, int64_t first, int count, float* out, float* mirror);
