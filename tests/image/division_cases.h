#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

// Divisions for the single-precision-FPU image's own, natively and on the emulated pedal: a table
// of hard cases and random operands by class, each against the host's division, which rounds
// correctly.

namespace division_cases {

using Pair = std::array<double, 2>;

struct OperandClass {
    const char* name;
    std::function<Pair(std::mt19937_64&)> make;
};

// A random significand and sign, and a biased exponent in [lo, hi).
inline double withExponent(std::mt19937_64& g, int lo, int hi) {
    const auto e =
        static_cast<uint64_t>(lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo)));
    return std::bit_cast<double>((g() & 0x800FFFFFFFFFFFFFull) | e << 52);
}

inline std::vector<Pair> hardCases() {
    using limits = std::numeric_limits<double>;
    const double inf = limits::infinity(), nan = limits::quiet_NaN();
    const double tiny = limits::denorm_min(), big = limits::max(), least = limits::min();
    return {
        {1.0, 3.0},
        {2.0, 3.0},
        {-1.0, 3.0},
        {1.0, -0x1.fffffffffffffp0},
        {0x1.fffffffffffffp0, 0x1.fffffffffffffp0},
        {0x1.fffffffffffffp0, 1.0 + 0x1p-52},
        {1.0 + 0x1p-52, 0x1.fffffffffffffp0},
        {1.0, 1.0 + 0x1p-52},
        {1.0, 1.0 - 0x1p-53},
        {6.0, 2.0},
        {1.0, 0x1p-1022},
        // Results at and beyond the ends of the normal range.
        {big, 0.5},
        {big, 1.0 - 0x1p-53},
        {big, 1.0},
        {0x1p-1000, 0x1p30},
        {least, 2.0},
        {least, 3.0},
        {least, 1.0 + 0x1p-52},
        {3.0 * least, 4.0},
        {tiny, 2.0},
        {tiny, 1.5},
        {tiny, 0.75},
        {tiny, big},
        {least, big},
        {tiny, tiny},
        {big, tiny},
        // Zeros, infinities and NaN.
        {0.0, 3.0},
        {-0.0, 3.0},
        {0.0, -3.0},
        {3.0, 0.0},
        {-3.0, 0.0},
        {0.0, 0.0},
        {inf, 3.0},
        {-inf, 3.0},
        {3.0, inf},
        {3.0, -inf},
        {inf, inf},
        {inf, 0.0},
        {0.0, inf},
        {nan, 3.0},
        {3.0, nan},
    };
}

inline std::vector<OperandClass> classes() {
    return {
        {"exponents close together",
         [](std::mt19937_64& g) {
             return Pair{withExponent(g, 1000, 1050), withExponent(g, 1000, 1050)};
         }},
        {"one divisor for many dividends",
         [](std::mt19937_64& g) {
             const double d = (g() % 64) == 0 ? withExponent(g, 1020, 1030) : 0x1.8p-1 + 0x1p-40;
             return Pair{withExponent(g, 900, 1100), d};
         }},
        {"exact quotients",
         [](std::mt19937_64& g) {
             const auto a = static_cast<double>(g() % (1u << 26) + 1);
             const auto b = static_cast<double>(g() % (1u << 26) + 1);
             return Pair{std::ldexp(a * b, static_cast<int>(g() % 200) - 100), (g() & 1) ? b : -b};
         }},
        {"ties and near ties",
         [](std::mt19937_64& g) {
             const double d = withExponent(g, 1023, 1024);
             const double q = 1.0 + std::ldexp(static_cast<double>(g() % (uint64_t{1} << 52)), -52);
             return Pair{
                 q * d + std::ldexp(static_cast<double>(static_cast<int>(g() % 9) - 4), -60), d};
         }},
        {"subnormal operands",
         [](std::mt19937_64& g) {
             const double s = std::bit_cast<double>(g() & 0x800FFFFFFFFFFFFFull);
             const double v = withExponent(g, 1, 2047);
             return (g() & 1) ? Pair{s, v} : Pair{v, s};
         }},
        {"results near and in the subnormal range",
         [](std::mt19937_64& g) {
             const int e = static_cast<int>(g() % 1000) + 1;
             return Pair{withExponent(g, e, e + 1), withExponent(g, e + 1000, e + 1080)};
         }},
        {"overflow",
         [](std::mt19937_64& g) {
             return Pair{withExponent(g, 1900, 2047), withExponent(g, 1, 200)};
         }},
        {"any bits",
         [](std::mt19937_64& g) {
             return Pair{std::bit_cast<double>(uint64_t{g()}),
                         std::bit_cast<double>(uint64_t{g()})};
         }},
    };
}

// Whether got is the correctly rounded quotient (any NaN where that is a NaN).
inline bool same(double got, double want) {
    return std::isnan(want) ? std::isnan(got)
                            : std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want);
}

}  // namespace division_cases
