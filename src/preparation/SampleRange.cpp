#include "preparation/SampleRange.hpp"

#include <cmath>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <sstream>

namespace ostrel {

namespace {

struct Quartiles {
    double lower;
    double upper;
};

// Q1 and Q3 as the medians of the lower and upper halves; for odd N the middle
// value belongs to neither half.
Quartiles quartiles(const std::vector<double>& x) {
    const int count = static_cast<int>(x.size());
    const int h = count / 2;
    const int q = h / 2;
    const auto at = [&x](int i) { return x[static_cast<std::size_t>(i)]; };
    const bool evenHalf = h % 2 == 0;
    const bool evenCount = count % 2 == 0;
    if (evenHalf) {
        const double lower = (at(q - 1) + at(q)) * 0.5;
        const double upper = evenCount ? (at(h + q - 1) + at(h + q)) * 0.5
                                       : (at(h + q) + at(h + q + 1)) * 0.5;
        return {lower, upper};
    }
    return {at(q), evenCount ? at(h + q) : at(h + q + 1)};
}

}  // namespace

const double SampleRange::largestMagnitude = std::numeric_limits<double>::max() / 4.0;
const double SampleRange::smallestSpan = std::ldexp(1.0, -970);
const double SampleRange::smallestRelativeSpan = std::ldexp(1.0, 26);

SampleRange::SampleRange(const std::vector<double>& x, double outlierFactor) {
    // The data range widened on each side by the distance to the fifth value
    // from that end.
    const std::size_t last = x.size() - 1;
    rightBoundary = std::max(x[last] + (x[last] - x[last - 4]), x[last]);
    leftBoundary = std::min(x[0] - (x[4] - x[0]), x[0]);

    // The outlier fence only ever narrows the interval. With an interquartile
    // range of 0 it would make both boundaries coincide and the scaling divide
    // by zero; the widened boundaries then stay.
    const Quartiles quartile = quartiles(x);
    const double spread = quartile.upper - quartile.lower;
    if (spread > 0.0) {
        const double fence = spread * outlierFactor;
        if (rightBoundary > quartile.upper + fence) {
            rightBoundary = quartile.upper + fence;
        }
        if (quartile.lower - fence > leftBoundary) {
            leftBoundary = quartile.lower - fence;
        }
    }
}

SampleRange::~SampleRange() = default;

std::string SampleRange::problem() const {
    const double left = leftBoundary;
    const double right = rightBoundary;
    std::ostringstream text;
    text << std::setprecision(17) << "its widened range [" << left << ", "
         << right << "] ";
    // Written so that NaN and infinity fail the test.
    const double magnitude = std::max(std::fabs(left), std::fabs(right));
    if (!(magnitude <= largestMagnitude)) {
        text << "reaches beyond +-DBL_MAX/4 (about 4.49e307), where the scaling overflows; "
                "divide the values by a power of two (or subtract an offset) first";
        return text.str();
    }
    const double span = right - left;
    if (!(span >= smallestSpan)) {
        text << "is narrower than 2^-970 (about 1.0e-292), where densities per unit "
                "overflow; multiply the values by a power of two first";
        return text.str();
    }
    const double spacing =
        std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
    if (!(span >= smallestRelativeSpan * spacing)) {
        text << "spans fewer than 2^26 spacings of doubles at its magnitude (" << spacing
             << "), too few for distinct grid points; subtract an offset such as the median "
                "from the values first";
        return text.str();
    }
    return std::string();
}

}  // namespace ostrel
