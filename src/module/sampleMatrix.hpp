// Binding-layer helper shared by both extension modules, so that _getpdf and
// the package accept and reject the same sample matrices in the same words.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "module/runEstimation.hpp"

namespace ostrel::binding {

// Fortran order and forced casting: any array-like becomes a column-major
// float64 copy, while a matrix that already is one is read in place.
using SampleMatrix =
    pybind11::array_t<double, pybind11::array::f_style | pybind11::array::forcecast>;

struct CheckedSamples {
    std::int64_t rows;
    std::int64_t columns;
    EstimationSize size;
};

inline CheckedSamples checkSamples(const SampleMatrix& samples, std::int64_t gridCount) {
    if (samples.ndim() != 2) {
        throw pybind11::value_error(
            "samples must be two-dimensional (observations x variables), got " +
            std::to_string(samples.ndim()) + " dimension(s)");
    }
    const std::int64_t rows = samples.shape(0);
    const std::int64_t columns = samples.shape(1);
    return {rows, columns, checkEstimationArguments(samples.data(), rows, columns, gridCount)};
}

}  // namespace ostrel::binding
