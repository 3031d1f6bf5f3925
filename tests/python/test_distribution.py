"""The scipy.stats-style methods of Density, known bounds and the warnings of a fit."""

import math

import numpy as np
import pytest
from scipy import integrate

import _ostrel
import ostrel
from ostrel import Density, Settings, _core
from ostrel.univariate.distribution import gauss_legendre


def _samples():
    rng = np.random.default_rng(20240601)
    return {
        "normal": rng.normal(1.0, 2.0, 1500),
        "exponential-bounded": rng.exponential(1.5, 800),
        "bimodal": np.concatenate([rng.normal(-2.0, 0.5, 400), rng.normal(2.0, 1.0, 600)]),
        "uniform": rng.uniform(-1.0, 3.0, 500),
    }


SAMPLES = _samples()


@pytest.fixture(scope="module", params=list(SAMPLES))
def fitted(request):
    bounds = (0.0, None) if request.param == "exponential-bounded" else None
    return ostrel.fit(SAMPLES[request.param], bounds=bounds)


def _quad(density, f, lower=None, upper=None):
    """Independent oracle: adaptive quadrature of f * pdf, normalised by that of pdf."""
    lo, hi = density.support
    lower = lo if lower is None else lower
    upper = hi if upper is None else upper
    options = dict(limit=2000, epsabs=1e-14, epsrel=1e-13)
    mass = integrate.quad(density.pdf, lo, hi, **options)[0]
    return integrate.quad(lambda x: f(x) * density.pdf(x), lower, upper, **options)[0] / mass


def _hand_made(multipliers, lower=0.0, upper=2.0, steps=400):
    """A Density from a stated series: exp(sum m_k T_k(t)) on [lower, upper]."""
    width = upper - lower
    state = {
        "left_boundary": lower, "right_boundary": upper,
        "multipliers": np.array(multipliers, dtype=float),
        "plot_steps": np.full(steps, width / steps),
        "values_kept": 5, "values_dropped": 0, "outcome": "passed",
        "evaluation_count": 1, "final_score": 0.0, "threshold": -1.0,
        "method": "search", "newton_steps": 0, "guard_acted": False, "warped": False,
        "warp_centre": 0.0, "warp_scale": 1.0, "warp_tail_share": 0.0,
        "fit_left": lower, "fit_right": upper,
    }
    sample = np.linspace(lower, upper, 5)
    return Density(_core.FittedDensity.from_state(state), sample, Settings())


# -- integrals ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, compute, integrand",
    [
        ("mean", lambda d: d.mean(), lambda d: (lambda x: x)),
        ("var", lambda d: d.var(), lambda d: (lambda x, m=None: (x - d.mean()) ** 2)),
        ("moment-3", lambda d: d.moment(3), lambda d: (lambda x: x**3)),
        ("expect-cos", lambda d: d.expect(np.cos), lambda d: math.cos),
        # math.sin takes no arrays: expect falls back to one call per point.
        ("expect-scalar-func", lambda d: d.expect(math.sin), lambda d: math.sin),
    ],
)
def test_integrals_agree_with_adaptive_quadrature(fitted, name, compute, integrand):
    expected = _quad(fitted, integrand(fitted))
    assert compute(fitted) == pytest.approx(expected, rel=1e-9, abs=1e-11)


def test_entropy_and_partial_expectation_agree_with_adaptive_quadrature(fitted):
    lower, upper = fitted.support
    mass = integrate.quad(fitted.pdf, lower, upper, limit=2000, epsabs=1e-14)[0]
    entropy = -_quad(fitted, lambda x: fitted.logpdf(x) - math.log(mass))
    assert fitted.entropy() == pytest.approx(entropy, rel=1e-9, abs=1e-11)
    a, b = fitted.ppf(0.2), fitted.ppf(0.7)
    assert fitted.expect(lambda x: x * x, lb=a, ub=b) == pytest.approx(
        _quad(fitted, lambda x: x * x, a, b), rel=1e-9, abs=1e-11)
    # Probability of an interval: the integral of the series, within the
    # piecewise distribution function's own resolution of it.
    assert fitted.expect(lambda x: np.ones_like(x), lb=a, ub=b) == pytest.approx(0.5, abs=2e-3)


def test_a_finer_rule_changes_nothing_beyond_rounding(fitted):
    edges = fitted._panel_edges()
    nodes, weights = gauss_legendre(np.unique(edges), 16)
    density = fitted.pdf(nodes)
    mass = math.fsum(weights * density)
    assert fitted.mean() == pytest.approx(math.fsum(weights * density * nodes) / mass, rel=1e-12)


# exp(t) with t = x - 1 on [0, 2] is the density e^x / (e^2 - 1): mean
# (e^2 + 1) / (e^2 - 1), E[X^2] = 2, entropy log(e^2 - 1) - mean.
E2 = math.exp(2.0)
TRUNCATED_EXP_MEAN = (E2 + 1.0) / (E2 - 1.0)


@pytest.mark.parametrize(
    "multipliers, mean, var, entropy",
    [
        ([0.3], 1.0, 1.0 / 3.0, math.log(2.0)),  # uniform on [0, 2]
        ([0.0, 1.0], TRUNCATED_EXP_MEAN, 2.0 - TRUNCATED_EXP_MEAN**2,
         math.log(E2 - 1.0) - TRUNCATED_EXP_MEAN),
        # exp(-2 T_2(t)) = exp(2 - 4 t^2): a normal with sd 1/(2 sqrt 2) in t,
        # cut at +-1 (2.83 sd), symmetric about x = 1.
        ([0.0, 0.0, -2.0], 1.0, None, None),
    ],
    ids=["uniform", "truncated-exponential", "symmetric"],
)
def test_closed_forms(multipliers, mean, var, entropy):
    density = _hand_made(multipliers)
    assert density.mean() == pytest.approx(mean, rel=1e-12)
    assert density.moment(1) == pytest.approx(mean, rel=1e-12)
    if var is not None:
        assert density.var() == pytest.approx(var, rel=1e-11)
        assert density.std() == pytest.approx(math.sqrt(var), rel=1e-11)
        assert density.entropy() == pytest.approx(entropy, rel=1e-11)
    else:
        assert density.moment(3) - 3 * density.mean() * density.var() - 1.0 == pytest.approx(
            0.0, abs=1e-12)  # third central moment of a symmetric density about 1


def test_moment_orders(fitted):
    assert fitted.moment(0) == 1.0
    assert fitted.moment(2) == pytest.approx(fitted.var() + fitted.mean() ** 2, rel=1e-12)
    with pytest.raises(ValueError, match="order must be non-negative"):
        fitted.moment(-1)
    with pytest.raises(TypeError, match="order must be an int"):
        fitted.moment(1.5)


# -- probabilities ---------------------------------------------------------------


def test_probability_methods_follow_scipy_conventions(fitted):
    lower, upper = fitted.support
    x = np.linspace(lower - 1.0, upper + 1.0, 24).reshape(4, 6)
    assert fitted(x).shape == (4, 6) and np.array_equal(fitted(x), fitted.pdf(x))
    assert isinstance(fitted(0.5), float) and isinstance(fitted.sf(0.5), float)
    assert np.array_equal(fitted.sf(x), 1.0 - fitted.cdf(x))
    with np.errstate(divide="ignore"):
        assert np.array_equal(fitted.logcdf(x), np.log(fitted.cdf(x)))
        assert np.array_equal(fitted.logsf(x), np.log(fitted.sf(x)))
    assert fitted.logcdf(lower) == -np.inf and fitted.logsf(upper) == -np.inf
    q = np.array([[0.0, 0.1], [0.5, 1.0]])
    assert np.array_equal(fitted.isf(q), fitted.ppf(1.0 - q))
    assert fitted.median() == fitted.ppf(0.5)
    low, high = fitted.interval([0.5, 0.9, 1.5])
    c = np.array([0.5, 0.9])
    assert np.array_equal(low[:2], fitted.ppf((1.0 - c) / 2))
    assert np.array_equal(high[:2], fitted.ppf((1.0 + c) / 2))
    assert np.isnan(low[2]) and np.isnan(high[2])
    assert isinstance(fitted.interval(0.9)[0], float)


def test_rvs_accepts_a_legacy_random_state(fitted):
    draws = fitted.rvs(size=(2, 3), random_state=np.random.RandomState(5))
    expected = fitted.ppf(np.random.RandomState(5).random_sample((2, 3)))
    assert draws.shape == (2, 3) and np.array_equal(draws, expected)
    assert isinstance(fitted.rvs(random_state=np.random.RandomState(5)), float)


# -- known bounds ----------------------------------------------------------------


def test_a_lower_bound_starts_the_support_there():
    sample = SAMPLES["exponential-bounded"]
    free = ostrel.fit(sample)
    bounded = ostrel.fit(sample, bounds=(0, None))
    # Without the bound the support stops below the smallest value; with it,
    # at the bound that the usual widening would reach.
    assert free.support[0] < sample.min()
    assert bounded.support[0] == 0.0 and bounded.support[1] == free.support[1]
    assert bounded.pdf(-1e-12) == 0.0 and bounded.pdf(0.0) > 0.0
    assert bounded.cdf(0.0) == 0.0 and bounded.ppf(0.0) == 0.0
    assert bounded.bounds == (0.0, None) and free.bounds == (None, None)


def test_an_upper_bound_ends_the_support_there():
    sample = -SAMPLES["exponential-bounded"]
    bounded = ostrel.fit(sample, bounds=[None, 0.0])
    assert bounded.support[1] == 0.0 and bounded.pdf(1e-12) == 0.0 and bounded.ppf(1.0) == 0.0


@pytest.mark.parametrize("bounds", [None, (None, None), (-1e9, 1e9)])
def test_bounds_that_clip_nothing_change_nothing(bounds):
    sample = SAMPLES["normal"]
    reference = ostrel.fit(sample)
    again = ostrel.fit(sample, bounds=bounds)
    assert np.array_equal(again.multipliers, reference.multipliers)
    assert again.support == reference.support
    assert np.array_equal(again.grid(9)[1], reference.grid(9)[1])


@pytest.mark.parametrize(
    "bounds, error, message",
    [
        ((0.5, None), ValueError,
         r"sample value 0\.25 at index 1 lies below the lower bound 0\.5 given in bounds "
         r"\(2 values do\)"),
        ((None, 3.5), ValueError, r"sample value 4\.0 at index 3 lies above the upper bound 3\.5"),
        ((2.0, 1.0), ValueError, "bounds must be ascending"),
        ((0.0, np.inf), ValueError, "upper bound must be finite"),
        ((0.0,), TypeError, r"bounds must be a pair \(lower, upper\) or None"),
        ("ab", TypeError, r"bounds must be a pair"),
        ((True, None), TypeError, "lower bound must be a real number"),
    ],
)
def test_bad_bounds_are_refused_before_any_work(capfd, bounds, error, message):
    sample = [1.0, 0.25, 2.0, 4.0, 3.0, 0.4, 1.5]
    with pytest.raises(error, match=message):
        ostrel.fit(sample, bounds=bounds)
    assert capfd.readouterr().out == ""


# -- warnings ------------------------------------------------------------------------


def test_values_dropped_by_the_fence_are_reported():
    # The search fences a Cauchy sample's tails off (the refit warps them instead).
    sample = np.random.default_rng(3).standard_cauchy(2000)
    with pytest.warns(ostrel.FitWarning, match=r"outlier fence dropped (\d+) of 2000 values") as record:
        density = ostrel.fit(sample, method="search")
    d = density.diagnostics
    assert d.values_dropped > 0 and f"dropped {d.values_dropped} of 2000" in str(record[0].message)
    assert record[0].filename == __file__  # points at the call of fit
    outside = density.sample[(density.sample < density.support[0])
                             | (density.sample > density.support[1])]
    assert outside.size == d.values_dropped
    assert d.dropped_range == (outside.min(), outside.max())


def test_core_messages_become_warnings_and_stay_on_stdout_only_for_getpdf(capfd):
    # Every x below -0.5 has y = 1: the conditional fits of those bins see
    # equal values, which the core reports.
    rng = np.random.default_rng(1)
    x = rng.normal(size=200)
    data = np.column_stack([x, np.where(x < -0.5, 1.0, rng.normal(size=200))])
    with pytest.warns(ostrel.EmptyCellsWarning, match=r"1 of 5 conditional cells"):
        with pytest.warns(ostrel.FitWarning, match=r"core reported: All input data has the same "
                                                    r"value : 1") as record:
            joint = ostrel.estimate(data, grid=5)
    assert record[0].filename == __file__
    assert capfd.readouterr().out == ""

    lines = []
    _core.estimate(data, 5, Settings()._parameters(), None, lines)
    assert lines and set(lines) == {"All input data has the same value : 1"}
    assert capfd.readouterr().out == ""

    coordinates, density = np.zeros(10), np.zeros(25)
    _ostrel._getpdf(np.asfortranarray(data), 5, 0, coordinates, density)
    assert capfd.readouterr().out == "All input data has the same value : 1\n" * len(lines)
    assert np.array_equal(density, joint.density.ravel())


def test_version_comes_from_the_package_metadata():
    from importlib import metadata

    assert ostrel.__version__ == metadata.version("ostrel") != "dev"
    assert _ostrel.__version__ == "dev"
