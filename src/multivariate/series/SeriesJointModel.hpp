// The joint density of several variables as each variable's own fitted
// margin times smooth conditional factors: the series joint model.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "multivariate/series/ConditionalFactor.hpp"
#include "multivariate/series/FactorFit.hpp"
#include "multivariate/series/ReferenceLaw.hpp"
#include "results/FittedDensity.hpp"

namespace ostrel {

class WorkerPool;

// f(x) = f_0(x_0) f_1(x_1) ... f_(d-1)(x_(d-1))
//        * c_1(t_1 | t_0) * c_2(t_2 | t_0, t_1) * ... * c_(d-1)(t_(d-1) | t_0 ... t_(d-2)),
// the f_v the variables' own fits and the t_v their coordinates on [-1, 1].
// Each factor integrates to one over its variable against the variable's
// margin, so the model integrates to one and its first marginal is f_0.
// Every factor is fitted on both kinds of coordinate (probit and affine) and
// keeps the one of smaller AIC: each alone fails somewhere (probit on curved
// and clustered shapes, affine on heavy tails).
class SeriesJointModel {
public:
    // How the fit of one factor went.
    struct FactorSummary {
        CoordinateKind kind = CoordinateKind::probit;
        FactorFit::Degree chosen;
        // Each kind's choice, indexed by CoordinateKind.
        std::array<FactorFit::Degree, 2> candidates;
        std::array<std::vector<FactorFit::Degree>, 2> paths;
    };

    // columns[v]: variable v's values in row order; margins[v] its fit.
    // The factors' fits run as tasks on pool (any number of workers gives
    // the same model, bit for bit).
    // weights, when not empty, weight the rows in every factor's fit (see
    // FactorFit); the margins are fitted with the same weights by the caller.
    SeriesJointModel(const std::vector<std::vector<double>>& columns,
                     std::vector<std::shared_ptr<const FittedDensity>> margins,
                     const WorkerPool& pool,
                     const std::vector<double>& weights = std::vector<double>());
    // A fitted model from its parts, without fitting: factors[k - 1] is
    // variable k's, given by its kind, terms and multipliers and the nodes
    // of the rule its normaliser uses.
    struct StoredFactor {
        CoordinateKind kind = CoordinateKind::probit;
        std::vector<std::int32_t> exponents;
        std::vector<double> theta;
        std::int32_t ruleNodes = 0;
    };
    SeriesJointModel(std::vector<std::shared_ptr<const FittedDensity>> margins,
                     std::int64_t rowCount, const std::vector<StoredFactor>& factors);
    SeriesJointModel(const SeriesJointModel&) = delete;
    SeriesJointModel& operator=(const SeriesJointModel&) = delete;
    virtual ~SeriesJointModel();

    // Density and its logarithm at one point of variableCount values; NaN if
    // one is NaN.
    double density(const double* point) const;
    double logDensity(const double* point) const;
    // Maps 2d - 1 uniforms in [0, 1) to one draw: the first variable by its
    // quantile function, each later one by inverting its factor's
    // distribution given the values drawn before it (one uniform) and mapping
    // the coordinate back (one more, used within a clipped tail).
    void draw(const double* uniforms, double* point) const;

    // The distribution of variable k >= 1 given the values earlier[0 ... k - 1]
    // of the variables before it: its log-density, distribution function and
    // quantile function at y (or probability q).
    double conditionalLogDensity(std::int32_t k, const double* earlier, double y) const;
    double conditionalCdf(std::int32_t k, const double* earlier, double y) const;
    double conditionalQuantile(std::int32_t k, const double* earlier, double q) const;

    // The joint distribution function P(X_0 <= x_0, ..., X_(d-1) <= x_(d-1))
    // of a model of at most three variables, by quadrature in each earlier
    // variable's probability; NaN if a value is NaN. Variables at or above
    // the end of their support drop out exactly, so it ends at the first
    // variable's own distribution function.
    static constexpr std::int32_t cumulativeLimit = 3;
    double cumulative(const double* point) const;

    std::int32_t variableCount = 0;
    std::int64_t rowCount = 0;
    std::vector<std::shared_ptr<const FittedDensity>> margins;
    // laws[kind][v]: variable v's coordinate of that kind.
    std::array<std::vector<std::shared_ptr<const ReferenceLaw>>, 2> laws;
    // factors[k - 1] for variable k = 1 ... d - 1, with its coordinate kind.
    std::vector<ConditionalFactor> factors;
    std::vector<CoordinateKind> factorKinds;
    std::vector<FactorSummary> summaries;  // empty for a model built from its parts

private:
    std::uint64_t identity = 0;  // tells this model's remembered values from another's
    void buildLaws();
    // The factor of variable k at a point: log c_k.
    double logFactor(std::int32_t k, const double* point) const;
    // The multipliers of variable k's factor at the earlier values.
    std::vector<double> conditionalMultipliers(std::int32_t k, const double* earlier) const;
};

}  // namespace ostrel
