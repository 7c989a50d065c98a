#pragma once

#include <cmath>

#include "dsp/exact_fma.h"

// exactFma for a chain of them in which each result is the next one's addend, as in the tone
// stack's feedback sum: the same bits, with a shorter way from the addend to the result. The sum
// rounded to odd ends the path through the addend with a second exact sum and the nudge; the
// plain sum of the same two parts equals it nearly always, and the processor goes on with that
// one while the branch that compares them, almost never taken, waits for the other.
namespace chained_fma {

[[gnu::noinline]] inline double roundedOnce(double r) {
    return r;
}

inline double exactFmaChained(double x, double y, double z) {
    using namespace exact_fma;
    const double p = x * y;
    if (!(std::fabs(p) >= 0x1p-968)) return fmaOutside(x, y, z);
    const FastSum s = fastSum(x, y, p, z);
    if (!normalAndFinite(s.r)) return fmaOutside(x, y, z);
    // r is neither zero nor NaN here, so equal values are equal bits. The call keeps the choice a
    // branch rather than a select, which would wait for r.
    const double quick = s.th + s.v;
    if (quick != s.r) [[unlikely]]
        return roundedOnce(s.r);
    return quick;
}

// A double whose fused multiply-adds are exactFmaChained, for running a section form on.
struct Chained {
    double v;
};
inline Chained operator*(Chained a, Chained b) {
    return {a.v * b.v};
}
inline Chained operator-(Chained a, Chained b) {
    return {a.v - b.v};
}
inline Chained operator/(Chained a, Chained b) {
    return {a.v / b.v};
}
inline Chained fused(Chained a, Chained b, Chained c) {
    return {exactFmaChained(a.v, b.v, c.v)};
}

}  // namespace chained_fma
