"""Accuracy and speed of the joint density against known bivariate densities.

Run after installing the package:  python benchmarks/bench_joint.py [--replicates R]

For each density, sample size and seeded replicate, every estimator is fitted
to the sample and scored by the L1 distance to the true density over the box
holding the sample (the integral of |estimate - truth| on a regular mesh of
200 x 200 points). Prints the mean L1 and the mean time of a fit with its
evaluation on the mesh, then the ratio of the model's L1 to each peer's.

Estimators: the continuous model (``ostrel.fit``), the same with both variable
orders averaged (``symmetric=True``), the grid of ``ostrel.estimate`` at K = 64
interpolated bilinearly between its points, scipy's ``gaussian_kde``, KDEpy's
``FFTKDE`` (Scott's bandwidth on standardised data) and fastKDE. A peer that
is not installed is skipped; install them with
``pip install scipy KDEpy fastkde``.

``--bins-study`` instead measures the L1 of the model at K = round(c * n ** (1/3))
(two variables) and K = round(c * n ** (1/4)) (three) for a few factors c, to
choose the default bins.
"""

from __future__ import annotations

import argparse
import importlib
import time
import warnings
from collections.abc import Callable

import numpy as np

import ostrel

MESH = 200
SIZES = (1_000, 3_000, 10_000)
GRID = 64


# -- known densities: (sampler, pdf) ------------------------------------------------


def _normal_pdf(z: np.ndarray, mean: np.ndarray, cov: np.ndarray) -> np.ndarray:
    inverse = np.linalg.inv(cov)
    centred = z - mean
    quad = np.einsum("...i,ij,...j->...", centred, inverse, centred)
    return np.exp(-0.5 * quad) / (2.0 * np.pi * np.sqrt(np.linalg.det(cov)))


def _gaussian(mean, cov):
    mean, cov = np.asarray(mean, float), np.asarray(cov, float)
    return (lambda n, rng: rng.multivariate_normal(mean, cov, size=n),
            lambda z: _normal_pdf(z, mean, cov))


def _two_clusters():
    a = ([-2.0, 0.0], [[1.0, 0.7], [0.7, 1.0]])
    b = ([2.0, 0.0], [[1.0, -0.7], [-0.7, 1.0]])

    def sample(n, rng):
        first = rng.random(n) < 0.5
        out = rng.multivariate_normal(*b, size=n)
        out[first] = rng.multivariate_normal(*a, size=int(first.sum()))
        return out

    return sample, lambda z: 0.5 * _normal_pdf(z, *map(np.asarray, a)) + 0.5 * _normal_pdf(
        z, *map(np.asarray, b))


def _banana():
    # x ~ N(0, 1), y | x ~ N(x^2 - 1, 0.5^2)
    def sample(n, rng):
        x = rng.normal(size=n)
        return np.column_stack([x, x * x - 1.0 + 0.5 * rng.normal(size=n)])

    def pdf(z):
        x, y = z[..., 0], z[..., 1]
        return (np.exp(-0.5 * x * x) / np.sqrt(2 * np.pi)
                * np.exp(-0.5 * ((y - x * x + 1.0) / 0.5) ** 2) / (0.5 * np.sqrt(2 * np.pi)))

    return sample, pdf


def _exponential_normal():
    def sample(n, rng):
        return np.column_stack([rng.exponential(size=n), rng.normal(size=n)])

    def pdf(z):
        x, y = z[..., 0], z[..., 1]
        return np.where(x >= 0, np.exp(-np.maximum(x, 0.0)), 0.0) * np.exp(-0.5 * y * y) / np.sqrt(
            2 * np.pi)

    return sample, pdf


DENSITIES = {
    "independent normals": _gaussian([0, 0], [[1, 0], [0, 1]]),
    "correlated normals": _gaussian([0, 0], [[1, 0.8], [0.8, 1]]),
    "two clusters": _two_clusters(),
    "banana": _banana(),
    "exponential x normal": _exponential_normal(),
}


# -- estimators: each returns a function evaluating the estimate on (m, 2) points ----


def _bilinear(xs: np.ndarray, ys: np.ndarray, values: np.ndarray) -> Callable:
    from scipy.interpolate import RegularGridInterpolator

    interpolate = RegularGridInterpolator((xs, ys), values, bounds_error=False, fill_value=0.0)
    return lambda points: interpolate(points)


def model(data):
    fitted = ostrel.fit(data)
    return fitted.pdf


def model_symmetric(data):
    fitted = ostrel.fit(data, symmetric=True)
    return fitted.pdf


def grid(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ostrel.EmptyCellsWarning)
        estimate = ostrel.estimate(data, grid=GRID)
    return _bilinear(*estimate.coordinates, estimate.density)


def scipy_kde(data):
    from scipy.stats import gaussian_kde

    kde = gaussian_kde(data.T)
    return lambda points: kde(points.T)


def kdepy_fft(data):
    from KDEpy import FFTKDE

    scale = data.std(axis=0)
    bandwidth = data.shape[0] ** (-1.0 / 6.0)  # Scott's rule in two dimensions
    xy, values = FFTKDE(bw=bandwidth).fit(data / scale).evaluate(256)
    xs, ys = np.unique(xy[:, 0]), np.unique(xy[:, 1])
    table = values.reshape(xs.size, ys.size) / np.prod(scale)
    return lambda points: _bilinear(xs, ys, table)(points / scale)


def fastkde_pdf(data):
    from fastkde import fastKDE

    result = fastKDE.pdf(data[:, 0], data[:, 1])
    xs, ys = result.coords["var0"].values, result.coords["var1"].values
    return _bilinear(xs, ys, np.asarray(result.values).T)


ESTIMATORS = {
    "model": (model, None),
    "model sym": (model_symmetric, None),
    "grid K=64": (grid, None),
    "scipy kde": (scipy_kde, "scipy"),
    "KDEpy FFT": (kdepy_fft, "KDEpy"),
    "fastKDE": (fastkde_pdf, "fastkde"),
}


def l1_on_box(estimate: Callable, truth: Callable, data: np.ndarray) -> float:
    axes = [np.linspace(column.min(), column.max(), MESH) for column in data.T]
    mesh = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, data.shape[1])
    error = np.abs(np.asarray(estimate(mesh), float) - truth(mesh))
    cell = np.prod([axis[1] - axis[0] for axis in axes])
    return float(error.sum() * cell)


def run(replicates: int, sizes: tuple[int, ...]) -> None:
    available = {}
    for name, (function, module) in ESTIMATORS.items():
        if module is None:
            available[name] = function
            continue
        try:
            importlib.import_module(module)
            available[name] = function
        except ImportError:
            print(f"skipping {name}: {module} is not installed")
    names = list(available)
    print(f"mean L1 over the data's box ({replicates} replicates; time per fit and mesh "
          "evaluation in s)")
    print("| density | n | " + " | ".join(names) + " |")
    print("|---|---|" + "---|" * len(names))
    ratios: dict[tuple[str, int], dict[str, float]] = {}
    for density, (sample, truth) in DENSITIES.items():
        for n in sizes:
            errors = {name: [] for name in names}
            times = {name: [] for name in names}
            for replicate in range(replicates):
                data = sample(n, np.random.default_rng(1000 * replicate + n))
                for name in names:
                    start = time.perf_counter()
                    estimate = available[name](data)
                    errors[name].append(l1_on_box(estimate, truth, data))
                    times[name].append(time.perf_counter() - start)
            means = {name: float(np.mean(errors[name])) for name in names}
            ratios[density, n] = means
            cells = " | ".join(f"{means[name]:.4f} ({np.mean(times[name]):.2f})" for name in names)
            print(f"| {density} | {n} | {cells} |", flush=True)

    peers = [name for name in names if name != "model"]
    print("\nratio of the model's mean L1 to each estimator's (below 1: the model is better)")
    print("| density | n | " + " | ".join(peers) + " |")
    print("|---|---|" + "---|" * len(peers))
    for (density, n), means in ratios.items():
        cells = " | ".join(f"{means['model'] / means[p]:.2f}" for p in peers)
        print(f"| {density} | {n} | {cells} |")
    for n in sizes:
        cells = []
        for p in peers:
            logs = [np.log(m["model"] / m[p]) for (d, size), m in ratios.items() if size == n]
            cells.append(f"{np.exp(np.mean(logs)):.2f}")
        print(f"| geometric mean | {n} | " + " | ".join(cells) + " |")


def bins_study_two(replicates: int, sizes: tuple[int, ...]) -> None:
    """L1 of two-variable models at several bin counts."""
    factors = (0.75, 1.0, 1.5, 2.0)
    print(f"two variables: mean L1 over the data's box, {replicates} replicates; "
          "K = round(c * n ** (1/3))")
    print("| density | n | " + " | ".join(f"c = {c}" for c in factors) + " |")
    print("|---|---|" + "---|" * len(factors))
    for name, (sample, truth) in DENSITIES.items():
        for n in sizes:
            cells = []
            for c in factors:
                bins = max(1, round(c * n ** (1.0 / 3.0)))
                errors = [
                    l1_on_box(ostrel.fit(data, bins=bins).pdf, truth, data)
                    for data in (sample(n, np.random.default_rng(1000 * r + n))
                                 for r in range(replicates))
                ]
                cells.append(f"{np.mean(errors):.4f} (K={bins})")
            print(f"| {name} | {n} | " + " | ".join(cells) + " |", flush=True)


def bins_study(replicates: int) -> None:
    """L1 of three-variable models at several bin counts."""
    cov = np.array([[1.0, 0.6, 0.3], [0.6, 1.0, 0.6], [0.3, 0.6, 1.0]])
    inverse, det = np.linalg.inv(cov), np.linalg.det(cov)

    def truth(z):
        quad = np.einsum("...i,ij,...j->...", z, inverse, z)
        return np.exp(-0.5 * quad) / np.sqrt((2 * np.pi) ** 3 * det)

    def banana(z):
        x, y, w = z[..., 0], z[..., 1], z[..., 2]
        return (np.exp(-0.5 * x * x) / np.sqrt(2 * np.pi)
                * np.exp(-0.5 * ((y - x * x + 1.0) / 0.5) ** 2) / (0.5 * np.sqrt(2 * np.pi))
                * np.exp(-0.5 * ((w - 0.5 * y) / 0.7) ** 2) / (0.7 * np.sqrt(2 * np.pi)))

    def banana_sample(n, rng):
        x = rng.normal(size=n)
        y = x * x - 1.0 + 0.5 * rng.normal(size=n)
        return np.column_stack([x, y, 0.5 * y + 0.7 * rng.normal(size=n)])

    cases = {
        "correlated normals": (lambda n, rng: rng.multivariate_normal(np.zeros(3), cov, n), truth),
        "banana x normal": (banana_sample, banana),
    }
    factors = (0.6, 0.8, 1.0, 1.25, 1.5)
    print("three variables: mean L1 on a 40**3 mesh over the data's box, "
          f"{replicates} replicates; K = round(c * n ** (1/4))")
    print("| density | n | " + " | ".join(f"c = {c}" for c in factors) + " |")
    print("|---|---|" + "---|" * len(factors))
    for name, (sample, pdf) in cases.items():
        for n in (1_000, 5_000):
            cells = []
            for c in factors:
                bins = max(1, round(c * n**0.25))
                errors = []
                for replicate in range(replicates):
                    data = sample(n, np.random.default_rng(77 + replicate))
                    fitted = ostrel.fit(data, bins=bins)
                    axes = [np.linspace(col.min(), col.max(), 40) for col in data.T]
                    mesh = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
                    cell = np.prod([a[1] - a[0] for a in axes])
                    errors.append(float(np.abs(fitted.pdf(mesh) - pdf(mesh)).sum() * cell))
                cells.append(f"{np.mean(errors):.4f} (K={bins})")
            print(f"| {name} | {n} | " + " | ".join(cells) + " |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replicates", type=int, default=2, help="seeded samples per case")
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES),
                        help="sample sizes (default: 1000 3000 10000)")
    parser.add_argument("--bins-study", action="store_true",
                        help="compare bin counts for three variables instead")
    args = parser.parse_args()
    if args.bins_study:
        bins_study_two(args.replicates, tuple(args.sizes))
        bins_study(args.replicates)
    else:
        run(args.replicates, tuple(args.sizes))


if __name__ == "__main__":
    main()
