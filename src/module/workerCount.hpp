// Binding-layer helper shared by the package's entry points, so that a joint
// model and a grid estimate accept the same numbers of worker threads.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace ostrel::binding {

// More threads than this is a mistake, not a machine.
constexpr std::int64_t maximumWorkers = 4096;

inline std::int32_t checkedWorkers(std::int64_t workers) {
    if (workers < 1 || workers > maximumWorkers) {
        throw pybind11::value_error("workers must be between 1 and " +
                                    std::to_string(maximumWorkers) + ", got " +
                                    std::to_string(workers));
    }
    return static_cast<std::int32_t>(workers);
}

}  // namespace ostrel::binding
