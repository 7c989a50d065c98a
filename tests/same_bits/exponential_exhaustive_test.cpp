#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "dsp/exponential.h"
#include "tests/same_bits/exponential_lanes.h"

// Every negative float, through every form of the exponential: where the processor has AVX2 and
// FMA, the four- and eight-wide forms must give the scalar form's bits (the pedal and the frames in
// turn run the scalar form, the desktop's pipeline the wide ones), and the scalar form must lie
// within 1 ulp of e^x taken in double precision.

namespace {

float fromBits(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

uint32_t bitsOf(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// The error of r in units of the last place of a float at the exact value: 2^(e - 24) for an exact
// value in [2^(e - 1), 2^e), and the smallest subnormal's spacing below the normal range.
double ulpError(float r, double exact) {
    int e = 0;
    std::frexp(exact, &e);
    const double ulp = std::ldexp(1.0, e - 24 < -149 ? -149 : e - 24);
    return std::fabs(static_cast<double>(r) - exact) / ulp;
}

struct Failures {
    uint64_t mismatches = 0;
    uint64_t beyondOneUlp = 0;
    uint32_t firstMismatch = 0;
    uint32_t firstBeyond = 0;
};

bool sameResult(float a, float b) {
    return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b));
}

// Sign bit set: -0 to -inf and the negative NaNs, in groups of eight.
Failures checkRange(uint32_t first, uint32_t last, bool wide) {
    Failures f;
    for (uint64_t b = first; b <= last; b += 8) {
        float x[2][4];
        for (int i = 0; i < 8; ++i) x[i / 4][i % 4] = fromBits(static_cast<uint32_t>(b + i));
        float four[2][4];
        float eight[2][4];
        if (wide) {
            expSingleFourLanes(x[0], four[0]);
            expSingleFourLanes(x[1], four[1]);
            expSingleEightLanes(x[0], eight[0]);
        } else {
            for (int i = 0; i < 8; ++i) four[i / 4][i % 4] = expSingle(x[i / 4][i % 4]);
            std::memcpy(eight, four, sizeof eight);
        }
        for (int i = 0; i < 8; ++i) {
            const float scalar = expSingle(x[i / 4][i % 4]);
            const auto bits = static_cast<uint32_t>(b + i);
            if (!sameResult(four[i / 4][i % 4], scalar) ||
                !sameResult(eight[i / 4][i % 4], scalar)) {
                if (f.mismatches++ == 0) f.firstMismatch = bits;
            }
            if (std::isnan(x[i / 4][i % 4])) {
                if (!std::isnan(scalar) && f.beyondOneUlp++ == 0) f.firstBeyond = bits;
                continue;
            }
            if (ulpError(scalar, std::exp(static_cast<double>(x[i / 4][i % 4]))) > 1.0) {
                if (f.beyondOneUlp++ == 0) f.firstBeyond = bits;
            }
        }
    }
    return f;
}

TEST(ExponentialExhaustive, EveryNegativeFloatEveryFormAgreesWithinOneUlp) {
    const bool wide = lanesRun();
    if (!wide) std::cout << "no AVX2 and FMA here: the wide forms are not checked\n";
    constexpr uint32_t first = 0x80000000u;
    constexpr uint32_t count = 0x80000000u;
    constexpr unsigned threads = 4;
    std::vector<Failures> results(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        const uint32_t begin = first + t * (count / threads);
        const uint32_t end = begin + (count / threads - 1);
        workers.emplace_back(
            [&results, t, begin, end, wide] { results[t] = checkRange(begin, end, wide); });
    }
    for (auto& w : workers) w.join();
    for (unsigned t = 0; t < threads; ++t) {
        EXPECT_EQ(results[t].mismatches, 0u) << "a wide form differs from scalar, first at bits 0x"
                                             << std::hex << results[t].firstMismatch;
        EXPECT_EQ(results[t].beyondOneUlp, 0u)
            << "beyond 1 ulp, first at bits 0x" << std::hex << results[t].firstBeyond;
    }
}

}  // namespace
