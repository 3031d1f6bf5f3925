#include "results/WriteResults.hpp"

#include <cmath>
#include <cstddef>

#include "config/InputParameters.hpp"
#include "engine/MinimizeScore.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {

namespace {

// The fitted density before normalisation on the plot grid: exp of the
// Chebyshev series at x mapped onto [-1, 1], divided by the half-width that maps
// the unit interval back to data units.
class SeriesDensity {
public:
    SeriesDensity(double left, double right, std::vector<double> multipliers)
        : left_(left), right_(right), width_(right - left), lambda_(std::move(multipliers)) {}

    double operator()(double x) const {
        const double t = ((2.0 * x - right_) - left_) / width_;
        double h = lambda_[0];
        double previous = 1.0;
        double current = t;
        for (std::size_t k = 1; k < lambda_.size(); ++k) {
            h += lambda_[k] * current;
            const double next = 2.0 * t * current - previous;
            previous = current;
            current = next;
        }
        return std::exp(h) / (width_ * 0.5);
    }

private:
    double left_;
    double right_;
    double width_;
    std::vector<double> lambda_;
};

}  // namespace

WriteResults::~WriteResults() = default;

void WriteResults::evaluate(const InputParameters& parameters, const InputData& data,
                            const MinimizeScore& search) {
    const double left = data.leftBoundary;
    const double right = data.rightBoundary;
    const double width = right - left;
    const SeriesDensity dens(left, right, search.lagrangeMultipliers());

    const std::size_t count = static_cast<std::size_t>(2 * data.integrationPointsAdjusted - 2);
    std::vector<double> steps(count);
    std::vector<double> densities(count);
    for (std::size_t j = 0; j < count; ++j) {
        steps[j] = width * data.fineSpacing[j];
    }
    double x = left;
    double total = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        densities[j] = dens(x);
        total += densities[j] * steps[j];
        x += steps[j];
    }

    if (parameters.useEvaluationPoints) {
        evaluationPoints.clear();
        evaluationDensity.clear();
        for (const double p : parameters.evaluationPoints) {
            evaluationPoints.push_back(p);
            evaluationDensity.push_back(p < left || p > right ? 0.0 : dens(p) / total);
        }
    }

    plotPoints.clear();
    plotCdf.clear();
    plotPoints.reserve(count);
    plotCdf.reserve(count);
    x = left;
    double running = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        const double pdf = densities[j] / total;
        running += pdf * steps[j];
        plotCdf.push_back(running);
        plotPoints.push_back(x);
        x += steps[j];
    }
}

}  // namespace ostrel
