#include "targets/x86-64-v3/fixed_biquads.h"

#if defined(KV_VECTOR_LANES)

#include "dsp/input_stage.h"
#include "dsp/output_stage.h"

inline namespace KV_VECTOR_ISA {

// Lanes in the order of the runs: the voicing sections, then the pre-clip ones.
#define KV_SET_LANE(group, S, ...) setWavefrontLane(lanes, lane++, KV_SECTION(S));
#define KV_GET_LANE(group, S, ...) getWavefrontLane(lanes, lane++, x##S, y##S);

void loadFixedBiquads(BiquadWavefront& w) {
    BiquadWavefrontArrays lanes{};
    int lane = 0;
    KV_VOICING_SECTIONS(KV_SET_LANE)
    KV_PRE_CLIP_SECTIONS(KV_SET_LANE)
    w = loadWavefront(lanes);
}

void storeFixedBiquads(const BiquadWavefront& w) {
    BiquadWavefrontArrays lanes;
    storeWavefront(w, lanes);
    int lane = 0;
    KV_VOICING_SECTIONS(KV_GET_LANE)
    KV_PRE_CLIP_SECTIONS(KV_GET_LANE)
}

}  // namespace KV_VECTOR_ISA

#endif
