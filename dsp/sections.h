#pragma once

#include <cmath>
#include <cstring>
#include <type_traits>

#include "dsp/section_table.h"
#include "knobs/numbers.h"

// The five filter section forms. A section S owns numS, denS, xS and yS.
//
// Coefficients: numS holds b0..bN. The normalised forms imply a0 = 1 and store a1..aN in denS
// (so denS[0] is a1); the scaled forms store a0..aN and divide by a0 on every frame.
// Sign convention: y = (sum of bi * x[i] - sum of ai * y[i], i >= 1) / a0.
// Histories: slot i holds the value of i frames ago, N + 1 slots; between frames slot 0 and
// slot 1 both hold the newest value. While a Process call runs, the frame loop keeps them in a
// History instead (the values of 1..N frames ago, no slot 0), loaded once at the start of the
// call and stored back once at its end, so that nothing aliases them and nothing is written twice.
// Rounding: the feed-forward and the feedback sums are formed separately, each starting with a
// plain product and adding every further product by a fused multiply-add, and the feedback sum is
// subtracted once. The order of the terms is fixed here; changing it changes the output bits.

#define KV_SECTION(S) num##S, den##S, x##S, y##S
// The same section with its histories in the member S of a running stage.
#define KV_RUN_SECTION(run, S) num##S, den##S, run.S

// The values of the last N frames of a section's input and output. A biquad's two are a ring
// that a frame loop steps through in two phases, so that no value moves: at phase p the value of
// one frame ago is in slot p and the new values overwrite slot 1 - p, the oldest; the next frame
// runs at phase 1 - p. The other orders shift, slot i holding the value of i + 1 frames ago, and
// ignore the phase.
template <typename T, int order>
struct History {
    T xAgo[order];
    T yAgo[order];
};

// The slot of the value i + 1 frames ago at the given phase.
template <int order>
constexpr int agoSlot(int i, int phase) {
    return order == 2 ? (i + phase) % 2 : i;
}

// From the section's arrays (slot i + 1 holds the value of i + 1 frames ago), for phase 0.
template <typename T, int order>
void loadHistory(History<T, order>& h, const T (&x)[order + 1], const T (&y)[order + 1]) {
    for (int i = 0; i < order; ++i) {
        h.xAgo[i] = x[i + 1];
        h.yAgo[i] = y[i + 1];
    }
}

// Back into the section's arrays, for a history whose next frame would run at the given phase.
template <typename T, int order>
void storeHistory(const History<T, order>& h, T (&x)[order + 1], T (&y)[order + 1], int phase) {
    for (int i = 0; i < order; ++i) {
        x[i + 1] = h.xAgo[agoSlot<order>(i, phase)];
        y[i + 1] = h.yAgo[agoSlot<order>(i, phase)];
    }
    x[0] = x[1];
    y[0] = y[1];
}

// A frame's new input and output into the history.
template <int phase, typename T, int order>
void pushHistory(History<T, order>& h, T v, T out) {
    if constexpr (order == 2) {
        h.xAgo[agoSlot<2>(1, phase)] = v;
        h.yAgo[agoSlot<2>(1, phase)] = out;
    } else {
        for (int i = order - 1; i >= 1; --i) {
            h.xAgo[i] = h.xAgo[i - 1];
            h.yAgo[i] = h.yAgo[i - 1];
        }
        h.xAgo[0] = v;
        h.yAgo[0] = out;
    }
}

// A normalised biquad whose coefficients never change after initialisation, held for the length
// of a call with a copy of its coefficients next to its histories: the frame loop then reads all
// of the section from one place.
template <typename T>
struct FixedBiquadRunOf {
    T num[3];
    T den[2];
    History<T, 2> h;
};
using FixedBiquadRun = FixedBiquadRunOf<float>;

#define KV_FIXED_RUN_SECTION(run, S) run.S.num, run.S.den, run.S.h

// Code made from the rows of dsp/section_table.h, one statement or member per section of a run.
// The load, store and step forms work on a running stage named run; the stores on a phase named
// phase, and the steps on a value named v in place.
#define KV_CLEAR_SECTION(group, S, ...) clearHistory(x##S, y##S);
#define KV_HISTORY_MEMBER(group, S, form, T, order, ...) History<T, order> S;
#define KV_LOAD_HISTORY(group, S, ...) loadHistory(run.S, x##S, y##S);
#define KV_STORE_HISTORY(group, S, ...) storeHistory(run.S, x##S, y##S, phase);
#define KV_FIXED_BIQUAD_MEMBER(group, S, form, T, order, drive, label, ...)                   \
    static_assert(SectionForm::form == SectionForm::normalised && (order) == 2 &&             \
                      SectionDrive::drive == SectionDrive::fixed && std::is_same_v<T, float>, \
                  #S " runs as a fixed normalised biquad");                                   \
    FixedBiquadRun S;
#define KV_LOAD_FIXED_BIQUAD(group, S, ...) loadFixedBiquad(run.S, KV_SECTION(S));
#define KV_STORE_FIXED_BIQUAD(group, S, ...) storeHistory(run.S.h, x##S, y##S, phase);
#define KV_STEP_FIXED_BIQUAD(group, S, ...) \
    v = normalisedBiquad<phase>(KV_FIXED_RUN_SECTION(run, S), v);

inline void loadFixedBiquad(FixedBiquadRun& run, const float (&num)[3], const float (&den)[2],
                            const float (&x)[3], const float (&y)[3]) {
    std::memcpy(run.num, num, sizeof run.num);
    std::memcpy(run.den, den, sizeof run.den);
    loadHistory(run.h, x, y);
}

// Fixed coefficients of a normalised biquad, laid out as b0, b1, b2, a1, a2.
struct BiquadCoefficients {
    float b0, b1, b2, a1, a2;
};

inline void loadNormalisedBiquad(const BiquadCoefficients& c, float (&num)[3], float (&den)[2]) {
    num[0] = c.b0;
    num[1] = c.b1;
    num[2] = c.b2;
    den[0] = c.a1;
    den[1] = c.a2;
}
// Each fixed biquad of a run from the next entry of a BiquadCoefficients pointer named
// coefficients.
#define KV_SET_FIXED_COEFFICIENTS(group, S, form, T, order, drive, label, ...) \
    loadNormalisedBiquad(BiquadCoefficients{__VA_ARGS__}, num##S, den##S);

template <typename T, int slots>
void clearHistory(T (&x)[slots], T (&y)[slots]) {
    std::memset(x, 0, sizeof x);
    std::memset(y, 0, sizeof y);
}

template <int phase = 0, typename T>
T normalisedFirstOrder(const T (&num)[2], const T (&den)[1], History<T, 1>& h, T v) {
    const T feedForward = fused(num[1], h.xAgo[0], num[0] * v);
    const T out = feedForward - den[0] * h.yAgo[0];
    pushHistory<phase>(h, v, out);
    return out;
}

template <int phase = 0, typename T>
T scaledFirstOrder(const T (&num)[2], const T (&den)[2], History<T, 1>& h, T v) {
    const T feedForward = fused(num[1], h.xAgo[0], num[0] * v);
    const T out = (feedForward - den[1] * h.yAgo[0]) / den[0];
    pushHistory<phase>(h, v, out);
    return out;
}

template <int phase = 0, typename T>
T normalisedBiquad(const T (&num)[3], const T (&den)[2], History<T, 2>& h, T v) {
    constexpr int ago1 = agoSlot<2>(0, phase);
    constexpr int ago2 = agoSlot<2>(1, phase);
    const T feedForward = fused(num[2], h.xAgo[ago2], fused(num[1], h.xAgo[ago1], num[0] * v));
    const T feedback = fused(den[1], h.yAgo[ago2], den[0] * h.yAgo[ago1]);
    const T out = feedForward - feedback;
    pushHistory<phase>(h, v, out);
    return out;
}

template <int phase = 0, typename T>
T scaledBiquad(const T (&num)[3], const T (&den)[3], History<T, 2>& h, T v) {
    constexpr int ago1 = agoSlot<2>(0, phase);
    constexpr int ago2 = agoSlot<2>(1, phase);
    const T feedForward = fused(num[2], h.xAgo[ago2], fused(num[1], h.xAgo[ago1], num[0] * v));
    const T feedback = fused(den[2], h.yAgo[ago2], den[1] * h.yAgo[ago1]);
    const T out = (feedForward - feedback) / den[0];
    pushHistory<phase>(h, v, out);
    return out;
}

// Double precision throughout. The feed-forward sum starts with b1 * x[1] and then adds b0 * x[0].
// Its two sums are also written on their own, for a loop that forms the feed-forward sums of
// several frames together: xAgo and yAgo hold the values of 1..5 frames ago.
template <typename T>
[[gnu::always_inline]] inline T fifthOrderFeedForward(const T (&num)[6], const T* xAgo, T v) {
    T feedForward = num[1] * xAgo[0];
    feedForward = fused(num[0], v, feedForward);
    for (int i = 2; i <= 5; ++i) feedForward = fused(num[i], xAgo[i - 1], feedForward);
    return feedForward;
}

template <typename T>
[[gnu::always_inline]] inline T fifthOrderFromFeedForward(const T (&den)[6], const T* yAgo,
                                                          T feedForward) {
    T feedback = den[1] * yAgo[0];
    for (int i = 2; i <= 5; ++i) feedback = fused(den[i], yAgo[i - 1], feedback);
    return (feedForward - feedback) / den[0];
}

template <int phase = 0, typename T>
T scaledFifthOrder(const T (&num)[6], const T (&den)[6], History<T, 5>& h, T v) {
    const T out = fifthOrderFromFeedForward(den, h.yAgo, fifthOrderFeedForward(num, h.xAgo, v));
    pushHistory<phase>(h, v, out);
    return out;
}

// Each form for a single frame on the section's own arrays.
#define KV_SINGLE_FRAME(T, order, form, numSize, denSize)                           \
    inline T form(const T(&num)[numSize], const T(&den)[denSize], T(&x)[order + 1], \
                  T(&y)[order + 1], T v) {                                          \
        History<T, order> h;                                                        \
        loadHistory(h, x, y);                                                       \
        const T out = form<0>(num, den, h, v);                                      \
        storeHistory(h, x, y, 1);                                                   \
        return out;                                                                 \
    }

KV_SINGLE_FRAME(float, 1, normalisedFirstOrder, 2, 1)
KV_SINGLE_FRAME(float, 1, scaledFirstOrder, 2, 2)
KV_SINGLE_FRAME(float, 2, normalisedBiquad, 3, 2)
KV_SINGLE_FRAME(float, 2, scaledBiquad, 3, 3)
KV_SINGLE_FRAME(double, 5, scaledFifthOrder, 6, 6)
