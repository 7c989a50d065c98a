/*
 * Runs the fifth-order tone section in two parts: feed-forward sums for eight frames at once, then
 * one output per frame from its sum. The sums need only inputs, while each output needs the ones
 * before it, so the second part goes in frame order over a ToneStackOutputs loaded from yEQ and
 * stored back afterwards. Both parts use the coefficients that updateToneStackFused forms from the
 * knob values.
 */
#include "targets/x86-64-v3/tone_stack_lanes.h"

#if defined(KV_VECTOR_LANES)

#include "dsp/sections.h"
#include "dsp/tone_coefficients.h"
#include "dsp/vector_ops.h"
#include "knobs/knobs.h"

inline namespace KV_VECTOR_ISA {

void loadToneStackOutputs(ToneStackOutputs& run) {
    run.newest = yEQ[1];
    run.older = _mm256_loadu_pd(yEQ + 2);
}

void storeToneStackOutputs(const ToneStackOutputs& run) {
    // Loading takes the newest output from yEQ[1]; yEQ[0] is given the same value.
    yEQ[0] = yEQ[1] = run.newest;
    _mm256_storeu_pd(yEQ + 2, run.older);
}

float toneStackStepFromFeedForward(ToneStackOutputs& run, double feedForward) {
    const __m128d low = _mm256_castpd256_pd128(run.older);
    const __m128d high = _mm256_extractf128_pd(run.older, 1);
    const double yAgo[toneOrder] = {run.newest, _mm_cvtsd_f64(low),
                                    _mm_cvtsd_f64(_mm_unpackhi_pd(low, low)), _mm_cvtsd_f64(high),
                                    _mm_cvtsd_f64(_mm_unpackhi_pd(high, high))};
    const double out = fifthOrderFromFeedForward(denEQ, yAgo, feedForward);
    // Every output a frame older: the newest joins the older ones, whose oldest drops out.
    run.older = _mm256_blend_pd(_mm256_permute4x64_pd(run.older, _MM_SHUFFLE(2, 1, 0, 0)),
                                _mm256_set1_pd(run.newest), 1);
    // This has to follow the shift above, which still needs the last frame's output.
    run.newest = out;
    return static_cast<float>(out);
}

namespace {

// Lane by lane fifthOrderFeedForward for as many frames as F holds floats, those from
// decimated[0] on.
template <typename F>
void feedForwardLanes(const float* decimated, double* feedForward) {
    using namespace lanes;
    // Lane j holds input j - k, so with k = 5 lane 0 reads decimated[-5]: five earlier inputs must
    // lie before the block.
    auto inputs = [&](int k) { return wider(load<F>(decimated - k)); };
    using D = decltype(inputs(0));
    auto coefficient = [](int i) { return all<D>(numEQ[i]); };
    // Term 1 is rounded as a plain product and the others are fused onto it, so the order of the
    // terms settles the last bits.
    D sum = mul(coefficient(1), inputs(1));
    sum = fmadd(coefficient(0), inputs(0), sum);
    for (int i = 2; i <= toneOrder; ++i) sum = fmadd(coefficient(i), inputs(i), sum);
    store(feedForward, sum);
}

}  // namespace

namespace {
struct Fused {
    static constexpr bool unrolled = true;
};
}  // namespace

[[gnu::flatten]] void updateToneStackFused() {
    toneStackCoefficients<Fused>(knobBassOld, knobMiddleOld, knobTrebleOld, numEQ, denEQ);
}

void toneFeedForwardBatch(const float* decimated, double* feedForward) {
    feedForwardLanes<__m128>(decimated, feedForward);
    feedForwardLanes<__m128>(decimated + 4, feedForward + 4);
}

}  // namespace KV_VECTOR_ISA

#endif
