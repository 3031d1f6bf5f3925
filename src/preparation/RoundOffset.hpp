// The offset on which a sample far from zero is fitted: a short decimal near
// its median, so that the centred values sit within a few spreads of zero.
#pragma once

#include <vector>

namespace ostrel {

// A round number near the median of an ascending sample. The median is rounded
// to a multiple of the power of ten just above the sample's spread (1e15 for
// 1e15 + [0, 0.125, 0.25, 0.375, 0.5]), so the offset reads as a short decimal
// and the centred values lie within about ten spreads of zero. A centred value
// x - offset is an exact difference wherever x lies within a factor of two of
// the offset, as the values of a sample that needs centring do.
class RoundOffset {
public:
    virtual ~RoundOffset();

    // The offset for ascending values, or 0 when centring would gain nothing:
    // fewer than one value, a spread that is 0 or not finite, a median of 0,
    // or a median no larger than the spread. The median is the middle value
    // (the upper one of an even count), and the rounding is the correctly
    // rounded decimal of that many digits, read back as the nearest double.
    static double near(const std::vector<double>& ascending);
};

}  // namespace ostrel
