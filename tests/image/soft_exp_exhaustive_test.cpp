/*
 * Worker threads claim chunks of the 2^32 float bit patterns from a shared atomic counter and keep
 * local tallies, which they add to the shared totals as they finish. The totals are read only
 * after all threads are joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <thread>
#include <vector>

#include "dsp/exponential.h"
#include "image/soft_exp.h"

namespace {

// Every float on which the exponential is defined (x <= 88) and every NaN: the integer form must
// give the double evaluation's bits.
TEST(SoftExpExhaustive, EveryArgumentGivesTheDoubleEvaluationsBits) {
    constexpr uint64_t patterns = uint64_t{1} << 32;
    constexpr uint64_t chunk = uint64_t{1} << 22;
    // hardware_concurrency may return 0, which the clamp turns into one thread.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::atomic<uint64_t> nextChunk{0}, checked{0}, differing{0};
    std::atomic<uint32_t> firstDiffering{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            uint64_t n = 0, bad = 0;
            // Each claim is unique. There are 1024 chunks, so a claim of 1024 or more ends the
            // loop.
            for (uint64_t start; (start = nextChunk++ * chunk) < patterns;) {
                for (uint64_t b = start; b < start + chunk; ++b) {
                    const float x = std::bit_cast<float>(static_cast<uint32_t>(b));
                    // NaN fails both comparisons and so is kept.
                    if (!(x <= 88.0f) && x == x) continue;
                    ++n;
                    if (std::bit_cast<uint32_t>(softexp::exponential(x)) !=
                        std::bit_cast<uint32_t>(expSingle(x))) {
                        // Each thread stores its own first mismatch, so the reported one need not
                        // be the lowest.
                        if (bad++ == 0) firstDiffering = static_cast<uint32_t>(b);
                    }
                }
            }
            checked += n;
            differing += bad;
        });
    }
    for (auto& w : workers) w.join();
    // The floats above 88 are those from 0x42B00001 to +infinity.
    EXPECT_EQ(checked.load(), patterns - (0x7F800001u - 0x42B00001u));
    EXPECT_EQ(differing.load(), 0u) << "first at bits 0x" << std::hex << firstDiffering.load();
}

}  // namespace
