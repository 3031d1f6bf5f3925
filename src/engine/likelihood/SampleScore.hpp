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
    // A weighted sample: weights[k] belongs to ascending[k], and the weights
    // sum to the sample's effective size m. Both are borrowed. Point k, with
    // weight u_k and the weights before it summing to S_k, is expected at
    //   mu_k = (S_k + (u_k + 1) / 2) / (m + 1),
    // the mean position of u_k tied points of a sample of m, with variance
    // mu_k (1 - mu_k) / (m + 2), and its term counts u_k times: the score is
    // -(1/m) sum_k u_k (F(x_k) - mu_k)^2 / var_k. Equal weights give the
    // unweighted score.
    SampleScore(const std::vector<double>& ascending, const std::vector<double>& weights);
    virtual ~SampleScore();

    double of(const std::vector<double>& multipliers);
    double of(const SeriesDistribution& distribution);
    // The score a fit must beat at the given confidence (a probability).
    double threshold(double confidence) const;

private:
    const double* points;
    const double* weights = nullptr;  // none: every point counts once
    int count;
    ScoreQZ qz;
    std::vector<double> cdf;  // one piece of the sample's CDF values
};

}  // namespace ostrel
