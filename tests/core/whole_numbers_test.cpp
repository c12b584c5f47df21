// Whole numbers taken from doubles by hand must agree with the maths
// library's trunc, floor and llround bit for bit, signs of zero and halves
// included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/whole_numbers.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The cases both truncation and floor are checked with.
const double kFractions[] = {
    0.0,
    -0.0,
    0.3,
    -0.3,
    1.0,
    -1.0,
    2.5,
    -2.5,
    -1e-300,
    0.49999999999999994,
    1762000000.75,  // a claim time with a fraction
    -1762000000.75,
    4503599627370495.5,  // the last doubles with a fraction
    -4503599627370495.5,
    4503599627370496.0,
    9.3e18,  // beyond what a long long holds
    -9.3e18,
    1e300,
    kInfinity,
    -kInfinity,
};

TEST(WholeNumbersTest, TruncationAndFloorAgreeWithTheMathsLibrary) {
    const struct {
        const char* name;
        double (*ours)(double);
        double (*library)(double);
    } functions[] = {
        {"trunc", [](double x) { return truncToWhole(x); }, [](double x) { return std::trunc(x); }},
        {"floor", [](double x) { return floorToWhole(x); }, [](double x) { return std::floor(x); }},
    };
    for (const auto& f : functions) {
        for (const double x : kFractions) {
            SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(x));
            const double want = f.library(x);
            const double got = f.ours(x);
            EXPECT_EQ(got, want);
            EXPECT_EQ(std::signbit(got), std::signbit(want));
        }
        EXPECT_TRUE(std::isnan(f.ours(std::numeric_limits<double>::quiet_NaN()))) << f.name;
    }
}

TEST(WholeNumbersTest, RoundingAgreesWithTheMathsLibrary) {
    const double cases[] = {
        0.0,
        -0.0,
        0.4,
        0.5,
        -0.5,
        1.5,
        2.5,
        -2.5,
        0.49999999999999994,
        -0.49999999999999994,
        1499.5,  // a wait drawn exactly between two milliseconds
        1500.25,
        3000.0 * 1.5,
        4503599627370495.5,
        -4503599627370495.5,
        4503599627370497.0,
        9.2e18,
        -9.2e18,
    };
    for (const double x : cases) {
        SCOPED_TRACE(x);
        EXPECT_EQ(roundToWhole(x), std::llround(x));
    }
}

}  // namespace
}  // namespace torvexauth::test
