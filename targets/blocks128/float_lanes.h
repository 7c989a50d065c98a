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

// The lanes of the four sums x * y + z, in double, that exactFmaf sends to its exact path, as
// words of all ones. The 29 bits below a float's last place, which show a midpoint, lie in a
// double's low word, and the exponent in its high word. The sum of a float and a product of two
// floats is a multiple of 2^-298, so a non-zero one is a normal double and its high word alone
// tells it from zero.
inline lanes128::Words outsideFastPath(Doubles low, Doubles high) {
    using namespace lanes128;
    const Words midpoint =
        equal(bitAnd(lowWords(low, high), allWords(0x1FFFFFFF)), allWords(0x10000000));
    // The high word without the sign, moved on by 2^20, compares as a signed word: from 2^-126,
    // whose high word is 0x38100000, to the largest double it is 0x38200000 or more, and infinite
    // and NaN sums wrap round to below zero; below 2^-126 only zero takes the fast path.
    const Words magnitude = bitAnd(highWords(low, high), allWords(0x7FFFFFFF));
    const Words outsideRange =
        bitAndNot(above(allWords(0x38200000), addWords(magnitude, allWords(0x00100000))),
                  equal(magnitude, allWords(0)));
    return bitOr(midpoint, outsideRange);
}

// Four floats as doubles, two to a vector: a factor of several sums, widened once, or four sums
// in double before they are rounded to float.
struct Wide {
    Doubles low, high;
};
inline Wide widened(Floats v) {
    return {lanes128::widenLow(v), lanes128::widenHigh(v)};
}
// Exact, as the lanes hold floats.
inline Floats narrowed(const Wide& w) {
    return lanes128::narrowed(w.low, w.high);
}

// The four sums x * y + z in double, from factors widened to double.
inline Wide sumsInDouble(const Wide& x, const Wide& y, Floats z) {
    return {x.low * y.low + lanes128::widenLow(z), x.high * y.high + lanes128::widenHigh(z)};
}

inline Floats exactFmaf(Floats x, Floats y, Floats z) {
    using namespace lanes128;
    const Wide s = sumsInDouble(widened(x), widened(y), z);
    if (anySet(outsideFastPath(s.low, s.high))) [[unlikely]]
        return fromLanes(::exactFmaf(laneOf<0>(x), laneOf<0>(y), laneOf<0>(z)),
                         ::exactFmaf(laneOf<1>(x), laneOf<1>(y), laneOf<1>(z)),
                         ::exactFmaf(laneOf<2>(x), laneOf<2>(y), laneOf<2>(z)),
                         ::exactFmaf(laneOf<3>(x), laneOf<3>(y), laneOf<3>(z)));
    return lanes128::narrowed(s.low, s.high);
}

// The same where the lanes of sumIsExact are known to have a double sum x * y + z without
// rounding: rounding such a sum to float once is the correctly rounded result, midpoints and
// subnormal results included, so only the other lanes are checked.
inline Floats exactFmafWhereSumExact(lanes128::Mask sumIsExact, Floats x, Floats y, Floats z) {
    using namespace lanes128;
    const Wide s = sumsInDouble(widened(x), widened(y), z);
    if (anySet(bitAndNot(outsideFastPath(s.low, s.high), wordsOf(sumIsExact)))) [[unlikely]]
        return exactFmaf(x, y, z);
    return lanes128::narrowed(s.low, s.high);
}

// The lanes whose x * 30 plus or minus 30 is exact in double: for x from 2^-25 to 2^48 the bits
// of the product, at most 28 and none below 2^-47, and those of 30 span at most 53. Above 2^53
// the double sum of such a product and 30 can round onto a midpoint between two floats.
inline lanes128::Mask sumWithThirtyIsExact(Floats x) {
    using namespace lanes128;
    return lanes128::select(greaterThan(x, all(0x1p-25f)), greaterThan(all(0x1p48f), x), all(0.0f));
}

// Lane by lane ifSet where m is set, else ifClear, without narrowing either.
inline Wide select(lanes128::Mask m, const Wide& ifSet, const Wide& ifClear) {
    using exact_fma::PairBits;
    auto pick = [](lanes128::Words mask, Doubles a, Doubles b) {
        const PairBits bits = reinterpret_cast<PairBits>(mask);
        return reinterpret_cast<Doubles>((reinterpret_cast<PairBits>(a) & bits) |
                                         (reinterpret_cast<PairBits>(b) & ~bits));
    };
    return {pick(lanes128::maskWidenedLow(m), ifSet.low, ifClear.low),
            pick(lanes128::maskWidenedHigh(m), ifSet.high, ifClear.high)};
}

// exactFmaf's fast path for several sums whose checks are gathered: each sum rounded to float
// once, and afterwards whether any lane of any of them needed the exact path, where the caller
// does them all again with exactFmaf.
class FastSums {
  public:
    Floats fmaf(const Wide& x, const Wide& y, Floats z) {
        const Wide s = sumsInDouble(x, y, z);
        outside_ = lanes128::bitOr(outside_, outsideFastPath(s.low, s.high));
        return lanes128::narrowed(s.low, s.high);
    }
    bool anyOutside() const { return lanes128::anySet(outside_); }

  private:
    lanes128::Words outside_ = lanes128::allWords(0);
};

}  // namespace float_lanes
