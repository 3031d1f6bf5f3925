// One variable's coordinate in the series joint model, and the law of that
// coordinate when the variable follows its own fitted margin: the measure
// against which each conditional factor is normalised.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "multivariate/series/GaussRule.hpp"
#include "results/FittedDensity.hpp"

namespace ostrel {

// How a variable's values are mapped onto [-1, 1].
enum class CoordinateKind : std::int8_t {
    // t = Phi^-1(F(x)) / z_n, clipped to [-1, 1], z_n = Phi^-1(1 - 1/(2n)):
    // the margin's probability on a normal scale, wide where the data are.
    probit,
    // t = 2 (x - L) / (R - L) - 1 over the margin's support [L, R]: the
    // data's own scale.
    affine,
};

class ReferenceLaw {
public:
    // The law of variable values under the margin, seen through the
    // coordinate of the given kind; rowCount is n, the number of
    // observations the margin was fitted to.
    ReferenceLaw(CoordinateKind kind, std::shared_ptr<const FittedDensity> margin,
                 std::int64_t rowCount);
    virtual ~ReferenceLaw();

    // The coordinate of x, in [-1, 1]: a value the margin does not cover
    // lies on the nearer edge. NaN at NaN.
    double coordinate(double x) const;
    // The value with coordinate t, for a t drawn from a law whose edge
    // masses stand for the margin's tails beyond them: there uniform in
    // [0, 1) picks the value within that tail by the margin's quantiles.
    double value(double t, double uniform) const;
    // The density of the coordinate's law at t inside (-1, 1), without the
    // edge masses.
    double density(double t) const;

    // The law as a discrete measure: eight Gauss-Legendre nodes in every
    // panel (panel i's are entries 8 i ... 8 i + 7), then the two edge
    // masses at -1 and 1 when there are any; the weights sum to 1.
    const std::vector<double>& nodes() const { return measureNodes; }
    const std::vector<double>& weights() const { return measureWeights; }
    // Panel ends in t, ascending from -1 to 1.
    const std::vector<double>& panels() const { return panelEnds; }
    // Mass at each of t = -1 and t = 1 (0 for the affine coordinate).
    double edgeMass() const { return edge; }
    // The margin's probability beyond each edge of the probit coordinate.
    double tail() const { return tailProbability; }
    // The count-point Gauss rule of the law.
    GaussRule gaussRule(int count) const;
    // A rule for the law's continuous part on [-1, t], t inside (-1, 1),
    // edge masses left out: the count-point Gauss rule of that part, or the
    // part's own discrete measure when it is too small for one.
    GaussRule ruleBelow(double t, int count) const;

    CoordinateKind kind;
    std::shared_ptr<const FittedDensity> margin;

private:
    double probitScale = 1.0;  // z_n
    double lower = 0.0;        // the margin's support
    double upper = 0.0;
    double tailProbability = 0.0;  // 1 / (2 n): the margin's mass beyond each edge
    double edge = 0.0;
    double normaliser = 1.0;  // makes the discrete measure's weights sum to 1
    std::vector<double> panelEnds;
    std::vector<double> measureNodes;
    std::vector<double> measureWeights;
};

}  // namespace ostrel
