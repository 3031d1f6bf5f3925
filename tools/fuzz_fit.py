"""Fuzz target: _ostrel._getpdf, ostrel.fit and ostrel.estimate on built inputs.

Each input's bytes are turned into a sample (any doubles: NaN, infinities,
subnormals, the largest values, ties, scaled and offset), a grid size and a
set of settings, and handed to one of the three entry points. A run passes
when the call either refuses the input with ValueError or TypeError, or
returns a result that keeps the invariants: finite non-negative densities, a
distribution function rising from 0 to 1 within [0, 1], nothing written
outside the output arrays, the same result when repeated. Anything else (an
other exception, a broken invariant, a crash) makes atheris stop and save the
input as crash-*.

Run by hand, for as long as you like (atheris takes libFuzzer's options):

    pip install atheris
    python tools/fuzz_fit.py -max_total_time=3600 fuzz-corpus/

Only the Python layers are instrumented for coverage; the C++ core is
exercised through them. Build the package with the test build's sanitizers
for memory errors in the core as well.
"""

from __future__ import annotations

import math
import sys
import warnings

import atheris

with atheris.instrument_imports():
    import numpy as np

    import _ostrel
    import ostrel

SENTINEL = -123.5
PAD = 4

# Searches kept short, so that the fuzzer tries many inputs: the settings
# checks still see every value, but a fit runs only below this many trials
# per sweep.
TRIAL_BUDGET = 20_000


def _sample(data: atheris.FuzzedDataProvider) -> np.ndarray:
    if data.ConsumeBool():
        # Raw doubles: every bit pattern, NaN and infinities included.
        size = data.ConsumeIntInRange(0, 80)
        return np.array([data.ConsumeFloat() for _ in range(size)], dtype=np.float64)
    # A few bytes steer a seeded draw, so that short inputs give long samples:
    # a base distribution, ties, outliers, a power-of-two scale and an offset.
    rng = np.random.default_rng(data.ConsumeUInt(4))
    size = data.ConsumeIntInRange(0, 600)
    base = data.ConsumeIntInRange(0, 4)
    if base == 0:
        values = rng.normal(size=size)
    elif base == 1:
        values = rng.lognormal(sigma=data.ConsumeIntInRange(1, 8) / 2, size=size)
    elif base == 2:
        values = rng.standard_cauchy(size=size)
    elif base == 3:
        values = rng.integers(-3, 4, size=size).astype(np.float64)
    else:
        spike = rng.random(size) < 0.3
        values = np.where(spike, rng.normal(-5.0, 0.1, size), rng.exponential(size=size))
    digits = data.ConsumeIntInRange(-1, 3)
    if digits >= 0:
        values = np.round(values, digits)
    with np.errstate(over="ignore", invalid="ignore"):
        for _ in range(min(size, data.ConsumeIntInRange(0, 3))):
            values[rng.integers(size)] *= 10.0 ** data.ConsumeIntInRange(-20, 300)
        values = values * math.ldexp(1.0, data.ConsumeIntInRange(-1074, 1023))
        if data.ConsumeBool():
            values = values + data.ConsumeRegularFloat()
    return values


def _settings(data: atheris.FuzzedDataProvider) -> ostrel.Settings | None:
    if data.ConsumeBool():
        return None
    choices = {
        "minimum_confidence": data.ConsumeRegularFloat,
        "starting_partition": lambda: data.ConsumeIntInRange(-2, 3000),
        "max_multipliers": lambda: data.ConsumeIntInRange(0, 3000),
        "initial_multipliers": lambda: data.ConsumeIntInRange(0, 50),
        "max_stagnant_additions": lambda: data.ConsumeIntInRange(-1, 20),
        "outlier_factor": data.ConsumeRegularFloat,
        "initial_step_size": data.ConsumeRegularFloat,
        "minimum_step_size": data.ConsumeRegularFloat,
        "step_size_divisor": data.ConsumeRegularFloat,
        "attempts_per_step_size": lambda: data.ConsumeIntInRange(-1, 200_000),
    }
    chosen = {name: make() for name, make in choices.items() if data.ConsumeBool()}
    return ostrel.Settings(**chosen)


def _cheap(settings: ostrel.Settings | None) -> bool:
    if settings is None:
        return True
    steps = 1 + math.log(settings.initial_step_size / settings.minimum_step_size) / math.log(
        settings.step_size_divisor
    )
    return settings.attempts_per_step_size * steps <= TRIAL_BUDGET


def _check_density(density: ostrel.Density, sample: np.ndarray) -> None:
    lower, upper = density.support
    assert math.isfinite(lower) and math.isfinite(upper) and lower < upper, density.support
    points = np.sort(
        np.concatenate([density.ppf(np.linspace(0, 1, 51)), sample, [lower - 1, upper + 1]])
    )
    pdf = density.pdf(points)
    assert np.all(np.isfinite(pdf) & (pdf >= 0)), "pdf not finite and non-negative"
    cdf = density.cdf(points)
    assert np.all((cdf >= 0) & (cdf <= 1)) and np.all(np.diff(cdf) >= 0), "cdf not monotone"
    assert density.cdf(upper) == 1.0 and density.cdf(lower) == 0.0, "cdf ends"
    assert np.array_equal(ostrel.fit(sample, density.settings).multipliers, density.multipliers)


def _check_getpdf(sample: np.ndarray, k: int, columns: int) -> None:
    samples = np.column_stack([sample] + [np.roll(sample, c) for c in range(1, columns)])
    count = columns * k
    coordinates = np.full(count + 2 * PAD, SENTINEL)
    joint = np.full(k**columns + 2 * PAD, SENTINEL)
    try:
        _ostrel._getpdf(samples, k, 0, coordinates[PAD:-PAD], joint[PAD:-PAD])
    except (ValueError, TypeError):
        assert np.all(coordinates == SENTINEL) and np.all(joint == SENTINEL), "written on error"
        return
    for buffer in (coordinates, joint):
        assert np.all(buffer[:PAD] == SENTINEL) and np.all(buffer[-PAD:] == SENTINEL), "overrun"
    inner_coordinates, inner_joint = coordinates[PAD:-PAD], joint[PAD:-PAD]
    assert np.all(np.isfinite(inner_coordinates)), "coordinates not finite"
    assert np.all(np.isfinite(inner_joint)) and np.all(inner_joint >= 0), "density"


def test_one_input(raw: bytes) -> None:
    with warnings.catch_warnings():
        # The library must not warn: any warning it emits is a finding.
        warnings.simplefilter("error")
        warnings.simplefilter("ignore", ostrel.OstrelWarning)  # documented warnings
        _test_one_input(raw)


def _test_one_input(raw: bytes) -> None:
    data = atheris.FuzzedDataProvider(raw)
    entry = data.ConsumeIntInRange(0, 2)
    k = data.ConsumeIntInRange(0, 8)
    columns = data.ConsumeIntInRange(1, 2)
    try:
        settings = _settings(data)
    except (ValueError, TypeError):
        return  # refused settings: the checks did their job
    sample = _sample(data)
    if not _cheap(settings):
        return
    if entry == 0:
        _check_getpdf(sample, k, columns)
        return
    try:
        if entry == 1:
            result = ostrel.fit(sample, settings)
        else:
            result = ostrel.estimate(sample, grid=k, settings=settings)
    except (ValueError, TypeError):
        return  # refused with a reason
    if entry == 1:
        _check_density(result, sample)
    else:
        assert np.all(np.isfinite(result.density)) and np.all(result.density >= 0), "density"
        assert np.all(np.isfinite(result.coordinates[0])), "coordinates not finite"
        assert np.all(np.diff(result.coordinates[0]) >= 0), "coordinates not increasing"


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
