#include <gtest/gtest.h>

#include <bit>
#include <random>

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

}  // namespace
