// The _ostrel extension: converts the Python arguments of _getpdf, checks them,
// and hands raw buffers to the core. Everything that touches Python lives here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "config/Interruption.hpp"
#include "module/runEstimation.hpp"
#include "module/sampleMatrix.hpp"

namespace py = pybind11;

namespace {

using ostrel::binding::SampleMatrix;

// An output array must receive the results in the caller's own memory: a
// converted temporary would let the call succeed with nothing written.
double* outputBuffer(const py::object& argument, const char* name, std::int64_t needed,
                     const char* neededText) {
    if (!py::isinstance<py::array>(argument)) {
        throw py::type_error(std::string(name) + " must be a numpy.ndarray of float64, got " +
                             std::string(py::str(py::type::of(argument).attr("__name__"))));
    }
    auto array = py::reinterpret_borrow<py::array>(argument);
    if (!py::isinstance<py::array_t<double>>(array)) {
        throw py::type_error(std::string(name) + " must have dtype float64, got " +
                             std::string(py::str(array.dtype())));
    }
    if (!array.writeable()) {
        throw py::type_error(std::string(name) + " must be writable, got a read-only array");
    }
    if ((array.flags() & (py::array::c_style | py::array::f_style)) == 0) {
        throw py::type_error(std::string(name) +
                             " must be contiguous in C or Fortran order, got a strided view");
    }
    if (array.size() < needed) {
        throw py::value_error(std::string(name) + " has " + std::to_string(array.size()) +
                              " elements, needs at least " + neededText + " = " +
                              std::to_string(needed));
    }
    return static_cast<double*>(array.mutable_data());
}

// Any array-like that NumPy can turn into float64 numbers, converted as the
// sample matrix always was; anything else is a TypeError that names its type.
SampleMatrix sampleMatrix(const py::object& samples) {
    const auto refuse = [&samples](const std::string& why) {
        return py::type_error(
            "samples must be a two-dimensional array of real numbers, got " +
            std::string(py::str(py::type::of(samples).attr("__name__"))) + why);
    };
    if (samples.is_none()) {
        throw refuse("");
    }
    try {
        return SampleMatrix(samples);
    } catch (const py::error_already_set& conversion) {
        throw refuse(std::string(" (") + conversion.what() + ")");
    }
}

void getpdf(const py::object& samplesArgument, std::int64_t gridCount, int /*verbose*/,
            const py::object& coordinates, const py::object& jointDensity) {
    const SampleMatrix samples = sampleMatrix(samplesArgument);
    const auto checked = ostrel::binding::checkSamples(samples, gridCount);
    double* coordinatesOut = outputBuffer(coordinates, "coordinates",
                                          checked.size.coordinateCount, "columns * gridCount");
    double* jointOut =
        outputBuffer(jointDensity, "jointDensity", checked.size.jointCount, "gridCount ** columns");
    // The call keeps the interpreter lock, so a pending Ctrl-C can be looked
    // for directly; it ends the run before anything is written to the outputs.
    const ostrel::Interruption interruption([]() {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    });
    ostrel::runEstimation(samples.data(), static_cast<std::int32_t>(checked.rows),
                          static_cast<std::int32_t>(checked.columns),
                          static_cast<std::int32_t>(gridCount),
                          coordinatesOut, jointOut);
}

}  // namespace

PYBIND11_MODULE(_ostrel, m) {
    m.def("_getpdf", &getpdf);
    m.attr("__version__") = "dev";
}
