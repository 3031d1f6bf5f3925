// One factor of the series joint model: the density of a variable's
// coordinate given the coordinates of the variables before it, relative to
// the variable's own margin.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "multivariate/series/GaussRule.hpp"
#include "multivariate/series/ReferenceLaw.hpp"

namespace ostrel {

// With width w = k + 1 coordinates t_0 ... t_k, the factor is
//     c(t_k | t_0 ... t_(k-1)) = exp(s(t)) / Z(t_0 ... t_(k-1)),
//     s(t) = sum over terms a of theta_a T_(a_0)(t_0) ... T_(a_k)(t_k),
// every term with a_k >= 1, and Z the integral of exp(s) over t_k against
// the law of t_k under its margin. So for each value of the earlier
// coordinates it is a one-variable series sum_j lambda_j T_j(t_k) whose
// multipliers lambda_j are polynomials in them, normalised there.
class ConditionalFactor {
public:
    ConditionalFactor() = default;
    // exponents holds width entries per term; theta one per term. The
    // normaliser is computed with the Gauss rule of ruleNodes nodes of the
    // law of t_k.
    ConditionalFactor(std::int32_t width, std::vector<std::int32_t> exponents,
                      std::vector<double> theta, std::shared_ptr<const ReferenceLaw> law,
                      std::int32_t ruleNodes);
    virtual ~ConditionalFactor();

    // lambda_0 ... lambda_degree of the series in t_k at the earlier
    // coordinates (width - 1 of them); lambda_0 is 0.
    void multipliers(const double* conditioning, std::vector<double>& lambda) const;
    // log Z for those multipliers.
    double logNormaliser(const std::vector<double>& lambda) const;
    // log c at the coordinates t_0 ... t_k.
    double logFactor(const double* coordinates) const;
    // The t_k with conditional distribution function equal to uniform, for
    // the multipliers at the earlier coordinates: the distribution of t_k
    // integrated on the panels of its law, edge masses included.
    double drawCoordinate(const std::vector<double>& lambda, double uniform) const;
    // The conditional distribution function of t_k at t for the multipliers:
    // the edge mass at -1 is reached at t = -1, the one at 1 only at t = 1.
    double coordinateCdf(const std::vector<double>& lambda, double t) const;
    // The shares of the edge masses at -1 and 1 in the conditional law.
    std::pair<double, double> edgeShares(const std::vector<double>& lambda) const;
    // The same two quantities from the factor's Gauss rule instead of the
    // law's panels, for callers that need them at many multipliers: the
    // conditional distribution function at the end of below (a rule of the
    // law's continuous part from -1 on, ReferenceLaw::ruleBelow), and the
    // edge shares.
    double cdfByRule(const std::vector<double>& lambda, const GaussRule& below) const;
    std::pair<double, double> edgeSharesByRule(const std::vector<double>& lambda) const;

    std::int32_t width = 0;
    std::int32_t degree = 0;  // the largest total degree of a term
    std::vector<std::int32_t> exponents;
    std::vector<double> theta;
    std::shared_ptr<const ReferenceLaw> law;
    std::int32_t ruleNodes = 0;
    GaussRule rule;

private:
    // Masses of the lower edge, of every panel and of the upper edge, in
    // ascending t, each relative to exp of the largest exponent, which is
    // returned in largest.
    std::vector<double> pieceMasses(const std::vector<double>& lambda, double& largest) const;
    // The integral of exp(s - largest) against the law from the start of
    // panel to t inside it, by the eight-point rule.
    double partialMass(const std::vector<double>& lambda, double largest, std::size_t panel,
                       double t) const;

    std::vector<double> ruleTable;     // T_j at the rule's node q, row j, j <= degree
    std::vector<double> measureTable;  // T_j at the law's measure node q, row j
};

}  // namespace ostrel
