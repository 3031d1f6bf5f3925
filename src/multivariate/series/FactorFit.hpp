// The maximum-likelihood fit of one conditional factor of the series joint
// model, and the choice of its degree by Akaike's criterion.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "multivariate/series/ReferenceLaw.hpp"

namespace ostrel {

// The factor's terms are the products T_(a_0)(t_0) ... T_(a_k)(t_k) with
// a_k >= 1, total degree a_0 + ... + a_k <= m and at most two earlier
// coordinates involved, so that their number grows polynomially with the
// number of variables. For m = 1, 2, ... the log-likelihood
//     l(theta) = sum_i s(t_i) - sum_i log Z(t_i,0 ... t_i,k-1)
// is maximised by damped Newton steps with Armijo backtracking (it is
// concave), warm-started from degree m - 1. The earlier coordinates are
// binned on a regular grid, so that the data enter once, as the sums of the
// terms over the rows, and a Newton step costs nothing that grows with n.
// The walk stops after three degrees without a gain in AIC once m >= 4, or
// when Newton needs more than 60 steps; the degree of least AIC is kept
// (degree 0, no dependence, has AIC 0).
//
// Z is computed with a Gauss rule of Q nodes of the law of t_k. A degree
// whose normaliser at some grid point disagrees by more than 1e-3 with a rule
// 1.5 times finer, or whose likelihood runs away while it is fitted, is
// refitted on the finer rule, at most four times (the first rule has half the
// nodes of a Gauss-Legendre rule weighted by the law, so the finest reaches
// somewhat beyond such a rule refined twice), and then rejected, which ends
// the walk: its multipliers would put mass between the rule's nodes.
class FactorFit {
public:
    struct Degree {
        std::int32_t degree = 0;
        std::int32_t terms = 0;
        double logLikelihood = 0.0;
        double aic = 0.0;
        std::int32_t newtonSteps = 0;
        std::int32_t refinements = 0;
        std::int32_t ruleNodes = 0;
        bool accepted = false;  // converged and passed the quadrature guard
    };

    // coordinates[j][i]: coordinate j of row i, for the earlier variables
    // j < k and the factor's own variable k = coordinates.size() - 1.
    // weights, when not empty, are one positive weight per row: a row's
    // terms count in proportion to its weight, scaled so that the weights sum
    // to Kish's effective size (sum w)^2 / sum w^2, which stands for the
    // number of rows in the likelihood and so in the criterion.
    FactorFit(const std::vector<std::vector<double>>& coordinates,
              std::shared_ptr<const ReferenceLaw> law,
              const std::vector<double>& weights = std::vector<double>());
    virtual ~FactorFit();

    // The terms for degree m (width exponents each), lowest total degree
    // first, so that those of degree m - 1 are a prefix.
    static std::vector<std::int32_t> termsOfDegree(std::int32_t width, std::int32_t degree);

    std::int32_t width = 0;
    // The chosen degree's terms, multipliers and rule (empty for degree 0).
    std::vector<std::int32_t> exponents;
    std::vector<double> theta;
    std::int32_t ruleNodes = 0;
    Degree chosen;
    std::vector<Degree> path;  // every degree tried, in order
};

}  // namespace ostrel
