#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <thread>
#include <vector>

#include "dsp/exponential.h"
#include "targets/m7/soft_exp.h"

namespace {

// Calls check(first, count) on every run of four consecutive bit patterns, spread over threads,
// and returns the total it reports.
template <typename Check>
uint64_t overAllPatterns(Check check) {
    constexpr uint64_t patterns = uint64_t{1} << 32;
    constexpr uint64_t chunk = uint64_t{1} << 22;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::atomic<uint64_t> nextChunk{0}, total{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            uint64_t sum = 0;
            for (uint64_t start; (start = nextChunk++ * chunk) < patterns;)
                for (uint64_t b = start; b < start + chunk; b += 4)
                    sum += check(static_cast<uint32_t>(b));
            total += sum;
        });
    }
    for (auto& w : workers) w.join();
    return total;
}

bool defined(float x) {
    return x <= 88.0f;
}

bool same(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// The single-precision-FPU image's integer form, on every float on which the exponential is
// defined (x <= 88) and every NaN, against the double evaluation.
TEST(PedalExponentialExhaustive, IntegerFormGivesTheDoubleEvaluationsBits) {
    const uint64_t differing = overAllPatterns([](uint32_t first) {
        uint64_t bad = 0;
        for (uint32_t b = first; b < first + 4; ++b) {
            const float x = std::bit_cast<float>(b);
            if ((defined(x) || x != x) && !same(softexp::exponential(x), expSingle(x))) ++bad;
        }
        return bad;
    });
    EXPECT_EQ(differing, 0u);
}

// The four lanes side by side, as the double-precision image runs them, on every float on which
// the exponential is defined, four neighbours at a time.
TEST(PedalExponentialExhaustive, FourLanesGiveTheSingleEvaluationsBits) {
    const uint64_t differing = overAllPatterns([](uint32_t first) {
        float x[4], out[4];
        for (int i = 0; i < 4; ++i) {
            x[i] = std::bit_cast<float>(first + static_cast<uint32_t>(i));
            if (!defined(x[i])) x[i] = 0.0f;
        }
        expSingleFour(x, out);
        uint64_t bad = 0;
        for (int i = 0; i < 4; ++i)
            if (!same(out[i], expSingle(x[i]))) ++bad;
        return bad;
    });
    EXPECT_EQ(differing, 0u);
}

}  // namespace
