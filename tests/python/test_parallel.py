"""The joint model, the grid estimate and fit_many give the same bytes on any number of
threads or processes."""

import _thread
import concurrent.futures
import doctest
import hashlib
import math
import os
import pickle
import signal
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import digest_cases
import ostrel
import ostrel.api.many
from ostrel import _core


def joint_bytes(model):
    """Everything a user reads from a joint model, as bytes."""
    parts = [model.evaluate(resolution=15)[1].tobytes()]
    parts.append(model.rvs(200, random_state=4).tobytes())
    parts.append(repr(model.diagnostics).encode())
    for fit in model.marginals:
        parts.append(pickle.dumps(fit._fitted.__getstate__()))
    return hashlib.sha256(b"".join(parts)).hexdigest()


def density_bytes(density):
    grid = np.linspace(*density.support, 101)
    probabilities = np.linspace(0.0, 1.0, 21)
    return pickle.dumps(
        (density.support, density.pdf(grid), density.cdf(grid), density.ppf(probabilities),
         density.sample, repr(density.diagnostics))
    )


@pytest.fixture(scope="module")
def three():
    # 90 rows in 4 x 4 cells: many cells of the third variable have too few
    # rows or fall back to their first variable's bin, so the fall-back chain
    # is part of what must come out the same.
    rng = np.random.default_rng(12)
    x = rng.normal(size=90)
    y = x + rng.normal(size=90)
    z = rng.gamma(2.0, size=90) + y
    return np.column_stack([x, y, z])


@pytest.fixture(scope="module")
def pair():
    rng = np.random.default_rng(8)
    x = rng.normal(size=1500)
    return np.column_stack([x, 0.7 * x + 0.5 * rng.standard_t(3, size=1500)])


@pytest.mark.parametrize(
    "options",
    [
        dict(bins=4),
        dict(bins=4, method="search"),
        dict(bins=3, method="fast", settings=ostrel.Settings(max_multipliers=12)),
    ],
)
def test_workers_give_the_same_model_as_one_thread(three, options):
    serial = ostrel.fit(three, workers=1, **options, model="binned")
    reasons = serial.diagnostics.fell_back_reasons
    assert reasons and any(len(fit.bins) == 1 and fit.variable == 2
                           for fit in serial.diagnostics.fits)
    for workers in (2, 3, 7):
        assert joint_bytes(ostrel.fit(three, workers=workers, **options, model="binned")) == joint_bytes(serial)


def test_workers_and_executors_agree_on_a_larger_symmetric_model(pair):
    serial = ostrel.fit(pair, workers=1, symmetric=True, model="binned")
    expected = joint_bytes(serial)
    assert joint_bytes(ostrel.fit(pair, workers=2, symmetric=True, model="binned")) == expected
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        assert joint_bytes(ostrel.fit(pair, executor=pool, symmetric=True, model="binned")) == expected
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        assert joint_bytes(ostrel.fit(pair, executor=pool, symmetric=True, model="binned")) == expected


def test_a_series_model_is_the_same_on_threads_and_on_processes(pair):
    # The default model: its margins run as jobs on the executor, its factors
    # on the local threads.
    expected = joint_bytes(ostrel.fit(pair, workers=1))
    assert joint_bytes(ostrel.fit(pair, workers=2)) == expected
    progress = []
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        remote = ostrel.fit(pair, executor=pool, progress=lambda d, t: progress.append((d, t)))
    assert remote.model == "series" and joint_bytes(remote) == expected
    assert progress == [(1, 3), (2, 3), (3, 3)]


def test_an_executor_reproduces_the_fall_backs(three):
    progress = []
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        remote = ostrel.fit(three, bins=4, executor=pool,
                            progress=lambda done, total: progress.append((done, total)), model="binned")
    assert joint_bytes(remote) == joint_bytes(ostrel.fit(three, bins=4, workers=1, model="binned"))
    done, totals = zip(*progress)
    assert list(done) == list(range(1, len(progress) + 1)) and totals[-1] == done[-1]


def test_progress_over_threads_counts_every_fit(three):
    calls = []
    ostrel.fit(three, bins=4, workers=2, progress=lambda d, t: calls.append((d, t)), model="binned")
    serial = []
    ostrel.fit(three, bins=4, workers=1, progress=lambda d, t: serial.append((d, t)), model="binned")
    assert [d for d, _ in calls] == list(range(1, len(serial) + 1))
    assert calls[-1] == serial[-1]


def test_ctrl_c_stops_a_parallel_fit_and_the_next_fit_works(pair):
    rng = np.random.default_rng(0)
    # A third of a second of fits on an idle machine. On a loaded one the
    # timer's thread can wake after a whole fit, so the fit is repeated until
    # the interrupt arrives: nearly all of the time is spent inside a fit.
    x = rng.normal(size=1_000_000)
    big = np.column_stack([x, x + rng.normal(size=1_000_000)])
    # interrupt_main does nothing while SIGINT is ignored, as it is in a
    # process that a shell without job control started in the background.
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.1, _thread.interrupt_main)
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            while time.monotonic() - started < 20:
                ostrel.fit(big, bins=100, workers=2, method="search", model="binned")
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, handler)
    # Far less than the whole fit takes: the workers were stopped, not awaited.
    assert time.monotonic() - started < 30
    assert joint_bytes(ostrel.fit(pair, workers=2)) == joint_bytes(ostrel.fit(pair, workers=1))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(workers=0), ValueError, "workers must be at least 1"),
        (dict(workers=2.0), TypeError, "workers must be an int"),
        (dict(workers=True), TypeError, "workers must be an int"),
        (dict(executor=object()), TypeError, "executor must be a concurrent.futures.Executor"),
    ],
)
def test_bad_workers_and_executors_are_refused(pair, kwargs, error, message):
    with pytest.raises(error, match=message):
        ostrel.fit(pair, **kwargs)


def test_workers_are_for_several_variables(pair):
    with pytest.raises(ValueError, match="two or more variables only"):
        ostrel.fit(pair[:, 0], workers=2)


def test_fit_outcome_reports_a_refusal_instead_of_raising():
    parameters = ostrel.Settings()._parameters()
    fit, refusal, lines, offset = _core.fit_outcome(np.arange(20.0), parameters, "refit")
    assert fit is not None and refusal == "" and lines == [] and offset == 0.0
    fit, refusal, lines, offset = _core.fit_outcome(np.ones(3), parameters, "refit")
    assert fit is None and refusal and offset == 0.0


def test_fit_outcome_centres_what_only_centring_lets_it_fit():
    parameters = ostrel.Settings()._parameters()
    values = 1e15 + np.arange(20.0) / 8.0
    fit, refusal, lines, offset = _core.fit_outcome(values, parameters, "refit")
    assert refusal == "" and offset == 1e15
    near, _, _, _ = _core.fit_outcome(values - offset, parameters, "refit")
    assert np.array_equal(fit.multipliers, near.multipliers)


@pytest.mark.parametrize(
    "answer, message",
    [
        (lambda samples: [], "one outcome per sample"),
        (lambda samples: None, "one outcome per sample"),
        (lambda samples: [("fit", "", [])] * len(samples), r"\(FittedDensity or None, str"),
        (lambda samples: [(None, "", [1])] * len(samples), r"\(FittedDensity or None, str"),
        (lambda samples: [(None, "", [], "1")] * len(samples), r"\(FittedDensity or None, str"),
    ],
)
def test_a_batch_runner_that_answers_wrongly_is_refused(three, answer, message):
    parameters = ostrel.Settings()._parameters()
    with pytest.raises(TypeError, match=message):
        _core.JointModel(three, 3, parameters, "fast", None, 1, lambda s, done: answer(s))


@pytest.mark.parametrize("offset", [1.0, math.inf], ids=["for-a-refusal", "infinite"])
def test_a_batch_runner_with_an_impossible_offset_is_refused(three, offset):
    parameters = ostrel.Settings()._parameters()

    def run_batch(samples, fit_done):
        return [(None, "refused", [], offset)] * len(samples)

    with pytest.raises(ValueError, match="offset that is not finite, or one for a refused"):
        _core.JointModel(three, 3, parameters, "fast", None, 1, run_batch)


def test_a_fit_done_kept_past_its_batch_does_nothing(three):
    parameters = ostrel.Settings()._parameters()
    kept, calls = [], []

    def run_batch(samples, fit_done):
        kept.append(fit_done)
        outcomes = [_core.fit_outcome(sample, parameters, "fast") for sample in samples]
        for _ in samples:
            fit_done()
        return outcomes

    _core.JointModel(three, 3, parameters, "fast", lambda d, t: calls.append(d), 1, run_batch)
    count = len(calls)
    for fit_done in kept:
        fit_done()
    assert len(calls) == count and calls == list(range(1, count + 1))


# -- the grid estimate ---------------------------------------------------------


def _floor_columns():
    # The third column is a step function of the second: the cells whose rows
    # share one step print a line naming its value, so the lines' order shows
    # the cells'.
    u = np.array(digest_cases.normals(16, 900))
    x = np.array(digest_cases.normals(15, 900))
    return np.asfortranarray(np.column_stack([u, x, np.floor(1.5 * x)]))


# name -> (samples, K, whether the core prints lines)
GRID_CASES = {
    "step-d2": (lambda: digest_cases._step(n=300, seed=15), 10, True),
    "correlated-d2": (
        lambda: digest_cases.columns("normal", "normal", n=2000, seed=10, mix=0.8), 8, False),
    "floors-d3": (_floor_columns, 8, True),
    # One cell of column 2 holds fewer than 5 rows, which the core reports.
    "mixed-d3": (
        lambda: digest_cases.columns("normal", "exponential", "claw", n=3000, seed=11, mix=0.5),
        4, True),
}


def grid_run(samples, k, workers):
    """Every output byte, console line and progress call of one grid estimate."""
    messages, callers = [], []
    arrays = _core.estimate(samples, k, ostrel.Settings()._parameters(),
                            lambda: callers.append(threading.get_ident()), messages, workers)
    return [np.asarray(a).tobytes() for a in arrays], messages, callers


@pytest.mark.parametrize("name", sorted(GRID_CASES))
def test_grid_estimate_is_the_same_on_any_number_of_threads(name):
    make, k, prints = GRID_CASES[name]
    samples = make()
    d = samples.shape[1]
    outputs, lines, callers = grid_run(samples, k, 1)
    assert bool(lines) == prints
    assert callers == [threading.get_ident()] * (d + sum(k**j for j in range(1, d)))
    for workers in (2, 3):
        assert grid_run(samples, k, workers) == (outputs, lines, callers), workers


def test_estimate_gives_the_same_grid_and_warnings_on_any_number_of_threads():
    samples = _floor_columns()

    def run(workers):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            grid = ostrel.estimate(samples, grid=8, workers=workers)
        return grid.density.tobytes(), [str(w.message) for w in caught]

    serial = run(1)
    assert any("All input data has the same value : -1" in m for m in serial[1])
    assert run(2) == serial
    assert run(None) == serial


@pytest.mark.parametrize(
    "constant, column",
    [pytest.param([2], 2, id="last-column"), pytest.param([1, 2], 1, id="two-columns")],
)
def test_grid_estimate_reports_the_first_column_that_cannot_be_fitted(constant, column):
    samples = digest_cases.columns("normal", "normal", "normal", n=3000, seed=3)
    for v in constant:
        samples[:, v] = 3.0 + v
    for workers in (1, 2, 3):
        calls = []
        with pytest.raises(ValueError, match=rf"^samples: column {column} could not be estimated"):
            _core.estimate(samples, 4, ostrel.Settings()._parameters(),
                           lambda: calls.append(1), None, workers)
        # The passes of the columns before it, as when fitted one by one.
        assert len(calls) == column, workers


@pytest.mark.parametrize(
    "workers, error, message",
    [
        (0, ValueError, "workers must be at least 1"),
        (2.0, TypeError, "workers must be an int or None"),
        (True, TypeError, "workers must be an int or None"),
    ],
)
def test_estimate_refuses_bad_workers_before_any_pass(pair, workers, error, message):
    calls = []
    with pytest.raises(error, match=message):
        ostrel.estimate(pair, grid=4, workers=workers, progress=lambda d, t: calls.append(d))
    assert calls == []


def test_the_core_refuses_a_thread_count_out_of_range(pair):
    for workers in (0, 5000):
        with pytest.raises(ValueError, match="workers must be between 1 and 4096"):
            _core.estimate(np.asfortranarray(pair), 4, ostrel.Settings()._parameters(),
                           None, None, workers)


# -- fit_many ---------------------------------------------------------------


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(21)
    n = 400
    return pd.DataFrame(
        {
            "normal": rng.normal(size=n),
            "skewed": rng.gamma(2.0, size=n),
            "group": rng.choice(["a", "b", "c"], size=n, p=[0.5, 0.3, 0.2]),
            "t3": rng.standard_t(3, size=n),
        }
    )


def test_fit_many_gives_each_columns_own_fit(table):
    numbers = table.drop(columns="group")
    fits = ostrel.fit_many(numbers, workers=2, method="search")
    assert list(fits) == ["normal", "skewed", "t3"]
    for name, density in fits.items():
        alone = ostrel.fit(numbers[name], method="search")
        assert density_bytes(density) == density_bytes(alone)
        assert density.name == name


def test_fit_many_by_group_fits_each_group_alone(table):
    calls = []
    fits = ostrel.fit_many(table, by="group", workers=2, progress=lambda d, t: calls.append((d, t)))
    assert list(fits) == [(c, g) for c in ("normal", "skewed", "t3") for g in "abc"]
    assert calls == [(d, 9) for d in range(1, 10)]
    for (column, group), density in fits.items():
        alone = ostrel.fit(table.loc[table["group"] == group, column].to_numpy())
        assert density_bytes(density) == density_bytes(alone)


@pytest.mark.parametrize("convert", [lambda t: t, lambda t: dict(t), lambda t: t.to_numpy()])
def test_fit_many_is_the_same_on_threads_processes_and_one_thread(table, convert):
    data = convert(table.drop(columns="group"))
    serial = ostrel.fit_many(data, workers=1)
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        remote = ostrel.fit_many(data, executor=pool)
    threaded = ostrel.fit_many(data)
    assert list(serial) == list(remote) == list(threaded)
    for key in serial:
        assert density_bytes(serial[key]) == density_bytes(remote[key])
        assert density_bytes(serial[key]) == density_bytes(threaded[key])


def test_fit_many_fits_a_sample_far_from_zero_as_fit_does():
    # Values that differ only in their last digits are where a fit of the
    # package may do more than one call of the core; fit_many must do the same.
    far = 1e15 + np.random.default_rng(1).normal(size=200).round(1) * 0.25
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ostrel.FitWarning)
        alone = ostrel.fit(far)
        with concurrent.futures.ProcessPoolExecutor(1) as pool:
            remote = ostrel.fit_many({"far": far}, executor=pool)["far"]
        threaded = ostrel.fit_many({"far": far, "near": far - 1e15}, workers=2)["far"]
    assert density_bytes(remote) == density_bytes(alone) == density_bytes(threaded)


def test_what_travels_back_is_the_fit_not_the_sample():
    from ostrel.foundation.executor import fit_values

    sample = np.random.default_rng(2).normal(size=20_000)
    travelled = pickle.dumps(fit_values(sample, ostrel.Settings(), "refit"))
    assert len(travelled) < sample.nbytes / 20


def test_fit_many_names_the_sample_a_warning_is_about():
    rng = np.random.default_rng(5)
    data = {"clean": rng.normal(size=300), "outlier": np.append(rng.normal(size=299), 1e6)}
    with pytest.warns(ostrel.FitWarning, match=r"^outlier: the outlier fence dropped 1 of 300"):
        fits = ostrel.fit_many(data, workers=2)
    assert fits["outlier"].diagnostics.values_dropped == 1


@pytest.mark.parametrize(
    "data, kwargs, error, message",
    [
        ("table", dict(by="missing"), ValueError, "by='missing' is not a column"),
        (np.zeros((10, 2)), dict(by="x0"), TypeError, "by needs a pandas or Dask DataFrame"),
        (np.arange(10.0), {}, ValueError, "two-dimensional"),
        ("table", dict(by=["group", "missing"]), ValueError, "by='missing' is not a column"),
        ("table", dict(bounds=(1.0, 0.0)), ValueError, "bounds must be ascending"),
        ("table", dict(bounds={"normal": (0.0, "1")}), TypeError,
         r"bounds\['normal'\]: bounds: the upper bound must be a real number"),
        (pd.DataFrame({"s": list("abcdef")}), {}, TypeError,
         r"^data column 's' must hold real numbers"),
        ("grouped", dict(by="group"), TypeError, "by is given by the groupby itself"),
        ({}, {}, ValueError, "no sample"),
        ("table", dict(executor="pool"), TypeError, "executor must be"),
        ("table", dict(workers=-1), ValueError, "workers must be at least 1"),
        ("table", dict(progress="yes"), TypeError, "progress must be"),
        ("table", dict(method="slow"), ValueError, "method must be one of"),
    ],
)
def test_fit_many_refuses_bad_input_before_fitting(table, data, kwargs, error, message):
    if isinstance(data, str):
        data = {
            "table": table,
            "grouped": table.groupby("group"),
        }[data]
    with pytest.raises(error, match=message):
        ostrel.fit_many(data, **kwargs)


def test_fit_many_docstring_example_runs():
    result = doctest.testmod(ostrel.api.many, raise_on_error=False, verbose=False)
    assert result.attempted > 0 and result.failed == 0


def test_fit_many_by_several_columns_keys_groups_by_tuples(table):
    data = table.assign(half=np.arange(len(table)) % 2)
    fits = ostrel.fit_many(data[["normal", "group", "half"]], by=["group", "half"], workers=2)
    assert list(fits) == [("normal", (g, h)) for g in "abc" for h in (0, 1)]
    rows = (data["group"] == "b") & (data["half"] == 1)
    assert density_bytes(fits[("normal", ("b", 1))]) == density_bytes(
        ostrel.fit(data.loc[rows, "normal"].to_numpy())
    )
    assert fits[("normal", ("b", 1))].name == "normal (group=b, half=1)"
    # A list of one column keys its groups by 1-tuples, as pandas iterates them.
    assert list(ostrel.fit_many(data[["normal", "group"]], by=["group"])) == [
        ("normal", (g,)) for g in "abc"]


@pytest.mark.parametrize(
    "select, columns",
    [
        pytest.param(lambda t: t.groupby("group"), ["normal", "skewed", "t3"], id="frame"),
        pytest.param(lambda t: t.groupby("group")[["t3"]], ["t3"], id="selection"),
        pytest.param(lambda t: t.groupby("group")["skewed"], ["skewed"], id="series"),
    ],
)
def test_fit_many_of_a_pandas_groupby_equals_by(table, select, columns):
    fits = ostrel.fit_many(select(table), workers=2)
    by = ostrel.fit_many(table[[*columns, "group"]], by="group", workers=2)
    assert list(fits) == list(by)
    for key, density in fits.items():
        assert density_bytes(density) == density_bytes(by[key])
        assert density.name == by[key].name


@pytest.mark.parametrize(
    "data, kwargs, failed, reason",
    [
        pytest.param({"a": np.arange(10.0), "b": np.ones(10)}, {}, "b",
                     "data column 'b' cannot be fitted: all 10 values are equal", id="all-equal"),
        pytest.param({"a": [1.0, 2.0, np.nan, 4.0, 5.0, 6.0], "b": np.arange(8.0)}, {}, "a",
                     "data column 'a' must be finite", id="nan"),
        pytest.param("small", dict(by="g"), ("x", "b"),
                     "data column 'x', group g='b' must have at least 5 values, got 2",
                     id="group-of-two"),
        pytest.param({"a": np.arange(10.0), "b": np.arange(10.0) - 1.0},
                     dict(bounds={"b": (0.0, None)}), "b",
                     "data column 'b': sample value -1.0 at index 0 lies below the lower bound",
                     id="bounds"),
    ],
)
def test_fit_many_records_a_sample_it_cannot_fit_and_fits_the_rest(data, kwargs, failed, reason):
    if data == "small":
        data = pd.DataFrame({"x": np.arange(9.0) ** 1.5, "g": list("aaaaaaabb")})
    with pytest.warns(ostrel.FitWarning, match=r"^1 of 2 samples could not be fitted") as caught:
        fits = ostrel.fit_many(data, workers=2, **kwargs)
    assert len(caught) == 1
    failure = fits[failed]
    assert isinstance(failure, ostrel.FitFailure)
    assert reason in failure.reason and reason in str(caught[0].message)
    with pytest.raises(AttributeError, match="could not be fitted"):
        failure.pdf(0.0)
    (fitted,) = [d for key, d in fits.items() if key != failed]
    assert isinstance(fitted, ostrel.Density)


def test_fit_many_passes_bounds_to_every_fit(table):
    skewed = table["skewed"].to_numpy()
    fits = ostrel.fit_many(table, by="group", bounds={"skewed": (0.0, None)}, workers=2)
    rows = table["group"] == "a"
    alone = ostrel.fit(skewed[rows], bounds=(0.0, None))
    assert density_bytes(fits[("skewed", "a")]) == density_bytes(alone)
    assert fits[("skewed", "a")].bounds == (0.0, None)
    assert fits[("normal", "a")].bounds == (None, None)
    every = ostrel.fit_many({"s": skewed}, bounds=(0.0, 100.0))
    assert density_bytes(every["s"]) == density_bytes(ostrel.fit(skewed, bounds=(0.0, 100.0)))


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no affinity masks here")
def test_the_default_workers_are_the_cores_the_process_may_run_on():
    from ostrel.foundation.executor import check_workers

    before = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(0, {min(before)})
        assert check_workers(None) == 1
    finally:
        os.sched_setaffinity(0, before)
    assert check_workers(None) == len(before)
