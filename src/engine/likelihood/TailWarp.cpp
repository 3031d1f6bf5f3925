// Decides whether a sample is warped, and maps values to and from the warped
// axis.
#include "engine/likelihood/TailWarp.hpp"

#include <cmath>
#include <cstddef>

namespace ostrel {

namespace {

// Q1 and Q3 as sample preparation takes them: medians of the lower and upper
// halves, the middle value of an odd count belonging to neither.
void quartiles(const std::vector<double>& x, double& lower, double& upper) {
    const std::size_t count = x.size();
    const std::size_t h = count / 2;
    const std::size_t q = h / 2;
    const bool evenCount = count % 2 == 0;
    if (h % 2 == 0) {
        lower = (x[q - 1] + x[q]) * 0.5;
        upper = evenCount ? (x[h + q - 1] + x[h + q]) * 0.5 : (x[h + q] + x[h + q + 1]) * 0.5;
    } else {
        lower = x[q];
        upper = evenCount ? x[h + q] : x[h + q + 1];
    }
}

}  // namespace

TailWarp::~TailWarp() = default;

TailWarp TailWarp::choose(const std::vector<double>& sorted) {
    return choose(sorted, std::vector<double>());
}

TailWarp TailWarp::choose(const std::vector<double>& sorted, const std::vector<double>& weights) {
    const std::size_t count = sorted.size();
    if (count < 5) {
        return TailWarp();
    }
    double q1 = 0.0;
    double q3 = 0.0;
    quartiles(sorted, q1, q3);
    const double spread = q3 - q1;
    const double low = q1 - fenceFactor * spread;
    const double high = q3 + fenceFactor * spread;
    std::size_t outside = 0;
    double weightOutside = 0.0;
    double weightSum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = sorted[i];
        const bool away = x < low || x > high;
        if (away) {
            ++outside;
        }
        if (!weights.empty()) {
            weightSum += weights[i];
            weightOutside += away ? weights[i] : 0.0;
        }
    }
    const double median = count % 2 == 1 ? sorted[count / 2]
                                         : (sorted[count / 2 - 1] + sorted[count / 2]) * 0.5;
    const auto deviation = [&sorted, count]() {
        double mean = 0.0;
        for (const double x : sorted) {
            mean += x;
        }
        mean /= static_cast<double>(count);
        double squares = 0.0;
        for (const double x : sorted) {
            squares += (x - mean) * (x - mean);
        }
        return std::sqrt(squares / static_cast<double>(count - 1));
    };
    if (!weights.empty()) {
        return decideByShare(q1, q3, median, sorted.front(), sorted.back(),
                             weightOutside / weightSum, deviation);
    }
    return decide(q1, q3, median, sorted.front(), sorted.back(), outside, count, deviation);
}

TailWarp TailWarp::decide(double q1, double q3, double median, double lowest, double highest,
                          std::size_t outside, std::size_t count,
                          const std::function<double()>& standardDeviation) {
    return decideByShare(q1, q3, median, lowest, highest,
                         static_cast<double>(outside) / static_cast<double>(count),
                         standardDeviation);
}

TailWarp TailWarp::decideByShare(double q1, double q3, double median, double lowest,
                                 double highest, double tailShare,
                                 const std::function<double()>& standardDeviation) {
    TailWarp warp;
    warp.tailShare = tailShare;
    if (!(warp.tailShare > shareLimit)) {
        return warp;
    }
    warp.centre = median;
    warp.scale = (q3 - q1) / 1.349;
    if (!(warp.scale > 0.0)) {
        warp.scale = standardDeviation();
    }
    // A range too wide for the scale to be represented stays unwarped.
    warp.active = warp.scale > 0.0 && std::isfinite(warp.scale);
    warp.active = warp.active && std::isfinite(warp.forward(lowest)) &&
                  std::isfinite(warp.forward(highest));
    return warp;
}

TailWarp TailWarp::bounded(bool lowerClips, double lower, bool upperClips, double upper,
                           double median, double lowest, double highest) const {
    if (!active) {
        return *this;
    }
    TailWarp warp = *this;
    // The sample piles up against a bound when its median lies nearer to it
    // than to the sample's other end; at most one bound can be so.
    if (lowerClips && median - lower < highest - median) {
        warp.centre = lower;
        warp.scale = median - lower;
    } else if (upperClips && upper - median < median - lowest) {
        warp.centre = upper;
        warp.scale = upper - median;
    }
    const bool representable = warp.scale > 0.0 && std::isfinite(warp.scale) &&
                               std::isfinite(warp.forward(lowest)) &&
                               std::isfinite(warp.forward(highest));
    return representable ? warp : *this;
}

double TailWarp::forward(double x) const {
    return std::asinh((x - centre) / scale);
}

double TailWarp::backward(double z) const {
    return centre + scale * std::sinh(z);
}

double TailWarp::logSlope(double x) const {
    // 1 / sqrt(scale^2 + d^2), written with hypot so that neither square overflows.
    return -std::log(std::hypot(scale, x - centre));
}

}  // namespace ostrel
