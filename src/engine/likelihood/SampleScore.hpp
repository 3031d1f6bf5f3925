// How the likelihood methods judge a fit: the QZ score of the whole sample
// under the accurately normalised density.
#pragma once

#include <vector>

#include "engine/search/ScoreQZ.hpp"

namespace ostrel {

class SeriesDistribution;

// The whole-sample QZ score of a series density normalised by quadrature
// (SeriesDistribution), for the sorted kept sample on [-1, 1].
class SampleScore {
public:
    // Borrows ascending, which must outlive this object: a large sample is
    // read in pieces, never copied.
    explicit SampleScore(const std::vector<double>& ascending);
    virtual ~SampleScore();

    double of(const std::vector<double>& multipliers);
    double of(const SeriesDistribution& distribution);
    // The score a fit must beat at the given confidence (a probability).
    double threshold(double confidence) const;

private:
    const double* points;
    int count;
    ScoreQZ qz;
    std::vector<double> cdf;  // one piece of the sample's CDF values
};

}  // namespace ostrel
