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
#include "module/arrays.hpp"
#include "module/fitSample.hpp"
#include "module/methodNames.hpp"
#include "module/workerCount.hpp"
#include "multivariate/JointModel.hpp"
#include "multivariate/Mixture.hpp"
#include "parallel/WorkerPool.hpp"
#include "results/FittedDensity.hpp"

namespace py = pybind11;

namespace ostrel::binding {

namespace {

// Most fits a model may ask for, cells of all later variables together.
constexpr std::int64_t maximumCells = 1000000;

// The one place the status strings are spelled: statusFromName searches with this function, so
// export and import agree. A new status needs a case here and an entry in that search list;
// without the case it would be reported as "refused", the value after the switch.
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

// Given a pointer and no base object, pybind11 copies the values into memory the array owns, so
// the vector may change or die afterwards. It creates a Python object, so the caller must hold the
// interpreter lock.
template <typename T>
py::array_t<T> vectorArray(const std::vector<T>& values) {
    return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

// The inverse of statusName: it compares the text with the name of each status, so the match is
// exact, case and spaces included. Any other text becomes a Python ValueError.
JointModel::CellStatus statusFromName(const std::string& name) {
    for (const auto status : {JointModel::CellStatus::fitted, JointModel::CellStatus::tooFewRows,
                              JointModel::CellStatus::allEqual, JointModel::CellStatus::refused}) {
        if (name == statusName(status)) {
            return status;
        }
    }
    throw py::value_error("cell_status: " + name + " is not a cell status");
}

// A fitted model rebuilt from the parts its properties give; no fit runs.
// The per-variable cell tables hold variables 1 ... d - 1.
std::unique_ptr<JointModel> modelFromState(
    std::int32_t bins, std::int64_t rows, const std::vector<FittedDensity>& fits,
    std::vector<std::int32_t> fitVariable, std::vector<std::int32_t> fitLevel,
    std::vector<std::int64_t> fitCell, std::vector<std::int32_t> fitRows,
    std::vector<std::vector<double>> binEdges, std::vector<std::vector<std::int32_t>> cellRows,
    const std::vector<std::vector<std::string>>& cellStatus,
    std::vector<std::vector<std::int32_t>> cellFit,
    std::vector<std::vector<std::int32_t>> cellLevel, std::vector<double> fitOffset) {
    // One entry of binEdges per variable, one cell table per variable after the first: edges for 3
    // variables call for 2 tables in each argument. The empty case is split off because 0 - 1
    // would wrap round in an unsigned type.
    const std::size_t later = binEdges.empty() ? 0 : binEdges.size() - 1;
    if (cellRows.size() != later || cellStatus.size() != later || cellFit.size() != later ||
        cellLevel.size() != later) {
        throw py::value_error("cell_rows, cell_status, cell_fit and cell_level must hold one "
                              "list per variable after the first");
    }
    // The parts are gathered here and the model is built from them only at the end, so an
    // exception on the way leaves no half-made model behind.
    JointModel::Stored stored;
    stored.binCount = bins;
    stored.rowCount = rows;
    for (const FittedDensity& fit : fits) {
        // Each fit is copied into its own shared constant object, so the model does not depend on
        // the FittedDensity objects the Python caller passed in.
        stored.fits.push_back(std::make_shared<const FittedDensity>(fit));
    }
    stored.fitVariable = std::move(fitVariable);
    stored.fitLevel = std::move(fitLevel);
    stored.fitCell = std::move(fitCell);
    stored.fitRows = std::move(fitRows);
    stored.fitOffset = std::move(fitOffset);
    stored.binEdges = std::move(binEdges);
    // One NaN or infinity in any variable's edges refuses the whole state with a ValueError.
    for (const auto& edges : stored.binEdges) {
        for (const double edge : edges) {
            if (!std::isfinite(edge)) {
                throw py::value_error("bin_edges must be finite");
            }
        }
    }
    // Entry 0 of each table is variable 0's, which has no cells.
    stored.cellRows.emplace_back();
    stored.cellStatus.emplace_back();
    stored.cellFit.emplace_back();
    stored.cellLevel.emplace_back();
    // Table k of the arguments lands at index k + 1, behind the empty entry just added: with 3
    // variables, cellRows[0] becomes stored.cellRows[1] and cellRows[1] becomes
    // stored.cellRows[2]. The four tables must be filled in step, since cells(k) reads all of them
    // at the same index.
    for (std::size_t k = 0; k < later; ++k) {
        stored.cellRows.push_back(std::move(cellRows[k]));
        stored.cellFit.push_back(std::move(cellFit[k]));
        stored.cellLevel.push_back(std::move(cellLevel[k]));
        std::vector<JointModel::CellStatus> statuses;
        statuses.reserve(cellStatus[k].size());
        // The status names are the only table translated rather than moved; an unknown name throws
        // from statusFromName and ends the rebuild.
        for (const std::string& name : cellStatus[k]) {
            statuses.push_back(statusFromName(name));
        }
        stored.cellStatus.push_back(std::move(statuses));
    }
    return std::make_unique<JointModel>(std::move(stored));
}

// The fit every part of the model is made with. One place to choose how a
// sample is fitted: as it is, or centred where only that lets it be fitted.
JointModel::CentringFitFunction fitFunctionFor(const std::string& name,
                                               const InputParameters& parameters) {
    // The name is resolved once, here, so a wrong one raises its ValueError before any fit starts.
    // The returned function holds its own copies of the parameters and the method, and so can be
    // called after this function's arguments are gone.
    const FitMethod method = methodFromName(name);
    return [parameters, method](std::vector<double> values, double& offset) {
        return fitSampleCentred(std::move(values), parameters, method, offset);
    };
}

// A Mixture method of one value, applied to every element of an array.
auto overArray(double (Mixture::*method)(double) const) {
    // The member pointer is captured by value, so the lambda that pybind11 stores does not refer
    // to this call's argument. Its first parameter is what Python passes as self.
    return [method](const Mixture& mixture, const DoubleArray& values) {
        return elementwise(values, [&mixture, method](double x) { return (mixture.*method)(x); });
    };
}

// A fit's outcome as Python sees it: (FittedDensity or None, refusal, lines,
// offset).
py::tuple outcomeTuple(const JointModel::FitOutcome& outcome) {
    // Writes the four-part form that outcomeFromPython reads back; a change to the order or types
    // of the parts must be made in both.
    py::list lines;
    for (const std::string& line : outcome.lines) {
        lines.append(py::str(line));
    }
    // The outcome shares a constant fit, so Python gets a copy of its own. A null pointer, meaning
    // no fit, becomes None.
    py::object fit = outcome.fit ? py::cast(FittedDensity(*outcome.fit)) : py::none();
    return py::make_tuple(fit, py::str(outcome.refusal), lines, outcome.offset);
}

// The inverse of outcomeTuple, for values that come from arbitrary Python code: each part's type
// is tested before it is cast. A wrong shape or type is a TypeError, an unacceptable offset a
// ValueError. Needs the interpreter lock.
JointModel::FitOutcome outcomeFromPython(const py::handle& item) {
    const char* shape =
        "run_batch must return one (FittedDensity or None, str, list of str[, float offset]) "
        "per sample";
    if (!py::isinstance<py::tuple>(item) && !py::isinstance<py::list>(item)) {
        throw py::type_error(shape);
    }
    const py::sequence parts = py::reinterpret_borrow<py::sequence>(item);
    // The length is tested first, so parts[3] is read only when it exists. The types are strict:
    // the lines must be a list, not a tuple, and the offset must be a Python float, so an integer
    // 0 is refused.
    if ((parts.size() != 3 && parts.size() != 4) || !py::isinstance<py::str>(parts[1]) ||
        !py::isinstance<py::list>(parts[2]) ||
        (parts.size() == 4 && !py::isinstance<py::float_>(parts[3]))) {
        throw py::type_error(shape);
    }
    JointModel::FitOutcome outcome;
    if (!parts[0].is_none()) {
        if (!py::isinstance<FittedDensity>(parts[0])) {
            throw py::type_error(shape);
        }
        // Copies the fit out of the Python object, so that the model can use it without the
        // interpreter lock and whatever Python later does with its own.
        outcome.fit = std::make_shared<const FittedDensity>(parts[0].cast<FittedDensity>());
    }
    outcome.refusal = parts[1].cast<std::string>();
    for (const py::handle line : parts[2]) {
        if (!py::isinstance<py::str>(line)) {
            throw py::type_error(shape);
        }
        outcome.lines.push_back(line.cast<std::string>());
    }
    // A three-part outcome leaves the offset at FitOutcome's default.
    if (parts.size() == 4) {
        outcome.offset = parts[3].cast<double>();
        // An offset only has meaning beside a fit: (None, "reason", [], 0.0) passes, while the
        // same tuple with 2.5 is refused, as is NaN or an infinity with or without a fit.
        if (!std::isfinite(outcome.offset) || (outcome.offset != 0.0 && !outcome.fit)) {
            throw py::value_error("run_batch returned an offset that is not finite, or one "
                                  "for a refused sample");
        }
    }
    return outcome;
}

// Batches handed to a Python callable run_batch(samples, fit_done), which may
// send them anywhere (an executor) and returns one outcome tuple per sample.
JointModel::FitBatch pythonBatch(py::object runBatch) {
    // A std::function copies what it captures whenever it is copied. Holding the callable through
    // a shared_ptr makes that a copy of the pointer, not a change to a Python reference count,
    // which needs the interpreter lock.
    auto shared = std::make_shared<py::object>(std::move(runBatch));
    return [shared](std::vector<std::vector<double>> samples,
                    const std::function<void()>& fitDone) {
        // makeModel gives up the interpreter lock before fitting, so it is taken back here. It
        // comes before every Python object of the batch and is therefore released after all of
        // them are destroyed. The outcomes returned hold no Python objects and may outlive it.
        py::gil_scoped_acquire acquire;
        py::list arrays;
        for (const std::vector<double>& sample : samples) {
            arrays.append(vectorArray(sample));
        }
        // fit_done may outlive this batch in Python; it then does nothing.
        auto current = std::make_shared<const std::function<void()>*>(&fitDone);
        // Two tests: the slot is null once the batch has ended, and the function it points to may
        // itself be empty. The lambda shares ownership of the slot, so the slot exists for as long
        // as Python keeps fit_done.
        py::cpp_function done([current] {
            if (*current != nullptr && **current) {
                (**current)();
            }
        });
        // Clears the slot on every way out, a return or an exception. Without it a late fit_done
        // would follow a pointer to a function that may no longer exist. The lock is still held
        // when this runs, because expire is destroyed before acquire.
        struct Expire {
            std::shared_ptr<const std::function<void()>*> batch;
            ~Expire() { *batch = nullptr; }
        } expire{current};
        // An exception raised by the callable arrives here as py::error_already_set and passes on
        // to the caller of the batch.
        const py::object result = (*shared)(arrays, done);
        // Outcomes are matched to samples by position, so the counts must agree: 3 samples need a
        // list of exactly 3. A tuple or a generator is refused even when it would yield the right
        // number.
        if (!py::isinstance<py::list>(result) || py::len(result) != samples.size()) {
            throw py::type_error("run_batch must return a list of one outcome per sample");
        }
        std::vector<JointModel::FitOutcome> outcomes;
        outcomes.reserve(samples.size());
        for (const py::handle item : result) {
            outcomes.push_back(outcomeFromPython(item));
        }
        return outcomes;
    };
}

// Works in two stages. While the interpreter lock is held, the arguments are checked and the data
// is taken over into C++ vectors; then the lock is released and the model's constructor does the
// fitting. Code added after the release must not touch a Python object without taking the lock
// again.
std::unique_ptr<JointModel> makeModel(const DoubleArray& data, std::int64_t bins,
                                      const InputParameters& parameters, const std::string& method,
                                      const std::function<void(std::int64_t, std::int64_t)>& onFit,
                                      std::int64_t workers, const py::object& runBatch) {
    if (data.ndim() != 2 || data.shape(0) < 1 || data.shape(1) < 1) {
        throw py::value_error("data must have shape (n, d) with n >= 1 and d >= 1");
    }
    const std::int64_t rows = data.shape(0);
    const std::int64_t columns = data.shape(1);
    // Row counts are kept as std::int32_t in the model's tables (fitRows, cellRows), hence the
    // limit on rows.
    if (rows > INT32_MAX || columns > 64) {
        throw py::value_error("data has too many rows or columns");
    }
    if (bins < 1) {
        throw py::value_error("bins must be at least 1, got " + std::to_string(bins));
    }
    const std::int32_t threads = checkedWorkers(workers);
    if (!runBatch.is_none() && !PyCallable_Check(runBatch.ptr())) {
        throw py::type_error("run_batch must be callable or None");
    }
    // Variable k has bins^k cells, so the total is bins + bins^2 + ... + bins^(d-1). With 10 bins,
    // 4 columns need 10 + 100 + 1000 = 1110 cells, while 7 columns reach 1111110 and are refused.
    // Testing inside the loop keeps level at or below maximumCells before each further
    // multiplication, so the product cannot overflow. A single column needs no cells.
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
    // A flat walk over all rows * columns values; their order does not matter, since only
    // finiteness is asked.
    for (py::ssize_t i = 0; i < data.size(); ++i) {
        if (!std::isfinite(data.data()[i])) {
            throw py::value_error("data must be finite");
        }
    }
    checkInputParameters(parameters);
    // Only the pooled branch reads method; with run_batch the callable decides how each sample is
    // fitted. A wrong method name throws here, before the lock is released.
    JointModel::FitBatch batch =
        runBatch.is_none()
            ? JointModel::pooledBatch(
                  fitFunctionFor(method, parameters),
                  std::make_shared<const WorkerPool>(threads, checkSignals))
            : pythonBatch(runBatch);

    // The fits work on these vectors, not on the NumPy array, which other Python threads could
    // change once the lock is released.
    std::vector<std::vector<double>> values = columnsOf(data);
    // The callback runs Python code: it takes the lock for its call, and a
    // pending Ctrl-C ends the fitting there.
    JointModel::Progress report;
    // Passing None from Python gives an empty onFit, and report then stays empty too. The lambda
    // refers to makeModel's own argument, so report must not be called after makeModel returns.
    if (onFit) {
        report = [&onFit](std::int64_t done, std::int64_t total) {
            py::gil_scoped_acquire acquire;
            onFit(done, total);
            // A non-zero result means that a signal handler has raised a Python exception,
            // KeyboardInterrupt by default; error_already_set carries it out through the fitting
            // code.
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        };
    }
    // The lock comes back when this object is destroyed, on return as well as on an exception.
    // Interruption is declared after it and so ends first, while the lock is still released.
    py::gil_scoped_release release;
    // Fits on this thread check for Ctrl-C themselves; the pool's workers
    // are stopped through it.
    const Interruption interruption(checkSignals);
    return std::make_unique<JointModel>(std::move(values), static_cast<std::int32_t>(bins),
                                        std::move(batch), report);
}

}  // namespace

// The FittedDensity objects handed out below are converted by the type's own registration, which
// is why that must come first. fit_outcome returns the tuple that run_batch must give for a
// sample, so a callable can run it elsewhere and pass its results back unchanged.
void bindJointModel(py::module_& m) {
    m.def(
        "fit_outcome",
        [](const DoubleArray& values, const InputParameters& parameters,
           const std::string& method) {
            if (values.ndim() != 1) {
                throw py::value_error("values must be one-dimensional");
            }
            for (py::ssize_t i = 0; i < values.size(); ++i) {
                if (!std::isfinite(values.data()[i])) {
                    throw py::value_error("values must be finite");
                }
            }
            checkInputParameters(parameters);
            JointModel::CentringFitFunction fit = fitFunctionFor(method, parameters);
            // Copied while the lock is held, because the fit runs without it and must not read
            // memory that Python may change or free.
            std::vector<double> copy(values.data(), values.data() + values.size());
            // Declared outside the block so that the lock is held again when outcomeTuple builds
            // Python objects from it.
            JointModel::FitOutcome outcome;
            {
                py::gil_scoped_release release;
                const Interruption interruption(checkSignals);
                outcome = JointModel::outcomeOf(fit, std::move(copy));
            }
            return outcomeTuple(outcome);
        },
        py::arg("values"), py::arg("parameters"), py::arg("method"),
        "One fit of a joint model as a batch makes it: (FittedDensity or None, the reason "
        "the values were refused, the console lines the fit wrote, the round offset the "
        "values were fitted centred on, 0.0 for none).");
    // No constructor is bound, so Python code receives mixtures but cannot create one. The
    // weights, components and offsets are built anew at each access, and changing them leaves the
    // mixture as it was.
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
        .def_property_readonly("offsets", [](const Mixture& x) { return vectorArray(x.offsets); })
        .def_property_readonly("lower_bound", &Mixture::lowerBound)
        .def_property_readonly("upper_bound", &Mixture::upperBound)
        .def("density", overArray(&Mixture::density))
        .def("log_density", overArray(&Mixture::logDensity))
        .def("cdf", overArray(&Mixture::cdf))
        .def("quantile", overArray(&Mixture::quantile))
        .def("draw", [](const Mixture& x, const DoubleArray& uniforms) {
            // uniforms: shape (m, 2), the pick and the value of each draw.
            checkedPoints(uniforms, 2, "uniforms");
            // The lambda reads u[0] and u[1] without a check of its own, so checkedPoints has to
            // run first.
            return rowwise(uniforms, 2, [&x](const double* u) { return x.draw(u[0], u[1]); });
        });

    // A model is fitted by the constructor or rebuilt by from_state. What from_state takes can be
    // read back from the properties, fit(i) for each i below fit_count, and cells(k) for k from 1
    // to variable_count - 1. A part added to the model's state has to be added on both sides.
    py::class_<JointModel>(m, "JointModel",
                           "The joint density of the columns of data as a continuous model.")
        .def(py::init(&makeModel), py::arg("data"), py::arg("bins"), py::arg("parameters"),
             py::arg("method") = "search", py::arg("on_fit_finished") = nullptr,
             py::arg("workers") = 1, py::arg("run_batch") = py::none(),
             "Fits the model; its cell fits run on `workers` threads, or, with run_batch, "
             "each batch of samples goes to run_batch(samples, fit_done), which returns one "
             "fit_outcome tuple per sample.")
        .def_static("from_state", &modelFromState, py::arg("bins"), py::arg("rows"),
                    py::arg("fits"), py::arg("fit_variable"), py::arg("fit_level"),
                    py::arg("fit_cell"), py::arg("fit_rows"), py::arg("bin_edges"),
                    py::arg("cell_rows"), py::arg("cell_status"), py::arg("cell_fit"),
                    py::arg("cell_level"), py::arg("fit_offset") = std::vector<double>(),
                    "The fitted model these parts describe (as its properties and cells(k) "
                    "give them), without fitting; ValueError when they disagree. An empty "
                    "fit_offset stands for no fit centred.")
        .def_readonly("variable_count", &JointModel::variableCount)
        .def_readonly("bin_count", &JointModel::binCount)
        .def_readonly("row_count", &JointModel::rowCount)
        .def_property_readonly("fit_count",
                               [](const JointModel& j) { return j.fits.size(); })
        .def("fit", [](const JointModel& j, std::size_t i) {
                // The index is unsigned: a negative one fails pybind11's conversion with a
                // TypeError and does not count from the end.
                if (i >= j.fits.size()) {
                    throw py::index_error("fit index out of range");
                }
                // A copy, which stays valid after the model is gone.
                return FittedDensity(*j.fits[i]);
            })
        .def_property_readonly("fit_variable",
                               [](const JointModel& j) { return vectorArray(j.fitVariable); })
        .def_property_readonly("fit_level",
                               [](const JointModel& j) { return vectorArray(j.fitLevel); })
        .def_property_readonly("fit_cell", [](const JointModel& j) { return vectorArray(j.fitCell); })
        .def_property_readonly("fit_rows", [](const JointModel& j) { return vectorArray(j.fitRows); })
        .def_property_readonly("fit_offset",
                               [](const JointModel& j) { return vectorArray(j.fitOffset); })
        .def_property_readonly("bin_edges",
                               [](const JointModel& j) {
                                   // A list of separate arrays, since the variables need not have
                                   // equally many edges. It has one entry per variable, the first
                                   // included, as from_state expects.
                                   py::list edges;
                                   for (const auto& e : j.binEdges) {
                                       edges.append(vectorArray(e));
                                   }
                                   return edges;
                               })
        .def("cells",
             [](const JointModel& j, std::int32_t k) {
                 // Variable 0 has no cells, so k starts at 1: a model of 3 variables accepts 1 and
                 // 2, and a model of one variable accepts none.
                 if (k < 1 || k >= j.variableCount) {
                     throw py::index_error("variable index out of range");
                 }
                 const auto index = static_cast<std::size_t>(k);
                 py::list status;
                 for (const auto s : j.cellStatus[index]) {
                     status.append(statusName(s));
                 }
                 // The four parts run in step: position i in each describes the same cell. The
                 // statuses are given as names, the form from_state reads.
                 return py::make_tuple(vectorArray(j.cellRows[index]), status,
                                       vectorArray(j.cellFit[index]),
                                       vectorArray(j.cellLevel[index]));
             },
             py::arg("k"),
             "(rows, status, fit used, its level) of every cell of variable k.")
        .def("density",
             [](const JointModel& j, const DoubleArray& points) {
                 // density receives a bare pointer and no length, so the number of columns must be
                 // checked before the rows are walked.
                 checkedPoints(points, j.variableCount, "points");
                 return rowwise(points, j.variableCount,
                                [&j](const double* p) { return j.density(p); });
             })
        .def("log_density",
             [](const JointModel& j, const DoubleArray& points) {
                 checkedPoints(points, j.variableCount, "points");
                 // Uses the model's own logDensity; taking the logarithm of density's result here
                 // would give minus infinity wherever that result underflows to 0.
                 return rowwise(points, j.variableCount,
                                [&j](const double* p) { return j.logDensity(p); });
             })
        .def("conditional",
             [](const JointModel& j, const DoubleArray& values) {
                 // At least one variable must be given and at least one left over: with 3
                 // variables, 1 or 2 values are accepted. A model of one variable therefore
                 // refuses every call.
                 if (values.ndim() != 1 || values.shape(0) < 1 ||
                     values.shape(0) >= j.variableCount) {
                     throw py::value_error("values must hold between 1 and " +
                                           std::to_string(j.variableCount - 1) + " coordinates");
                 }
                 for (py::ssize_t i = 0; i < values.size(); ++i) {
                     // NaN compares false with every number, so it could not be placed among bin
                     // edges. Infinities are let through, unlike in the data the model is fitted
                     // to.
                     if (std::isnan(values.data()[i])) {
                         throw py::value_error("values must not be NaN");
                     }
                 }
                 // The length of the array tells the model how many coordinates are given, so it
                 // must be passed together with the pointer.
                 return j.conditional(static_cast<std::int32_t>(values.shape(0)), values.data());
             },
             py::arg("values"))
        .def("draw", &drawRows<JointModel>);
}

}  // namespace ostrel::binding
