// ostrel._core: the entry points of the ostrel package. Unlike _getpdf they take
// the run's settings, report every finished pass and keep a fit whole. Inputs
// are copied into C++ values before the interpreter lock is released.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/InputParameters.hpp"
#include "config/Interruption.hpp"
#include "engine/MinimizeScore.hpp"
#include "module/fitSample.hpp"
#include "module/runEstimation.hpp"
#include "module/sampleMatrix.hpp"
#include "preparation/InputData.hpp"
#include "preparation/SampleRange.hpp"
#include "results/FittedDensity.hpp"

namespace py = pybind11;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

const char* outcomeName(ostrel::SearchOutcome outcome) {
    switch (outcome) {
        case ostrel::SearchOutcome::passed:
            return "passed";
        case ostrel::SearchOutcome::partitionWasSample:
            return "sample failed";
        case ostrel::SearchOutcome::multiplierLimit:
            return "multiplier limit";
        case ostrel::SearchOutcome::stagnated:
            return "stagnated";
        case ostrel::SearchOutcome::notRun:
            break;
    }
    return "not run";
}

// Checks for Ctrl-C while the interpreter lock is released: the check takes
// the lock for a moment, and a pending KeyboardInterrupt stops the run there
// (the exception carries it back to Python once the lock is held again).
void checkSignals() {
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

py::array_t<double> toArray(const std::vector<double>& values) {
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

// Applies f to every element of an array of any shape, without the lock.
template <typename F>
py::array_t<double> elementwise(const DoubleArray& x, F f) {
    py::array_t<double> result(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
    const double* in = x.data();
    double* out = result.mutable_data();
    const py::ssize_t count = x.size();
    {
        py::gil_scoped_release release;
        const ostrel::Interruption interruption(checkSignals);
        for (py::ssize_t i = 0; i < count; ++i) {
            if ((i & 4095) == 4095) {
                ostrel::Interruption::poll();
            }
            out[i] = f(in[i]);
        }
    }
    return result;
}

ostrel::FittedDensity fit(const DoubleArray& values, const ostrel::InputParameters& parameters) {
    if (values.ndim() != 1) {
        throw py::value_error("sample must be one-dimensional, got " +
                              std::to_string(values.ndim()) + " dimensions");
    }
    // The same checks as a one-column estimation, so both reject the same samples.
    ostrel::checkEstimationArguments(values.data(), values.size(), 1, 2);
    ostrel::checkInputParameters(parameters);
    std::vector<double> copy(values.data(), values.data() + values.size());
    py::gil_scoped_release release;
    const ostrel::Interruption interruption(checkSignals);
    return ostrel::fitSample(std::move(copy), parameters);
}

py::tuple estimate(const ostrel::binding::SampleMatrix& samples, std::int64_t gridCount,
                   const ostrel::InputParameters& parameters,
                   const std::function<void()>& onPassFinished) {
    const auto checked = ostrel::binding::checkSamples(samples, gridCount);
    const std::int64_t rows = checked.rows;
    const std::int64_t columns = checked.columns;
    const ostrel::EstimationSize size = checked.size;
    ostrel::checkInputParameters(parameters);
    std::vector<double> data(samples.data(), samples.data() + samples.size());
    std::vector<double> coordinates(static_cast<std::size_t>(size.coordinateCount));
    std::vector<double> joint(static_cast<std::size_t>(size.jointCount));

    // The callback runs Python code: it takes the lock for its call, and a
    // pending Ctrl-C ends the run there.
    std::function<void()> report;
    if (onPassFinished) {
        report = [&onPassFinished]() {
            py::gil_scoped_acquire acquire;
            onPassFinished();
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        };
    }
    {
        py::gil_scoped_release release;
        const ostrel::Interruption interruption(checkSignals);
        ostrel::runEstimation(data.data(), static_cast<std::int32_t>(rows),
                              static_cast<std::int32_t>(columns),
                              static_cast<std::int32_t>(gridCount), parameters, report,
                              coordinates.data(), joint.data());
    }
    py::array_t<double> coordinateArray = toArray(coordinates);
    coordinateArray.resize({static_cast<py::ssize_t>(columns), static_cast<py::ssize_t>(gridCount)});
    return py::make_tuple(coordinateArray, toArray(joint));
}

// Why a fit could not represent the range of this sample (empty when it can),
// as the core words it: for samples the package may centre before fitting.
std::string rangeProblem(const DoubleArray& values, const ostrel::InputParameters& parameters) {
    if (values.ndim() != 1 || values.size() < 5) {
        return std::string();
    }
    ostrel::InputData prepared(parameters);
    prepared.sortedSample.assign(values.data(), values.data() + values.size());
    py::gil_scoped_release release;
    std::vector<double>& sorted = prepared.sortedSample;
    std::sort(sorted.begin(), sorted.end());
    if (!(sorted.front() < sorted.back())) {
        return std::string();
    }
    prepared.setBoundaries();
    return ostrel::SampleRange(prepared.leftBoundary, prepared.rightBoundary).problem();
}

void bindParameters(py::module_& m) {
    using P = ostrel::InputParameters;
    py::class_<P>(m, "Parameters", "Settings of a run; defaults as in _ostrel._getpdf.")
        .def(py::init<>())
        .def_readwrite("minimumConfidence", &P::minimumConfidence)
        .def_readwrite("startingPartition", &P::startingPartition)
        .def_readwrite("maxLagrange", &P::maxLagrange)
        .def_readwrite("initialLagrange", &P::initialLagrange)
        .def_readwrite("maxStagnantAdditions", &P::maxStagnantAdditions)
        .def_readwrite("outlierFactor", &P::outlierFactor)
        .def_readwrite("relativeImprovementTolerance", &P::relativeImprovementTolerance)
        .def_readwrite("initialStepSize", &P::initialStepSize)
        .def_readwrite("minimumStepSize", &P::minimumStepSize)
        .def_readwrite("stepSizeDivisor", &P::stepSizeDivisor)
        .def_readwrite("attemptsPerStepSize", &P::attemptsPerStepSize)
        .def("check", &ostrel::checkInputParameters, "Raise ValueError for an unusable value.");
}

void bindFittedDensity(py::module_& m) {
    using F = ostrel::FittedDensity;
    py::class_<F>(m, "FittedDensity", "One finished fit, evaluated in data units.")
        .def_readonly("left_boundary", &F::leftBoundary)
        .def_readonly("right_boundary", &F::rightBoundary)
        .def_property_readonly("multipliers", [](const F& f) { return toArray(f.multipliers); })
        .def_property_readonly("plot_points", [](const F& f) { return toArray(f.plotPoints); })
        .def_property_readonly("plot_steps", [](const F& f) { return toArray(f.plotSteps); })
        .def_property_readonly("plot_density", [](const F& f) { return toArray(f.plotDensity); })
        .def_property_readonly("plot_cdf", [](const F& f) { return toArray(f.plotCdf); })
        .def_readonly("total", &F::total)
        .def_readonly("values_kept", &F::valuesKept)
        .def_readonly("values_dropped", &F::valuesDropped)
        .def_property_readonly("outcome", [](const F& f) { return outcomeName(f.outcome); })
        .def_readonly("evaluation_count", &F::evaluationCount)
        .def_readonly("final_score", &F::finalScore)
        .def_readonly("threshold", &F::threshold)
        .def("density",
             [](const F& f, const DoubleArray& x) {
                 return elementwise(x, [&f](double v) { return f.density(v); });
             })
        .def("log_density",
             [](const F& f, const DoubleArray& x) {
                 return elementwise(x, [&f](double v) { return f.logDensity(v); });
             })
        .def("cdf",
             [](const F& f, const DoubleArray& x) {
                 return elementwise(x, [&f](double v) { return f.cdf(v); });
             })
        .def("quantile", [](const F& f, const DoubleArray& p) {
            return elementwise(p, [&f](double v) { return f.quantile(v); });
        });
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Entry points of the ostrel package into the C++ core.";
    bindParameters(m);
    bindFittedDensity(m);
    m.def("fit", &fit, py::arg("sample"), py::arg("parameters"),
          "Fit the density of one sample.");
    m.def("range_problem", &rangeProblem, py::arg("sample"), py::arg("parameters"),
          "Why a fit cannot represent the widened range of a finite one-dimensional sample\n"
          "of five or more distinct values, or an empty string when it can.");
    m.def("estimate", &estimate, py::arg("samples"), py::arg("grid_count"), py::arg("parameters"),
          py::arg("on_pass_finished") = nullptr,
          "Joint density of the columns of samples on a grid of grid_count points per column.\n"
          "Returns (coordinates with shape (d, K), flat joint density of K**d values).");
}
