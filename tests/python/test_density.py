import doctest
import sys
import types
import warnings

import numpy as np
import pytest
from scipy import integrate, stats

import _ostrel
import ostrel
from ostrel import Density, FitDiagnostics, Settings, _core


def _samples():
    rng = np.random.default_rng(20240501)
    return {
        "normal-2000": rng.normal(1.0, 2.0, 2000),
        "exponential-1000": rng.exponential(1.5, 1000),
        "bimodal-1000": np.concatenate([rng.normal(-2.0, 0.5, 400), rng.normal(2.0, 1.0, 600)]),
        "uniform-500": rng.uniform(-1.0, 3.0, 500),
    }


SAMPLES = _samples()


METHODS = ["refit", "fast", "search"]


@pytest.fixture(
    scope="module",
    params=[(name, method) for name in SAMPLES for method in METHODS],
    ids=[f"{name}-{method}" for name in SAMPLES for method in METHODS],
)
def case(request):
    """(sample, fitted density) for samples of different shapes and every method."""
    name, method = request.param
    sample = SAMPLES[name]
    return sample, ostrel.fit(sample, method=method)


@pytest.fixture(scope="module")
def normal():
    sample = SAMPLES["normal-2000"]
    return sample, ostrel.fit(sample)


@pytest.fixture(scope="module")
def normal_search():
    sample = SAMPLES["normal-2000"]
    return sample, ostrel.fit(sample, method="search")


def getpdf(sample, K):
    coordinates = np.zeros(K)
    density = np.zeros(K)
    _ostrel._getpdf(np.asarray(sample)[:, None], K, 0, coordinates, density)
    return coordinates, density


# -- agreement with the reference entry point ------------------------------


@pytest.mark.parametrize("K", [2, 7, 30])
def test_pdf_equals_getpdf_bit_for_bit_and_grid_holds_the_quantiles(normal_search, K):
    sample, density = normal_search
    points, values = getpdf(sample, K)
    assert np.array_equal(density.pdf(points), values)
    # grid() inverts the fit's own distribution function, from end to end of
    # the support; _getpdf reads its quantiles off the plot grid, within one
    # plot step of them.
    grid_points, grid_values = density.grid(K)
    assert (grid_points[0], grid_points[-1]) == density.support
    assert np.array_equal(grid_points, density.ppf(np.linspace(0.0, 1.0, K)))
    assert np.array_equal(grid_values, density.pdf(grid_points))
    assert np.allclose(density.cdf(grid_points), np.linspace(0.0, 1.0, K), atol=1e-12)
    step = np.diff(density._fitted.plot_points).max()
    assert np.all(np.abs(grid_points[:-1] - points[:-1]) <= step)


def test_fit_is_deterministic_and_ignores_the_order_of_the_sample(normal):
    sample, density = normal
    again = ostrel.fit(np.random.default_rng(5).permutation(sample))
    assert np.array_equal(again.multipliers, density.multipliers)
    assert again.support == density.support
    assert again.diagnostics == density.diagnostics


# The fit keeps its own copy of the values: made while a large direct fit
# runs (on a core the fit leaves free), after it for every other fit and for
# a sample from 2^20 values (once the fit's freed memory is handed back), by
# Python for a sample fitted centred on a round offset.
@pytest.mark.parametrize(
    ("n", "method", "shift"),
    [
        (500, "direct", 0.0),
        (70_000, "direct", 0.0),
        (70_000, "fast", 0.0),
        (1_100_000, "direct", 0.0),
        (70_000, "direct", 1e9),
    ],
    ids=["small", "beside-the-walk", "after-the-fit", "after-the-release", "centred"],
)
def test_the_sample_is_a_copy_of_the_values_that_later_changes_leave_alone(n, method, shift):
    x = np.random.default_rng(33).standard_normal(n) + shift
    given = x.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        density = ostrel.fit(x, method=method)
    x[:] = 1.0
    sample = density.sample
    assert not sample.flags.writeable
    assert np.array_equal(sample, np.sort(given))


def test_the_core_copy_holds_the_values_as_given():
    x = np.random.default_rng(34).standard_normal(70_000)
    x[3] = -0.0
    parameters = Settings()._parameters()
    fitted, copy = _core.fit(x, parameters, "direct", keep_copy=True)
    assert copy.tobytes() == x.tobytes()
    assert fitted.values_kept == x.size


def test_series_and_list_give_the_same_fit_as_an_array(normal):
    pd = pytest.importorskip("pandas")
    sample, density = normal
    for given in (pd.Series(sample, name="height"), sample.tolist()):
        assert np.array_equal(ostrel.fit(given).multipliers, density.multipliers)


# -- a density, its distribution function and its quantiles ------------------

# A search fit is normalised by a left-point sum over its plot grid. That sum
# errs by about half a grid step times the density's total variation; with
# steps of at most ~0.02 data units here and densities below ~1, that is under
# 5e-3 (the exponential's jump at 0 comes closest). The likelihood fits are
# normalised by quadrature, and their cdf is the pdf's integral.
NORMALISATION_TOLERANCE = {"search": 5e-3, "refit": 1e-8, "fast": 1e-8}


def _tolerance(density):
    return NORMALISATION_TOLERANCE[density.diagnostics.method]


def _integral(density, a, b):
    value, error = integrate.quad(
        density.pdf, a, b, limit=500, epsabs=1e-11, epsrel=1e-11
    )
    assert error < 1e-9
    return value


def test_pdf_integrates_to_one_over_the_support(case):
    _, density = case
    lower, upper = density.support
    assert _integral(density, lower, upper) == pytest.approx(1.0, abs=_tolerance(density))


def test_cdf_is_a_distribution_function_consistent_with_the_pdf(case):
    sample, density = case
    lower, upper = density.support
    x = np.linspace(lower - 1.0, upper + 1.0, 100_001)
    values = density.cdf(x)
    assert np.all(np.diff(values) >= 0.0)
    assert values[0] == 0.0 and values[-1] == 1.0
    assert density.cdf(lower) == 0.0
    assert density.cdf(upper) == 1.0
    # Probability of the interquartile range, two independent ways.
    a, b = np.quantile(sample, [0.25, 0.75])
    mass = _integral(density, a, b)
    assert density.cdf(b) - density.cdf(a) == pytest.approx(mass, abs=_tolerance(density))
    # And the cdf as the integral of the pdf from the lower end.
    for point in np.quantile(sample, [0.01, 0.3, 0.9]):
        assert density.cdf(point) == pytest.approx(
            _integral(density, lower, point), abs=_tolerance(density)
        )


def test_ppf_inverts_the_cdf(case):
    _, density = case
    q = np.linspace(0.0, 1.0, 2001)
    quantiles = density.ppf(q)
    assert np.all(np.diff(quantiles) >= 0.0)
    assert np.allclose(density.cdf(quantiles), q, rtol=0.0, atol=1e-12)
    assert (density.ppf(0.0), density.ppf(1.0)) == density.support


def test_ppf_and_isf_give_nan_outside_the_unit_interval(normal):
    _, density = normal
    q = np.array([-0.1, 1.0 + 1e-12, np.nan, 0.5, 2.0])
    for method in (density.ppf, density.isf):
        values = method(q)
        assert np.isnan(values[[0, 1, 2, 4]]).all() and np.isfinite(values[3])
        assert np.isnan(method(-0.5)) and isinstance(method(-0.5), float)


def test_rvs_follow_the_fitted_distribution(case):
    _, density = case
    draws = density.rvs(5000, random_state=0)
    lower, upper = density.support
    assert draws.shape == (5000,)
    assert np.all((draws >= lower) & (draws <= upper))
    assert stats.kstest(draws, density.cdf).pvalue > 1e-3


def test_rvs_resemble_the_sample_they_were_fitted_to(normal):
    sample, density = normal
    assert stats.ks_2samp(density.rvs(5000, random_state=0), sample).pvalue > 0.01


def test_rvs_random_state_and_size(normal):
    _, density = normal
    assert np.array_equal(density.rvs(10, random_state=42), density.rvs(10, random_state=42))
    assert not np.array_equal(density.rvs(10, random_state=42), density.rvs(10, random_state=43))
    generator = np.random.default_rng(42)
    first, second = density.rvs(5, random_state=generator), density.rvs(5, random_state=generator)
    assert np.array_equal(np.concatenate([first, second]), density.rvs(10, random_state=42))
    assert isinstance(density.rvs(random_state=1), float)
    assert density.rvs((2, 3), random_state=1).shape == (2, 3)
    assert density.rvs(0).shape == (0,)


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        pytest.param({"size": -1}, ValueError, "size must not be negative", id="size-negative"),
        pytest.param({"size": 2.5}, TypeError, "size must be None, an int", id="size-float"),
        pytest.param(
            {"size": (2, "3")},
            TypeError,
            "size must be None, an int",
            id="size-tuple-str",
        ),
        pytest.param({"random_state": "seed"}, TypeError, "random_state must be", id="state-str"),
        pytest.param(
            {"random_state": -5},
            ValueError,
            "random_state must be a non-negative",
            id="state-negative",
        ),
    ],
)
def test_rvs_refuses_bad_arguments(normal, arguments, error, message):
    _, density = normal
    with pytest.raises(error, match=message):
        density.rvs(**arguments)


@pytest.mark.parametrize("method", ["pdf", "logpdf", "cdf"])
def test_evaluation_keeps_the_shape_of_its_input(normal, method):
    _, density = normal
    evaluate = getattr(density, method)
    assert isinstance(evaluate(0.5), float)
    assert isinstance(evaluate(np.int64(1)), float)
    grid = np.linspace(-3.0, 5.0, 12).reshape(3, 4)
    values = evaluate(grid)
    assert values.shape == (3, 4)
    assert np.array_equal(values.ravel(), [evaluate(v) for v in grid.ravel()])
    assert evaluate([]).shape == (0,)
    with pytest.raises(TypeError, match="x must"):
        evaluate(["a", "b"])


def test_outside_the_support_the_density_vanishes(normal):
    _, density = normal
    lower, upper = density.support
    just_below, just_above = np.nextafter(lower, -np.inf), np.nextafter(upper, np.inf)
    outside = np.array([lower - 1.0, just_below, just_above, upper + 1.0])
    assert np.all(density.pdf(outside) == 0.0)
    assert np.all(density.logpdf(outside) == -np.inf)
    assert density.pdf(lower) > 0.0 and density.pdf(upper) > 0.0
    inside = np.linspace(lower, upper, 101)
    assert np.allclose(density.logpdf(inside), np.log(density.pdf(inside)), rtol=1e-12, atol=1e-12)


# -- diagnostics and attributes -----------------------------------------------


def test_a_far_outlier_is_dropped_and_counted_by_the_search():
    rng = np.random.default_rng(11)
    sample = np.append(rng.normal(size=300), 1000.0)
    with pytest.warns(ostrel.FitWarning, match=r"dropped 1 of 301 values \(0.3%\).* 1000 to 1000"):
        density = ostrel.fit(sample, method="search")
    assert (density.diagnostics.values_kept, density.diagnostics.values_dropped) == (300, 1)
    assert density.diagnostics.dropped_range == (1000.0, 1000.0)
    assert density.support[1] < 1000.0
    assert density.pdf(1000.0) == 0.0
    assert density.sample[-1] == 1000.0


def test_a_far_outlier_is_kept_on_the_warped_axis_by_the_refit():
    # One value in 301 beyond the fence is more than the tail rule's 0.1 %.
    rng = np.random.default_rng(11)
    sample = np.append(rng.normal(size=300), 1000.0)
    density = ostrel.fit(sample)
    assert density.diagnostics.warped
    assert (density.diagnostics.values_kept, density.diagnostics.values_dropped) == (301, 0)
    assert density.support[1] >= 1000.0 and density.pdf(1000.0) > 0.0
    assert density.cdf(3.0) == pytest.approx(stats.norm.cdf(3.0), abs=0.02)


@pytest.mark.parametrize(
    ("settings", "outcome"),
    [
        pytest.param(Settings(), "passed", id="passed"),
        pytest.param(Settings(max_multipliers=2), "multiplier limit", id="multiplier-limit"),
        # An impossible improvement makes every addition after the first stagnant.
        pytest.param(
            Settings(improvement_tolerance=1e9, max_stagnant_additions=0),
            "stagnated",
            id="stagnated",
        ),
    ],
)
def test_diagnostics_agree_with_the_outcome(settings, outcome):
    if outcome == "passed":
        density = ostrel.fit(SAMPLES["bimodal-1000"], settings, method="search")
    else:
        with pytest.warns(ostrel.FitWarning, match=f"did not pass its test \\({outcome}\\)"):
            density = ostrel.fit(SAMPLES["bimodal-1000"], settings, method="search")
    diagnostics = density.diagnostics
    assert isinstance(diagnostics, FitDiagnostics)
    assert diagnostics.outcome == outcome
    assert diagnostics.passed is (outcome == "passed")
    assert diagnostics.passed == (diagnostics.score > diagnostics.threshold)
    assert diagnostics.terms == len(density.multipliers)
    assert diagnostics.trials > 0
    assert diagnostics.values_kept == SAMPLES["bimodal-1000"].size
    assert diagnostics.dropped_range is None


def test_the_count_of_terms_keeps_its_old_name_as_a_deprecated_alias():
    density = ostrel.fit(SAMPLES["bimodal-1000"])
    pair = np.random.default_rng(8).normal(size=(400, 2))
    joint = ostrel.fit(pair, model="binned", bins=2)
    for record, old, new in [
        (density.diagnostics, "FitDiagnostics.multipliers", "FitDiagnostics.terms"),
        (joint.diagnostics.fits[0], "CellFit.multipliers", "CellFit.terms"),
    ]:
        with pytest.warns(DeprecationWarning, match=f"{old} is deprecated.*use {new}"):
            assert record.multipliers == record.terms > 0
    assert density.diagnostics.terms == len(density.multipliers)
    # A pickle made before the rename holds the count under its old name.
    state = dict(density.diagnostics.__dict__)
    state["multipliers"] = state.pop("terms")
    restored = FitDiagnostics.__new__(FitDiagnostics)
    restored.__setstate__(state)
    assert restored == density.diagnostics


def test_attributes_are_copies_or_read_only(normal):
    sample, density = normal
    given = sample.copy()
    fitted = ostrel.fit(given)
    given[:] = 0.0
    assert np.array_equal(fitted.sample, np.sort(sample))
    with pytest.raises(ValueError, match="read-only"):
        fitted.sample[0] = 1.0
    multipliers = fitted.multipliers
    multipliers[:] = 0.0
    assert np.array_equal(fitted.multipliers, density.multipliers)
    assert fitted.settings == Settings()
    assert isinstance(fitted, Density)
    assert repr(fitted).startswith("Density(n=2000, support=(")


def test_a_large_warped_sample_is_kept_and_fitted_alike_in_any_order_and_thread_count():
    # 2^20 values and more take the passes' other paths: most warped values are
    # binned from bounds on their asinh, and the freed memory is handed back
    # before the sample is copied. The copy is still the caller's values.
    x = np.random.default_rng(11).standard_t(3, (1 << 20) + 3)
    given = x.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ostrel.FitWarning)
        density = ostrel.fit(given)
        given[:] = 0.0
        # fit_many runs each fit's passes on one thread.
        alone = ostrel.fit_many({"x": x}, workers=2)["x"]
        permuted = ostrel.fit(np.random.default_rng(12).permutation(x))
    assert density.diagnostics.warped
    assert np.array_equal(density.sample, np.sort(x))
    for other in (alone, permuted):
        assert np.array_equal(other.multipliers, density.multipliers)
        assert other.support == density.support
        assert other.diagnostics == density.diagnostics


# -- bad input ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("sample", "settings", "error", "message"),
    [
        pytest.param(
            np.full(10, 3.5),
            None,
            ValueError,
            r"all 10 values are equal \(3.5\)",
            id="all-equal",
        ),
        pytest.param(
            np.zeros((50, 2, 2)),
            None,
            ValueError,
            r"sample must be one-dimensional \(n,\) or two-dimensional \(n, d\), "
            r"got shape \(50, 2, 2\)",
            id="three-dimensional",
        ),
        pytest.param(
            2.0,
            None,
            ValueError,
            r"sample must be one-dimensional \(n,\) or two-dimensional \(n, d\), got shape \(\)",
            id="scalar",
        ),
        pytest.param(
            [1.0, 2.0, 3.0, 4.0],
            None,
            ValueError,
            "at least 5 values, got 4",
            id="four-values",
        ),
        pytest.param(
            [1.0, 2.0, np.nan, 4.0, 5.0],
            None,
            ValueError,
            "sample must be finite, found nan at index 2",
            id="nan",
        ),
        pytest.param(
            [1.0, 2.0, 3.0, 4.0, np.inf],
            None,
            ValueError,
            "sample must be finite",
            id="inf",
        ),
        pytest.param(
            list("abcdef"),
            None,
            TypeError,
            "sample must hold real numbers",
            id="strings",
        ),
        pytest.param(
            np.arange(6) + 1j,
            None,
            TypeError,
            "sample must hold real numbers",
            id="complex",
        ),
        pytest.param(
            [True, False] * 5,
            None,
            TypeError,
            "sample must hold real numbers",
            id="booleans",
        ),
        pytest.param(
            np.arange(10.0),
            {"minimum_confidence": 90},
            TypeError,
            "settings must be an ostrel.Settings",
            id="settings-dict",
        ),
    ],
)
def test_fit_refuses_bad_input(capfd, sample, settings, error, message):
    with pytest.raises(error, match=message):
        ostrel.fit(sample, settings)
    # Refused before the core ran, so it printed nothing either.
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("K", [1, 2.0, True], ids=["one", "float", "bool"])
def test_grid_refuses_bad_sizes(normal, K):
    _, density = normal
    with pytest.raises((TypeError, ValueError), match="K must"):
        density.grid(K)


# -- package surface -------------------------------------------------------------


@pytest.mark.parametrize(
    "module",
    ["ostrel", "ostrel.api.fitting", "ostrel.grid.estimate", "ostrel.foundation.settings"],
)
def test_docstring_examples_run(module):
    result = doctest.testmod(sys.modules[module], raise_on_error=False, verbose=False)
    assert result.attempted > 0
    assert result.failed == 0


def test_plot_methods_hand_the_density_to_the_plot_module(normal, monkeypatch):
    _, density = normal
    calls = []
    fake = types.ModuleType("ostrel.plotting")
    fake.plot_density = lambda d, ax=None: calls.append(("plot_density", d, ax)) or "axes-1"
    fake.plot_diagnostics = lambda d, ax=None: calls.append(("plot_diagnostics", d, ax)) or "axes-2"
    monkeypatch.setitem(sys.modules, "ostrel.plotting", fake)
    assert density.plot(ax="given") == "axes-1"
    assert density.plot_diagnostics() == "axes-2"
    assert calls == [("plot_density", density, "given"), ("plot_diagnostics", density, None)]
