// Fills a variable's reported plot grid and evaluation points from its fit.
#include "results/WriteResults.hpp"

#include "config/InputParameters.hpp"
#include "results/FittedDensity.hpp"

namespace ostrel {

WriteResults::~WriteResults() = default;

void WriteResults::evaluate(const InputParameters& parameters, const InputData& data,
                            const MinimizeScore& search) {
    // Building the fit tabulates its plot grid even when no evaluation points are asked for.
    const FittedDensity fitted(data, search);
    if (parameters.useEvaluationPoints) {
        evaluationPoints.clear();
        evaluationDensity.clear();
        // Density is 0 outside the boundaries, so a far point still gets an entry and both vectors
        // stay in step.
        for (const double p : parameters.evaluationPoints) {
            evaluationPoints.push_back(p);
            evaluationDensity.push_back(fitted.density(p));
        }
    }
    // Copied, because fitted is destroyed on return.
    plotPoints = fitted.plotPoints;
    plotCdf = fitted.plotCdf;
}

}  // namespace ostrel
