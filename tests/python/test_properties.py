"""Invariants of every accepted fit, over samples drawn to be awkward.

Samples mix a base distribution with ties, outliers, scales from 1e-300 to
1e300 and offsets far larger than their spread. A sample is either refused
with a ValueError that says why, or fitted to a density that is finite, non-
negative, integrates to one, has a distribution function rising from 0 to 1,
writes only inside the arrays it is given and comes out the same every time.

The number of examples is kept small for CI; raise it for a longer search
with OSTREL_HYPOTHESIS_EXAMPLES.
"""

import os
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _ostrel
import ostrel

EXAMPLES = int(os.environ.get("OSTREL_HYPOTHESIS_EXAMPLES", "25"))

# Awkward samples earn the package's documented warnings (dropped outliers, a
# search that did not pass); they are not what these tests are about.
pytestmark = pytest.mark.filterwarnings("ignore::ostrel.OstrelWarning")

# Reproducible in CI: the same examples on every run, and no deadline, since
# a fit's time depends on the load of the machine.
bounded = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)

# Refusals an awkward sample may meet; anything else is a failure.
REFUSALS = r"widened (range|spans)|all .*values are equal|must be finite"

SENTINEL = -123.5
PAD = 7


@st.composite
def awkward_samples(draw):
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    size = draw(st.integers(5, 300))
    base = draw(st.sampled_from(["normal", "lognormal", "uniform", "cauchy", "bimodal"]))
    if base == "normal":
        x = rng.normal(size=size)
    elif base == "lognormal":
        x = rng.lognormal(sigma=1.5, size=size)
    elif base == "uniform":
        x = rng.uniform(size=size)
    elif base == "cauchy":
        x = rng.standard_cauchy(size=size)
    else:
        left = rng.random(size) < 0.5
        x = np.where(left, rng.normal(-4.0, 1.0, size), rng.normal(3.0, 0.3, size))
    digits = draw(st.sampled_from([None, 0, 1, 2]))
    if digits is not None:
        x = np.round(x, digits)  # ties
    outliers = draw(st.integers(0, 3))
    if outliers:
        x[rng.choice(size, outliers, replace=False)] *= draw(st.sampled_from([1e3, 1e6, -1e9]))
    with np.errstate(over="ignore"):
        x = x * 10.0 ** draw(st.integers(-300, 300))
        x = x + draw(st.sampled_from([0.0, 1.0, -7e3, 1e6, 1e12, -3e15]))
    return x


def _heavily_tied(sample):
    _, counts = np.unique(sample, return_counts=True)
    return counts.max() > sample.size // 4


def _fit_or_refusal(sample):
    try:
        return ostrel.fit(sample)
    except ValueError as error:
        assert re.search(REFUSALS, str(error)), error
        return None


@bounded
@given(awkward_samples())
def test_accepted_fits_are_densities(sample):
    density = _fit_or_refusal(sample)
    if density is None:
        return
    lower, upper = density.support
    assert np.isfinite(lower) and np.isfinite(upper) and lower < upper

    # Points spread by probability, so that every part of the mass is seen.
    inner = density.ppf(np.linspace(0.0, 1.0, 201))
    assert np.all(np.isfinite(inner)) and np.all(np.diff(inner) >= 0)
    assert lower <= inner[0] and inner[-1] <= upper
    outside = np.array([lower - (upper - lower), upper + (upper - lower)])
    points = np.sort(np.concatenate([inner, outside, sample]))

    pdf = density.pdf(points)
    assert np.all(np.isfinite(pdf)) and np.all(pdf >= 0)
    cdf = density.cdf(points)
    assert np.all(np.diff(cdf) >= 0)
    assert cdf[0] == 0.0 and cdf[-1] == 1.0
    assert np.all((cdf >= 0) & (cdf <= 1))

    # The integral of pdf over the support, on a fine grid in probability
    # space (dense where the mass is) with the trapezoid rule; the tolerance
    # suits the search's own grid integration. A spike of many equal values
    # at the edge of the support escapes that integration, so samples of
    # that kind are not held to it here.
    if not _heavily_tied(sample):
        # Evenly spaced points as well, so that a gap between clusters of the
        # sample, which holds hardly any mass but spans much of the support,
        # is not crossed in one trapezoid.
        grid = np.unique(np.concatenate([
            density.ppf(np.linspace(0.0, 1.0, 20001)), np.linspace(lower, upper, 20001)
        ]))
        mass = np.trapezoid(density.pdf(grid), grid)
        assert mass == pytest.approx(1.0, abs=0.05)

    again = ostrel.fit(sample)
    np.testing.assert_array_equal(again.multipliers, density.multipliers)
    np.testing.assert_array_equal(again.pdf(points), pdf)


def _padded(count):
    buffer = np.full(count + 2 * PAD, SENTINEL)
    return buffer, buffer[PAD : PAD + count]


@bounded
@given(awkward_samples(), st.integers(2, 4), st.booleans())
def test_getpdf_writes_only_inside_its_arrays(sample, k, two_columns):
    samples = np.column_stack([sample, sample[::-1]]) if two_columns else sample[:, None]
    d = samples.shape[1]
    coordinate_buffer, coordinates = _padded(d * k)
    joint_buffer, joint = _padded(k**d)
    try:
        _ostrel._getpdf(samples, k, 0, coordinates, joint)
    except ValueError as error:
        assert re.search(REFUSALS, str(error)), error
        # Refused before any work: nothing written at all.
        assert np.all(coordinate_buffer == SENTINEL) and np.all(joint_buffer == SENTINEL)
        return
    for buffer in (coordinate_buffer, joint_buffer):
        assert np.all(buffer[:PAD] == SENTINEL) and np.all(buffer[-PAD:] == SENTINEL)
    assert np.all(np.isfinite(coordinates)) and np.all(np.isfinite(joint))
    assert np.all(joint >= 0)
    first = coordinates.copy(), joint.copy()
    _ostrel._getpdf(samples, k, 0, coordinates, joint)
    np.testing.assert_array_equal(coordinates, first[0])
    np.testing.assert_array_equal(joint, first[1])
