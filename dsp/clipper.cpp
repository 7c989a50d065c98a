#include "dsp/clipper.h"

#include <cmath>
#include <cstring>

#include "dsp/clip_lanes.h"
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

namespace {

// softClip of four points at once, written to both copies of the four newest slots: point i has the
// sign of sign[i] and its exponent is source[i] times the steepness (the newest point's factor for
// i = 0). On x86-64 with AVX2 and FMA in one vector.
[[gnu::always_inline]] inline void clipFour(const float (&sign)[4], const float (&source)[4],
                                            float* slots, float* mirror) {
#if defined(KV_VECTOR_LANES)
    const __m128 clipped =
        clipLanes(_mm_setr_ps(sign[0], sign[1], sign[2], sign[3]),
                  _mm_setr_ps(source[0], source[1], source[2], source[3]),
                  _mm_setr_ps(newestExponentFactor, steepness, steepness, steepness));
    _mm_storeu_ps(slots, clipped);
    _mm_storeu_ps(mirror, clipped);
#else
    // Each point's curve with its sign chosen by selects instead of branches: e^(-10 |v|) from the
    // exponent -|source| * factor, then 30 - 30 e or 30 e - 30. A source has its point's sign
    // wherever the point is not zero, and at a zero point either sign gives e = 1. The points are
    // never NaN: the input stage's output is finite.
    const float factor[4] = {newestExponentFactor, steepness, steepness, steepness};
    float exponent[4], e[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) exponent[i] = -(std::fabs(source[i]) * factor[i]);
    expSingleFour(exponent, e);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const bool positive = sign[i] > 0.0f;
        slots[i] = mirror[i] =
            std::fmaf(positive ? -e[i] : e[i], amplitude, positive ? amplitude : -amplitude);
    }
#endif
}

}  // namespace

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
    const float x = y * inputScale;
    const float x1 = run.xPrev;
    const float d = x - x1;

    // The four points in slot order, newest first, through softClip together. The newest point's
    // sign is that of x and its exponent is formed from y; the others are softClip of the point.
    const float pointTwoThirds = std::fmaf(d, twoThirds, x1);
    const float pointOneThird = std::fmaf(d, third, x1);
    run.newest = run.newest == 0 ? firLength - 4 : run.newest - 4;
    float* slots = run.ring + run.newest;
    clipFour({x, pointTwoThirds, pointOneThird, x1}, {y, pointTwoThirds, pointOneThird, x1}, slots,
             slots + firLength);

    // Slot 0 is the newest; each frame pushes four slots, so a value lives for ten frames.
    const float* line = slots;

    // Pair sums first; accumulated over k = 0, 1, 2, 3, then 19 down to 4.
    auto pair = [line](int k) { return line[k] + line[firLength - 1 - k]; };
    float out = numFIRAntiAliasing[0] * pair(0);
    for (int k = 1; k <= 3; ++k) out = std::fmaf(numFIRAntiAliasing[k], pair(k), out);
    for (int k = firTaps - 1; k >= 4; --k) out = std::fmaf(numFIRAntiAliasing[k], pair(k), out);

    run.xPrev = x;
    return out;
}

double clipperStep(float y) {
    ClipperRun run;
    loadClipper(run);
    const double out = clipperStep(run, y);
    storeClipper(run);
    return out;
}
