/*
 * Long comparison of the software fused multiply-adds with the processor's instruction: random
 * triples of each operand class, then all 2^32 float patterns as x with a few fixed y and z. The
 * fixture skips both tests where the instruction is missing, and both split their work over
 * threadCount threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/targets/exact_fma_cases.h"

namespace {

using exact_fma::fromBits;

unsigned threadCount() {
    // hardware_concurrency may return 0 when it does not know, which the lower bound turns into 2;
    // 64 processors give 8.
    return std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
}

class ExactFmaLong : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, and with it the instruction.
        if (!processorHasFma()) GTEST_SKIP() << "no fused multiply-add instruction to compare with";
    }
};

// 20 million triples of each class, 400 million in all.
TEST_F(ExactFmaLong, RandomOperandsOfEveryClass) {
    for (const auto& c : fma_cases::doubleClasses())
        EXPECT_EQ(fma_cases::firstMismatch(c, 20'000'000, threadCount(), 2), "") << c.name;
    for (const auto& c : fma_cases::floatClasses())
        EXPECT_EQ(fma_cases::firstMismatch(c, 20'000'000, threadCount(), 2), "") << c.name;
}

// Every float x against factors and addends that put the results on and beside ties, in the
// subnormal range and at overflow.
TEST_F(ExactFmaLong, EveryFloatX) {
    const float pairs[][2] = {
        {1.0f + 0x1p-23f, -1.0f},
        {3.0f, -0x1p-20f},
        {0x1p-100f, 0x1p-140f},
        {0x1.8p100f, 0x1p127f},
    };
    for (const auto& pair : pairs) {
        const float y = pair[0], z = pair[1];
        // All ones in 64 bits stands for no failure; no 32-bit pattern can equal it.
        std::atomic<uint64_t> firstBad{~uint64_t{0}};
        std::vector<std::thread> workers;
        const unsigned threads = threadCount();
        for (unsigned w = 0; w < threads; ++w)
            workers.emplace_back([&, w] {
                // The counter is 64 bits wide because a 32-bit one would wrap and never pass
                // 0xFFFFFFFF.
                for (uint64_t b = w; b <= 0xFFFFFFFFu; b += threads) {
                    const float x = fromBits(static_cast<uint32_t>(b));
                    if (exact_fma::bitsOf(exactFmaf(x, y, z)) !=
                        exact_fma::bitsOf(hardwareFmaf(x, y, z))) {
                        uint64_t seen = firstBad.load();
                        // Lowers firstBad to b unless a smaller value is there; a failed exchange
                        // reloads seen. As each worker climbs and stops at its first failure, the
                        // lowest failing pattern of all remains.
                        while (b < seen && !firstBad.compare_exchange_weak(seen, b)) {
                        }
                        return;
                    }
                }
            });
        for (auto& t : workers) t.join();
        EXPECT_EQ(firstBad.load(), ~uint64_t{0}) << std::hexfloat << "x bits " << std::hex
                                                 << firstBad.load() << " y " << y << " z " << z;
    }
}

}  // namespace
