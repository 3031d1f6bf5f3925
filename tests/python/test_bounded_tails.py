"""Heavy tails against a known bound, and the warnings a fit gives about its values."""

from __future__ import annotations

import copy
import pickle
import re
import warnings

import numpy as np
import pytest

import ostrel

LIKELIHOOD_METHODS = ["direct", "refit", "fast"]

# The 0.999 quantile of the standard lognormal, exp(3.0902...).
LOGNORMAL_Q999 = 21.98


def lognormal_sample() -> np.ndarray:
    return np.random.default_rng(0).lognormal(0.0, 1.0, 2000)


def fence_warnings(caught: list[warnings.WarningMessage]) -> list[str]:
    return [str(w.message) for w in caught if "outlier fence" in str(w.message)]


@pytest.mark.parametrize("method", LIKELIHOOD_METHODS)
def test_a_lower_bound_keeps_the_lognormal_tail(method):
    # The bound used to switch the warp off: the fence then dropped ten tail
    # values and ppf(0.999) fell to 11.1.
    with warnings.catch_warnings():
        warnings.simplefilter("error", ostrel.FitWarning)
        density = ostrel.fit(lognormal_sample(), bounds=(0, None), method=method)
    d = density.diagnostics
    assert d.warped and d.values_dropped == 0
    assert density.support[0] == 0.0
    assert density.pdf(-1e-12) == 0.0 and density.cdf(0.0) == 0.0
    assert 0.0 < density.pdf(0.0) < np.inf
    assert LOGNORMAL_Q999 / 1.5 < density.ppf(0.999) < LOGNORMAL_Q999 * 1.5
    draws = density.rvs(size=1000, random_state=1)
    assert draws.min() >= 0.0
    assert density.cdf(density.support[1]) == 1.0


def test_an_upper_bound_mirrors_the_lower_one():
    x = lognormal_sample()
    lower = ostrel.fit(x, bounds=(0, None))
    upper = ostrel.fit(-x, bounds=(None, 0))
    assert upper.support == (-lower.support[1], -0.0)
    assert upper.pdf(1e-12) == 0.0
    assert upper.ppf(0.001) == pytest.approx(-lower.ppf(0.999), rel=1e-9)


def test_a_bound_the_support_does_not_reach_changes_nothing():
    x = lognormal_sample()
    open_fit = ostrel.fit(x)
    far = ostrel.fit(x, bounds=(-100.0, 1e6))
    points = np.linspace(-1.0, 40.0, 101)
    assert far.support == open_fit.support
    assert np.array_equal(far.pdf(points), open_fit.pdf(points))


def test_both_bounds_keep_the_mass_between_them():
    rng = np.random.default_rng(3)
    x = np.abs(rng.standard_cauchy(20000))
    x = x[x <= 50.0][:2000]
    density = ostrel.fit(x, bounds=(0.0, 50.0))
    assert density.diagnostics.warped
    assert density.support == (0.0, 50.0)
    assert density.pdf(50.0 + 1e-12) == 0.0 and density.pdf(-1e-12) == 0.0
    assert density.expect(lambda v: np.ones_like(v)) == pytest.approx(1.0, abs=1e-8)


@pytest.mark.parametrize(
    "sample",
    [
        np.random.default_rng(4).uniform(0.0, 1.0, 2000),
        np.random.default_rng(5).beta(2.0, 5.0, 2000),
        np.random.default_rng(6).exponential(1.0, 2000),
    ],
    ids=["uniform", "beta", "exponential"],
)
def test_light_tailed_bounded_samples_stay_unwarped(sample):
    bounds = (0.0, 1.0 if sample.max() <= 1.0 else None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ostrel.FitWarning)
        density = ostrel.fit(sample, bounds=bounds)
        unbounded = ostrel.fit(sample)
    assert not density.diagnostics.warped and not unbounded.diagnostics.warped
    # The bound is the support's end when the sample comes close to it;
    # otherwise the support is the unbounded fit's, which at a hard edge may
    # stop short of the bound (one spacing below the smallest value).
    assert density.support[0] in (0.0, unbounded.support[0])
    assert 0.0 <= density.support[0] <= sample.min()


def test_a_bounded_warped_fit_saves_loads_and_pickles_bit_for_bit(tmp_path):
    density = ostrel.fit(lognormal_sample(), bounds=(0, None))
    path = tmp_path / "bounded.json"
    density.save(path)
    points = np.concatenate([[-1e-12, 0.0, 1e-300], np.geomspace(1e-6, 40.0, 200)])
    probabilities = np.linspace(0.0, 1.0, 101)
    for other in (ostrel.load(path), pickle.loads(pickle.dumps(density)), copy.deepcopy(density)):
        assert other.support == density.support
        assert other.diagnostics == density.diagnostics
        assert np.array_equal(other.pdf(points), density.pdf(points))
        assert np.array_equal(other.cdf(points), density.cdf(points))
        assert np.array_equal(other.ppf(probabilities), density.ppf(probabilities))


@pytest.mark.parametrize("seed", range(5))
def test_plain_exponential_samples_raise_no_fence_warning(seed):
    # Their largest values lie beyond seven interquartile ranges about once in
    # nine samples of 10,000; they are the tail, not outliers.
    sample = np.random.default_rng(seed).exponential(1.0, 10000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        density = ostrel.fit(sample)
    assert fence_warnings(caught) == []
    assert density.diagnostics.values_dropped == 0


def test_the_exponential_tail_is_kept_where_the_search_fence_would_cut():
    # 12 of the seeds 0 to 19 hold a value beyond Q3 + 7 IQR, seed 16 the farthest.
    sample = np.random.default_rng(16).exponential(1.0, 10000)
    q1, q3 = np.percentile(sample, [25, 75])
    assert sample.max() > q3 + 7 * (q3 - q1)
    density = ostrel.fit(sample)
    assert density.support[1] >= sample.max()


def test_a_gross_outlier_is_dropped_with_what_to_do():
    sample = np.append(np.random.default_rng(7).normal(size=3000), 1e6)
    with pytest.warns(ostrel.FitWarning, match=r"dropped 1 of 3001 .* 1e\+06 to 1e\+06") as caught:
        density = ostrel.fit(sample)
    message = fence_warnings(caught.list)[0]
    assert "21 interquartile ranges" in message and "Check them for errors" in message
    assert density.diagnostics.values_dropped == 1


def test_the_search_fence_warning_points_to_the_default_method():
    sample = np.append(np.random.default_rng(7).normal(size=3000), 20.0)
    with pytest.warns(ostrel.FitWarning, match="outlier fence") as caught:
        ostrel.fit(sample, method="search")
    message = fence_warnings(caught.list)[0]
    assert "method='direct' keeps light tails out to 3 times as far" in message
    with warnings.catch_warnings():
        warnings.simplefilter("error", ostrel.FitWarning)
        assert ostrel.fit(sample).diagnostics.values_dropped == 0


def bimodal_pair(seed: int = 2, n: int = 2000) -> np.ndarray:
    rng = np.random.default_rng(seed)
    x0 = rng.standard_normal(n)
    x1 = np.where(rng.random(n) < 0.5, rng.normal(-2, 0.3, n), rng.normal(2, 0.3, n)) + 0.3 * x0
    return np.column_stack([x0, x1])


@pytest.mark.parametrize(
    ("model", "expected"),
    [
        ("series", r"^1 of the joint model's 2 margins did not pass their test: 'x1': "
                   r"1 multiplier limit \(of 1\)\."),
        ("binned", r"^14 of the joint model's 15 fits did not pass their test: 'x1': "
                   r"13 below threshold, 1 multiplier limit \(of 14\)\."),
    ],
)
def test_a_joint_fit_warns_once_of_the_fits_that_did_not_pass(model, expected):
    # Three multipliers cannot follow the second column's two modes: alone,
    # it warns that its fit did not pass.
    settings = ostrel.Settings(max_multipliers=3)
    data = bimodal_pair()
    with pytest.warns(ostrel.FitWarning, match="did not pass its test"):
        ostrel.fit(data[:, 1], settings=settings)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ostrel.fit(data, settings=settings, model=model)
    joint = [w for w in caught if "joint model" in str(w.message)]
    messages = [str(w.message) for w in joint]
    assert len(messages) == 1
    assert joint[0].filename == __file__
    assert re.match(expected, messages[0])
    assert "'x0'" not in messages[0]


@pytest.mark.parametrize("model", ["series", "binned"])
def test_a_joint_fit_whose_fits_all_pass_says_nothing(model):
    rng = np.random.default_rng(8)
    x0 = rng.standard_normal(2000)
    data = np.column_stack([x0, 0.5 * x0 + rng.standard_normal(2000)])
    with warnings.catch_warnings():
        warnings.simplefilter("error", ostrel.FitWarning)
        joint = ostrel.fit(data, model=model)
    assert set(joint.diagnostics.outcomes) == {"passed"}
