// Bounds on the inverse hyperbolic sine, many values at a time, for the
// binning pass's early decisions; never a result.
#pragma once

#include <cstddef>

#include "engine/kernels/VectorUnits.hpp"

namespace ostrel {

// An interval [lower, upper] around asinh(x) that holds std::asinh(x), in
// vector registers. asinh(|x|) = log(|x| + sqrt(x^2 + 1)) from a logarithm
// with a polynomial on [sqrt(1/2), sqrt(2)]: its centre lies within 3e-16 +
// 5e-16 |asinh(x)| of glibc's std::asinh (measured over 3e7 values of every
// magnitude), and the interval reaches more than ten times as far either
// side (absoluteWidth + relativeWidth |asinh(x)|), a margin for any libm
// whose asinh is within a few units in the last place.
// The binning pass reads a value's node and share from the ends of the
// interval; where they agree, they are the value's own, and only the other
// values pay for std::asinh.
class ApproximateAsinh {
public:
    // Largest |x| bounded; beyond it, and for a NaN, lower = -inf and upper = +inf.
    static constexpr double limit = 1e150;
    // Half the interval's width, in two parts.
    static constexpr double absoluteWidth = 3.552713678800501e-15;  // 2^-48
    static constexpr double relativeWidth = 7.105427357601002e-15;  // 2^-47

    // lower[j] <= std::asinh(x[j]) <= upper[j], j < count, at the widest
    // width the processor runs.
    static void enclose(const double* x, std::size_t count, double* lower, double* upper);
    // The same at a width the processor runs (scalar runs as sse2).
    static void enclose(VectorUnits::Width width, const double* x, std::size_t count,
                        double* lower, double* upper);
};

}  // namespace ostrel
