// The interface through which the search judges trial CDF values against its
// sample; ScoreQZ is the score in use.
#pragma once

#include <vector>

namespace ostrel {

// How well trial CDF values at the sorted sample look like uniform order
// statistics. The base class is neutral: it scores everything 0.
class Score {
public:
    Score() = default;
    virtual ~Score();

    // Score of the CDF values at the partition points; larger is better.
    virtual double partitionScore(const double* cdf, int count);
    // Score of the CDF values at all n sorted sample points.
    virtual double globalScore(const double* cdf, int n);
    // Re-weights the partition for targetSize, or rebuilds it when rebuild is set.
    virtual std::vector<int> updatePartition(int targetSize, int count, const double* sample,
                                             bool rebuild);
    // Chooses count of the n sample points; returns their ascending indices.
    virtual std::vector<int> buildPartition(int n, int count, const double* sample);

    double variance = 0.0;
    std::vector<double> referenceScores;
    std::vector<double> referenceProbabilities;
    double score = 0.0;
    std::vector<int> partition;
};

}  // namespace ostrel
