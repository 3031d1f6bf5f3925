// ostrel._core: the entry points of the ostrel package. Unlike _getpdf they take
// the run's settings, report every finished pass and keep a fit whole.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "config/InputParameters.hpp"
#include "config/Interruption.hpp"
#include "config/OutputControl.hpp"
#include "engine/search/MinimizeScore.hpp"
#include "module/arrays.hpp"
#include "module/fitSample.hpp"
#include "module/methodNames.hpp"
#include "module/model_bindings.hpp"
#include "module/runEstimation.hpp"
#include "module/sampleMatrix.hpp"
#include "module/workerCount.hpp"
#include "preparation/AscendingSort.hpp"
#include "preparation/BinnedSample.hpp"
#include "preparation/InputData.hpp"
#include "preparation/SampleRange.hpp"
#include "results/FittedDensity.hpp"
#include "results/FittedDensityState.hpp"

namespace py = pybind11;

// Every entry point copies its inputs into C++ values before it releases the
// interpreter lock.

namespace {

using ostrel::binding::checkSignals;

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The switch has no default label, so a compiler can warn when a new enumerator lacks a name. The
// strings are part of the saved state as well as the Python property: outcomeFromName compares
// against them, so changing one makes states stored under the old word unreadable.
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
        case ostrel::SearchOutcome::belowThreshold:
            return "below threshold";
        case ostrel::SearchOutcome::notRun:
            // Leaves the switch for the shared return below, which also covers a value outside the
            // enumeration.
            break;
    }
    return "not run";
}

py::array_t<double> toArray(const std::vector<double>& values) {
    // Given a pointer but no owner object, the array constructor copies the values, so the result
    // stays valid after the vector is gone. It creates a Python object, so the interpreter lock
    // must be held.
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

// Applies f to every element of an array of any shape, without the lock.
template <typename F>
py::array_t<double> elementwise(const DoubleArray& x, F f) {
    // The result takes the input's shape, so a zero-dimensional input gives a zero-dimensional
    // result and an empty one an empty result. Both arrays are contiguous in C order, which is why
    // one flat index addresses the same element in each.
    py::array_t<double> result(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
    const double* in = x.data();
    double* out = result.mutable_data();
    const py::ssize_t count = x.size();
    {
        // From here to the end of the block f runs without the lock, so it must not touch Python
        // objects. The two raw pointers were taken beforehand for the same reason.
        py::gil_scoped_release release;
        const ostrel::Interruption interruption(checkSignals);
        for (py::ssize_t i = 0; i < count; ++i) {
            // True at i = 4095, 8191 and so on, once per 4096 elements, which keeps the cost of
            // the check small beside cheap evaluations. An array of fewer than 4096 elements is
            // finished without a poll.
            if ((i & 4095) == 4095) {
                ostrel::Interruption::poll();
            }
            out[i] = f(in[i]);
        }
    }
    return result;
}

// Collects the core's console lines of the calling thread while it lives,
// whatever way the computation ends.
class MessageCapture {
public:
    // The address of lines is handed out while previous is being initialised, so lines must stay
    // declared before previous: members are constructed in declaration order. An inactive capture
    // leaves the current message target as it is.
    explicit MessageCapture(bool active)
        : previous(active ? ostrel::OutputControl::captureInto(&lines) : nullptr), active(active) {}
    // The output control holds the address of this object's lines, and the destructor puts the
    // former target back; a copy would have lines that nothing writes to and would restore the
    // target a second time.
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;
    ~MessageCapture() {
        if (active) {
            // Restoring the saved target instead of clearing it lets captures nest, provided they
            // end in the reverse order of their creation. It also runs during unwinding, so no
            // pointer to the dying lines stays behind after an exception.
            ostrel::OutputControl::captureInto(previous);
        }
    }
    // Appends the lines, without their line ends, to a Python list (GIL held).
    void deliver(const py::object& target) const {
        if (!active) {
            return;
        }
        // The borrow does no type check of its own. It relies on wantsMessages having accepted the
        // same object, since capturing is active only when that returned true.
        py::list list = py::reinterpret_borrow<py::list>(target);
        // Each line is taken by value because the method is const and the trimming changes the
        // text. All trailing newlines go, so "a\n\n" is delivered as "a", and a lone "\n" still
        // adds an empty string.
        for (std::string line : lines) {
            while (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            list.append(py::str(line));
        }
    }

private:
    std::vector<std::string> lines;
    std::vector<std::string>* previous;
    bool active;
};

// A large fit's passes free several megabytes that the allocator would keep
// for later use; the copy of the sample that the caller keeps, made next,
// would then count on top of them. They are handed back to the system at
// once (a fraction of a millisecond against a fit of tens).
bool releasesFreedMemory(std::size_t count) {
#if defined(__GLIBC__)
    // 2^20 = 1048576 values, which is 8 MiB of doubles. A sample of 1000000 values is therefore
    // still below the limit and one of 1048576 reaches it.
    constexpr std::size_t releaseFrom = std::size_t{1} << 20;
    return count >= releaseFrom;
#else
    static_cast<void>(count);
    return false;
#endif
}

// Shares its condition with the choice of copy time in fit, so the two cannot disagree about which
// samples count as large. Outside glibc it does nothing.
void releaseFreedMemory(std::size_t count) {
#if defined(__GLIBC__)
    if (releasesFreedMemory(count)) {
        malloc_trim(0);
    }
#else
    static_cast<void>(count);
#endif
}

// Decides whether console lines are collected and rejects a wrong type early, while the lock is
// held and before any computing, so that a long fit does not end in a type error.
bool wantsMessages(const py::object& messages) {
    if (messages.is_none()) {
        return false;
    }
    if (!py::isinstance<py::list>(messages)) {
        throw py::type_error("messages must be a list or None, got " +
                             std::string(py::str(py::type::of(messages).attr("__name__"))));
    }
    return true;
}

// The array type guarantees contiguous doubles in C order, so data() with a count describes the
// whole sample. An integer or strided input arrives as a converted temporary that lives as long as
// the call.
py::object fit(const DoubleArray& values, const ostrel::InputParameters& parameters,
               const std::string& methodText, const py::object& messages,
               const std::optional<DoubleArray>& weights, bool keepCopy) {
    const ostrel::FitMethod method = ostrel::binding::methodFromName(methodText);
    if (values.ndim() != 1) {
        throw py::value_error("sample must be one-dimensional, got " +
                              std::to_string(values.ndim()) + " dimensions");
    }
    // The same checks as a one-column estimation, so both reject the same samples.
    ostrel::checkEstimationArguments(values.data(), values.size(), 1, 2);
    // The settings are checked before the sample is compared with the bounds they contain. All
    // these checks run before the lock is released and before the copy is allocated.
    ostrel::checkInputParameters(parameters);
    ostrel::checkWithinBounds(values.data(), values.size(), parameters);
    // The size comparison alone would let a two-dimensional array with the right number of entries
    // through, so the dimension is tested too.
    if (weights && (weights->ndim() != 1 || weights->size() != values.size())) {
        throw py::value_error("weights must be one-dimensional with one weight per value (" +
                              std::to_string(values.size()) + "), got shape of " +
                              std::to_string(weights->size()) + " entries in " +
                              std::to_string(weights->ndim()) + " dimensions");
    }
    const bool collect = wantsMessages(messages);
    const auto count = static_cast<std::size_t>(values.size());
    // The copy the caller keeps: made during the fit, on a core the fit
    // leaves idle, unless the freed memory is handed back after the fit
    // (a large sample), when it is made after that, so that it does not
    // count on top of what the fit freed.
    double* copyData = nullptr;
    py::object copy = py::none();
    if (keepCopy) {
        // Left uninitialised: the core fills it without the interpreter lock,
        // and the pages are first touched by the thread that fills them.
        py::array_t<double> kept(static_cast<py::ssize_t>(count));
        // The raw pointer stays valid after the move below, because the move passes on the
        // reference to the array and not its buffer. It stays null without keepCopy, and that null
        // later tells both the fit and the copy step that no copy is wanted.
        copyData = kept.mutable_data();
        copy = std::move(kept);
    }
    // Evaluated before the fit because it decides whether the fit gets the copy's buffer. Where
    // freed memory is not handed back it is false for every size.
    const bool copyAfter = releasesFreedMemory(count);
    // The direct fit reads the array in place (the caller's array outlives
    // the call); the others sort a copy, as does a weighted fit.
    std::optional<ostrel::FittedDensity> result;
    {
        py::gil_scoped_release release;
        // Installed after the lock is released, since checkSignals takes the lock itself. The
        // exception it throws on Ctrl-C unwinds this block in reverse order: the capture ends, the
        // interruption check goes, and the lock is held again before Python sees the error.
        const ostrel::Interruption interruption(checkSignals);
        MessageCapture capture(collect);
        // The weighted fit is given no buffer for the copy, so for any sample size that copy is
        // left to the step after the fit.
        if (weights) {
            result.emplace(ostrel::fitWeightedSample(values.data(), weights->data(), count,
                                                     parameters, method));
        } else {
            result.emplace(ostrel::fitSample(values.data(), count, parameters, method,
                                             copyAfter ? nullptr : copyData));
        }
        // Must come before the copy below: the freed pages go back first, and only then are the
        // pages of the caller's copy touched, which keeps the peak memory down.
        releaseFreedMemory(count);
        // Covers just the cases in which the fit was not given the buffer. For 1000 unweighted
        // values the fit has filled it already; for 1000 weighted values, or two million of either
        // kind, it is filled here.
        if (copyData != nullptr && (copyAfter || weights)) {
            std::copy(values.data(), values.data() + count, copyData);
        }
        // Appending to a Python list needs the lock, while the capture has to be read before it
        // leaves the block. An exception from the fit skips this step, so the list then receives
        // nothing.
        py::gil_scoped_acquire acquire;
        capture.deliver(messages);
    }
    // Runs after the block has ended, with the lock held again. The result is moved into the
    // Python object, so its vectors are not copied.
    py::object fitted = py::cast(std::move(*result));
    if (keepCopy) {
        return py::make_tuple(fitted, copy);
    }
    return fitted;
}

// Works in three stages: all checks and allocations with the lock held, the run on plain C++
// buffers without it, then the conversion of those buffers to arrays. Nothing is returned unless
// the run completes.
py::tuple estimate(const ostrel::binding::SampleMatrix& samples, std::int64_t gridCount,
                   const ostrel::InputParameters& parameters,
                   const std::function<void()>& onPassFinished, const py::object& messages,
                   std::int64_t workers) {
    // The sizes come from this check, so it has to precede the allocations. The joint density
    // grows as gridCount to the power of columns: 50 points for 4 columns already make 6250000
    // values, or 50 MB.
    const auto checked = ostrel::binding::checkSamples(samples, gridCount);
    const std::int64_t rows = checked.rows;
    const std::int64_t columns = checked.columns;
    const ostrel::EstimationSize size = checked.size;
    ostrel::checkInputParameters(parameters);
    ostrel::checkWithinBounds(samples.data(), samples.size(), parameters);
    const bool collect = wantsMessages(messages);
    const std::int32_t threads = ostrel::binding::checkedWorkers(workers);
    // The run uses this private copy, so Python code that changes the caller's array while the
    // lock is released, the callback included, cannot alter the data under it.
    std::vector<double> data(samples.data(), samples.data() + samples.size());
    std::vector<double> coordinates(static_cast<std::size_t>(size.coordinateCount));
    std::vector<double> points(static_cast<std::size_t>(size.coordinateCount));
    std::vector<double> joint(static_cast<std::size_t>(size.jointCount));

    // The callback runs Python code, on this thread only: it takes the lock
    // for its call, and a pending Ctrl-C ends the run there.
    std::function<void()> report;
    // A None from Python arrives as an empty function. The report then stays empty too, instead of
    // becoming a wrapper around a call that would throw.
    if (onPassFinished) {
        // Capturing by reference is enough because the argument outlives the run. An exception
        // raised in the callback travels through the run and out of estimate, so a callback can
        // also be used to stop it.
        report = [&onPassFinished]() {
            py::gil_scoped_acquire acquire;
            onPassFinished();
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        };
    }
    std::int64_t emptyCells = 0;
    {
        py::gil_scoped_release release;
        const ostrel::Interruption interruption(checkSignals);
        MessageCapture capture(collect);
        ostrel::runEstimation(data.data(), static_cast<std::int32_t>(rows),
                              static_cast<std::int32_t>(columns),
                              static_cast<std::int32_t>(gridCount), parameters, report,
                              coordinates.data(), joint.data(), points.data(), threads,
                              &emptyCells, true);
        // The lines are delivered once, after the whole run, and not pass by pass; a run ended by
        // an exception delivers none.
        py::gil_scoped_acquire acquire;
        capture.deliver(messages);
    }
    // The flat buffers hold one column's points after another, so the reshaping only relabels
    // them: 3 columns on a grid of 50 turn 150 values into shape (3, 50), with row 0 belonging to
    // the first column.
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(columns),
                                         static_cast<py::ssize_t>(gridCount)};
    py::array_t<double> coordinateArray = toArray(coordinates);
    coordinateArray.resize(shape);
    py::array_t<double> pointArray = toArray(points);
    pointArray.resize(shape);
    // The joint density stays flat. With 3 columns and a grid of 50 it has 125000 entries.
    return py::make_tuple(coordinateArray, toArray(joint), pointArray, emptyCells);
}

// Every field a FittedDensity is rebuilt from, with the name it has in
// Python: pickling, copying and ostrel's save files all go through this list,
// so a field added to FittedDensityState needs one line here and nothing else.
template <typename State, typename Visitor>
void visitState(State& state, Visitor&& visit) {
    // The state type is a template parameter so that one list serves both directions: writing
    // passes a const state, reading a mutable one whose fields are assigned through the reference.
    // The strings are the stored keys, so renaming one makes existing states fail as missing a
    // field.
    visit("left_boundary", state.leftBoundary);
    visit("right_boundary", state.rightBoundary);
    visit("multipliers", state.multipliers);
    visit("plot_steps", state.plotSteps);
    visit("values_kept", state.valuesKept);
    visit("values_dropped", state.valuesDropped);
    visit("outcome", state.outcome);
    visit("evaluation_count", state.evaluationCount);
    visit("final_score", state.finalScore);
    visit("threshold", state.threshold);
    visit("method", state.method);
    visit("newton_steps", state.newtonSteps);
    visit("guard_acted", state.guardActed);
    visit("warped", state.warped);
    visit("warp_centre", state.warpCentre);
    visit("warp_scale", state.warpScale);
    visit("warp_tail_share", state.warpTailShare);
    visit("fit_left", state.fitLeft);
    visit("fit_right", state.fitRight);
    visit("mixture_weights", state.mixtureWeights);
    visit("mixture_components", state.mixtureComponents);
    visit("rounding_step", state.roundingStep);
}

// Inverts outcomeName by trying each outcome, so the words themselves are written down in one
// place only. A new outcome has to join this list as well, or a state holding it can be written
// but not read back.
ostrel::SearchOutcome outcomeFromName(const std::string& name) {
    for (const auto outcome :
         {ostrel::SearchOutcome::passed, ostrel::SearchOutcome::partitionWasSample,
          ostrel::SearchOutcome::multiplierLimit, ostrel::SearchOutcome::stagnated,
          ostrel::SearchOutcome::belowThreshold, ostrel::SearchOutcome::notRun}) {
        if (name == outcomeName(outcome)) {
            return outcome;
        }
    }
    throw py::value_error("fitted density state: outcome " + name + " is not known");
}

// The lambda chooses the Python form from each field's C++ type, and stateFromDict makes the
// matching choice when reading. A field of a new kind needs a branch in both.
py::dict stateToDict(const ostrel::FittedDensity& fitted) {
    const ostrel::FittedDensityState state = fitted.state();
    py::dict result;
    visitState(state, [&result](const char* name, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // Vectors become float64 arrays, which pass the reader's test for floating-point kind even
        // when they are empty.
        if constexpr (std::is_same_v<T, std::vector<double>>) {
            result[name] = toArray(value);
        } else if constexpr (std::is_same_v<T, ostrel::SearchOutcome>) {
            result[name] = outcomeName(value);
        } else if constexpr (std::is_same_v<T, ostrel::FitMethod>) {
            result[name] = ostrel::binding::methodName(value);
        } else {
            // Leaves bool, double and the integer fields to the standard conversions, which give a
            // Python bool, float and int, the very types the reader insists on.
            result[name] = value;
        }
    });
    return result;
}

// Strict: a double must be a Python float, a count an int (not a bool), a
// list a one-dimensional sequence of floats; a missing or unknown key is an
// error too, so that nothing is guessed.
ostrel::FittedDensityState stateFromDict(const py::object& source) {
    if (!py::isinstance<py::dict>(source)) {
        throw py::type_error("fitted density state must be a dict, got " +
                             std::string(py::str(py::type::of(source).attr("__name__"))));
    }
    py::dict dict = py::reinterpret_borrow<py::dict>(source);
    // States from before the small-sample mixture have no mixture fields:
    // they hold one series.
    if (!dict.contains("mixture_weights") && !dict.contains("mixture_components")) {
        dict = py::dict(dict);
        dict["mixture_weights"] = py::array_t<double>(0);
        dict["mixture_components"] = py::array_t<double>(0);
    }
    // States from before rounded samples were told apart were fitted as
    // continuous.
    if (!dict.contains("rounding_step")) {
        dict = py::dict(dict);
        dict["rounding_step"] = 0.0;
    }
    ostrel::FittedDensityState state;
    // Counts the fields that were found, for the comparison with the size of the dict after the
    // visit.
    py::ssize_t known = 0;
    visitState(state, [&dict, &known](const char* name, auto& value) {
        using T = std::decay_t<decltype(value)>;
        if (!dict.contains(name)) {
            throw py::value_error(std::string("fitted density state: field ") + name +
                                  " is missing");
        }
        ++known;
        // The error prefix is built before the type is looked at, so every branch can name the
        // offending field.
        const py::object item = dict[name];
        const std::string wrong = std::string("fitted density state: field ") + name + " must be ";
        if constexpr (std::is_same_v<T, std::vector<double>>) {
            if (py::isinstance<py::str>(item) || py::isinstance<py::bytes>(item)) {
                throw py::value_error(wrong + "a list of floats");
            }
            py::array array;
            try {
                array = py::array::ensure(item);
            } catch (const py::error_already_set&) {
                throw py::value_error(wrong + "a list of floats");
            }
            // A failed conversion can also show up as an empty handle, which is tested first
            // because the other two tests would use it. The kind test refuses [1, 2], which NumPy
            // makes an integer array, and accepts [1.0, 2.0] as well as an empty list.
            if (!array || array.ndim() != 1 || array.dtype().kind() != 'f') {
                throw py::value_error(wrong + "a one-dimensional list of floats");
            }
            // The kind test also admits other float widths and strided views; this conversion
            // yields contiguous doubles, which the pointer range in the next step requires.
            const auto doubles = py::array_t<double, py::array::c_style | py::array::forcecast>(array);
            value.assign(doubles.data(), doubles.data() + doubles.size());
        } else if constexpr (std::is_same_v<T, ostrel::SearchOutcome>) {
            if (!py::isinstance<py::str>(item)) {
                throw py::value_error(wrong + "a str");
            }
            value = outcomeFromName(item.cast<std::string>());
        } else if constexpr (std::is_same_v<T, ostrel::FitMethod>) {
            if (!py::isinstance<py::str>(item)) {
                throw py::value_error(wrong + "a str");
            }
            value = ostrel::binding::methodFromName(item.cast<std::string>());
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!PyBool_Check(item.ptr())) {
                throw py::value_error(wrong + "a bool");
            }
            value = item.cast<bool>();
        } else if constexpr (std::is_same_v<T, double>) {
            // Accepts subclasses of float, so a numpy.float64 passes, while the int 0 is refused
            // even though it could be converted without loss.
            if (!PyFloat_Check(item.ptr())) {
                throw py::value_error(wrong + "a float");
            }
            value = item.cast<double>();
        } else {
            // A Python bool is a subclass of int, so without the second test True would be read as
            // the count 1.
            if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) {
                throw py::value_error(wrong + "an int");
            }
            // Read in a wider type first so that the range can be tested before narrowing:
            // 2147483648 is reported as an error, where a direct cast could not keep its value.
            const long long wide = item.cast<long long>();
            if (wide < INT32_MIN || wide > INT32_MAX) {
                throw py::value_error(wrong + "a 32-bit int");
            }
            value = static_cast<T>(wide);
        }
    });
    // Every listed field has been found by now, since a missing one throws, so a different size
    // can only mean extra keys. The list has 22 fields; a dict of 23 entries that contains them
    // all is refused here.
    if (static_cast<py::ssize_t>(py::len(dict)) != known) {
        throw py::value_error("fitted density state: it holds fields this version does not know");
    }
    return state;
}

// Checks in two stages: stateFromDict settles keys and types, then the constructor can still
// refuse the values. Its invalid_argument is passed on as a ValueError, so both kinds of damage
// look alike to the caller of from_state and to unpickling.
ostrel::FittedDensity densityFromState(const py::object& source) {
    const ostrel::FittedDensityState state = stateFromDict(source);
    try {
        return ostrel::FittedDensity(state);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
}

// Why a fit could not represent the range of this sample (empty when it can),
// as the core words it: for samples the package may centre before fitting.
std::string rangeProblem(const DoubleArray& values, const ostrel::InputParameters& parameters) {
    // An empty answer here means that the range was not judged: a sample this small, or of another
    // shape, is left for fit to deal with.
    if (values.ndim() != 1 || values.size() < 5) {
        return std::string();
    }
    ostrel::InputData prepared(parameters);
    prepared.sortedSample.assign(values.data(), values.data() + values.size());
    // Released only after the values have been copied out of the array. The sort and the range
    // test work on that copy alone, so the caller's order is kept.
    py::gil_scoped_release release;
    std::vector<double>& sorted = prepared.sortedSample;
    ostrel::AscendingSort::sort(sorted);
    // After sorting, the ends are the smallest and largest value, so this catches samples whose
    // values are all equal, such as five times 2.0, which span no range to examine.
    if (!(sorted.front() < sorted.back())) {
        return std::string();
    }
    // Needs the sorted sample and has to run before the boundaries are read in the next step.
    prepared.setBoundaries();
    return ostrel::SampleRange(prepared.leftBoundary, prepared.rightBoundary).problem();
}

// Assigning a field from Python checks only its type. Whether the value is usable is tested by
// check, which fit and estimate also apply themselves before they start.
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
        .def_readwrite("lowerBound", &P::lowerBound)
        .def_readwrite("upperBound", &P::upperBound)
        .def("check", &ostrel::checkInputParameters, "Raise ValueError for an unusable value.");
}

// The fields are read-only in Python, and pickling goes through the state dict. The plot points,
// plot density, plot CDF and total are not in that list, so they are not stored but come from
// rebuilding the fit.
void bindFittedDensity(py::module_& m) {
    using F = ostrel::FittedDensity;
    py::class_<F>(m, "FittedDensity", "One finished fit, evaluated in data units.")
        .def(py::pickle([](const F& f) { return stateToDict(f); },
                        [](const py::object& state) { return densityFromState(state); }))
        .def_static("from_state", &densityFromState, py::arg("state"),
                    "Rebuild a fit from the dict that __getstate__ returns; ValueError for a "
                    "damaged one.")
        .def_readonly("left_boundary", &F::leftBoundary)
        .def_readonly("right_boundary", &F::rightBoundary)
        .def_property_readonly("multipliers", [](const F& f) { return toArray(f.multipliers); })
        .def_property_readonly("plot_points", [](const F& f) { return toArray(f.plotPoints); })
        .def_property_readonly("plot_steps", [](const F& f) { return toArray(f.plotSteps); })
        .def_property_readonly("plot_density", [](const F& f) { return toArray(f.plotDensity); })
        .def_property_readonly("plot_cdf", [](const F& f) { return toArray(f.plotCdf); })
        .def_property_readonly("panel_edges", [](const F& f) { return toArray(f.panelEdges()); })
        .def_readonly("total", &F::total)
        .def_readonly("values_kept", &F::valuesKept)
        .def_readonly("values_dropped", &F::valuesDropped)
        .def_property_readonly("outcome", [](const F& f) { return outcomeName(f.outcome); })
        .def_readonly("evaluation_count", &F::evaluationCount)
        .def_readonly("final_score", &F::finalScore)
        .def_readonly("threshold", &F::threshold)
        .def_property_readonly("method", [](const F& f) { return ostrel::binding::methodName(f.method); })
        .def_readonly("newton_steps", &F::newtonSteps)
        .def_readonly("guard_acted", &F::guardActed)
        .def_property_readonly("warped", [](const F& f) { return f.warp.active; })
        .def_readonly("rounding_step", &F::roundingStep)
        .def_property_readonly("warp_centre", [](const F& f) { return f.warp.centre; })
        .def_property_readonly("warp_scale", [](const F& f) { return f.warp.scale; })
        .def("reported_mass", &F::reportedMass,
             "Integral of the density over the support, by quadrature.")
        .def("density",
             [](const F& f, const DoubleArray& x) {
                 // Capturing the fit by reference is sound because Python holds the object for the
                 // length of the call. The evaluation itself runs without the lock, as elementwise
                 // arranges.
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

// The classes are registered before the functions that use them, so that the signatures pybind11
// generates for fit and estimate show Python type names and not C++ ones.
PYBIND11_MODULE(_core, m) {
    m.doc() = "Entry points of the ostrel package into the C++ core.";
    bindParameters(m);
    bindFittedDensity(m);
    ostrel::binding::bindJointModel(m);
    ostrel::binding::bindSeriesModel(m);
    m.def("fit", &fit, py::arg("sample"), py::arg("parameters"), py::arg("method") = "search",
          py::arg("messages") = py::none(), py::arg("weights") = py::none(),
          py::arg("keep_copy") = false,
          "Fit the density of one sample; method is 'direct', 'search', 'refit' or 'fast'.\n"
          "weights (one finite non-negative weight per value, not all zero) weight the\n"
          "likelihood methods' fits.\n"
          "With a list as messages, the core's console lines are appended to it (without\n"
          "line ends) instead of being printed on standard output.\n"
          "With keep_copy, returns (fit, a copy of the sample as given), the copy made\n"
          "while the fit runs where a core is free for it.");
    // Publishes the core's own constant, so Python code can use the same value without keeping a
    // second copy of the number.
    m.attr("direct_fence_widening") = ostrel::BinnedSample::fenceWidening;
    m.def("range_problem", &rangeProblem, py::arg("sample"), py::arg("parameters"),
          "Why a fit cannot represent the widened range of a finite one-dimensional sample\n"
          "of five or more distinct values, or an empty string when it can.");
    m.def("estimate", &estimate, py::arg("samples"), py::arg("grid_count"), py::arg("parameters"),
          py::arg("on_pass_finished") = nullptr, py::arg("messages") = py::none(),
          py::arg("workers") = 1,
          "Joint density of the columns of samples on a grid of grid_count points per column.\n"
          "Returns (coordinates with shape (d, K), flat joint density of K**d values,\n"
          "output points with shape (d, K), number of conditional cells that got no\n"
          "fit of their own); the coordinates are the output points for d <= 2 and the\n"
          "bin centres for d >= 3, as _getpdf reports them.\n"
          "With a list as messages, the core's console lines are appended to it.\n"
          "The fits run on `workers` threads; the results are the same on any number.");
}
