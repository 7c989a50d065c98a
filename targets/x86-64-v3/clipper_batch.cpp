#include "targets/x86-64-v3/clipper_batch.h"

#if defined(KV_VECTOR_LANES)

#include "dsp/clip_lanes.h"

using namespace clip;

inline namespace KV_VECTOR_ISA {

namespace {

int ringPosition(int64_t frame) {
    return static_cast<int>(frame & (batchRingFrames - 1));
}

}  // namespace

// The delay line holds the ten frames before the call, newest first, four slots each; a ring holds
// one slot of consecutive frames, oldest first. Moving between the two is a transpose.
constexpr int historyFrames = firLength / 4;
static_assert(historyFrames == 10 && historyFrames <= batchRingFrames);

void loadClipperBatch(ClipperBatchRun& run) {
    run.xPrev = xPrev;
    // Ring positions -10 .. -1 are slots 22 .. 31 and their mirrors 54 .. 63.
    constexpr int oldest = batchRingFrames - historyFrames;
    const __m256i newestFirst = _mm256_setr_epi32(36, 32, 28, 24, 20, 16, 12, 8);
    for (int k = 0; k < 4; ++k) {
        const __m256 eight = _mm256_i32gather_ps(xFIRAntiAliasing + k, newestFirst, 4);
        float* ring = run.slot[k];
        _mm256_storeu_ps(ring + oldest, eight);
        _mm256_storeu_ps(ring + oldest + batchRingFrames, eight);
        ring[oldest + 8] = ring[oldest + 8 + batchRingFrames] = xFIRAntiAliasing[4 + k];
        ring[oldest + 9] = ring[oldest + 9 + batchRingFrames] = xFIRAntiAliasing[k];
    }
}

namespace {

// Frames first .. first + 7 of the rings (first + i oldest first) into the delay line, frame
// first + i at xFIRAntiAliasing[4 * (newestAt - i)], for the i from `from` on.
void storeEightFrames(const ClipperBatchRun& run, int first, int newestAt, int from) {
    const __m256 s0 = _mm256_loadu_ps(run.slot[0] + first);
    const __m256 s1 = _mm256_loadu_ps(run.slot[1] + first);
    const __m256 s2 = _mm256_loadu_ps(run.slot[2] + first);
    const __m256 s3 = _mm256_loadu_ps(run.slot[3] + first);
    const __m256 low01 = _mm256_unpacklo_ps(s0, s1);
    const __m256 high01 = _mm256_unpackhi_ps(s0, s1);
    const __m256 low23 = _mm256_unpacklo_ps(s2, s3);
    const __m256 high23 = _mm256_unpackhi_ps(s2, s3);
    // Frames i and i + 4 in the two halves of frames[i].
    const __m256 frames[4] = {
        _mm256_shuffle_ps(low01, low23, 0x44), _mm256_shuffle_ps(low01, low23, 0xEE),
        _mm256_shuffle_ps(high01, high23, 0x44), _mm256_shuffle_ps(high01, high23, 0xEE)};
    for (int i = from; i < 8; ++i) {
        const __m128 frame =
            i < 4 ? _mm256_castps256_ps128(frames[i]) : _mm256_extractf128_ps(frames[i - 4], 1);
        _mm_storeu_ps(xFIRAntiAliasing + 4 * (newestAt - i), frame);
    }
}

}  // namespace

void storeClipperBatch(const ClipperBatchRun& run, int64_t frames) {
    xPrev = run.xPrev;
    const int oldest = ringPosition(frames - historyFrames);
    storeEightFrames(run, oldest, historyFrames - 1, 0);
    storeEightFrames(run, oldest + 2, historyFrames - 3, 6);
}

void clipBatch(ClipperBatchRun& run, int64_t first, int count, __m256 yv) {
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
    write(0, clipLanes(x, yv, lanes::all<__m256>(newestExponentFactor)));
    write(1, clipLanes(pointTwoThirds, pointTwoThirds, lanes::all<__m256>(steepness)));
    write(2, clipLanes(pointOneThird, pointOneThird, lanes::all<__m256>(steepness)));
    write(3, clipLanes(x1, x1, lanes::all<__m256>(steepness)));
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

}  // namespace KV_VECTOR_ISA

#endif
