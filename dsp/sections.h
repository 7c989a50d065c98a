#pragma once

#include <cmath>
#include <cstring>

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

// ago[i] is the value of i + 1 frames ago: slot i + 1 of the section's arrays.
template <typename T, int order>
struct History {
    T xAgo[order];
    T yAgo[order];
};

template <typename T, int order>
void loadHistory(History<T, order>& h, const T (&x)[order + 1], const T (&y)[order + 1]) {
    for (int i = 0; i < order; ++i) {
        h.xAgo[i] = x[i + 1];
        h.yAgo[i] = y[i + 1];
    }
}

template <typename T, int order>
void storeHistory(const History<T, order>& h, T (&x)[order + 1], T (&y)[order + 1]) {
    for (int i = 0; i < order; ++i) {
        x[i + 1] = h.xAgo[i];
        y[i + 1] = h.yAgo[i];
    }
    x[0] = x[1];
    y[0] = y[1];
}

// Every frame moves the histories by one and puts v and out in front.
template <typename T, int order>
void pushHistory(History<T, order>& h, T v, T out) {
    for (int i = order - 1; i >= 1; --i) {
        h.xAgo[i] = h.xAgo[i - 1];
        h.yAgo[i] = h.yAgo[i - 1];
    }
    h.xAgo[0] = v;
    h.yAgo[0] = out;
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

template <typename T, int slots>
void clearHistory(T (&x)[slots], T (&y)[slots]) {
    std::memset(x, 0, sizeof x);
    std::memset(y, 0, sizeof y);
}

inline float normalisedFirstOrder(const float (&num)[2], const float (&den)[1],
                                  History<float, 1>& h, float v) {
    const float feedForward = std::fmaf(num[1], h.xAgo[0], num[0] * v);
    const float out = feedForward - den[0] * h.yAgo[0];
    pushHistory(h, v, out);
    return out;
}

inline float scaledFirstOrder(const float (&num)[2], const float (&den)[2], History<float, 1>& h,
                              float v) {
    const float feedForward = std::fmaf(num[1], h.xAgo[0], num[0] * v);
    const float out = (feedForward - den[1] * h.yAgo[0]) / den[0];
    pushHistory(h, v, out);
    return out;
}

inline float normalisedBiquad(const float (&num)[3], const float (&den)[2], History<float, 2>& h,
                              float v) {
    const float feedForward =
        std::fmaf(num[2], h.xAgo[1], std::fmaf(num[1], h.xAgo[0], num[0] * v));
    const float feedback = std::fmaf(den[1], h.yAgo[1], den[0] * h.yAgo[0]);
    const float out = feedForward - feedback;
    pushHistory(h, v, out);
    return out;
}

inline float scaledBiquad(const float (&num)[3], const float (&den)[3], History<float, 2>& h,
                          float v) {
    const float feedForward =
        std::fmaf(num[2], h.xAgo[1], std::fmaf(num[1], h.xAgo[0], num[0] * v));
    const float feedback = std::fmaf(den[2], h.yAgo[1], den[1] * h.yAgo[0]);
    const float out = (feedForward - feedback) / den[0];
    pushHistory(h, v, out);
    return out;
}

// Double precision throughout. The feed-forward sum starts with b1 * x[1] and then adds b0 * x[0].
inline double scaledFifthOrder(const double (&num)[6], const double (&den)[6],
                               History<double, 5>& h, double v) {
    double feedForward = num[1] * h.xAgo[0];
    feedForward = std::fma(num[0], v, feedForward);
    for (int i = 2; i <= 5; ++i) feedForward = std::fma(num[i], h.xAgo[i - 1], feedForward);
    double feedback = den[1] * h.yAgo[0];
    for (int i = 2; i <= 5; ++i) feedback = std::fma(den[i], h.yAgo[i - 1], feedback);
    const double out = (feedForward - feedback) / den[0];
    pushHistory(h, v, out);
    return out;
}

// Each form for a single frame on the section's own arrays.
template <typename T, int order, int numSize, int denSize>
T sectionStep(T (*form)(const T (&)[numSize], const T (&)[denSize], History<T, order>&, T),
              const T (&num)[numSize], const T (&den)[denSize], T (&x)[order + 1],
              T (&y)[order + 1], T v) {
    History<T, order> h;
    loadHistory(h, x, y);
    const T out = form(num, den, h, v);
    storeHistory(h, x, y);
    return out;
}

inline float normalisedFirstOrder(const float (&num)[2], const float (&den)[1], float (&x)[2],
                                  float (&y)[2], float v) {
    return sectionStep<float, 1>(normalisedFirstOrder, num, den, x, y, v);
}

inline float scaledFirstOrder(const float (&num)[2], const float (&den)[2], float (&x)[2],
                              float (&y)[2], float v) {
    return sectionStep<float, 1>(scaledFirstOrder, num, den, x, y, v);
}

inline float normalisedBiquad(const float (&num)[3], const float (&den)[2], float (&x)[3],
                              float (&y)[3], float v) {
    return sectionStep<float, 2>(normalisedBiquad, num, den, x, y, v);
}

inline float scaledBiquad(const float (&num)[3], const float (&den)[3], float (&x)[3],
                          float (&y)[3], float v) {
    return sectionStep<float, 2>(scaledBiquad, num, den, x, y, v);
}

inline double scaledFifthOrder(const double (&num)[6], const double (&den)[6], double (&x)[6],
                               double (&y)[6], double v) {
    return sectionStep<double, 5>(scaledFifthOrder, num, den, x, y, v);
}
