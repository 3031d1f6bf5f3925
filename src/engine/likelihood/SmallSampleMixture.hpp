// The fit of a small sample: penalised fits over a ladder of penalty weights,
// mixed by how well each explains the data.
#pragma once

#include <cstddef>
#include <vector>

namespace ostrel {

// Below a few hundred values no single term count is well determined, so the
// density is a mixture: for each penalty weight alpha on a ladder from 10 down
// to 1e-10 in half-decades, the maximum of the binned log-likelihood less
// (alpha / 2) lambda' Q lambda, Q_ab = integral of T_a'' T_b'', with a fixed
// 30 terms, each fit started from the one before. Each is weighted by the
// Laplace approximation of its marginal likelihood,
//   l - (alpha / 2) lambda' Q lambda + ((K - 2) / 2) log alpha
//     - (1 / 2) log det(H + alpha Q),
// (K - 2 penalised directions: T_0 and T_1 have no curvature), the weights
// below 1e-4 of the largest dropped and the rest scaled to sum to 1. A mixture
// of exp-series is still a density whose integral is exact.
class SmallSampleMixture {
public:
    struct Component {
        double alpha = 0.0;
        double logEvidence = 0.0;  // the Laplace approximation above
        double weight = 0.0;       // after the floor (0 if dropped), summing to 1
        std::vector<double> multipliers;
        int newtonSteps = 0;
    };

    // counts: the binned sample on a rule of at least order 512 (see
    // PenalisedFit::bin); sampleSize: their total; termCount: at most terms.
    SmallSampleMixture(double sampleSize, std::vector<double> counts, int termCount = terms);
    virtual ~SmallSampleMixture();

    void fit();

    // The ladder of alpha, largest first.
    static std::vector<double> penalties();

    double sampleSize = 0.0;
    std::vector<double> counts;
    int termCount = terms;
    std::vector<Component> tried;       // every alpha, in ladder order
    std::vector<Component> components;  // the kept ones, in ladder order
    int newtonSteps = 0;

    static constexpr int terms = 30;
    static constexpr double weightFloor = 1e-4;
    // Samples of at most this many kept values are fitted as a mixture: on
    // the accuracy benchmark the mixture is closer to the true density than
    // the fit along the schedule and its penalty ladder up to 250 values, the
    // two are level at 300, and the single fit is closer from 500 on.
    static constexpr std::size_t sizeLimit = 300;
    // Weights need the maxima to well below a nat.
    static constexpr double gainTolerance = 1e-3;
};

}  // namespace ostrel
