"""The fitting methods of ostrel.fit: likelihood refit, fast path and the search."""

import warnings

import numpy as np
import pytest
from scipy import integrate, stats

import ostrel
from ostrel import FitWarning

LIKELIHOOD = ["direct", "refit", "fast"]


def _rng():
    return np.random.default_rng(12)


@pytest.fixture(scope="module")
def shapes():
    rng = _rng()
    return {
        "exponential": rng.exponential(size=2000),
        "uniform": rng.uniform(-1.0, 3.0, 2000),
        "cauchy": rng.standard_cauchy(2000),
    }


def _piecewise_integral(density, edges):
    """Integral of the pdf over consecutive pieces, so that quad sees every
    narrow feature the pieces isolate."""
    total = 0.0
    for a, b in zip(edges[:-1], edges[1:]):
        value, error = integrate.quad(density.pdf, a, b, limit=200, epsabs=1e-13, epsrel=1e-12)
        assert error < 1e-10
        total += value
    return total


# -- the method argument ------------------------------------------------------


@pytest.mark.parametrize(
    ("method", "error", "message"),
    [
        (3, TypeError, "method must be a str, got int 3"),
        (None, TypeError, "method must be a str, got NoneType"),
        ("Refit", ValueError, "method must be one of 'direct', 'refit', 'fast', 'search', got 'Refit'"),
        ("", ValueError, "method must be one of"),
    ],
)
def test_method_is_checked_before_any_work(capfd, method, error, message):
    with pytest.raises(error, match=message):
        ostrel.fit(np.arange(10.0), method=method)
    assert capfd.readouterr().out == ""


def test_the_core_refuses_an_unknown_method_name_too():
    with pytest.raises(ValueError, match="method must be 'direct', 'refit', 'fast' or 'search', got 'x'"):
        ostrel._core.fit(np.arange(10.0), ostrel._core.Parameters(), "x")


def test_default_is_the_direct_fit_and_repeats_bit_for_bit():
    sample = _rng().normal(size=1500)
    first, second = ostrel.fit(sample), ostrel.fit(sample[::-1].copy())
    assert first.diagnostics.method == "direct"
    assert first.diagnostics.newton_steps > 0
    assert np.array_equal(first.multipliers, second.multipliers)
    x = np.linspace(*first.support, 101)
    assert np.array_equal(first.pdf(x), second.pdf(x))
    assert np.array_equal(first.ppf(np.linspace(0, 1, 11)), second.ppf(np.linspace(0, 1, 11)))
    assert first.diagnostics == second.diagnostics


@pytest.mark.parametrize("method", ["direct", "refit", "fast", "search"])
def test_diagnostics_describe_the_method(method):
    sample = _rng().normal(size=1000)
    d = ostrel.fit(sample, method=method).diagnostics
    assert d.method == method
    assert d.passed == (d.score > d.threshold)
    assert d.passed and d.outcome == "passed"
    assert (d.trials == 0) == (method in ("direct", "fast"))
    assert (d.newton_steps == 0) == (method == "search")
    assert not d.guard_acted and not d.warped


def test_refit_beats_the_search_on_a_skewed_mixture():
    # Marron-Wand's strongly skewed density: the search stops at its first
    # passing trial, the likelihood maximum for the same terms is much closer.
    rng = _rng()
    level = rng.integers(0, 8, 2000)
    sample = rng.normal(3.0 * ((2 / 3) ** level - 1.0), (2 / 3) ** level)
    x = np.linspace(-3.0, 3.0, 60_001)
    true = sum(stats.norm.pdf(x, 3.0 * ((2 / 3) ** l - 1.0), (2 / 3) ** l) for l in range(8)) / 8

    def l1(method):
        return np.trapezoid(np.abs(ostrel.fit(sample, method=method).pdf(x) - true), x)

    assert l1("refit") < 0.8 * l1("search")


# -- hard edges and heavy tails -------------------------------------------------


@pytest.mark.parametrize("method", LIKELIHOOD)
def test_exponential_and_uniform_keep_their_sharp_edges(shapes, method):
    exponential = ostrel.fit(shapes["exponential"], method=method)
    lower, _ = exponential.support
    assert -0.01 < lower <= shapes["exponential"].min()
    # The true density jumps from 0 to 1 at 0; a kernel estimate halves it.
    assert exponential.pdf(lower) == pytest.approx(1.0, abs=0.1)
    uniform = ostrel.fit(shapes["uniform"], method=method)
    lower, upper = uniform.support
    assert (lower, upper) == pytest.approx((-1.0, 3.0), abs=0.01)
    assert uniform.pdf([lower, upper]) == pytest.approx([0.25, 0.25], abs=0.01)
    assert not exponential.diagnostics.warped and not uniform.diagnostics.warped


@pytest.mark.parametrize(("seed", "n"), [(13, 1_000), (33, 1_000), (19, 10_000)])
def test_a_uniform_sample_is_not_tilted_for_a_fraction_of_a_nat(seed, n):
    # On each of these samples a longer series (8, 2 and 3 terms) scores above
    # the flat density by less than half a nat, and the fit used to take it.
    x = np.random.default_rng(seed).uniform(size=n)
    # The flat density follows nothing of its sample: it is checked at the
    # level for values it was not fitted to, which these samples pass (they
    # fail the in-sample level).
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fit = ostrel.fit(x)
    assert fit.diagnostics.terms == 1
    assert fit.diagnostics.threshold == HELD_OUT_THRESHOLD and fit.diagnostics.passed
    lower, upper = fit.support
    assert (lower, upper) == pytest.approx((0.0, 1.0), abs=2e-3)
    assert fit.pdf(np.linspace(lower, upper, 9)) == pytest.approx(1.0 / (upper - lower), rel=1e-12)


@pytest.mark.parametrize("method", LIKELIHOOD)
def test_a_cauchy_sample_is_warped_and_keeps_its_tails(shapes, method):
    sample = shapes["cauchy"]
    density = ostrel.fit(sample, method=method)
    d = density.diagnostics
    assert d.warped and d.values_dropped == 0 and d.passed
    lower, upper = density.support
    assert lower <= sample.min() and upper >= sample.max()
    # The fit follows the sample's own distribution through its tails.
    x = np.array([-100.0, -10.0, -1.0, 0.0, 1.0, 10.0, 100.0])
    empirical = np.searchsorted(np.sort(sample), x) / sample.size
    assert density.cdf(x) == pytest.approx(empirical, abs=0.015)
    # The far tails carry density, where the search's outlier fence cut them.
    assert np.all(density.pdf([-100.0, 100.0]) > 0.3 * stats.cauchy.pdf(100.0))
    with pytest.warns(FitWarning, match="outlier fence dropped"):
        search = ostrel.fit(sample, method="search")
    assert search.diagnostics.values_dropped > 50 and search.pdf(100.0) == 0.0


@pytest.mark.parametrize("n", [1_000, 100_000])
@pytest.mark.parametrize(
    "draw",
    [
        lambda rng, n: rng.normal(size=n),
        lambda rng, n: rng.uniform(size=n),
        lambda rng, n: rng.exponential(size=n),
        lambda rng, n: rng.beta(2.0, 5.0, size=n),
    ],
    ids=["normal", "uniform", "exponential", "beta"],
)
# A large exponential sample has a few values beyond the search's fence, which
# fit() reports; here only the warp matters.
@pytest.mark.filterwarnings("ignore:the outlier fence dropped:ostrel.FitWarning")
def test_light_tailed_samples_are_never_warped(draw, n):
    assert not ostrel.fit(draw(_rng(), n), method="fast").diagnostics.warped


# -- large samples ---------------------------------------------------------------

# The QZ reference table at probabilities 0.5 and 0.01.
IN_SAMPLE_THRESHOLD = -0.7755036790136304
HELD_OUT_THRESHOLD = -3.6631277806085993


@pytest.mark.parametrize("seed", [0, 3])
def test_a_large_normal_sample_is_neither_widened_by_binning_nor_failed_by_its_score(seed):
    # Fitted on 128 nodes, these samples came out 0.2 % wider than their own
    # variance, and scored on a drawn quarter of their values at the
    # in-sample level they failed the test.
    x = np.random.default_rng(seed).standard_normal(10**6)
    fit = ostrel.fit(x)
    d = fit.diagnostics
    assert d.terms == 3
    assert abs(fit.var() - x.var()) < 5e-4
    assert d.passed and d.outcome == "passed"
    assert HELD_OUT_THRESHOLD < d.threshold < IN_SAMPLE_THRESHOLD - 1.0


def test_a_sample_scored_on_every_value_keeps_the_in_sample_threshold():
    assert ostrel.fit(_rng().normal(size=5000)).diagnostics.threshold == IN_SAMPLE_THRESHOLD


# -- normalisation -------------------------------------------------------------


TIED = [0.0] * 99 + [1.0]


@pytest.mark.parametrize("method", ["refit", "fast"])
def test_tied_data_give_a_density_that_integrates_to_one(method):
    # No fit of 99 ties and a one as exact values passes the QZ test, which
    # fit() reports; but nothing warns about the normalisation. (The direct fit
    # takes them as rounded: see test_rounded.py.)
    with pytest.warns(FitWarning, match="did not pass its test") as record:
        density = ostrel.fit(TIED, method=method)
    assert len(record) == 1
    lower, upper = density.support
    # Almost all the mass sits in a spike at 0: pieces down to 1e-12 find it.
    edges = np.concatenate([[lower], np.geomspace(1e-12, 1e-3, 40), np.linspace(0.01, upper, 40)])
    assert _piecewise_integral(density, edges) == pytest.approx(1.0, abs=1e-8)
    assert density.cdf(upper) == 1.0 and density.cdf(lower) == 0.0


@pytest.mark.filterwarnings("ignore:the fit did not pass its test:ostrel.FitWarning")
def test_tied_data_with_the_search_warn_that_the_density_is_not_normalised():
    with pytest.warns(FitWarning, match=r"integrates to 0\.138.*too tied.*method='direct'"):
        density = ostrel.fit(TIED, method="search")
    # The numbers themselves are the estimation's, unchanged.
    assert density.cdf(density.support[1]) == 1.0


@pytest.mark.parametrize("method", LIKELIHOOD)
def test_ppf_inverts_cdf_where_the_density_is_steep(shapes, method):
    density = ostrel.fit(shapes["cauchy"], method=method)
    q = np.concatenate([[0.0, 1e-9, 1e-6], np.linspace(0.001, 0.999, 999), [1 - 1e-6, 1.0]])
    x = density.ppf(q)
    assert np.all(np.diff(x) >= 0.0)
    assert np.allclose(density.cdf(x), q, rtol=0.0, atol=1e-12)


def test_direct_fit_ignores_the_order_of_the_values():
    # Binning sums integers and the scoring subsample of a large sample is
    # chosen by value: a permuted sample is the same sample, bit for bit.
    sample = _rng().standard_t(3, size=300_000)
    first = ostrel.fit(sample)
    second = ostrel.fit(_rng().permutation(sample))
    assert first.diagnostics.warped
    assert np.array_equal(first.multipliers, second.multipliers)
    assert first.diagnostics == second.diagnostics
    x = np.linspace(-50.0, 50.0, 101)
    assert np.array_equal(first.pdf(x), second.pdf(x))


def test_direct_fit_reads_strided_and_integer_input_like_a_copy():
    sample = _rng().gamma(2.0, size=4001)
    base = ostrel.fit(sample)
    assert np.array_equal(ostrel.fit(np.repeat(sample, 2)[::2]).multipliers, base.multipliers)
    counts = (sample * 1e6).astype(np.int64)
    assert np.array_equal(
        ostrel.fit(counts).multipliers, ostrel.fit(counts.astype(float)).multipliers
    )


def test_small_samples_are_fitted_as_a_mixture_that_is_still_a_density(tmp_path):
    # Up to 300 kept values the direct fit mixes penalised fits; the mixture
    # keeps every exact identity of a single series and survives a save.
    sample = _rng().gamma(2.0, size=150)
    density = ostrel.fit(sample)
    state = density._fitted.__getstate__()
    assert len(state["mixture_weights"]) > 1
    assert state["mixture_weights"].sum() == pytest.approx(1.0, abs=1e-15)
    lower, upper = density.support
    x = np.linspace(lower, upper, 200_001)
    assert np.trapezoid(density.pdf(x), x) == pytest.approx(1.0, abs=1e-9)
    p = np.array([0.001, 0.25, 0.5, 0.9, 0.999])
    np.testing.assert_allclose(density.cdf(density.ppf(p)), p, atol=1e-12)
    draws = density.rvs(2000, random_state=1)
    assert np.all((draws >= lower) & (draws <= upper))
    path = tmp_path / "small.json"
    density.save(path)
    again = ostrel.load(path)
    assert np.array_equal(again.pdf(x[::1000]), density.pdf(x[::1000]))
    assert again.diagnostics == density.diagnostics
    # One value more than the limit is a single series again.
    larger = ostrel.fit(_rng().gamma(2.0, size=301))
    assert len(larger._fitted.__getstate__()["mixture_weights"]) == 0


def test_states_without_mixture_fields_still_load():
    density = ostrel.fit(_rng().normal(size=2000))
    state = density._fitted.__getstate__()
    del state["mixture_weights"], state["mixture_components"]
    rebuilt = ostrel._core.FittedDensity.__new__(ostrel._core.FittedDensity)
    rebuilt.__setstate__(state)
    assert np.array_equal(rebuilt.multipliers, density._fitted.multipliers)
