// The limits of SampleRange, and the words in which a refused range is
// reported.
#include "preparation/SampleRange.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

namespace ostrel {

// Sets the three limits and tests an interval against them in problem(), which returns the message
// for the first limit that fails, or an empty string. The order of the tests matters, since the
// later ones compute with values that the earlier ones have bounded.
const double SampleRange::largestMagnitude = std::numeric_limits<double>::max() / 4.0;
const double SampleRange::smallestSpan = std::ldexp(1.0, -970);
const double SampleRange::smallestRelativeSpan = std::ldexp(1.0, 26);

SampleRange::SampleRange(double left, double right)
    : leftBoundary(left), rightBoundary(right) {}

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
    // Cannot overflow, as both ends are now within DBL_MAX / 4. A reversed or empty interval gives
    // a span of zero or less and is refused just below.
    const double span = right - left;
    if (!(span >= smallestSpan)) {
        text << "is narrower than 2^-970 (about 1.0e-292), where densities per unit "
                "overflow; multiply the values by a power of two first";
        return text.str();
    }
    // The gap from magnitude to the next double up. At a magnitude of 1e6 it is 2^-33, so the span
    // must reach 2^26 * 2^-33 = 2^-7, about 0.0078.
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
