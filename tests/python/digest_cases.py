"""Samples and settings whose estimation outputs are pinned by stored SHA-256 digests.

The digests in ``data/output_digests.json`` were made from the outputs before
any optimisation or refactoring of the core; every later build must reproduce
them bit for bit, console lines included. The samples come from a generator
written out here in plain Python (SplitMix64 and the exact inverse normal of
:mod:`statistics`), so they do not depend on NumPy's random streams or on
vectorised math routines that may differ between machines.

Run as a script to print the digests of one case::

    python tests/python/digest_cases.py CASE OUT.json

The case's console output goes to standard output, the digests to OUT.json.
"""

from __future__ import annotations

import hashlib
import json
import math
import statistics
import sys

import numpy as np

_MASK = (1 << 64) - 1


def uniforms(seed: int, count: int) -> list[float]:
    """SplitMix64 outputs mapped to (0, 1): 53 random bits, never 0 or 1."""
    state = seed & _MASK
    values = []
    for _ in range(count):
        state = (state + 0x9E3779B97F4A7C15) & _MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
        z ^= z >> 31
        values.append(((z >> 11) + 0.5) / 9007199254740992.0)
    return values


def normals(seed: int, count: int) -> list[float]:
    inverse = statistics.NormalDist().inv_cdf
    return [inverse(u) for u in uniforms(seed, count)]


def _shape(name: str, n: int, seed: int) -> list[float]:
    if name == "normal":
        return normals(seed, n)
    if name == "lognormal":
        return [math.exp(z) for z in normals(seed, n)]
    if name == "exponential":
        return [-math.log(u) for u in uniforms(seed, n)]
    if name == "uniform":
        return uniforms(seed, n)
    if name == "student3":
        z = normals(seed, n)
        chi = normals(seed + 1, 3 * n)
        return [
            z[i] / math.sqrt((chi[3 * i] ** 2 + chi[3 * i + 1] ** 2 + chi[3 * i + 2] ** 2) / 3.0)
            for i in range(n)
        ]
    if name == "claw":
        # Half a standard normal, half five narrow normals at -1, -0.5, ..., 1.
        pick = uniforms(seed, n)
        z = normals(seed + 1, n)
        return [
            z[i] if pick[i] < 0.5 else (int((pick[i] - 0.5) * 10.0) / 2.0 - 1.0) + 0.1 * z[i]
            for i in range(n)
        ]
    if name == "rounded":
        # Heavy ties: a normal rounded to halves.
        return [round(2.0 * z) / 2.0 for z in normals(seed, n)]
    raise ValueError(name)


def columns(*shapes: str, n: int, seed: int, mix: float = 0.0) -> np.ndarray:
    """Column-major (n, d) matrix; with mix > 0 every later column leans on the first."""
    data = np.column_stack([_shape(s, n, seed + 10 * v) for v, s in enumerate(shapes)])
    for v in range(1, data.shape[1]):
        data[:, v] += mix * data[:, 0]
    return np.asfortranarray(data)


def _step(n: int, seed: int) -> np.ndarray:
    x = np.array(normals(seed, n))
    return np.asfortranarray(np.column_stack([x, (x > 1.0).astype(np.float64)]))


# name -> (matrix factory, K, settings or None for _getpdf's defaults)
CASES = {
    "five-values": (lambda: columns("normal", n=5, seed=1), 10, None),
    "normal-1e3": (lambda: columns("normal", n=1000, seed=2), 100, None),
    "normal-1e5": (lambda: columns("normal", n=100_000, seed=3), 100, None),
    "lognormal-1e4": (lambda: columns("lognormal", n=10_000, seed=4), 50, None),
    "exponential-2e3": (lambda: columns("exponential", n=2000, seed=5), 40, None),
    "uniform-500": (lambda: columns("uniform", n=500, seed=6), 20, None),
    "student3-2e4": (lambda: columns("student3", n=20_000, seed=7), 50, None),
    "claw-2e4": (lambda: columns("claw", n=20_000, seed=8), 50, None),
    "rounded-800": (lambda: columns("rounded", n=800, seed=9), 30, None),
    "correlated-2e3-d2": (lambda: columns("normal", "normal", n=2000, seed=10, mix=0.8), 8, None),
    "mixed-3e3-d3": (
        lambda: columns("normal", "exponential", "claw", n=3000, seed=11, mix=0.5), 4, None),
    "ties-d2": (lambda: columns("normal", "rounded", n=600, seed=12), 6, None),
    # The second column is 1 above x0 = 1 and 0 below: cells of low x0 hold one
    # value only, and the core says so on the console.
    "step-d2": (lambda: _step(n=300, seed=15), 10, None),
    "settings-d1": (
        lambda: columns("claw", n=5000, seed=13),
        25,
        dict(minimum_confidence=50.0, max_multipliers=30, outlier_factor=3.0,
             starting_partition=200, attempts_per_step_size=40),
    ),
    "settings-d2": (
        lambda: columns("lognormal", "normal", n=1500, seed=14, mix=0.3),
        6,
        dict(minimum_confidence=85.0, initial_step_size=0.2, minimum_step_size=0.01,
             step_size_divisor=2.0, improvement_tolerance=0.05, max_stagnant_additions=2),
    ),
}


# One variable through the package's likelihood methods: name -> (sample
# factory, method). The student3 sample is heavy-tailed enough to be fitted on
# a warped axis.
FIT_CASES = {
    "fit-refit-normal-2e3": (lambda: columns("normal", n=2000, seed=21)[:, 0], "refit"),
    "fit-refit-student3-5e3": (lambda: columns("student3", n=5000, seed=22)[:, 0], "refit"),
    "fit-refit-claw-5e3": (lambda: columns("claw", n=5000, seed=23)[:, 0], "refit"),
    "fit-refit-lognormal-1e3": (lambda: columns("lognormal", n=1000, seed=24)[:, 0], "refit"),
    "fit-fast-exponential-3e3": (lambda: columns("exponential", n=3000, seed=25)[:, 0], "fast"),
    "fit-fast-student3-1e4": (lambda: columns("student3", n=10_000, seed=26)[:, 0], "fast"),
    "fit-fast-claw-1e4": (lambda: columns("claw", n=10_000, seed=27)[:, 0], "fast"),
}
CASES.update({name: None for name in FIT_CASES})

# Fixed points for the pdf and cdf, fixed probabilities for the ppf.
FIT_POINTS = np.linspace(-6.0, 6.0, 97)
FIT_PROBABILITIES = np.array([1e-4, 0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95,
                              0.99, 0.999, 0.9999])


def fit_outputs(name: str) -> dict[str, np.ndarray]:
    import ostrel

    make, method = FIT_CASES[name]
    density = ostrel.fit(make(), method=method)
    return {
        "multipliers": density.multipliers,
        "pdf": np.asarray(density.pdf(FIT_POINTS)),
        "cdf": np.asarray(density.cdf(FIT_POINTS)),
        "ppf": np.asarray(density.ppf(FIT_PROBABILITIES)),
        # The search and refit path taken: warped axis, trials, Newton steps, score.
        "path": np.array([float(density.diagnostics.warped), float(density.diagnostics.trials),
                          float(density.diagnostics.newton_steps), density.diagnostics.score]),
    }


def outputs(name: str) -> tuple[np.ndarray, np.ndarray]:
    make, k, settings = CASES[name]
    samples = make()
    d = samples.shape[1]
    if settings is None:
        import _ostrel

        coordinates = np.empty(d * k)
        joint = np.empty(k**d)
        _ostrel._getpdf(samples, k, 0, coordinates, joint)
        return coordinates, joint
    import ostrel

    estimate = ostrel.estimate(samples, grid=k, settings=ostrel.Settings(**settings))
    return np.concatenate(estimate.coordinates), estimate.density.ravel()


def digest(values: np.ndarray) -> str:
    return hashlib.sha256(np.ascontiguousarray(values, dtype="<f8").tobytes()).hexdigest()


def main(argv: list[str]) -> None:
    name, path = argv
    if name in FIT_CASES:
        result = {key: digest(values) for key, values in fit_outputs(name).items()}
    else:
        coordinates, joint = outputs(name)
        result = {"coordinates": digest(coordinates), "density": digest(joint)}
    sys.stdout.flush()
    with open(path, "w") as handle:
        json.dump(result, handle)


if __name__ == "__main__":
    main(sys.argv[1:])
