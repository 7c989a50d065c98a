/*
 * Clips and decimates up to eight frames at once, one frame to a vector lane. loadClipperBatch
 * copies the file-scope state in as frames -1 to -10, each batch goes through clipBatch and then
 * decimateBatch, and storeClipperBatch writes the state back. The steps meet in four rows, one for
 * each point of a frame, with every value written twice so that a window never wraps.
 */
#include "dsp/clipper_batch.h"

#if defined(KV_VECTOR_LANES)

#include "dsp/clip_lanes.h"

using namespace clip;

inline namespace KV_VECTOR_ISA {

namespace {

// The mask needs batchRingFrames to be a power of two; frame -1 then lands on the last position.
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

// After 2 frames, slots 0 to 7 come from frames 1 and 0, and the rest still from the loaded
// history.
void storeClipperBatch(const ClipperBatchRun& run, int64_t frames) {
    xPrev = run.xPrev;
    for (int k = 0; k < firLength; ++k) {
        xFIRAntiAliasing[k] = run.slot[k % 4][ringPosition(frames - 1 - k / 4)];
    }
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
    // With a count of 3 the next batch follows lane 2, as lanes 3 to 7 hold no frame of the run;
    // count must be at least 1.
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
    // Lane j needs slot k of frame first + j - k / 4, so slot 39 loads from frame first - 9 and
    // slot 0 from first.
    auto line = [&](int k) { return _mm256_loadu_ps(run.slot[k % 4] + oldest + 9 - k / 4); };
    auto pair = [&](int k) { return _mm256_add_ps(line(k), line(firLength - 1 - k)); };
    auto tap = [](int k) { return _mm256_set1_ps(numFIRAntiAliasing[k]); };
    __m256 sum = _mm256_mul_ps(tap(0), pair(0));
    for (int k = 1; k <= 3; ++k) sum = _mm256_fmadd_ps(tap(k), pair(k), sum);
    // The order of the sums matches clipperFrame's, since another order would round differently.
    for (int k = firTaps - 1; k >= 4; --k) sum = _mm256_fmadd_ps(tap(k), pair(k), sum);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i taken = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lanes);
    _mm256_maskstore_ps(out, taken, sum);
    _mm256_maskstore_ps(mirror, taken, sum);
}

}  // namespace KV_VECTOR_ISA

#endif
