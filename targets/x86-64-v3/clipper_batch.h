#pragma once

#include <cstdint>

#include "dsp/clipper.h"
#include "dsp/vector_isa.h"

#if defined(KV_VECTOR_LANES)

#include <immintrin.h>

inline namespace KV_VECTOR_ISA {

// The clipper eight frames at a time, for the pipelined frame loop on x86-64 with AVX2 and FMA:
// each lane does clipperStep's arithmetic for one frame. The delay line is held as four rings of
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
// points through softClip into the delay line, from the outputs y of the last pre-clip biquad,
// frame first + i in lane i. Lanes from count on are computed from whatever y holds there and are
// never read back.
void clipBatch(ClipperBatchRun& run, int64_t first, int count, __m256 y);
// The same frames' FIR outputs into out[0 .. count - 1] and mirror[0 .. count - 1]. A pipeline runs
// it some frames after clipBatch, once the delay line's new values are in memory: reading them
// straight back would wait on the stores.
void decimateBatch(const ClipperBatchRun& run, int64_t first, int count, float* out, float* mirror);

// A batch's inputs gather in a register as they arrive, so that the batch need not read back
// values still on their way to memory: y into lane `lane` of batch.
inline __m256 withLane(__m256 batch, int lane, float y) {
    const __m256i at =
        _mm256_cmpeq_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(lane));
    return _mm256_blendv_ps(batch, _mm256_set1_ps(y), _mm256_castsi256_ps(at));
}

}  // namespace KV_VECTOR_ISA

#endif
