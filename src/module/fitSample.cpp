#include "module/fitSample.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "engine/MinimizeScore.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {

FittedDensity fitSample(std::vector<double> values, const InputParameters& parameters) {
    checkWithinBounds(values.data(), static_cast<std::int64_t>(values.size()), parameters);
    InputData data(parameters);
    data.sortedSample = std::move(values);
    std::sort(data.sortedSample.begin(), data.sortedSample.end());
    if (!data.prepare()) {
        throw std::invalid_argument("sample could not be fitted: " + data.failureReason());
    }
    MinimizeScore search;
    search.minimize(parameters, data);
    return FittedDensity(data, search);
}

void checkWithinBounds(const double* values, std::int64_t count,
                       const InputParameters& parameters) {
    for (std::int64_t i = 0; i < count; ++i) {
        const double value = values[i];
        const bool below = value < parameters.lowerBound;
        if (below || value > parameters.upperBound) {
            std::ostringstream text;
            text.precision(17);
            text << "value " << value << " at index " << i << " lies "
                 << (below ? "below the lower bound " : "above the upper bound ")
                 << (below ? parameters.lowerBound : parameters.upperBound);
            throw std::invalid_argument(text.str());
        }
    }
}

}  // namespace ostrel
