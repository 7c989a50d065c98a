#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "targets/m7/soft_divide.h"
#include "tests/image/division_cases.h"

namespace {

using division_cases::Pair;

// The image's division compiled for the host; one reciprocal kept across every case, as in the
// image.
class SoftDivide : public ::testing::Test {
  protected:
    ::testing::AssertionResult divides(const Pair& p) {
        const double got = std::bit_cast<double>(softdivide::divide(
            std::bit_cast<uint64_t>(p[0]), std::bit_cast<uint64_t>(p[1]), last_));
        if (division_cases::same(got, p[0] / p[1])) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << std::hexfloat << p[0] << " / " << p[1] << " gave "
                                             << got << " instead of " << p[0] / p[1];
    }

    softdivide::Reciprocal last_;
};

TEST_F(SoftDivide, HardCases) {
    for (const Pair& p : division_cases::hardCases()) EXPECT_TRUE(divides(p));
}

TEST_F(SoftDivide, RandomOperandsOfEveryClass) {
    for (const auto& c : division_cases::classes()) {
        std::mt19937_64 g(20270102);
        for (int i = 0; i < 500'000; ++i)
            if (const Pair p = c.make(g); !divides(p)) {
                ADD_FAILURE() << c.name << ": " << divides(p).message();
                break;
            }
    }
}

// The reciprocal against its definition, floor((2^116 - 1) / m), at the ends of the significands'
// range, near the divisors whose digits' estimates land on a boundary (powers of two and their
// neighbours, runs of ones) and for random significands.
TEST(SoftDivideReciprocal, IsTheFloorOfTheQuotient) {
    constexpr uint64_t low = uint64_t{1} << 52, high = uint64_t{1} << 53;
    std::vector<uint64_t> divisors;
    for (int k = 0; k < 53; ++k)
        for (const uint64_t base : {low, high - (uint64_t{1} << k), low | uint64_t{1} << k})
            for (const int64_t offset : {-1, 0, 1})
                divisors.push_back(base + static_cast<uint64_t>(offset));
    std::mt19937_64 g(20270102);
    for (int i = 0; i < 2'000'000; ++i) divisors.push_back(low | (g() & (low - 1)));
    const unsigned __int128 numerator = (static_cast<unsigned __int128>(1) << 116) - 1;
    int wrong = 0;
    for (const uint64_t m : divisors) {
        if (m < low || m >= high) continue;
        const uint64_t got = softdivide::reciprocal(m);
        if (got != static_cast<uint64_t>(numerator / m) && wrong++ < 5)
            ADD_FAILURE() << std::hex << "m = 0x" << m << ": 0x" << got << " instead of 0x"
                          << static_cast<uint64_t>(numerator / m);
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
