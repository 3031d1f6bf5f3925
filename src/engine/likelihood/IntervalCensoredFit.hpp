// The likelihood fit of values known only to within intervals (rounded
// measurements), by EM around the penalised binned fit.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/likelihood/ClenshawCurtis.hpp"
#include "engine/likelihood/PenalisedFit.hpp"

namespace ostrel {

// Maximises sum_g m_g log P(I_g) over densities p(t) = exp(eta(t)) / Z on
// [-1, 1] (eta a Chebyshev series as in PenalisedFit), where group g holds
// m_g values known only to lie in I_g = [lower_g, upper_g]. The intervals
// ascend and do not overlap.
//
// Node i of the Clenshaw-Curtis rule stands for the cell of width w_i that
// the cumulative weights cut out of [-1, 1] around it, and p is taken as
// constant on each cell: P(I_g) = sum_i |cell_i ^ I_g| p(t_i), with
// Z = sum_i w_i p(t_i). The E-step shares each group's count between the
// nodes whose cells meet its interval in proportion to |cell_i ^ I_g| p(t_i),
// one sweep over groups and cells; the M-step is PenalisedFit's Newton solve
// on those counts. Along the term schedule each count starts from the
// previous one's maximum and runs emIterations EM steps; the counts are
// judged by the censored log-likelihood less criterionWeight per effective
// parameter, and the walk stops as PenalisedFit's does. The effective
// parameters are those of the intervals' own information (see
// censoredInformation()), not of the shared counts: G intervals tell at most
// G - 1 numbers, and a count of binned values would charge for the shape
// inside each interval that the data never showed. A larger count replaces
// the best only by more than the solve's tolerance, so that a saturated
// likelihood does not walk on to maxTerms. PenalisedFit's ladder
// of penalties follows, each rung emIterations EM steps warm-started from the
// one before, scored by the same censored criterion.
// Deterministic: fixed sweeps and summation orders.
class IntervalCensoredFit {
public:
    // The intervals on [-1, 1] and the count of each; order: the rule the
    // counts live on; maxTerms as for PenalisedFit.
    IntervalCensoredFit(std::vector<double> lower, std::vector<double> upper,
                        std::vector<double> weights, int order, int maxTerms);
    virtual ~IntervalCensoredFit();

    // Walks the schedule, then PenalisedFit's ladder of penalties at twice
    // the chosen count; best holds the fit that scores highest, its
    // criterion the censored one.
    void fit();

    // The E-step: the groups' counts shared over the nodes under the density
    // of these multipliers (lambda_0 ignored).
    std::vector<double> expectedCounts(const std::vector<double>& multipliers) const;
    // sum_g m_g log P(I_g) under the density of these multipliers, normalised
    // on the rule.
    double censoredLogLikelihood(const std::vector<double>& multipliers) const;

    std::vector<double> lower;
    std::vector<double> upper;
    std::vector<double> weights;
    double sampleSize = 0.0;  // sum of the weights
    std::shared_ptr<const ClenshawCurtis> nodeRule;
    int maxTerms = 0;

    // Results of fit().
    PenalisedFit::TermFit best;
    std::vector<PenalisedFit::TermFit> walk;
    std::vector<PenalisedFit::TermFit> ladder;
    int newtonSteps = 0;

    static constexpr int emIterations = 4;

    // The information the intervals carry about multipliers 1 .. terms - 1
    // at these multipliers: sum_g m_g (mu_g - mu)(mu_g - mu)', mu_g the mean
    // of T_a over I_g and mu their weighted mean; row-major.
    std::vector<double> censoredInformation(const std::vector<double>& multipliers,
                                            int terms) const;

private:
    // iterations EM steps at this many terms under penalty weight alpha from
    // start, scored by the censored criterion.
    PenalisedFit::TermFit emFit(PenalisedFit& model, int terms, const std::vector<double>& start,
                                int iterations, double alpha);
    // The cells group g meets are entries groupStart[g] .. groupStart[g + 1]
    // - 1: the node of each cell and the length of its overlap.
    std::vector<std::size_t> groupStart;
    std::vector<int> overlapNode;
    std::vector<double> overlapLength;
    // exp(eta - max eta) at the nodes, and log of the rule's sum of it.
    std::vector<double> densityAtNodes(const std::vector<double>& multipliers,
                                       double& logMass) const;
};

}  // namespace ostrel
