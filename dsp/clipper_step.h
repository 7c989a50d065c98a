#pragma once

#include <cmath>

#include "dsp/clip_lanes.h"
#include "dsp/clipper.h"
#include "dsp/exponential.h"
#include "dsp/vector_isa.h"

// clipperStep's frame, for clipper.cpp and for the frames in turn built for x86-64-v3, whose copy
// lives in that build's namespace (see dsp/vector_isa.h) and clips the four points in one vector.

#if defined(KV_VECTOR_ISA)
inline namespace KV_VECTOR_ISA {
#endif
namespace {

// softClip of four points at once, written to both copies of the four newest slots: point i has the
// sign of sign[i] and its exponent is source[i] times the steepness (the newest point's factor for
// i = 0). On x86-64 with AVX2 and FMA in one vector.
[[gnu::always_inline]] inline void clipFour(const float (&sign)[4], const float (&source)[4],
                                            float* slots, float* mirror) {
    using namespace clip;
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

[[gnu::always_inline]] inline double clipperFrame(ClipperRun& run, float y) {
    using namespace clip;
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

}  // namespace
#if defined(KV_VECTOR_ISA)
}  // namespace KV_VECTOR_ISA
#endif
