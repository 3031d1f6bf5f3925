// The continuous joint model in ostrel._core: conversions and Python errors
// only; the model itself lives in multivariate/.
#include "module/model_bindings.hpp"

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "config/Interruption.hpp"
#include "module/fitSample.hpp"
#include "module/methodNames.hpp"
#include "multivariate/GridCells.hpp"
#include "multivariate/JointModel.hpp"
#include "multivariate/Variable.hpp"
#include "multivariate/Mixture.hpp"
#include "results/FittedDensity.hpp"

namespace py = pybind11;

namespace ostrel::binding {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Most fits a model may ask for, cells of all later variables together.
constexpr std::int64_t maximumCells = 1000000;

const char* statusName(JointModel::CellStatus status) {
    switch (status) {
        case JointModel::CellStatus::fitted:
            return "fitted";
        case JointModel::CellStatus::tooFewRows:
            return "too few rows";
        case JointModel::CellStatus::allEqual:
            return "all values equal";
        case JointModel::CellStatus::refused:
            break;
    }
    return "refused";
}

template <typename T>
py::array_t<T> vectorArray(const std::vector<T>& values) {
    return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

// The fit every part of the model is made with. One place to choose how a
// sample is fitted.
JointModel::FitFunction fitFunctionFor(const std::string& name, const InputParameters& parameters) {
    const FitMethod method = methodFromName(name);
    return [parameters, method](std::vector<double> values) {
        return fitSample(std::move(values), parameters, method);
    };
}

DoubleArray checkedPoints(const DoubleArray& points, std::int32_t columns, const char* name) {
    if (points.ndim() != 2 || points.shape(1) != columns) {
        throw py::value_error(std::string(name) + " must have shape (m, " +
                              std::to_string(columns) + ")");
    }
    return points;
}

// Applies f to each row of a C-ordered (m, width) array, without the lock.
template <typename F>
py::array_t<double> rowwise(const DoubleArray& rows, std::int32_t width, F f) {
    const py::ssize_t count = rows.shape(0);
    py::array_t<double> result(count);
    const double* in = rows.data();
    double* out = result.mutable_data();
    py::gil_scoped_release release;
    for (py::ssize_t i = 0; i < count; ++i) {
        Interruption::poll();
        out[i] = f(in + i * width);
    }
    return result;
}

template <typename F>
py::array_t<double> elementwise(const DoubleArray& x, F f) {
    py::array_t<double> result(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
    const double* in = x.data();
    double* out = result.mutable_data();
    const py::ssize_t count = x.size();
    py::gil_scoped_release release;
    for (py::ssize_t i = 0; i < count; ++i) {
        Interruption::poll();
        out[i] = f(in[i]);
    }
    return result;
}

// The columns of a C-ordered (n, d) array, each in row order.
std::vector<std::vector<double>> columnsOf(const DoubleArray& data) {
    const py::ssize_t rows = data.shape(0);
    const py::ssize_t columns = data.shape(1);
    std::vector<std::vector<double>> values(static_cast<std::size_t>(columns),
                                            std::vector<double>(static_cast<std::size_t>(rows)));
    const double* in = data.data();
    for (py::ssize_t r = 0; r < rows; ++r) {
        for (py::ssize_t c = 0; c < columns; ++c) {
            values[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] = in[r * columns + c];
        }
    }
    return values;
}

// A Mixture method of one value, applied to every element of an array.
auto overArray(double (Mixture::*method)(double) const) {
    return [method](const Mixture& mixture, const DoubleArray& values) {
        return elementwise(values, [&mixture, method](double x) { return (mixture.*method)(x); });
    };
}

std::unique_ptr<JointModel> makeModel(const DoubleArray& data, std::int64_t bins,
                                      const InputParameters& parameters, const std::string& method,
                                      const std::function<void(std::int64_t, std::int64_t)>& onFit) {
    if (data.ndim() != 2 || data.shape(0) < 1 || data.shape(1) < 1) {
        throw py::value_error("data must have shape (n, d) with n >= 1 and d >= 1");
    }
    const std::int64_t rows = data.shape(0);
    const std::int64_t columns = data.shape(1);
    if (rows > INT32_MAX || columns > 64) {
        throw py::value_error("data has too many rows or columns");
    }
    if (bins < 1) {
        throw py::value_error("bins must be at least 1, got " + std::to_string(bins));
    }
    std::int64_t cells = 0;
    std::int64_t level = 1;
    for (std::int64_t k = 1; k < columns; ++k) {
        level *= bins;
        cells += level;
        if (level > maximumCells || cells > maximumCells) {
            throw py::value_error("bins=" + std::to_string(bins) + " with " +
                                  std::to_string(columns) + " variables needs more than " +
                                  std::to_string(maximumCells) + " cell fits");
        }
    }
    for (py::ssize_t i = 0; i < data.size(); ++i) {
        if (!std::isfinite(data.data()[i])) {
            throw py::value_error("data must be finite");
        }
    }
    checkInputParameters(parameters);
    JointModel::FitFunction fit = fitFunctionFor(method, parameters);

    std::vector<std::vector<double>> values = columnsOf(data);
    // The callback runs Python code: it takes the lock for its call, and a
    // pending Ctrl-C ends the fitting there.
    JointModel::Progress report;
    if (onFit) {
        report = [&onFit](std::int64_t done, std::int64_t total) {
            py::gil_scoped_acquire acquire;
            onFit(done, total);
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        };
    }
    py::gil_scoped_release release;
    return std::make_unique<JointModel>(std::move(values), static_cast<std::int32_t>(bins),
                                        std::move(fit), report);
}

}  // namespace

void bindJointModel(py::module_& m) {
    m.def(
        "count_empty_grid_cells",
        [](const DoubleArray& data, std::int32_t gridCount, const InputParameters& parameters) {
            if (data.ndim() != 2 || gridCount < 2) {
                throw py::value_error("data must have shape (n, d) and grid_count be at least 2");
            }
            std::vector<Variable> variables;
            for (std::vector<double>& column : columnsOf(data)) {
                variables.emplace_back(parameters, std::move(column));
            }
            py::gil_scoped_release release;
            return countEmptyGridCells(std::move(variables), gridCount);
        },
        py::arg("data"), py::arg("grid_count"), py::arg("parameters"),
        "How many conditional cells of the grid estimate of data come back empty.");
    py::class_<Mixture>(m, "Mixture", "A weighted mixture of fits of one variable.")
        .def_property_readonly("weights", [](const Mixture& x) { return vectorArray(x.weights); })
        .def_property_readonly("components",
                               [](const Mixture& x) {
                                   py::list fits;
                                   for (const auto& fit : x.fits) {
                                       fits.append(py::cast(FittedDensity(*fit)));
                                   }
                                   return fits;
                               })
        .def_property_readonly("lower_bound", &Mixture::lowerBound)
        .def_property_readonly("upper_bound", &Mixture::upperBound)
        .def("density", overArray(&Mixture::density))
        .def("log_density", overArray(&Mixture::logDensity))
        .def("cdf", overArray(&Mixture::cdf))
        .def("quantile", overArray(&Mixture::quantile))
        .def("draw", [](const Mixture& x, const DoubleArray& uniforms) {
            // uniforms: shape (m, 2), the pick and the value of each draw.
            checkedPoints(uniforms, 2, "uniforms");
            return rowwise(uniforms, 2, [&x](const double* u) { return x.draw(u[0], u[1]); });
        });

    py::class_<JointModel>(m, "JointModel",
                           "The joint density of the columns of data as a continuous model.")
        .def(py::init(&makeModel), py::arg("data"), py::arg("bins"), py::arg("parameters"),
             py::arg("method") = "search", py::arg("on_fit_finished") = nullptr)
        .def_readonly("variable_count", &JointModel::variableCount)
        .def_readonly("bin_count", &JointModel::binCount)
        .def_readonly("row_count", &JointModel::rowCount)
        .def_property_readonly("fit_count",
                               [](const JointModel& j) { return j.fits.size(); })
        .def("fit", [](const JointModel& j, std::size_t i) {
                if (i >= j.fits.size()) {
                    throw py::index_error("fit index out of range");
                }
                return FittedDensity(*j.fits[i]);
            })
        .def_property_readonly("fit_variable",
                               [](const JointModel& j) { return vectorArray(j.fitVariable); })
        .def_property_readonly("fit_level",
                               [](const JointModel& j) { return vectorArray(j.fitLevel); })
        .def_property_readonly("fit_cell", [](const JointModel& j) { return vectorArray(j.fitCell); })
        .def_property_readonly("fit_rows", [](const JointModel& j) { return vectorArray(j.fitRows); })
        .def_property_readonly("bin_edges",
                               [](const JointModel& j) {
                                   py::list edges;
                                   for (const auto& e : j.binEdges) {
                                       edges.append(vectorArray(e));
                                   }
                                   return edges;
                               })
        .def("cells",
             [](const JointModel& j, std::int32_t k) {
                 if (k < 1 || k >= j.variableCount) {
                     throw py::index_error("variable index out of range");
                 }
                 const auto index = static_cast<std::size_t>(k);
                 py::list status;
                 for (const auto s : j.cellStatus[index]) {
                     status.append(statusName(s));
                 }
                 return py::make_tuple(vectorArray(j.cellRows[index]), status,
                                       vectorArray(j.cellFit[index]),
                                       vectorArray(j.cellLevel[index]));
             },
             py::arg("k"),
             "(rows, status, fit used, its level) of every cell of variable k.")
        .def("density",
             [](const JointModel& j, const DoubleArray& points) {
                 checkedPoints(points, j.variableCount, "points");
                 return rowwise(points, j.variableCount,
                                [&j](const double* p) { return j.density(p); });
             })
        .def("log_density",
             [](const JointModel& j, const DoubleArray& points) {
                 checkedPoints(points, j.variableCount, "points");
                 return rowwise(points, j.variableCount,
                                [&j](const double* p) { return j.logDensity(p); });
             })
        .def("conditional",
             [](const JointModel& j, const DoubleArray& values) {
                 if (values.ndim() != 1 || values.shape(0) < 1 ||
                     values.shape(0) >= j.variableCount) {
                     throw py::value_error("values must hold between 1 and " +
                                           std::to_string(j.variableCount - 1) + " coordinates");
                 }
                 for (py::ssize_t i = 0; i < values.size(); ++i) {
                     if (std::isnan(values.data()[i])) {
                         throw py::value_error("values must not be NaN");
                     }
                 }
                 return j.conditional(static_cast<std::int32_t>(values.shape(0)), values.data());
             },
             py::arg("values"))
        .def("draw", [](const JointModel& j, const DoubleArray& uniforms) {
            const std::int32_t d = j.variableCount;
            checkedPoints(uniforms, 2 * d - 1, "uniforms");
            const py::ssize_t count = uniforms.shape(0);
            py::array_t<double> result({count, static_cast<py::ssize_t>(d)});
            const double* in = uniforms.data();
            double* out = result.mutable_data();
            py::gil_scoped_release release;
            for (py::ssize_t i = 0; i < count; ++i) {
                Interruption::poll();
                j.draw(in + i * (2 * d - 1), out + i * d);
            }
            return result;
        });
}

}  // namespace ostrel::binding
