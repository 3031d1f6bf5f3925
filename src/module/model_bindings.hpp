// The binding-layer entry for the continuous joint model, which the
// ostrel._core module registers after FittedDensity.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::binding {

// Registers JointModel and Mixture in the ostrel._core module; FittedDensity
// must be registered first.
void bindJointModel(pybind11::module_& m);

}  // namespace ostrel::binding

namespace ostrel::binding {

// Registers SeriesModel, the series joint model, in the ostrel._core module;
// FittedDensity must be registered first.
void bindSeriesModel(pybind11::module_& m);

}  // namespace ostrel::binding
