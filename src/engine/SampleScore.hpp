#pragma once

#include <vector>

#include "engine/ScoreQZ.hpp"

namespace ostrel {

// The whole-sample QZ score of a series density normalised by quadrature
// (SeriesDistribution), for the sorted kept sample on [-1, 1].
class SampleScore {
public:
    explicit SampleScore(std::vector<double> ascending);
    virtual ~SampleScore();

    double of(const std::vector<double>& multipliers);
    // The score a fit must beat at the given confidence (a probability).
    double threshold(double confidence) const;

    std::vector<double> points;

private:
    ScoreQZ qz;
    std::vector<double> cdf;
};

}  // namespace ostrel
