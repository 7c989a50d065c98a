#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "knobs/knobs.h"
#include "knobs/tapers.h"

namespace {

// An independent derivation of the table rule: x^p in long double, rounded half up to five places
// and truncated to four, then stored by parsing the decimal string (correctly rounded by the C
// library). The long double value is accurate to about 1e-14 in units of the fifth place, so every
// entry is required to lie well clear of a rounding boundary; then the decimal steps are exact.
static_assert(std::numeric_limits<long double>::digits >= 64);

constexpr long double boundaryMargin = 1e-9L;

struct Derived {
    int64_t units;                 // the entry in units of 0.0001
    int64_t truncatedOnlyUnits;    // y truncated straight to four places
    long double boundaryDistance;  // of y * 10^5 from the nearest half-up rounding boundary
};

Derived derive(int i, int exponent) {
    const long double x =
        i <= 2 ? 0.0L : (i >= 253 ? 1.0L : static_cast<long double>(i - 2) / 251.0L);
    const long double y = exponent == 4 ? x * x * x * x : std::sqrt(x);
    const long double fifth = y * 100000.0L;
    const long double fraction = fifth - std::floor(fifth);
    const auto rounded = static_cast<int64_t>(std::floor(fifth + 0.5L));
    const auto plain = static_cast<int64_t>(std::floor(y * 10000.0L));
    // A value of exactly n / 251 to a power is an exact multiple only at 0 and 1, where the
    // fraction is 0 and the half-up boundary is half a unit away.
    return {rounded / 10, plain, std::fabs(fraction - 0.5L)};
}

float storedValue(int64_t units) {
    const std::string whole = std::to_string(units / 10000);
    const std::string fraction = std::to_string(10000 + units % 10000).substr(1);
    return std::strtof((whole + "." + fraction).c_str(), nullptr);
}

struct TableCase {
    const char* name;
    const Taper* table;
    int exponent;
};

const TableCase tables[] = {{"pow4", &pow4, 4}, {"pow0_5", &pow0_5, 0}};

TEST(Taper, EveryEntryFollowsTheDecimalRule) {
    for (const TableCase& t : tables) {
        for (int i = 0; i < Taper::size; ++i) {
            const Derived d = derive(i, t.exponent);
            ASSERT_GT(d.boundaryDistance, boundaryMargin)
                << t.name << "[" << i << "] lies too near a rounding boundary for long double";
            EXPECT_EQ((*t.table)[i], storedValue(d.units)) << t.name << "[" << i << "]";
        }
    }
}

TEST(Taper, NonDecreasingWithThreeZerosAndThreeOnes) {
    for (const TableCase& t : tables) {
        for (int i = 1; i < Taper::size; ++i) {
            EXPECT_LE((*t.table)[i - 1], (*t.table)[i]) << t.name << "[" << i << "]";
        }
        for (int i : {0, 1, 2}) EXPECT_EQ((*t.table)[i], 0.0f) << t.name << "[" << i << "]";
        EXPECT_LT((*t.table)[252], 1.0f) << t.name;
        for (int i : {253, 254, 255}) EXPECT_EQ((*t.table)[i], 1.0f) << t.name << "[" << i << "]";
    }
}

// Knob value -1 where no whole knob value selects the index. In a starred entry, truncating x^p
// straight to four places would give one unit less; some unstarred entries share that (pow0_5 at
// 127 and 204), so only the starred direction is checked.
struct TellingRow {
    int index;
    int knob;
    const char* pow0_5;
    bool pow0_5Starred;
    const char* pow4;
    bool pow4Starred;
};

const TellingRow tellingRows[] = {
    {0, 0, "0", false, "0", false},
    {1, -1, "0", false, "0", false},
    {2, 1, "0", false, "0", false},
    {3, -1, "0.0631", false, "0", false},
    {4, -1, "0.0892", false, "0", false},
    {5, 2, "0.1093", false, "0", false},
    {26, -1, "0.3092", false, "0", false},
    {27, -1, "0.3156", true, "0.0001", true},
    {32, -1, "0.3457", false, "0.0002", false},
    {51, 20, "0.4418", false, "0.0014", false},
    {102, 40, "0.6311", false, "0.0251", false},
    {127, 50, "0.7057", false, "0.0615", false},
    {153, 60, "0.7756", false, "0.1309", false},
    {204, 80, "0.8971", false, "0.4194", false},
    {249, 98, "0.992", true, "0.9377", false},
    {252, 99, "0.998", false, "0.9841", false},
    {253, -1, "1", false, "1", false},
    {254, -1, "1", false, "1", false},
    {255, 100, "1", false, "1", false},
};

TEST(Taper, TellingRows) {
    for (const TellingRow& row : tellingRows) {
        SCOPED_TRACE("index " + std::to_string(row.index));
        EXPECT_EQ(pow0_5[row.index], std::strtof(row.pow0_5, nullptr));
        EXPECT_EQ(pow4[row.index], std::strtof(row.pow4, nullptr));
        if (row.knob >= 0) {
            EXPECT_EQ(knobIndex(static_cast<float>(row.knob)), row.index);
        }

        const Derived root = derive(row.index, 0);
        const Derived fourth = derive(row.index, 4);
        if (row.pow0_5Starred) {
            EXPECT_EQ(root.truncatedOnlyUnits + 1, root.units);
        }
        if (row.pow4Starred) {
            EXPECT_EQ(fourth.truncatedOnlyUnits + 1, fourth.units);
        }
    }
}

}  // namespace
