#pragma once

#include "dsp/exact_fma.h"
#include "targets/blocks128/lanes.h"

// The exact fused multiply-add on four floats at once, lane by lane exactFmaf: the products and
// sums in two vectors of doubles, each lane's sum rounded to float where that is correctly
// rounded, and the four lanes through exactFmaf where one is not (a midpoint between two floats,
// the floats' subnormal range, or a sum that is not finite, which exactFmaf answers its own way).

namespace float_lanes {

using lanes128::Doubles;
using lanes128::Floats;

// Whether any of the four sums x * y + z, in double, lies where exactFmaf takes its exact path.
// The 29 bits below a float's last place, which show a midpoint, lie in a double's low word, and
// the exponent in its high word. The sum of a float and a product of two floats is a multiple of
// 2^-298, so a non-zero one is a normal double and its high word alone tells it from zero.
inline bool anyOutsideFastPath(Doubles low, Doubles high) {
    using namespace lanes128;
    const Words midpoint =
        equal(bitAnd(lowWords(low, high), allWords(0x1FFFFFFF)), allWords(0x10000000));
    const Words magnitude = bitAnd(highWords(low, high), allWords(0x7FFFFFFF));
    // Non-zero and below 2^-126, whose high word is 0x38100000; infinite or NaN.
    const Words tiny = belowUnsigned(subWords(magnitude, allWords(1)), allWords(0x380FFFFF));
    const Words notFinite = belowUnsigned(allWords(0x7FEFFFFF), magnitude);
    return anySet(bitOr(midpoint, bitOr(tiny, notFinite)));
}

inline Floats exactFmaf(Floats x, Floats y, Floats z) {
    using namespace lanes128;
    const Doubles low = widenLow(x) * widenLow(y) + widenLow(z);
    const Doubles high = widenHigh(x) * widenHigh(y) + widenHigh(z);
    if (anyOutsideFastPath(low, high)) [[unlikely]]
        return fromLanes(::exactFmaf(laneOf<0>(x), laneOf<0>(y), laneOf<0>(z)),
                         ::exactFmaf(laneOf<1>(x), laneOf<1>(y), laneOf<1>(z)),
                         ::exactFmaf(laneOf<2>(x), laneOf<2>(y), laneOf<2>(z)),
                         ::exactFmaf(laneOf<3>(x), laneOf<3>(y), laneOf<3>(z)));
    return narrowed(low, high);
}

}  // namespace float_lanes
