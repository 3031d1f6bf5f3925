// Binding-layer helper shared by the package's entry points, so that a single
// fit and every fit of a joint model accept the same method names.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "config/FitMethod.hpp"

namespace ostrel::binding {

inline const char* methodName(FitMethod method) {
    switch (method) {
        case FitMethod::refit:
            return "refit";
        case FitMethod::fast:
            return "fast";
        case FitMethod::direct:
            return "direct";
        case FitMethod::search:
            break;
    }
    return "search";
}

inline FitMethod methodFromName(const std::string& name) {
    for (const auto method : {FitMethod::search, FitMethod::refit, FitMethod::fast, FitMethod::direct}) {
        if (name == methodName(method)) {
            return method;
        }
    }
    throw pybind11::value_error("method must be 'direct', 'refit', 'fast' or 'search', got '" + name + "'");
}

}  // namespace ostrel::binding
