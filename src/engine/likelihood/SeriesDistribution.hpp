// A likelihood fit's distribution: the accurately normalised density,
// distribution function and quantiles that it is judged by and reported as.
#pragma once

#include <cstddef>
#include <vector>

namespace ostrel {

// The distribution with density proportional to exp(sum_k lambda_k T_k(t)) on
// [-1, 1], normalised by accurate quadrature: Gauss-Legendre rules of eight
// points on panels whose ends are the Clenshaw-Curtis nodes of order P, so the
// panels crowd towards the ends as the Chebyshev terms do. The distribution
// function is the running sum of those panel integrals plus the same rule on
// the part of a panel below t, so it is the integral of density() to rounding.
class SeriesDistribution {
public:
    SeriesDistribution() = default;
    // multipliers: lambda_0 ... lambda_(k-1), at least one; panels: P >= 2, even.
    SeriesDistribution(std::vector<double> multipliers, int panels);
    virtual ~SeriesDistribution();

    // The mixture sum_m w_m p_m of the normalised densities of several series
    // (weights positive, summing to 1); its multipliers are the heaviest
    // component's, series() is the log of the mixture's unnormalised density.
    static SeriesDistribution mixture(std::vector<std::vector<double>> components,
                                      const std::vector<double>& weights, int panels);

    // The panel count used for k terms: max(1024, 2^ceil(log2(16 k))), the
    // resolution at which the likelihood refit bins its values.
    static int panelsFor(int terms);

    // sum_k lambda_k T_k(t), unnormalised.
    double series(double t) const;
    // The same sum for any multipliers (at least one), by the Chebyshev
    // recurrence, summed in ascending k from lambda_0: every fitted density is
    // evaluated through it, so all of them give the same bits for the same t.
    static double seriesAt(const std::vector<double>& multipliers, double t);
    // seriesAt at count points t, into out; the same bits, point by point.
    static void seriesAtMany(const std::vector<double>& multipliers, const double* t,
                             std::size_t count, double* out);
    // Normalised density on [-1, 1] (it integrates to 1 over t); the caller
    // keeps t inside.
    double density(double t) const;
    double logDensity(double t) const;
    // 0 at and below -1, 1 at and above 1, NaN at NaN.
    double cdf(double t) const;
    // Smallest t in [-1, 1] with cdf(t) = p, for p in [0, 1]; NaN otherwise.
    double quantile(double p) const;
    // The distribution function at count ascending points in [-1, 1], by cubic
    // Hermite interpolation within the panels: much cheaper than cdf(), and
    // within about 1e-8 of it even for steep densities, far below the
    // resolution of a score of the sample.
    void cdfAscending(const double* points, int count, double* out) const;
    // The same for one piece of a longer ascending sequence: panel carries
    // the walk from one piece to the next (0 before the first), so that the
    // pieces give the values of one call on the whole sequence.
    void cdfAscending(const double* points, int count, double* out, std::size_t& panel) const;

    std::vector<double> multipliers;
    std::vector<double> panelEnds;    // P + 1 values, ascending from -1 to 1
    std::vector<double> cumulative;   // distribution function at the panel ends
    std::vector<double> endDensity;   // normalised density at the panel ends
    double logMass = 0.0;             // log of the integral of exp(series) over [-1, 1]
    // A mixture's components and log(w_m / Z_m); empty for one series.
    std::vector<std::vector<double>> components;
    std::vector<double> componentShift;

private:
    // Panels, their integrals and the end densities, from series().
    void build(int panels);
    // series() at count points t, into out.
    void seriesMany(const double* t, std::size_t count, double* out) const;
    // Integral of the normalised density from a to t, by the eight-point rule.
    double partial(double a, double t) const;
};

}  // namespace ostrel
