#pragma once

#include "dsp/tone_stack.h"
#include "dsp/vector_isa.h"

// updateToneStack's arithmetic with the processor's fused multiply-add, built for x86-64-v3 and
// called only where the processor has AVX2 and FMA.
inline namespace x86_64_v3 {
void updateToneStackFused();
}

#if defined(KV_VECTOR_LANES)

#include <immintrin.h>

inline namespace KV_VECTOR_ISA {

// For the pipelined frame loop on x86-64 with AVX2 and FMA, the section in two parts. First the
// feed-forward sums of eight frames at once, lane by lane fifthOrderFeedForward, from the
// decimator's outputs of frames f - 5 .. f + 7 (decimated[-5] .. decimated[7]); then each frame's
// output from its sum. The output history stays in registers for the call: newest holds the
// output of one frame ago, the one the next frame's feedback sum takes first, so that it feeds
// that sum as it comes out; lanes 0..3 of older hold those of 2..5 frames ago. The input history
// is then the decimator's outputs, which the loop keeps and stores back (loadToneInputs,
// storeToneInputs).
struct ToneStackOutputs {
    double newest;
    __m256d older;
};
void loadToneStackOutputs(ToneStackOutputs& run);
void storeToneStackOutputs(const ToneStackOutputs& run);
void toneFeedForwardBatch(const float* decimated, double* feedForward);
float toneStackStepFromFeedForward(ToneStackOutputs& run, double feedForward);

}  // namespace KV_VECTOR_ISA

#endif
