#include "dsp/clipper.h"

#include <cmath>
#include <cstring>

#include "dsp/exponential.h"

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

constexpr float inputScale = 0.02f;
constexpr float amplitude = 30.0f;
constexpr float steepness = 10.0f;
// The newest point's exponent is formed straight from y, with the product of the two factors.
constexpr float newestExponentFactor = inputScale * steepness;
static_assert(newestExponentFactor == 0.19999999f);
constexpr float third = 1.0f / 3.0f;
constexpr float twoThirds = 2.0f / 3.0f;

#if defined(KV_EXP_FOUR_WIDE)
// The operations softClip needs, on four lanes and on eight.
__m128 mul(__m128 a, __m128 b) {
    return _mm_mul_ps(a, b);
}
__m256 mul(__m256 a, __m256 b) {
    return _mm256_mul_ps(a, b);
}
__m128 fmadd(__m128 a, __m128 b, __m128 c) {
    return _mm_fmadd_ps(a, b, c);
}
__m256 fmadd(__m256 a, __m256 b, __m256 c) {
    return _mm256_fmadd_ps(a, b, c);
}
__m128 negated(__m128 a) {
    return _mm_xor_ps(a, _mm_set1_ps(-0.0f));
}
__m256 negated(__m256 a) {
    return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f));
}
__m128 positive(__m128 a) {
    return _mm_cmpgt_ps(a, _mm_setzero_ps());
}
__m256 positive(__m256 a) {
    return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OS);
}
__m128 select(__m128 mask, __m128 ifSet, __m128 otherwise) {
    return _mm_blendv_ps(otherwise, ifSet, mask);
}
__m256 select(__m256 mask, __m256 ifSet, __m256 otherwise) {
    return _mm256_blendv_ps(otherwise, ifSet, mask);
}
template <typename V>
V all(float v);
template <>
__m128 all(float v) {
    return _mm_set1_ps(v);
}
template <>
__m256 all(float v) {
    return _mm256_set1_ps(v);
}
__m128 exponential(__m128 x) {
    return expSingleFour(x);
}
__m256 exponential(__m256 x) {
    return _mm256_set_m128(expSingleFour(_mm256_extractf128_ps(x, 1)),
                           expSingleFour(_mm256_castps256_ps128(x)));
}

// softClip lane by lane, each lane exactly the scalar steps: the sign of sign, the exponent source
// times factor.
template <typename V>
V clipLanes(V sign, V source, V factor) {
    const V up = positive(sign);
    const V e = exponential(mul(source, select(up, negated(factor), factor)));
    return fmadd(select(up, negated(e), e), all<V>(amplitude),
                 select(up, all<V>(amplitude), all<V>(-amplitude)));
}
#endif

// softClip of four points at once, written to both copies of the four newest slots: point i has the
// sign of sign[i] and its exponent is source[i] times the steepness (the newest point's factor for
// i = 0). On x86-64 with AVX2 and FMA in one vector.
void clipFour(const float (&sign)[4], const float (&source)[4], float* slots, float* mirror) {
#if defined(KV_EXP_FOUR_WIDE)
    const __m128 clipped =
        clipLanes(_mm_setr_ps(sign[0], sign[1], sign[2], sign[3]),
                  _mm_setr_ps(source[0], source[1], source[2], source[3]),
                  _mm_setr_ps(newestExponentFactor, steepness, steepness, steepness));
    _mm_storeu_ps(slots, clipped);
    _mm_storeu_ps(mirror, clipped);
#else
    auto clip = [](float sign, float source, float factor) {
        return sign > 0.0f ? std::fmaf(-expSingle(source * -factor), amplitude, amplitude)
                           : std::fmaf(expSingle(source * factor), amplitude, -amplitude);
    };
    slots[0] = mirror[0] = clip(sign[0], source[0], newestExponentFactor);
    slots[1] = mirror[1] = clip(sign[1], source[1], steepness);
    slots[2] = mirror[2] = clip(sign[2], source[2], steepness);
    slots[3] = mirror[3] = clip(sign[3], source[3], steepness);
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

#if defined(KV_EXP_FOUR_WIDE)

namespace {

int ringPosition(int64_t frame) {
    return static_cast<int>(frame & (batchRingFrames - 1));
}

}  // namespace

void loadClipperBatch(ClipperBatchRun& run) {
    run.xPrev = xPrev;
    for (int k = 0; k < firLength; ++k) {
        const int at = ringPosition(-1 - k / 4);
        run.slot[k % 4][at] = run.slot[k % 4][at + batchRingFrames] = xFIRAntiAliasing[k];
    }
}

void storeClipperBatch(const ClipperBatchRun& run, int64_t frames) {
    xPrev = run.xPrev;
    for (int k = 0; k < firLength; ++k) {
        xFIRAntiAliasing[k] = run.slot[k % 4][ringPosition(frames - 1 - k / 4)];
    }
}

void clipBatch(ClipperBatchRun& run, int64_t first, int count, const float* y) {
    const __m256 yv = _mm256_loadu_ps(y);
    const __m256 x = _mm256_mul_ps(yv, _mm256_set1_ps(inputScale));
    // Each frame's previous x: the lane below's, and the last batch's for lane 0.
    const __m256i up = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    const __m256 x1 =
        _mm256_blend_ps(_mm256_permutevar8x32_ps(x, up), _mm256_set1_ps(run.xPrev), 1);
    const __m256 d = _mm256_sub_ps(x, x1);
    const __m256 pointTwoThirds = _mm256_fmadd_ps(d, _mm256_set1_ps(twoThirds), x1);
    const __m256 pointOneThird = _mm256_fmadd_ps(d, _mm256_set1_ps(third), x1);
    alignas(32) float xs[clipperBatch];
    _mm256_store_ps(xs, x);
    run.xPrev = xs[count - 1];

    const int at = ringPosition(first);
    auto write = [&](int k, __m256 v) {
        _mm256_store_ps(run.slot[k] + at, v);
        _mm256_store_ps(run.slot[k] + at + batchRingFrames, v);
    };
    write(0, clipLanes(x, yv, all<__m256>(newestExponentFactor)));
    write(1, clipLanes(pointTwoThirds, pointTwoThirds, all<__m256>(steepness)));
    write(2, clipLanes(pointOneThird, pointOneThird, all<__m256>(steepness)));
    write(3, clipLanes(x1, x1, all<__m256>(steepness)));
}

void decimateBatch(const ClipperBatchRun& run, int64_t first, int count, float* out,
                   float* mirror) {
    // Slot k of each lane's window; the oldest, of frame first - 9, starts the contiguous run.
    const int oldest = ringPosition(first - 9);
    auto line = [&](int k) { return _mm256_loadu_ps(run.slot[k % 4] + oldest + 9 - k / 4); };
    auto pair = [&](int k) { return _mm256_add_ps(line(k), line(firLength - 1 - k)); };
    auto tap = [](int k) { return _mm256_set1_ps(numFIRAntiAliasing[k]); };
    __m256 sum = _mm256_mul_ps(tap(0), pair(0));
    for (int k = 1; k <= 3; ++k) sum = _mm256_fmadd_ps(tap(k), pair(k), sum);
    for (int k = firTaps - 1; k >= 4; --k) sum = _mm256_fmadd_ps(tap(k), pair(k), sum);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i taken = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lanes);
    _mm256_maskstore_ps(out, taken, sum);
    _mm256_maskstore_ps(mirror, taken, sum);
}

#endif
