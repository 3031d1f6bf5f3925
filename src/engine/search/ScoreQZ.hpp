// The QZ score, the goodness-of-fit test that decides when a fit of either
// method is good enough.
#pragma once

#include <vector>

#include "engine/search/Score.hpp"

namespace ostrel {

// The QZ score: the variance-scaled squared deviations of CDF values at sorted
// sample points from the expectations of uniform order statistics,
// mu_k = (k+1)/(n+1), with variance mu(1-mu)/(t+2) for an assumed sample size t.
class ScoreQZ : public Score {
public:
    ScoreQZ();
    ~ScoreQZ() override;

    double partitionScore(const double* cdf, int count) override;
    // partitionScore in two steps: the scaled squared deviations of points
    // first .. first+count-1 (independent, so any part of the partition can
    // be done anywhere), then their sums in index order.
    void partitionTerms(const double* cdf, int first, int count, double* terms) const;
    double partitionScoreOfTerms(const double* terms, int count);
    double globalScore(const double* cdf, int n) override;
    // The same score from consecutive pieces of the sample's CDF values, so
    // that a large sample need not hold them all: points first .. first+count-1
    // of n join sum in index order; finishGlobalScore then sets score.
    void addGlobalTerms(const double* cdf, int first, int count, int n, double& sum) const;
    double finishGlobalScore(double sum, int n);
    std::vector<int> updatePartition(int targetSize, int count, const double* sample,
                                     bool rebuild) override;
    std::vector<int> buildPartition(int n, int count, const double* sample) override;

    // Fills the reference columns with the QZ reference table.
    void loadReferenceTable();
    // The score at which the reference table reaches cumulative probability p.
    double scoreAtProbability(double p) const;

    std::vector<double> pointVariances;
    std::vector<double> pointExpectations;

private:
    std::vector<double> partitionTermsScratch;
};

}  // namespace ostrel
