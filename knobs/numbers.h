#pragma once

#include <cmath>
#include <cstdint>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

// The operations the knob steps and the stages are written in beyond +, -, * and /, for float and
// double; here, below both. They are templates over their number type, and a type that records
// each operation instead of doing it (targets/m7/record_frame_ops.cpp) brings its own of each,
// under the same names.

// The fused multiply-add a * b + c.
inline float fused(float a, float b, float c) {
    return std::fmaf(a, b, c);
}
inline double fused(double a, double b, double c) {
    return std::fma(a, b, c);
}

// v held at or below, or at or above, a bound that is not zero; a NaN gives the bound. One
// instruction each: VMINNM and VMAXNM on ARM, MINSS and MAXSS on x86-64, whose operand order makes
// a NaN v give the bound.
inline float atMost(float v, float bound) {
#if defined(__arm__) || defined(__aarch64__)
    return std::fmin(v, bound);
#elif defined(__SSE__)
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(v), _mm_set_ss(bound)));
#else
    return v < bound ? v : bound;
#endif
}
inline float atLeast(float v, float bound) {
#if defined(__arm__) || defined(__aarch64__)
    return std::fmax(v, bound);
#elif defined(__SSE__)
    return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(v), _mm_set_ss(bound)));
#else
    return v > bound ? v : bound;
#endif
}

// Whether v is infinite or NaN (its exponent field all ones).
inline bool infiniteOrNaN(float v) {
    return !(std::fabs(v) <= 3.40282347e38f);
}

inline bool positive(float v) {
    return v > 0.0f;
}

inline bool equal(float a, float b) {
    return a == b;
}

inline bool greater(float a, float b) {
    return a > b;
}

// Whether v is already at t, for a shortcut past a form that gives t there too. A type that
// records its operations takes no shortcut, so that it records the form.
inline bool alreadyAt(float v, float t) {
    return v == t;
}

// ifTrue() where the condition holds, else ifFalse(), each evaluated only where taken. A type that
// records its operations records both and a select.
template <typename IfTrue, typename IfFalse>
auto either(bool condition, IfTrue ifTrue, IfFalse ifFalse) {
    return condition ? ifTrue() : ifFalse();
}

// Runs update, which sets the places, unless held. A type that records its operations records
// the update and then each place's old value where held, by a select.
template <typename Update, typename... Places>
void unlessHeld(bool held, Update update, Places&...) {
    if (!held) update();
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
