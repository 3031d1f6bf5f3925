// The series joint model in ostrel._core: conversions and Python errors only;
// the model itself lives in multivariate/series/.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/Interruption.hpp"
#include "module/arrays.hpp"
#include "module/model_bindings.hpp"
#include "module/workerCount.hpp"
#include "multivariate/series/SeriesJointModel.hpp"
#include "parallel/WorkerPool.hpp"
#include "results/FittedDensity.hpp"

namespace py = pybind11;

namespace ostrel::binding {

namespace {

// The inverse of kindFromName: the name written here by factor() is one that from_state accepts,
// so the two have to change together. A kind other than probit comes out as "affine".
const char* kindName(CoordinateKind kind) {
    return kind == CoordinateKind::probit ? "probit" : "affine";
}

// Matches the two names exactly, case included, and turns anything else into a Python ValueError
// that quotes the name it got.
CoordinateKind kindFromName(const std::string& name) {
    if (name == "probit") {
        return CoordinateKind::probit;
    }
    if (name == "affine") {
        return CoordinateKind::affine;
    }
    throw py::value_error("a factor's coordinate must be 'probit' or 'affine', got '" + name + "'");
}

// Copies the fits onto the heap one by one, so that the model shares ownership of its own margins
// and does not depend on the vector it was handed.
std::vector<std::shared_ptr<const FittedDensity>> shared(const std::vector<FittedDensity>& fits) {
    std::vector<std::shared_ptr<const FittedDensity>> out;
    out.reserve(fits.size());
    for (const FittedDensity& fit : fits) {
        out.push_back(std::make_shared<const FittedDensity>(fit));
    }
    return out;
}

// Builds a model by fitting. The checks and the copying out of Python objects come first, under
// the GIL; the fitting then runs without it on plain C++ data. A new check that raises a Python
// error or reads data or weights belongs before the release.
std::unique_ptr<SeriesJointModel> makeModel(const DoubleArray& data,
                                            const std::vector<FittedDensity>& margins,
                                            std::int64_t workers,
                                            const std::optional<DoubleArray>& weights) {
    // The dimension count is tested first because shape(1) exists only for a two-dimensional
    // array. One column is refused since a model needs at least one conditional factor beside the
    // first margin.
    if (data.ndim() != 2 || data.shape(0) < 2 || data.shape(1) < 2) {
        throw py::value_error("data must have shape (n, d) with n >= 2 and d >= 2");
    }
    if (data.shape(0) > INT32_MAX || data.shape(1) > 64) {
        throw py::value_error("data has too many rows or columns");
    }
    if (static_cast<py::ssize_t>(margins.size()) != data.shape(1)) {
        throw py::value_error("margins must hold one fit per column of data");
    }
    // The flat index walks the buffer from end to end and so relies on contiguous storage. NaN and
    // both infinities are refused here, before any fitting starts.
    for (py::ssize_t i = 0; i < data.size(); ++i) {
        if (!std::isfinite(data.data()[i])) {
            throw py::value_error("data must be finite");
        }
    }
    // Stays empty when weights is None, and that empty vector is what the model then receives in
    // place of a list of ones.
    std::vector<double> rowWeights;
    if (weights) {
        if (weights->ndim() != 1 || weights->shape(0) != data.shape(0)) {
            throw py::value_error("weights must hold one weight per row of data");
        }
        rowWeights.assign(weights->data(), weights->data() + weights->size());
        for (const double w : rowWeights) {
            // Written as a negated comparison so that NaN, for which w > 0.0 is false, is refused
            // together with zero and negative weights; isfinite then catches positive infinity.
            if (!(w > 0.0) || !std::isfinite(w)) {
                throw py::value_error("weights must be positive and finite");
            }
        }
    }
    const std::int32_t threads = checkedWorkers(workers);
    // The columns and fits are taken out while the GIL is still held, because data is a Python
    // object that must not be touched once it is released.
    std::vector<std::vector<double>> columns = columnsOf(data);
    auto fits = shared(margins);
    // Declared before the interruption guard and the pool, so it is destroyed after them: the
    // threads' pool is gone and the GIL is held again by the time the finished model is handed
    // back to Python.
    py::gil_scoped_release release;
    const Interruption interruption(checkSignals);
    const WorkerPool pool(threads, checkSignals);
    return std::make_unique<SeriesJointModel>(columns, std::move(fits), pool, rowWeights);
}

// Rebuilds a model from the values that margin() and factor() report, running no fit. Here only
// the shape of each tuple and the kind's name are checked; what the model's constructor refuses
// with std::invalid_argument reaches Python as a ValueError with the same text.
std::unique_ptr<SeriesJointModel> modelFromState(const std::vector<FittedDensity>& margins,
                                                 std::int64_t rows, const py::list& factors) {
    std::vector<SeriesJointModel::StoredFactor> stored;
    for (const py::handle item : factors) {
        const auto parts = item.cast<py::tuple>();
        if (parts.size() != 4) {
            throw py::value_error("a factor is (kind, exponents, theta, rule_nodes)");
        }
        SeriesJointModel::StoredFactor factor;
        factor.kind = kindFromName(parts[0].cast<std::string>());
        factor.exponents = parts[1].cast<std::vector<std::int32_t>>();
        factor.theta = parts[2].cast<std::vector<double>>();
        factor.ruleNodes = parts[3].cast<std::int32_t>();
        stored.push_back(std::move(factor));
    }
    try {
        return std::make_unique<SeriesJointModel>(shared(margins), rows, stored);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
}

// The earlier values of a conditional of variable k, checked.
std::vector<double> checkedEarlier(const SeriesJointModel& model, std::int64_t k,
                                   const DoubleArray& earlier) {
    // Variable 0 has nothing before it and is described by its margin alone, so k starts at 1. The
    // upper bound also makes the later narrowing of k to int32 lossless.
    if (k < 1 || k >= model.variableCount) {
        throw py::index_error("a conditional belongs to one of the variables 1 ... d - 1");
    }
    // The values stand for variables 0 to k - 1 in column order: for k = 2 the array has shape
    // (2,), holding variable 0 and then variable 1.
    if (earlier.ndim() != 1 || earlier.shape(0) != k) {
        throw py::value_error("given must hold the values of the " + std::to_string(k) +
                              " variable(s) before the one conditioned");
    }
    std::vector<double> values(earlier.data(), earlier.data() + earlier.size());
    for (const double v : values) {
        if (!std::isfinite(v)) {
            throw py::value_error("given must be finite");
        }
    }
    return values;
}

// Makes the Python-facing function for one of the model's conditional methods, given as a member
// pointer. The earlier values are checked and copied once per call, then the method runs for the
// elements of values, which are passed on without a check of their own.
template <typename Method>
auto conditionalOver(Method method) {
    return [method](const SeriesJointModel& model, std::int64_t k, const DoubleArray& earlier,
                    const DoubleArray& values) {
        const std::vector<double> given = checkedEarlier(model, k, earlier);
        const auto variable = static_cast<std::int32_t>(k);
        return elementwise(values, [&](double y) {
            return (model.*method)(variable, given.data(), y);
        });
    };
}

// One layout for a degree's record, used alike for the chosen fit, the candidates and the steps of
// their paths, so that Python code can read them with the same keys.
py::dict degreeDict(const FactorFit::Degree& degree) {
    py::dict out;
    out["degree"] = degree.degree;
    out["terms"] = degree.terms;
    out["log_likelihood"] = degree.logLikelihood;
    out["aic"] = degree.aic;
    out["newton_steps"] = degree.newtonSteps;
    out["refinements"] = degree.refinements;
    out["rule_nodes"] = degree.ruleNodes;
    out["accepted"] = degree.accepted;
    return out;
}

}  // namespace

void bindSeriesModel(py::module_& m) {
    py::class_<SeriesJointModel>(
        m, "SeriesModel",
        "The joint density of the columns of data as margins times conditional series factors.")
        .def(py::init(&makeModel), py::arg("data"), py::arg("margins"), py::arg("workers") = 1,
             py::arg("weights") = py::none(),
             "Fits the factors of the model to data (n, d), each variable's margin given; the "
             "factors' candidate fits run on `workers` threads. weights (n positive numbers) "
             "weight the rows.")
        .def_static("from_state", &modelFromState, py::arg("margins"), py::arg("rows"),
                    py::arg("factors"),
                    "The fitted model of these margins and factors, each factor "
                    "(kind, exponents, theta, rule_nodes), without fitting.")
        .def_readonly("variable_count", &SeriesJointModel::variableCount)
        .def_readonly("row_count", &SeriesJointModel::rowCount)
        .def("margin",
             [](const SeriesJointModel& model, std::size_t v) {
                 // The index is unsigned, so pybind11 refuses a negative number during conversion
                 // instead of counting from the end as a Python list would.
                 if (v >= model.margins.size()) {
                     throw py::index_error("no such variable");
                 }
                 // Hands out a copy, so the Python object stays valid after the model is gone and
                 // changes to it do not reach the model.
                 return FittedDensity(*model.margins[v]);
             })
        .def("factor",
             [](const SeriesJointModel& model, std::size_t k) {
                 if (k < 1 || k >= model.margins.size()) {
                     throw py::index_error("factors belong to variables 1 ... d - 1");
                 }
                 // Factors are stored from variable 1 on, one place lower than their variable: k =
                 // 1 reads factors[0], and factorKinds and summaries are shifted the same way.
                 const ConditionalFactor& factor = model.factors[k - 1];
                 py::dict out;
                 out["kind"] = kindName(model.factorKinds[k - 1]);
                 out["exponents"] = factor.exponents;
                 out["theta"] = factor.theta;
                 out["rule_nodes"] = factor.ruleNodes;
                 out["degree"] = factor.degree;
                 // A model without summaries gives neither "chosen" nor "candidates", so callers
                 // have to treat these two keys as optional.
                 if (!model.summaries.empty()) {
                     const auto& summary = model.summaries[k - 1];
                     out["chosen"] = degreeDict(summary.chosen);
                     py::dict candidates;
                     // Position 0 of paths and candidates is the probit coordinate and position 1
                     // the affine one; the names below depend on that order.
                     for (std::size_t kind = 0; kind < 2; ++kind) {
                         py::list path;
                         for (const auto& degree : summary.paths[kind]) {
                             path.append(degreeDict(degree));
                         }
                         const char* name = kind == 0 ? "probit" : "affine";
                         py::dict candidate = degreeDict(summary.candidates[kind]);
                         candidate["path"] = path;
                         candidates[name] = candidate;
                     }
                     out["candidates"] = candidates;
                 }
                 return out;
             },
             py::arg("k"))
        .def("density",
             [](const SeriesJointModel& model, const DoubleArray& points) {
                 // Has to come before rowwise, since the density reads variableCount consecutive
                 // doubles from the pointer it gets for a row.
                 checkedPoints(points, model.variableCount, "points");
                 return rowwise(points, model.variableCount,
                                [&model](const double* p) { return model.density(p); });
             })
        .def("log_density",
             [](const SeriesJointModel& model, const DoubleArray& points) {
                 checkedPoints(points, model.variableCount, "points");
                 return rowwise(points, model.variableCount,
                                [&model](const double* p) { return model.logDensity(p); });
             })
        .def("cumulative",
             [](const SeriesJointModel& model, const DoubleArray& points) {
                 // Tested before the points are looked at, so a model with too many variables is
                 // refused whatever the points are. The message spells the limit out in words and
                 // has to follow cumulativeLimit.
                 if (model.variableCount > SeriesJointModel::cumulativeLimit) {
                     throw py::value_error(
                         "the joint distribution function is for three variables or fewer");
                 }
                 checkedPoints(points, model.variableCount, "points");
                 return rowwise(points, model.variableCount,
                                [&model](const double* p) { return model.cumulative(p); });
             })
        .def("conditional_log_density", conditionalOver(&SeriesJointModel::conditionalLogDensity),
             py::arg("k"), py::arg("given"), py::arg("values"))
        .def("conditional_cdf", conditionalOver(&SeriesJointModel::conditionalCdf),
             py::arg("k"), py::arg("given"), py::arg("values"))
        .def("conditional_quantile", conditionalOver(&SeriesJointModel::conditionalQuantile),
             py::arg("k"), py::arg("given"), py::arg("probabilities"))
        .def("draw", &drawRows<SeriesJointModel>);
}

}  // namespace ostrel::binding
