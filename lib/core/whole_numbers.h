// Whole numbers from doubles without the maths library. The driver starts
// before every command of the product's tools, and a shared library it
// needs for a few small functions costs every run its loading and its pages
// (compilers inline these functions at some optimisation levels only).
#pragma once

#include <cmath>

namespace torvexauth::internal {

// 2^52: every double of this magnitude or more is a whole number.
inline constexpr double kAllWholeFrom = 4503599627370496.0;

// `x` without its fraction, as std::trunc gives it: the sign stays (-0.5
// gives -0), NaN and the infinities come back unchanged.
constexpr double truncToWhole(double x) {
    if (!(x > -kAllWholeFrom && x < kAllWholeFrom)) return x;
    const double truncated = static_cast<double>(static_cast<long long>(x));
    return truncated == 0 && std::signbit(x) ? -0.0 : truncated;
}

// The largest whole number not above `x`, as std::floor gives it.
constexpr double floorToWhole(double x) {
    const double truncated = truncToWhole(x);
    return truncated > x ? truncated - 1 : truncated;
}

// The whole number nearest to `x`, halves away from zero, as std::llround
// gives it. `x` must fit a long long.
constexpr long long roundToWhole(double x) {
    const auto truncated = static_cast<long long>(x);
    // Exact: below 2^52 the fraction is representable, above it is zero.
    const double rest = x - static_cast<double>(truncated);
    if (rest >= 0.5) return truncated + 1;
    if (rest <= -0.5) return truncated - 1;
    return truncated;
}

}  // namespace torvexauth::internal
