#pragma once

#include <cstdint>

// Entry i of a taper with exponent p holds x^p for x = (i - 2) / 251 limited to 0..1, rounded half
// up to five decimal places, then truncated to four (both decimal), stored as the nearest float.
struct Taper {
    static constexpr int size = 256;
    float entries[size];
    constexpr float operator[](int i) const { return entries[i]; }
};

extern const Taper pow4;
extern const Taper pow0_5;

namespace taper {

// The rule in exact integer arithmetic. Each gives the entry as a whole number of 0.0001 units.

constexpr int64_t clampedNumerator(int i) {
    return i < 2 ? 0 : (i > 253 ? 251 : i - 2);
}

constexpr int64_t fourthPowerUnits(int i) {
    const int64_t n = clampedNumerator(i);
    const int64_t d = 251LL * 251 * 251 * 251;
    // Half-up rounding of n^4 / d * 10^5 is floor((2 * n^4 * 10^5 + d) / (2 * d)).
    const int64_t fifthPlace = (2 * n * n * n * n * 100000 + d) / (2 * d);
    return fifthPlace / 10;
}

constexpr int64_t isqrt(int64_t v) {
    int64_t root = 0;
    int64_t bit = int64_t{1} << 62;
    while (bit > v) bit >>= 2;
    while (bit != 0) {
        if (v >= root + bit) {
            v -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

constexpr int64_t squareRootUnits(int i) {
    const int64_t n = clampedNumerator(i);
    // Half-up rounding of sqrt(n / 251) * 10^5 is the largest r with 2r - 1 <= sqrt(q), where
    // q = 4 n 10^10 / 251: r = (isqrt(floor(q)) + 1) / 2 in integer division.
    const int64_t s = isqrt(4 * n * 10000000000LL / 251);
    return ((s + 1) / 2) / 10;
}

template <int64_t (*units)(int)>
constexpr Taper makeTaper() {
    Taper t{};
    // Both operands are exact floats and the quotient is correctly rounded: the nearest float.
    for (int i = 0; i < Taper::size; ++i) t.entries[i] = static_cast<float>(units(i)) / 10000.0f;
    return t;
}

}  // namespace taper
