"""Rounded and tied samples: the direct fit finds the rounding step and fits the
values' intervals, not the ties as exact values."""

from __future__ import annotations

import json
import pickle
import warnings

import numpy as np
import pytest

import ostrel
from ostrel import FitWarning


def _heights() -> np.ndarray:
    # Heights in whole centimetres.
    return np.round(np.random.default_rng(3).normal(170.0, 8.0, 3000))


def _local_maxima(density: ostrel.Density, low: float, high: float) -> int:
    p = density.pdf(np.linspace(low, high, 4001))
    inner = p[1:-1]
    return int(np.sum((inner > p[:-2]) & (inner >= p[2:])))


def test_rounded_heights_have_one_mode():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        density = ostrel.fit(_heights())
    d = density.diagnostics
    assert d.rounding_step == 1.0
    assert d.passed
    assert _local_maxima(density, 140.0, 205.0) == 1
    # The ends of the outermost intervals: no spikes beyond them.
    assert density.support == (142.5, 201.5)
    assert density.mean() == pytest.approx(np.mean(_heights()), abs=0.05)
    assert density.std() == pytest.approx(8.0, rel=0.03)


def test_coarsely_rounded_separate_bumps_keep_their_shape():
    # Two bumps of sd 0.5 rounded to 1.1: seven values, each bump's shape
    # hidden within two or three intervals. Seven intervals tell six numbers;
    # a fit that charges for more stops at too few terms and piles each bump
    # up narrow and high (L1 0.25 against the true density).
    rng = np.random.default_rng(7)
    exact = np.where(rng.random(10_000) < 0.5, -1.5, 1.5) + 0.5 * rng.standard_normal(10_000)
    sample = np.round(exact / 1.1) * 1.1
    assert np.unique(sample).size == 7
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        density = ostrel.fit(sample)
    assert density.diagnostics.rounding_step == pytest.approx(1.1)
    grid = np.linspace(-4.5, 4.5, 9001)
    true = (
        0.5
        * (np.exp(-0.5 * ((grid + 1.5) / 0.5) ** 2) + np.exp(-0.5 * ((grid - 1.5) / 0.5) ** 2))
        / (0.5 * np.sqrt(2.0 * np.pi))
    )
    assert np.sum(np.abs(density.pdf(grid) - true)) * (grid[1] - grid[0]) < 0.15
    assert _local_maxima(density, -3.0, 3.0) == 2


def test_ninety_nine_ties_and_a_one():
    sample = [0.0] * 99 + [1.0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        density = ostrel.fit(sample)
    d = density.diagnostics
    assert d.rounding_step == 1.0 and not d.warped and d.passed
    # Each value stands for its interval of width 1.
    assert density.support == (-0.5, 1.5)
    assert density.mean() == pytest.approx(0.01, abs=1e-4)
    assert 0.9 < density.cdf(0.5) < 1.0
    assert density.expect(lambda x: np.ones_like(x)) == pytest.approx(1.0, abs=1e-9)


@pytest.mark.parametrize(
    "draw",
    [
        lambda rng, n: rng.normal(size=n),
        lambda rng, n: rng.exponential(size=n),
        lambda rng, n: rng.standard_cauchy(size=n),
        # Four decimals: a few ties, far fewer than half.
        lambda rng, n: np.round(rng.normal(size=n), 4),
        # Half the values on a lattice, the other half continuous.
        lambda rng, n: np.concatenate([np.round(rng.normal(size=n // 2)), rng.normal(size=n // 2)]),
    ],
    ids=["normal", "exponential", "cauchy", "four-decimals", "half-rounded"],
)
@pytest.mark.parametrize("n", [50, 1000, 20000])
def test_continuous_samples_are_not_taken_as_rounded(draw, n):
    sample = draw(np.random.default_rng(n), n)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FitWarning)
        assert ostrel.fit(sample).diagnostics.rounding_step is None


def test_other_methods_do_not_report_a_step():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FitWarning)
        assert ostrel.fit(_heights(), method="fast").diagnostics.rounding_step is None


@pytest.mark.parametrize(
    "bounds, edges",
    [((0.0, None), (0.0, None)), ((0.0, 4.0), (0.0, 4.0)), ((-1.0, None), (-0.25, None))],
)
def test_intervals_are_not_spread_across_a_known_bound(bounds, edges):
    # Exponential values rounded to halves: the interval of 0 is [0, 0.25]
    # under a bound at 0, [-0.25, 0.25] when the bound lies further out.
    values = np.round(np.random.default_rng(4).exponential(size=2000) * 2.0) / 2.0
    values = np.minimum(values, 4.0)
    density = ostrel.fit(values, bounds=bounds)
    assert density.diagnostics.rounding_step == 0.5
    lower, upper = density.support
    assert lower == edges[0]
    if edges[1] is not None:
        assert upper == edges[1]
    assert density.pdf(np.nextafter(lower, -np.inf)) == 0.0
    assert density.cdf(lower) == 0.0
    # Mass of the interval of 0: its share of the values.
    share = np.mean(values == 0.0)
    assert density.cdf(0.25) == pytest.approx(share, abs=0.01)


def test_the_fit_does_not_depend_on_the_order_of_the_values():
    heights = _heights()
    first = ostrel.fit(heights)
    again = ostrel.fit(np.random.default_rng(9).permutation(heights)[::-1].copy())
    points = np.linspace(140.0, 200.0, 101)
    assert np.array_equal(first.pdf(points), again.pdf(points))
    assert np.array_equal(first.multipliers, again.multipliers)


def test_a_large_sample_gives_the_same_bits_on_every_worker_count():
    # From 2**18 values on, a fit on the main thread uses every worker; inside
    # fit_many's workers it runs on one.
    sample = np.round(np.random.default_rng(5).gamma(3.0, size=300_000), 1)
    alone = ostrel.fit(sample)
    assert alone.diagnostics.rounding_step == pytest.approx(0.1, abs=1e-12)
    many = ostrel.fit_many({"a": sample, "b": sample[:1000]}, workers=2)["a"]
    assert np.array_equal(alone.multipliers, many.multipliers)
    assert alone.support == many.support


def test_the_step_is_saved_and_old_files_load(tmp_path):
    density = ostrel.fit(_heights())
    path = tmp_path / "heights.json"
    density.save(path)
    assert ostrel.load(path).diagnostics.rounding_step == 1.0
    assert pickle.loads(pickle.dumps(density)).diagnostics.rounding_step == 1.0
    document = json.loads(path.read_text())
    del document["content"]["fit"]["rounding_step"]
    path.write_text(json.dumps(document))
    old = ostrel.load(path)
    assert old.diagnostics.rounding_step is None
    assert np.array_equal(old.pdf([160.0, 170.0]), density.pdf([160.0, 170.0]))


def test_the_joint_models_margins_are_fitted_as_rounded():
    rng = np.random.default_rng(6)
    x = rng.normal(size=2000)
    y = np.round(x + rng.normal(size=2000), 1)
    joint = ostrel.fit(np.column_stack([x, y]))
    first, second = joint.marginals
    assert first.diagnostics.rounding_step is None
    assert second.diagnostics.rounding_step == pytest.approx(0.1, abs=1e-12)


@pytest.mark.parametrize("method", ["search", "refit"])
def test_methods_that_take_ties_as_exact_name_them(method):
    with pytest.warns(FitWarning, match=r"heavily tied \(2947 of 3000.*method='direct'"):
        ostrel.fit(_heights(), method=method)


@pytest.mark.filterwarnings("ignore:the fit did not pass its test:ostrel.FitWarning")
def test_the_search_warning_about_normalisation_names_the_ties():
    with pytest.warns(FitWarning, match=r"2 distinct; 98 of them are ties.*'direct'.*rounded"):
        ostrel.fit([0.0] * 99 + [1.0], method="search")
