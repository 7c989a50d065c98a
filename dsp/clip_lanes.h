#pragma once

#include "dsp/clipper.h"
#include "dsp/exponential.h"
#include "dsp/vector_ops.h"

#if defined(KV_VECTOR_LANES)

inline namespace KV_VECTOR_ISA {

inline __m128 exponentialLanes(__m128 x) {
    return expSingleFour(x);
}
inline __m256 exponentialLanes(__m256 x) {
    return expSingleEight(x);
}

// softClip lane by lane, each lane exactly the scalar steps: the sign of sign, the exponent source
// times factor. Serves the four points of a frame and the eight frames of a batch.
template <typename V>
V clipLanes(V sign, V source, V factor) {
    using namespace clip;
    using namespace lanes;
    const V up = positive(sign);
    const V e = exponentialLanes(mul(source, select(up, negated(factor), factor)));
    return fmadd(select(up, negated(e), e), all<V>(amplitude),
                 select(up, all<V>(amplitude), all<V>(-amplitude)));
}

}  // namespace KV_VECTOR_ISA

#endif
