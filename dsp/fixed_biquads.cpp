/*
 * Carries thirteen fixed biquads between their file-scope arrays and the lanes of one wavefront.
 * loadFixedBiquads comes before the first step and storeFixedBiquads after the last; the steps
 * work on the wavefront alone, so until the store the arrays hold old histories. Both functions
 * must give a section the same lane, or its history ends up in another filter.
 */
#include "dsp/fixed_biquads.h"

#if defined(KV_VECTOR_LANES)

#include "dsp/input_stage.h"
#include "dsp/output_stage.h"

inline namespace KV_VECTOR_ISA {

void loadFixedBiquads(BiquadWavefront& w) {
    BiquadWavefrontArrays lanes{};
    setWavefrontLane(lanes, 0, KV_SECTION(Post1));
    setWavefrontLane(lanes, 1, KV_SECTION(Post2));
    setWavefrontLane(lanes, 2, KV_SECTION(Post3));
    setWavefrontLane(lanes, 3, KV_SECTION(Post4));
    setWavefrontLane(lanes, 4, KV_SECTION(Post5));
    setWavefrontLane(lanes, 5, KV_SECTION(Post6));
    setWavefrontLane(lanes, 6, KV_SECTION(Post7));
    setWavefrontLane(lanes, 7, KV_SECTION(Post8));
    setWavefrontLane(lanes, 8, KV_SECTION(Post9));
    setWavefrontLane(lanes, 9, KV_SECTION(Post10));
    // These literals must agree with the header: fromGain enters at firstPf2Lane, 10, and
    // pf2Output reads lane 10 + 3 - 1 = 12.
    setWavefrontLane(lanes, 10, KV_SECTION(Pf2_1));
    setWavefrontLane(lanes, 11, KV_SECTION(Pf2_2));
    setWavefrontLane(lanes, 12, KV_SECTION(Pf2_3));
    w = loadWavefront(lanes);
}

void storeFixedBiquads(const BiquadWavefront& w) {
    BiquadWavefrontArrays lanes;
    storeWavefront(w, lanes);
    getWavefrontLane(lanes, 0, xPost1, yPost1);
    getWavefrontLane(lanes, 1, xPost2, yPost2);
    getWavefrontLane(lanes, 2, xPost3, yPost3);
    getWavefrontLane(lanes, 3, xPost4, yPost4);
    getWavefrontLane(lanes, 4, xPost5, yPost5);
    getWavefrontLane(lanes, 5, xPost6, yPost6);
    getWavefrontLane(lanes, 6, xPost7, yPost7);
    getWavefrontLane(lanes, 7, xPost8, yPost8);
    getWavefrontLane(lanes, 8, xPost9, yPost9);
    getWavefrontLane(lanes, 9, xPost10, yPost10);
    getWavefrontLane(lanes, 10, xPf2_1, yPf2_1);
    getWavefrontLane(lanes, 11, xPf2_2, yPf2_2);
    getWavefrontLane(lanes, 12, xPf2_3, yPf2_3);
}

}  // namespace KV_VECTOR_ISA

#endif
