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
// Takes the output y of the last pre-clip biquad; returns the FIR output for the tone stack.
double clipperStep(float y);
