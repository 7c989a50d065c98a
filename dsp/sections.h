#pragma once

#include <cmath>
#include <cstring>

// The five filter section forms. A section S owns numS, denS, xS and yS.
//
// Coefficients: numS holds b0..bN. The normalised forms imply a0 = 1 and store a1..aN in denS
// (so denS[0] is a1); the scaled forms store a0..aN and divide by a0 on every frame.
// Sign convention: y = (sum of bi * x[i] - sum of ai * y[i], i >= 1) / a0.
// Histories: slot i holds the value of i frames ago, N + 1 slots; between frames slot 0 and
// slot 1 both hold the newest value.
// Rounding: the feed-forward and the feedback sums are formed separately, each starting with a
// plain product and adding every further product by a fused multiply-add, and the feedback sum is
// subtracted once. The order of the terms is fixed here; changing it changes the output bits.

#define KV_SECTION(S) num##S, den##S, x##S, y##S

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

inline float normalisedFirstOrder(const float (&num)[2], const float (&den)[1], float (&x)[2],
                                  float (&y)[2], float v) {
    x[0] = v;
    const float feedForward = std::fmaf(num[1], x[1], num[0] * v);
    const float out = feedForward - den[0] * y[1];
    x[1] = v;
    y[1] = out;
    y[0] = out;
    return out;
}

inline float scaledFirstOrder(const float (&num)[2], const float (&den)[2], float (&x)[2],
                              float (&y)[2], float v) {
    x[0] = v;
    const float feedForward = std::fmaf(num[1], x[1], num[0] * v);
    const float out = (feedForward - den[1] * y[1]) / den[0];
    x[1] = v;
    y[1] = out;
    y[0] = out;
    return out;
}

inline float normalisedBiquad(const float (&num)[3], const float (&den)[2], float (&x)[3],
                              float (&y)[3], float v) {
    x[0] = v;
    const float feedForward = std::fmaf(num[2], x[2], std::fmaf(num[1], x[1], num[0] * v));
    const float feedback = std::fmaf(den[1], y[2], den[0] * y[1]);
    const float out = feedForward - feedback;
    x[2] = x[1];
    y[2] = y[1];
    x[1] = v;
    y[1] = out;
    y[0] = out;
    return out;
}

inline float scaledBiquad(const float (&num)[3], const float (&den)[3], float (&x)[3],
                          float (&y)[3], float v) {
    x[0] = v;
    const float feedForward = std::fmaf(num[2], x[2], std::fmaf(num[1], x[1], num[0] * v));
    const float feedback = std::fmaf(den[2], y[2], den[1] * y[1]);
    const float out = (feedForward - feedback) / den[0];
    x[2] = x[1];
    y[2] = y[1];
    x[1] = v;
    y[1] = out;
    y[0] = out;
    return out;
}

// Double precision throughout. The feed-forward sum starts with b1 * x[1] and then adds b0 * x[0].
inline double scaledFifthOrder(const double (&num)[6], const double (&den)[6], double (&x)[6],
                               double (&y)[6], double v) {
    x[0] = v;
    double feedForward = num[1] * x[1];
    feedForward = std::fma(num[0], v, feedForward);
    for (int i = 2; i <= 5; ++i) feedForward = std::fma(num[i], x[i], feedForward);
    double feedback = den[1] * y[1];
    for (int i = 2; i <= 5; ++i) feedback = std::fma(den[i], y[i], feedback);
    const double out = (feedForward - feedback) / den[0];
    for (int i = 5; i >= 2; --i) {
        x[i] = x[i - 1];
        y[i] = y[i - 1];
    }
    x[1] = v;
    y[1] = out;
    y[0] = out;
    return out;
}
