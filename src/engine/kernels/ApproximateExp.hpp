// A vectorised exponential with a stated error bound, for the search's early
// decision on a trial; never a result.
#pragma once

#include <cstddef>

namespace ostrel {

// exp(x) for |x| <= 700 with a relative error below 1e-14, many points at a
// time in vector registers. It never replaces std::exp in a result: the
// search uses it only to prove that a trial cannot win, with error bounds far
// wider than this error, before it pays for std::exp at every point.
class ApproximateExp {
public:
    // Largest |x| accepted; beyond it the result is not bounded as stated.
    static constexpr double limit = 700.0;
    // The stated bound on the relative error.
    static constexpr double relativeError = 1e-14;

    // out[j] = exp(x[j]) approximately, j < count. Returns whether every
    // |x[j]| <= limit (a NaN is not); where one is not, out is meaningless.
    static bool evaluate(const double* x, std::size_t count, double* out);
};

}  // namespace ostrel
