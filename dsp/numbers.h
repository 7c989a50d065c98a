#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// The operations the stages are written in beyond +, -, * and /, for float and double. The stages
// are templates over their number type, and a type that records each operation instead of doing
// it (targets/m7/record_frame_ops.cpp) brings its own of each, under the same names.

// The fused multiply-add a * b + c.
inline float fused(float a, float b, float c) {
    return std::fmaf(a, b, c);
}
inline double fused(double a, double b, double c) {
    return std::fma(a, b, c);
}

// v held at or below, or at or above, a bound that is not zero; a NaN gives the bound. On ARM
// fmin and fmax are one instruction each (VMINNM, VMAXNM), elsewhere the compare is (MINSS).
inline float atMost(float v, float bound) {
#if defined(__arm__) || defined(__aarch64__)
    return std::fmin(v, bound);
#else
    return v < bound ? v : bound;
#endif
}
inline float atLeast(float v, float bound) {
#if defined(__arm__) || defined(__aarch64__)
    return std::fmax(v, bound);
#else
    return v > bound ? v : bound;
#endif
}

// Whether v is infinite or NaN: its exponent field is all ones.
inline bool infiniteOrNaN(float v) {
    return (std::bit_cast<uint32_t>(v) >> 23 & 0xff) == 0xff;
}

inline bool positive(float v) {
    return v > 0.0f;
}

inline float choose(bool condition, float ifTrue, float ifFalse) {
    return condition ? ifTrue : ifFalse;
}

inline float magnitude(float v) {
    return std::fabs(v);
}

inline double widened(float v) {
    return v;
}
