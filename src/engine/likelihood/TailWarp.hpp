// The change of axis that lets the likelihood methods fit heavy-tailed samples;
// the search never uses it.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace ostrel {

// The change of variable for heavy-tailed samples: z = asinh((x - centre) /
// scale). A sample is warped when more than 0.1 % of it lies outside its
// quartiles widened by seven interquartile ranges, the values an outlier fence
// would drop; the density of x is then p_z(z) / sqrt(scale^2 + (x - centre)^2).
// Light-tailed samples have no such values and stay as they are.
//
// A known bound that the fitted interval would cross is applied on the warped
// axis, at its image. When the sample piles up against that bound, the warp
// moves onto it (bounded()): centred on the bound, asinh is linear next to it
// and a log of the distance to it far away, so the bound maps to z = 0, the
// density there stays finite and follows the data, and the far tail is kept.
class TailWarp {
public:
    TailWarp() = default;
    virtual ~TailWarp();

    // Applies the rule to ascending values (at least 5): centre the median,
    // scale IQR / 1.349, or the standard deviation when the IQR is 0.
    static TailWarp choose(const std::vector<double>& sorted);
    // With a weight for each value: the tail share is the share of the weight.
    static TailWarp choose(const std::vector<double>& sorted, const std::vector<double>& weights);
    // The same rule from the sample's summary: its quartiles, median, extremes,
    // the count outside the widened quartiles, and the standard deviation,
    // asked for only when the quartiles coincide.
    static TailWarp decide(double q1, double q3, double median, double lowest, double highest,
                           std::size_t outside, std::size_t count,
                           const std::function<double()>& standardDeviation);
    // The rule for a weighted sample: the share of the weight outside the
    // widened quartiles stands for the share of the values.
    static TailWarp decideByShare(double q1, double q3, double median, double lowest,
                                  double highest, double tailShare,
                                  const std::function<double()>& standardDeviation);

    // The warp for known bounds that clip the fitted interval: centred on a
    // clipping bound that the median lies nearer to than to the sample's
    // other end (lowest or highest value), with the distance from the bound
    // to the median as scale; otherwise this warp as it is.
    TailWarp bounded(bool lowerClips, double lower, bool upperClips, double upper,
                     double median, double lowest, double highest) const;

    double forward(double x) const;     // z of x
    double backward(double z) const;    // x of z
    double logSlope(double x) const;    // log dz/dx

    bool active = false;
    double centre = 0.0;
    double scale = 1.0;
    double tailShare = 0.0;  // share of the values outside the widened quartiles

    static constexpr double fenceFactor = 7.0;
    static constexpr double shareLimit = 0.001;
};

}  // namespace ostrel
