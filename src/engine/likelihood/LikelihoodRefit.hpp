// The maximum-likelihood solver for one term count, the numerical core of both
// likelihood methods.
#pragma once

#include <memory>
#include <vector>

#include "engine/likelihood/ClenshawCurtis.hpp"

namespace ostrel {

// Maximum-likelihood multipliers of p(t) proportional to exp(sum_(k<K) lambda_k
// T_k(t)) on [-1, 1] for a fixed number K of terms. The values are binned
// linearly onto the N + 1 Clenshaw-Curtis nodes, N = max(1024, 2^ceil(log2 16K)),
// and the same nodes and weights give the normaliser, so the binned
// log-likelihood is concave in lambda and damped Newton steps find its unique
// maximum. Deterministic: no random numbers, fixed summation orders.
class LikelihoodRefit {
public:
    // values on [-1, 1], in any order; terms K >= 1.
    LikelihoodRefit(const std::vector<double>& values, int terms);
    // A weighted sample: weights[i] belongs to values[i], and the weights sum
    // to the sample's effective size, which stands for n in the likelihood.
    // An empty weights vector gives the unweighted fit.
    LikelihoodRefit(const std::vector<double>& values, const std::vector<double>& weights,
                    int terms);
    virtual ~LikelihoodRefit();

    // Damped Newton from start (entries 1 .. K-1 are read; missing ones are 0)
    // with a backtracking line search. Stops once a full step promises less than
    // 0.05 nat of total log-likelihood, after a few more full steps that take
    // the iterate to the maximum's last bits, or after maxSteps steps. Two
    // safeguards: a term that the model covariance cannot tell from the earlier
    // ones (many terms on a sample that leaves the ends of [-1, 1] empty) is
    // left out of the step, and a step is taken only while resolved() holds.
    void solve(const std::vector<double>& start, int maxSteps = 50);

    // Binned log-likelihood, sum_i c_i (h(t_i) - log Z), lambda_0 ignored.
    double logLikelihood(const std::vector<double>& lambda) const;
    // Model expectations E[T_j], j < count, under the node rule.
    std::vector<double> modelMoments(const std::vector<double>& lambda, int count) const;

    // True when the node rule integrates exp(series) as the rule of twice the
    // order does: a step must not hide mass between the nodes, where the binned
    // likelihood cannot see it.
    bool resolved(const std::vector<double>& lambda) const;

    int terms = 0;
    std::shared_ptr<const ClenshawCurtis> nodeRule;
    // Order 2N: the nodes of rule and the points between them.
    std::shared_ptr<const ClenshawCurtis> checkRule;
    const ClenshawCurtis& rule;
    std::vector<double> counts;         // binned sample weight at each node
    std::vector<double> sampleMoments;  // mean of T_k over the binned values, k < K
    double sampleSize = 0.0;

    // Results of solve(): every iterate from the start on, the last one being
    // the result; lambda_0 of each makes exp(sum) integrate to 2 over [-1, 1]
    // under the rule, as for a density of one unit over [0, 1].
    std::vector<std::vector<double>> iterates;
    int steps = 0;
    bool converged = false;  // a full step promised less than the tolerance

    static constexpr double gainTolerance = 0.05;  // nat
    static constexpr int polishSteps = 5;
    static constexpr double resolutionTolerance = 1e-6;  // relative, on the normaliser

private:
    // Series values at the nodes, lambda_0 left out.
    void seriesAtNodes(const std::vector<double>& lambda, std::vector<double>& h) const;
    double logLikelihoodOf(const std::vector<double>& h) const;
    void normalise(std::vector<double>& lambda) const;
};

}  // namespace ostrel
