/*
 * Runs expSingle on each float from -0 to -infinity and measures its error against the
 * double-precision std::exp. Worker threads draw chunks of bit patterns from a shared atomic
 * counter, and each fills its own Tally without locking. The tallies are merged once all workers
 * have joined. Range, underflow and the one-ulp limit are enforced; the counts of incorrect
 * rounding and of differences from expf are only reported.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <thread>
#include <vector>

#include "dsp/exponential.h"

namespace {

// Spacing of the floats at a non-negative value r (the subnormal spacing below 2^-126).
double floatUlp(double r) {
    // At r = 0.75 the exponent is -1, giving 2^-24. At 2^-126 both branches would give 2^-149, so
    // the spacing has no jump there.
    if (r < 0x1p-126) return 0x1p-149;
    return std::ldexp(1.0, std::ilogb(r) - 23);
}

struct Tally {
    uint64_t checked = 0;
    uint64_t outOfRange = 0;
    uint64_t notCorrectlyRounded = 0;
    uint64_t differFromLibrary = 0;
    uint64_t libraryNotCorrectlyRounded = 0;
    uint64_t nonZeroBeyondUnderflow = 0;
    double maxUlps = 0;
    uint32_t maxUlpsBits = 0x80000000u;

    void add(const Tally& t) {
        checked += t.checked;
        outOfRange += t.outOfRange;
        notCorrectlyRounded += t.notCorrectlyRounded;
        differFromLibrary += t.differFromLibrary;
        libraryNotCorrectlyRounded += t.libraryNotCorrectlyRounded;
        nonZeroBeyondUnderflow += t.nonZeroBeyondUnderflow;
        // On a tie the smaller bit pattern wins, which is the argument nearer zero, so the
        // reported position does not depend on how the threads shared the chunks.
        if (t.maxUlps > maxUlps || (t.maxUlps == maxUlps && t.maxUlpsBits < maxUlpsBits)) {
            maxUlps = t.maxUlps;
            maxUlpsBits = t.maxUlpsBits;
        }
    }
};

// Far enough below the underflow that the double reference is itself far below half the smallest
// subnormal float: from here on the only right answer is 0.
constexpr float referenceFloor = -110.0f;

// Both ends are included and first must not exceed last. For negative floats, rising bit patterns
// mean falling values.
void checkRange(uint32_t first, uint32_t last, Tally& t) {
    for (uint32_t bits = first;; ++bits) {
        const float x = std::bit_cast<float>(bits);
        const float r = expSingle(x);
        ++t.checked;
        // Written as a negation so that a NaN, which fails both comparisons, is counted.
        if (!(r >= 0.0f && r <= 1.0f)) ++t.outOfRange;
        if (x < referenceFloor) {
            if (r != 0.0f) ++t.nonZeroBeyondUnderflow;
        } else {
            const double reference = std::exp(static_cast<double>(x));
            const float rounded = static_cast<float>(reference);
            // The error is taken from the unrounded reference. If that lies 0.3 of the way between
            // two floats, the lower errs by 0.3 ulp and the upper by 0.7: both pass, but only the
            // lower is correctly rounded.
            const double ulps = std::fabs(r - reference) / floatUlp(reference);
            if (ulps > t.maxUlps) {
                t.maxUlps = ulps;
                t.maxUlpsBits = bits;
            }
            if (r != rounded) ++t.notCorrectlyRounded;
            const float library = ::expf(x);
            if (library != r) ++t.differFromLibrary;
            if (library != rounded) ++t.libraryNotCorrectlyRounded;
        }
        if (bits == last) break;
    }
}

// Every negative float from -0 down to -infinity, split into chunks handed out to the threads.
TEST(ExponentialExhaustive, EveryNegativeArgumentIsWithinOneUlpOfTheDoubleReference) {
    constexpr uint32_t first = 0x80000000u;
    constexpr uint32_t last = 0xFF800000u;
    constexpr uint32_t chunk = 1u << 20;
    // hardware_concurrency may return 0, which the clamp turns into one thread.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);

    std::atomic<uint32_t> nextChunk{0};
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            for (;;) {
                // The sum needs 64 bits. Chunk 2040 holds -infinity alone, and eight threads can
                // then draw up to 2048, whose start is 2^32; in 32 bits that would wrap to 0 and
                // pass the check.
                const uint64_t start = first + uint64_t{nextChunk++} * chunk;
                if (start > last) return;
                const uint64_t end = std::min<uint64_t>(start + chunk - 1, last);
                checkRange(static_cast<uint32_t>(start), static_cast<uint32_t>(end), tallies[i]);
            }
        });
    }
    for (auto& w : workers) w.join();
    Tally total;
    for (const Tally& t : tallies) total.add(t);

    const float worst = std::bit_cast<float>(total.maxUlpsBits);
    std::cout << "arguments checked:                 " << total.checked << "\n"
              << "largest error:                     " << total.maxUlps
              << " ulp at x = " << std::hexfloat << worst << std::defaultfloat << " (" << worst
              << ")\n"
              << "not correctly rounded:             " << total.notCorrectlyRounded << "\n"
              << "different from the C library expf: " << total.differFromLibrary << "\n"
              << "C library expf not correctly rounded: " << total.libraryNotCorrectlyRounded
              << "\n";
    RecordProperty("maxUlps", std::to_string(total.maxUlps));
    RecordProperty("notCorrectlyRounded", std::to_string(total.notCorrectlyRounded));
    RecordProperty("differFromLibrary", std::to_string(total.differFromLibrary));

    // A chunk skipped or run twice would change this count.
    EXPECT_EQ(total.checked, uint64_t{last - first} + 1);
    EXPECT_EQ(total.outOfRange, 0u);
    EXPECT_EQ(total.nonZeroBeyondUnderflow, 0u);
    EXPECT_LE(total.maxUlps, 1.0);
}

}  // namespace
