#include "dsp/clipper.h"

#include <cmath>
#include <cstring>

#include "dsp/clipper_step.h"
#include "dsp/exponential.h"

using namespace clip;

float xPrev;
float xFIRAntiAliasing[firLength];

// The distinct half of a symmetric 40-tap low-pass: tap k weights slots k and 39 - k. The slots
// run at four times the frame rate; -43.9 dB at the frame rate's Nyquist frequency.
const float numFIRAntiAliasing[firTaps] = {
    -0.0011f,  //  0: slots 0 and 39
    -0.0007f,  //  1: slots 1 and 38
    0.0001f,   //  2: slots 2 and 37
    0.0015f,   //  3: slots 3 and 36
    0.0032f,   //  4: slots 4 and 35
    0.0048f,   //  5: slots 5 and 34
    0.0053f,   //  6: slots 6 and 33
    0.0034f,   //  7: slots 7 and 32
    -0.0016f,  //  8: slots 8 and 31
    -0.0092f,  //  9: slots 9 and 30
    -0.0175f,  // 10: slots 10 and 29
    -0.0233f,  // 11: slots 11 and 28
    -0.0227f,  // 12: slots 12 and 27
    -0.0123f,  // 13: slots 13 and 26
    0.0097f,   // 14: slots 14 and 25
    0.0421f,   // 15: slots 15 and 24
    0.0807f,   // 16: slots 16 and 23
    0.1193f,   // 17: slots 17 and 22
    0.1504f,   // 18: slots 18 and 21
    0.1678f,   // 19: slots 19 and 20
};

float softClip(float v) {
    if (v > 0.0f) return std::fmaf(-expSingle(v * -steepness), amplitude, amplitude);
    return std::fmaf(expSingle(v * steepness), amplitude, -amplitude);
}

void resetClipper() {
    xPrev = 0.0f;
    std::memset(xFIRAntiAliasing, 0, sizeof xFIRAntiAliasing);
}

void loadClipper(ClipperRun& run) {
    run.xPrev = xPrev;
    run.newest = 0;
    std::memcpy(run.ring, xFIRAntiAliasing, sizeof xFIRAntiAliasing);
    std::memcpy(run.ring + firLength, xFIRAntiAliasing, sizeof xFIRAntiAliasing);
}

void storeClipper(const ClipperRun& run) {
    xPrev = run.xPrev;
    std::memcpy(xFIRAntiAliasing, run.ring + run.newest, sizeof xFIRAntiAliasing);
}

double clipperStep(ClipperRun& run, float y) {
    return clipperFrame(run, y);
}

double clipperStep(float y) {
    ClipperRun run;
    loadClipper(run);
    const double out = clipperStep(run, y);
    storeClipper(run);
    return out;
}
