#include "module/fitSample.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/MinimizeScore.hpp"
#include "preparation/InputData.hpp"

namespace ostrel {

FittedDensity fitSample(std::vector<double> values, const InputParameters& parameters) {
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

}  // namespace ostrel
