// The round offset of a sample far from zero, as a decimal read back.
#include "preparation/RoundOffset.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace ostrel {

RoundOffset::~RoundOffset() = default;

double RoundOffset::near(const std::vector<double>& ascending) {
    if (ascending.empty()) {
        return 0.0;
    }
    const double median = ascending[ascending.size() / 2];
    const double spread = ascending.back() - ascending.front();
    if (!(std::isfinite(spread) && spread > 0.0 && std::isfinite(median) && median != 0.0)) {
        return 0.0;
    }
    const int unit = static_cast<int>(std::floor(std::log10(spread))) + 1;
    const int digits = static_cast<int>(std::floor(std::log10(std::fabs(median)))) - unit;
    if (digits < 0) {
        // The median is no larger than the spread: centring gains nothing.
        return 0.0;
    }
    // Scientific notation with `digits` digits after the point, correctly
    // rounded and independent of the locale, then the nearest double to it.
    // The longest, for a spread of a subnormal around the largest double,
    // has about 640 characters.
    std::string text(static_cast<std::size_t>(digits) + 32, '\0');
    const std::to_chars_result written = std::to_chars(
        text.data(), text.data() + text.size(), median, std::chars_format::scientific, digits);
    if (written.ec != std::errc()) {
        return 0.0;
    }
    double offset = 0.0;
    const std::from_chars_result read = std::from_chars(text.data(), written.ptr, offset);
    if (read.ec != std::errc() || !std::isfinite(offset)) {
        return 0.0;
    }
    return offset;
}

}  // namespace ostrel
