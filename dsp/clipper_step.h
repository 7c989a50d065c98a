#pragma once

#include <cmath>

#include "dsp/clip_lanes.h"
#include "dsp/clipper.h"
#include "dsp/exponential.h"
#include "dsp/vector_isa.h"
#include "knobs/numbers.h"

// clipperStep's frame, for clipper.cpp and for the frames in turn built for x86-64-v3, whose copy
// lives in that build's namespace (see dsp/vector_isa.h) and clips the four points in one vector.

#if defined(KV_VECTOR_ISA)
inline namespace KV_VECTOR_ISA {
#endif
namespace {

// softClip of four points at once, written to both copies of the four newest slots: point i has the
// sign of sign[i] and its exponent is source[i] times the steepness (the newest point's factor for
// i = 0). On x86-64 with AVX2 and FMA in one vector.
#if defined(KV_VECTOR_LANES)
[[gnu::always_inline]] inline void clipFour(const float (&sign)[4], const float (&source)[4],
                                            float* slots, float* mirror) {
    using namespace clip;
    const __m128 clipped =
        clipLanes(_mm_setr_ps(sign[0], sign[1], sign[2], sign[3]),
                  _mm_setr_ps(source[0], source[1], source[2], source[3]),
                  _mm_setr_ps(newestExponentFactor, steepness, steepness, steepness));
    _mm_storeu_ps(slots, clipped);
    _mm_storeu_ps(mirror, clipped);
}
#endif

// Elsewhere each point's curve with its sign chosen by a select instead of a branch: e^(-10 |v|)
// from the exponent -|source| x factor, then t = 30 - 30 e, or 0 - t for a point that is not
// positive (+0 where t is, as 30 e - 30 would be). The points are never NaN: the input stage's
// output is finite. Where a point is 0 but its source is not (x from a y that underflows when
// scaled), both signs of the exponent give e = 1.
template <typename F>
[[gnu::always_inline]] inline void clipFour(const F (&sign)[4], const F (&source)[4], F* slots,
                                            F* mirror) {
    using namespace clip;
    const F factor[4] = {F(newestExponentFactor), F(steepness), F(steepness), F(steepness)};
    F exponent[4], e[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) exponent[i] = -(magnitude(source[i]) * factor[i]);
    expSingleFour(exponent, e);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const F t = fused(-e[i], F(amplitude), F(amplitude));
        slots[i] = mirror[i] = choose(positive(sign[i]), t, F(0.0f) - t);
    }
}

// The ring's newest slot moves back four, wrapping at its start; returns the four newest slots.
inline float* stepBack(ClipperRun& run) {
    run.newest = run.newest == 0 ? firLength - 4 : run.newest - 4;
    return run.ring + run.newest;
}

// The frame in any number type, on the decimator's taps as given and a run holding xPrev and the
// ring (stepBack gives its newest slots).
template <typename F, typename Run>
[[gnu::always_inline]] inline auto clipperFrame(const F (&fir)[firTaps], Run& run, F y) {
    using namespace clip;
    const F x = y * F(inputScale);
    const F x1 = run.xPrev;
    const F d = x - x1;

    // The four points in slot order, newest first, through softClip together. The newest point's
    // sign is that of x and its exponent is formed from y; the others are softClip of the point.
    const F pointTwoThirds = fused(d, F(twoThirds), x1);
    const F pointOneThird = fused(d, F(third), x1);
    F* slots = stepBack(run);
    clipFour({x, pointTwoThirds, pointOneThird, x1}, {y, pointTwoThirds, pointOneThird, x1}, slots,
             slots + firLength);

    // Slot 0 is the newest; each frame pushes four slots, so a value lives for ten frames.
    const F* line = slots;

    // Pair sums first; accumulated over k = 0, 1, 2, 3, then 19 down to 4.
    auto pair = [line](int k) { return line[k] + line[firLength - 1 - k]; };
    F out = fir[0] * pair(0);
    for (int k = 1; k <= 3; ++k) out = fused(fir[k], pair(k), out);
    for (int k = firTaps - 1; k >= 4; --k) out = fused(fir[k], pair(k), out);

    run.xPrev = x;
    return widened(out);
}

[[gnu::always_inline]] inline double clipperFrame(ClipperRun& run, float y) {
    return clipperFrame(numFIRAntiAliasing, run, y);
}

}  // namespace
#if defined(KV_VECTOR_ISA)
}  // namespace KV_VECTOR_ISA
#endif
