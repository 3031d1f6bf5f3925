// Helpers shared by the binding files: shape checks, loops over rows or
// elements that run without the interpreter lock, and the check for Ctrl-C
// that those loops and the worker pools make.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/Interruption.hpp"

namespace ostrel::binding {

using DoubleArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

// Raises KeyboardInterrupt (or whatever a signal handler raised) on the
// calling thread while the interpreter lock is released: the check takes the
// lock for a moment, and the exception carries a pending interrupt back to
// Python once the lock is held again.
inline void checkSignals() {
    pybind11::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

inline DoubleArray checkedPoints(const DoubleArray& points, std::int32_t columns, const char* name) {
    if (points.ndim() != 2 || points.shape(1) != columns) {
        throw pybind11::value_error(std::string(name) + " must have shape (m, " +
                              std::to_string(columns) + ")");
    }
    return points;
}

// Applies f to each row of a C-ordered (m, width) array, without the lock.
template <typename F>
pybind11::array_t<double> rowwise(const DoubleArray& rows, std::int32_t width, F f) {
    const pybind11::ssize_t count = rows.shape(0);
    pybind11::array_t<double> result(count);
    const double* in = rows.data();
    double* out = result.mutable_data();
    pybind11::gil_scoped_release release;
    for (pybind11::ssize_t i = 0; i < count; ++i) {
        Interruption::poll();
        out[i] = f(in + i * width);
    }
    return result;
}

template <typename F>
pybind11::array_t<double> elementwise(const DoubleArray& x, F f) {
    pybind11::array_t<double> result(std::vector<pybind11::ssize_t>(x.shape(), x.shape() + x.ndim()));
    const double* in = x.data();
    double* out = result.mutable_data();
    const pybind11::ssize_t count = x.size();
    pybind11::gil_scoped_release release;
    for (pybind11::ssize_t i = 0; i < count; ++i) {
        Interruption::poll();
        out[i] = f(in[i]);
    }
    return result;
}

// The columns of a C-ordered (n, d) array, each in row order.
inline std::vector<std::vector<double>> columnsOf(const DoubleArray& data) {
    const pybind11::ssize_t rows = data.shape(0);
    const pybind11::ssize_t columns = data.shape(1);
    std::vector<std::vector<double>> values(static_cast<std::size_t>(columns),
                                            std::vector<double>(static_cast<std::size_t>(rows)));
    const double* in = data.data();
    for (pybind11::ssize_t r = 0; r < rows; ++r) {
        for (pybind11::ssize_t c = 0; c < columns; ++c) {
            values[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] = in[r * columns + c];
        }
    }
    return values;
}

// Draws of a joint model: each row of uniforms, of shape (m, 2 d - 1), is
// mapped to one point of its d variables.
template <typename Model>
pybind11::array_t<double> drawRows(const Model& model, const DoubleArray& uniforms) {
    const std::int32_t d = model.variableCount;
    checkedPoints(uniforms, 2 * d - 1, "uniforms");
    const pybind11::ssize_t count = uniforms.shape(0);
    pybind11::array_t<double> result({count, static_cast<pybind11::ssize_t>(d)});
    const double* in = uniforms.data();
    double* out = result.mutable_data();
    pybind11::gil_scoped_release release;
    for (pybind11::ssize_t i = 0; i < count; ++i) {
        Interruption::poll();
        model.draw(in + i * (2 * d - 1), out + i * d);
    }
    return result;
}

}  // namespace ostrel::binding
