"""Accuracy and speed of the joint density against the strongest peers, on known densities.

Run after installing the package:

    python benchmarks/bench_joint.py [--replicates R] [--dims 2 3] [--sizes N ...]
                                     [--estimators NAME ...] [--scipy-max-n N]
    python benchmarks/bench_joint.py --bins-study [--replicates R] [--sizes N ...]
    python benchmarks/bench_joint.py --high-dims [--replicates R] [--dims 4 5 6]
                                     [--sizes N ...] [--scipy-max-n N]

For each known density (``joint_shapes.py``: nine shapes in two variables, four in
three), sample size and seeded replicate, every estimator is fitted to the sample and
scored by the L1 distance to the true density over the box holding the sample: the
integral of |estimate - truth| by the trapezoidal rule on a regular mesh of 200 x 200
points (two variables) or 40 x 40 x 40 points (three), evaluated in slabs of at most
20 000 points so that memory stays small. The time of an estimator is that of its fit
plus its evaluation on the mesh (the true density's evaluation is not counted).

Cases: two variables at n = 1e3, 1e4, 1e5 and three at n = 1e3, 1e4 (``--sizes``
replaces the sizes of every dimension asked for), three replicates by default.

Estimators (``--estimators`` takes a subset by key):

- ``ostrel``: ``ostrel.fit(data, model="series")``, the series joint model (while the
  installed ``ostrel.fit`` has no ``model`` keyword, ``ostrel.fit(data)``);
- ``binned``: ``ostrel.fit(data, model="binned")``; while the installed ``ostrel.fit``
  has no ``model`` keyword, ``ostrel.fit(data)`` again (a note says the rows agree);
- ``scipy``: ``scipy.stats.gaussian_kde`` (Scott's rule on the full covariance); its
  evaluation costs n x mesh kernels, so it is skipped above ``--scipy-max-n``
  (default 20 000, about 1.5 min per fit at n = 1e5 in two variables);
- ``kdepy``: KDEpy's ``FFTKDE`` with Scott's bandwidth n ** (-1 / (d + 4)) on
  standardised data, on a 256**2 (two variables) or 128**3 grid (three), interpolated
  linearly;
- ``fastkde``: ``fastKDE.pdf`` with its defaults on its full grid, interpolated
  linearly;
- ``vine``: a vine copula of pyvinecopulib, nonparametric (TLL, local quadratic) pair
  copulas on ``Kde1d`` margins: density = copula density at the margins' cdf times the
  product of the margins' densities.

A peer that is not installed is skipped with a note; install them with
``python3 -m pip install scipy KDEpy fastkde pyvinecopulib``.

Report (Markdown tables): per (dimensions, n, shape) the mean L1 of each estimator
with its standard error over replicates and its ratio to fastKDE's; per (dimensions,
n) the geometric mean over shapes of the L1 ratios ostrel / fastKDE, ostrel / vine and
ostrel binned / fastKDE, and the number of shapes where ostrel is better, respectively
worse, than fastKDE (and than the vine) by more than two standard errors of the
difference of the means (the estimators see the same samples, so the standard error
is that of the mean of the per-replicate differences); then the median time of each
estimator per (dimensions, n), over shapes and replicates.

``--bins-study`` instead measures the L1 of the binned model at
K = round(c * n ** (1/3)) (two variables) and K = round(c * n ** (1/4)) (three) for a
few factors c, to choose its default bins.

``--high-dims`` instead compares ostrel with scipy's ``gaussian_kde`` in four, five and
six variables, at n = 2000 and 10 000 (``--sizes`` replaces them), on the chains of
``joint_shapes.SHAPES_HIGH``: a Gaussian AR(1) chain and a banana chain. A mesh is out
of reach there (40 points per axis make 4e9 in six variables) and fastKDE does not
run, so the L1 is a Monte Carlo mean over 20 000 fresh seeded draws X from the true
density f: the integral of |f_hat - f| equals E[|f_hat(X) / f(X) - 1|], computed as
|expm1(log f_hat(X) - log f(X))| so that neither density underflows in the tails. The
same draws score both estimators. Each row gives the mean L1 ± its standard error over
replicates (sampling and Monte Carlo noise together), the ratio of the means, and the
median seconds of each fit and of each evaluation at the 20 000 draws.
"""

from __future__ import annotations

import argparse
import importlib
import inspect
import os
import time
import warnings
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field

import numpy as np

import ostrel
from joint_shapes import SHAPES, SHAPES_HIGH, Pdf

MESH = {2: 200, 3: 40}             # mesh points per axis for the L1
DEFAULT_SIZES = {2: (1_000, 10_000, 100_000), 3: (1_000, 10_000)}
BINS_STUDY_SIZES = (1_000, 3_000, 10_000)
CHUNK = 20_000                     # mesh points evaluated at once
KDEPY_GRID = {2: 256, 3: 128}      # FFTKDE grid points per axis
REFERENCE = "fastKDE"              # the peer every L1 is compared with
HIGH_DIMS = (4, 5, 6)
HIGH_SIZES = (2_000, 10_000)
DRAWS = 20_000                     # draws from the truth for the Monte Carlo L1

Density = Callable[[np.ndarray], np.ndarray]

HAS_MODEL_KEYWORD = "model" in inspect.signature(ostrel.fit).parameters


# -- estimators: each fits a sample and returns its density on (m, d) points --------------


def _linear_on_grid(axes: list[np.ndarray], table: np.ndarray) -> Density:
    from scipy.interpolate import RegularGridInterpolator

    interpolate = RegularGridInterpolator(axes, table, bounds_error=False, fill_value=0.0)
    return lambda points: interpolate(points)


def _series(data: np.ndarray):
    if HAS_MODEL_KEYWORD:
        return ostrel.fit(data, model="series")
    return ostrel.fit(data)


def fit_ostrel(data: np.ndarray) -> Density:
    return _series(data).pdf


def fit_binned(data: np.ndarray, **keywords) -> Density:
    if HAS_MODEL_KEYWORD:
        keywords["model"] = "binned"
    return ostrel.fit(data, **keywords).pdf


def fit_scipy(data: np.ndarray) -> Density:
    from scipy.stats import gaussian_kde

    kde = gaussian_kde(data.T)
    return lambda points: kde(points.T)


def fit_kdepy(data: np.ndarray) -> Density:
    from KDEpy import FFTKDE

    n, d = data.shape
    scale = data.std(axis=0)
    bandwidth = n ** (-1.0 / (d + 4.0))  # Scott's rule on standardised data
    points, values = FFTKDE(bw=bandwidth).fit(data / scale).evaluate(KDEPY_GRID[d])
    axes = [np.unique(points[:, i]) for i in range(d)]  # last coordinate varies fastest
    table = values.reshape([axis.size for axis in axes]) / np.prod(scale)
    interpolate = _linear_on_grid(axes, table)
    return lambda z: interpolate(z / scale)


def fit_fastkde(data: np.ndarray) -> Density:
    from fastkde import fastKDE

    d = data.shape[1]
    # The full grid: the default subset to the data's range can stop one grid step
    # inside the sample's extremes, where the interpolation would then give 0.
    result = fastKDE.pdf(*data.T, do_xarray_subset=False)
    names = [f"var{i}" for i in range(d)]
    result = result.transpose(*names)  # fastKDE stores the last variable first
    axes = [np.asarray(result.coords[name].values, float) for name in names]
    return _linear_on_grid(axes, np.asarray(result.values, float))


def fit_vine(data: np.ndarray) -> Density:
    import pyvinecopulib as pv

    threads = os.cpu_count() or 1  # as many threads as ostrel.fit uses by default
    # Kde1d lives in pyvinecopulib.core; the top-level name is a deprecated alias.
    margins = [pv.core.Kde1d().fit(np.ascontiguousarray(column)) for column in data.T]
    # Pseudo-observations: each margin's cdf at its column, clamped inside (0, 1).
    pseudo = pv.Vinedist.copula_data(margins, data)
    controls = pv.FitControlsVinecop(
        family_set=[pv.BicopFamily.tll], nonparametric_method="quadratic",
        num_threads=threads)
    copula = pv.Vinecop.from_data(pseudo, controls=controls)

    def density(points: np.ndarray) -> np.ndarray:
        # The same as pv.Vinedist(copula, margins).pdf(points), with the copula's
        # evaluation on several threads.
        copula_density = copula.pdf(pv.Vinedist.copula_data(margins, points),
                                    num_threads=threads)
        marginal = np.prod([margin.pdf(np.ascontiguousarray(column))
                            for margin, column in zip(margins, points.T)], axis=0)
        return copula_density * marginal

    return density


@dataclass(frozen=True)
class Estimator:
    key: str                              # the name --estimators takes
    label: str                            # the name in the tables
    fit: Callable[[np.ndarray], Density]
    module: str | None                    # the peer's import name; None for ostrel


ESTIMATORS = (
    Estimator("ostrel", "ostrel", fit_ostrel, None),
    Estimator("binned", "ostrel binned", fit_binned, None),
    Estimator("scipy", "scipy kde", fit_scipy, "scipy"),
    Estimator("kdepy", "KDEpy FFT", fit_kdepy, "KDEpy"),
    Estimator("fastkde", "fastKDE", fit_fastkde, "fastkde"),
    Estimator("vine", "vine tll", fit_vine, "pyvinecopulib"),
)


# -- scoring -----------------------------------------------------------------------------


def _mesh(data: np.ndarray) -> tuple[list[np.ndarray], list[np.ndarray]]:
    """Mesh axes over the sample's box and their trapezoidal weights."""
    per_axis = MESH.get(data.shape[1], 20)
    axes, weights = [], []
    for column in data.T:
        axis = np.linspace(column.min(), column.max(), per_axis)
        weight = np.full(per_axis, axis[1] - axis[0])
        weight[[0, -1]] *= 0.5
        axes.append(axis)
        weights.append(weight)
    return axes, weights


def _mesh_chunks(axes, weights) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    """Slabs of the mesh along the first axis, each of at most CHUNK points."""
    d = len(axes)
    rest = int(np.prod([axis.size for axis in axes[1:]]))
    rest_weights = weights[1]
    for w in weights[2:]:
        rest_weights = np.multiply.outer(rest_weights, w)
    rest_weights = rest_weights.reshape(-1)
    step = max(1, CHUNK // rest)
    for start in range(0, axes[0].size, step):
        first = axes[0][start:start + step]
        points = np.stack(np.meshgrid(first, *axes[1:], indexing="ij"), axis=-1)
        yield points.reshape(-1, d), np.outer(weights[0][start:start + step],
                                              rest_weights).reshape(-1)


def l1_on_box(density: Density, truth: Pdf, data: np.ndarray) -> float:
    """L1 distance of `density` to `truth` over the box of `data`."""
    return score(lambda _: density, truth, data)[0]


def score(fit: Callable[[np.ndarray], Density], truth: Pdf,
          data: np.ndarray) -> tuple[float, float]:
    """(L1 over the sample's box, seconds of the fit and of the mesh evaluation)."""
    axes, weights = _mesh(data)
    start = time.perf_counter()
    density = fit(data)
    seconds = time.perf_counter() - start
    total = 0.0
    for points, weight in _mesh_chunks(axes, weights):
        start = time.perf_counter()
        values = np.asarray(density(points), float).reshape(-1)
        seconds += time.perf_counter() - start
        total += float(np.sum(weight * np.abs(values - truth(points))))
    return total, seconds


def _seed(replicate: int, n: int, d: int, shape: str, *stream: int) -> np.random.Generator:
    return np.random.default_rng([replicate, n, d, zlib.crc32(shape.encode()), *stream])


# -- the comparison ----------------------------------------------------------------------


@dataclass
class Cell:
    """The L1 and seconds of every estimator on one (dimensions, n, shape)."""
    d: int
    n: int
    shape: str
    errors: dict[str, list[float]]
    seconds: dict[str, list[float]]
    evaluation: dict[str, list[float]] = field(default_factory=dict)  # --high-dims only

    def mean(self, label: str) -> float:
        values = self.errors.get(label)
        return float(np.mean(values)) if values else float("nan")

    def standard_error(self, label: str) -> float:
        values = self.errors.get(label, [])
        if len(values) < 2:
            return float("nan")
        return float(np.std(values, ddof=1) / np.sqrt(len(values)))

    def compare(self, label: str, other: str) -> int:
        """+1 (better) or -1 (worse) when `label`'s mean L1 differs from `other`'s
        by more than two standard errors of the paired difference; else 0."""
        a, b = self.errors.get(label), self.errors.get(other)
        if not a or not b or len(a) != len(b) or len(a) < 2:
            return 0
        difference = np.asarray(a) - np.asarray(b)
        if not np.all(np.isfinite(difference)):
            return 0
        se = np.std(difference, ddof=1) / np.sqrt(difference.size)
        if abs(difference.mean()) <= 2.0 * se:
            return 0
        return 1 if difference.mean() < 0 else -1


def _ratio(cell: Cell, label: str, other: str) -> float:
    a, b = cell.mean(label), cell.mean(other)
    return a / b if np.isfinite(a) and np.isfinite(b) and b > 0 else float("nan")


def _geometric_mean(values: list[float]) -> str:
    finite = [v for v in values if np.isfinite(v) and v > 0]
    if not finite:
        return "–"
    text = f"{np.exp(np.mean(np.log(finite))):.2f}"
    return text if len(finite) == len(values) else f"{text} ({len(finite)} shapes)"


def _available(keys: list[str]) -> list[Estimator]:
    chosen = []
    for estimator in ESTIMATORS:
        if estimator.key not in keys:
            continue
        if estimator.module is not None:
            try:
                importlib.import_module(estimator.module)
            except ImportError:
                print(f"skipping {estimator.label}: {estimator.module} is not installed")
                continue
        chosen.append(estimator)
    return chosen


def run(replicates: int, dims: list[int], sizes: list[int] | None, keys: list[str],
        scipy_max_n: int) -> None:
    estimators = _available(keys)
    labels = [e.label for e in estimators]
    if not HAS_MODEL_KEYWORD and "binned" in keys:
        print("note: the installed ostrel.fit has no `model` keyword: 'ostrel binned' runs "
              "ostrel.fit(data), the same model as 'ostrel'")
    if "scipy" in keys:
        print(f"note: scipy kde is skipped above n = {scipy_max_n} (--scipy-max-n)")
    print(f"\nmesh for the L1: {MESH[2]}**2 points (two variables), {MESH[3]}**3 (three); "
          f"{replicates} replicate(s); cells: mean L1 ± standard error "
          f"(ratio to {REFERENCE}'s mean L1)\n")
    print("| d | n | shape | " + " | ".join(labels) + " |")
    print("|---|---|---|" + "---|" * len(labels))
    cells: list[Cell] = []
    for d in dims:
        for n in (sizes or DEFAULT_SIZES[d]):
            for shape, (sample, truth) in SHAPES[d].items():
                cell = Cell(d, n, shape, {}, {})
                for replicate in range(replicates):
                    data = sample(n, _seed(replicate, n, d, shape))
                    for estimator in estimators:
                        if estimator.key == "scipy" and n > scipy_max_n:
                            continue
                        try:
                            with warnings.catch_warnings():
                                warnings.simplefilter("ignore")
                                error, seconds = score(estimator.fit, truth, data)
                        except Exception as failure:  # a failed peer must not end the run
                            print(f"  ({estimator.label} failed on {shape}, d={d}, n={n}, "
                                  f"replicate {replicate}: {failure!r})", flush=True)
                            error, seconds = float("nan"), float("nan")
                        cell.errors.setdefault(estimator.label, []).append(error)
                        cell.seconds.setdefault(estimator.label, []).append(seconds)
                cells.append(cell)
                print(f"| {d} | {n} | {shape} | "
                      + " | ".join(_l1_text(cell, label) for label in labels) + " |",
                      flush=True)
    _summary(cells, labels, replicates)
    _times(cells, labels)


def _l1_text(cell: Cell, label: str, reference: str | None = REFERENCE) -> str:
    mean = cell.mean(label)
    if label not in cell.errors:
        return "–"
    if not np.isfinite(mean):
        return "failed"
    se = cell.standard_error(label)
    text = f"{mean:.4f}" + (f" ± {se:.4f}" if np.isfinite(se) else "")
    if reference is None:
        return text
    ratio = _ratio(cell, label, reference)
    return text + (f" ({ratio:.2f})" if np.isfinite(ratio) else "")


def _summary(cells: list[Cell], labels: list[str], replicates: int) -> None:
    print("\ngeometric mean over shapes of the L1 ratios (below 1: the first is better); "
          "shapes where ostrel is better / worse by more than two standard errors "
          "of the difference" + (" (needs two replicates or more)" if replicates < 2 else ""))
    print("| d | n | shapes | ostrel / fastKDE | ostrel / vine | ostrel binned / fastKDE "
          "| better / worse than fastKDE | better / worse than vine |")
    print("|---|---|---|---|---|---|---|---|")
    for d, n in dict.fromkeys((c.d, c.n) for c in cells):
        group = [c for c in cells if (c.d, c.n) == (d, n)]
        ratios = [_geometric_mean([_ratio(c, a, b) for c in group])
                  if a in labels and b in labels else "–"
                  for a, b in (("ostrel", REFERENCE), ("ostrel", "vine tll"),
                               ("ostrel binned", REFERENCE))]
        counts = []
        for other in (REFERENCE, "vine tll"):
            if replicates < 2 or "ostrel" not in labels or other not in labels:
                counts.append("–")
                continue
            outcomes = [c.compare("ostrel", other) for c in group]
            counts.append(f"{outcomes.count(1)} / {outcomes.count(-1)}")
        print(f"| {d} | {n} | {len(group)} | " + " | ".join(ratios + counts) + " |")


def _times(cells: list[Cell], labels: list[str]) -> None:
    print("\nmedian seconds of a fit and its evaluation on the mesh, over shapes and "
          "replicates")
    print("| d | n | " + " | ".join(labels) + " |")
    print("|---|---|" + "---|" * len(labels))
    for d, n in dict.fromkeys((c.d, c.n) for c in cells):
        group = [c for c in cells if (c.d, c.n) == (d, n)]
        texts = []
        for label in labels:
            seconds = [s for c in group for s in c.seconds.get(label, []) if np.isfinite(s)]
            texts.append(f"{np.median(seconds):.2f}" if seconds else "–")
        print(f"| {d} | {n} | " + " | ".join(texts) + " |")


# -- the binned model's bins -------------------------------------------------------------


def bins_study_two(replicates: int, sizes: tuple[int, ...]) -> None:
    """L1 of two-variable binned models at several bin counts."""
    factors = (0.75, 1.0, 1.5, 2.0)
    print(f"two variables: mean L1 over the data's box, {replicates} replicates; "
          "K = round(c * n ** (1/3))")
    print("| density | n | " + " | ".join(f"c = {c}" for c in factors) + " |")
    print("|---|---|" + "---|" * len(factors))
    for name, (sample, truth) in SHAPES[2].items():
        for n in sizes:
            cells = []
            for c in factors:
                bins = max(1, round(c * n ** (1.0 / 3.0)))
                errors = []
                for replicate in range(replicates):
                    data = sample(n, np.random.default_rng(1000 * replicate + n))
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        errors.append(l1_on_box(fit_binned(data, bins=bins), truth, data))
                cells.append(f"{np.mean(errors):.4f} (K={bins})")
            print(f"| {name} | {n} | " + " | ".join(cells) + " |", flush=True)


def bins_study(replicates: int) -> None:
    """L1 of three-variable binned models at several bin counts."""
    factors = (0.6, 0.8, 1.0, 1.25, 1.5)
    print(f"three variables: mean L1 on a {MESH[3]}**3 mesh over the data's box, "
          f"{replicates} replicates; K = round(c * n ** (1/4))")
    print("| density | n | " + " | ".join(f"c = {c}" for c in factors) + " |")
    print("|---|---|" + "---|" * len(factors))
    for name in ("correlated normals", "banana x normal"):
        sample, truth = SHAPES[3][name]
        for n in (1_000, 5_000):
            cells = []
            for c in factors:
                bins = max(1, round(c * n**0.25))
                errors = []
                for replicate in range(replicates):
                    data = sample(n, np.random.default_rng(77 + replicate))
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        errors.append(l1_on_box(fit_binned(data, bins=bins), truth, data))
                cells.append(f"{np.mean(errors):.4f} (K={bins})")
            print(f"| {name} | {n} | " + " | ".join(cells) + " |", flush=True)


# -- four to six variables ---------------------------------------------------------------

# Each fits a sample and returns its log-density on (m, d) points.


def log_ostrel(data: np.ndarray) -> Density:
    return _series(data).logpdf


def log_scipy(data: np.ndarray) -> Density:
    from scipy.stats import gaussian_kde

    kde = gaussian_kde(data.T)
    return lambda points: kde.logpdf(points.T)


HIGH_ESTIMATORS = {"ostrel": log_ostrel, "scipy": log_scipy}


def monte_carlo_l1(log_density: Density, draws: np.ndarray,
                   truth: np.ndarray) -> tuple[float, float]:
    """(E[|f_hat(X) / f(X) - 1|] over `draws` X of f whose log f is `truth`, seconds
    of the evaluation of `log_density` at the draws)."""
    start = time.perf_counter()
    values = np.asarray(log_density(draws), float).reshape(-1)
    seconds = time.perf_counter() - start
    with np.errstate(over="ignore", invalid="ignore"):
        return float(np.mean(np.abs(np.expm1(values - truth)))), seconds


def high_dims(replicates: int, dims: list[int], sizes: list[int] | None,
              keys: list[str], scipy_max_n: int) -> None:
    estimators = _available([k for k in keys if k in HIGH_ESTIMATORS])
    labels = [e.label for e in estimators]
    if "scipy" in keys:
        print(f"note: scipy kde is skipped above n = {scipy_max_n} (--scipy-max-n)")
    pair = "ostrel" in labels and "scipy kde" in labels
    if "scipy kde" in labels:
        importlib.import_module("scipy.stats")  # so the first fit's time holds no import
    print(f"\nMonte Carlo L1 over {DRAWS} draws from the truth; {replicates} replicate(s); "
          "L1 cells: mean ± standard error over replicates; seconds: medians over "
          f"replicates of the fit and of the evaluation at the {DRAWS} draws\n")
    print("| d | n | shape | " + " | ".join(f"{label} L1" for label in labels)
          + (" | ostrel / scipy" if pair else "")
          + "".join(f" | {label} fit s" for label in labels)
          + "".join(f" | {label} eval s" for label in labels) + " |")
    print("|---|---|---|" + "---|" * (3 * len(labels) + pair))
    for d in dims:
        for n in (sizes or HIGH_SIZES):
            for shape, (sample, truth) in SHAPES_HIGH[d].items():
                cell = Cell(d, n, shape, {}, {})
                for replicate in range(replicates):
                    data = sample(n, _seed(replicate, n, d, shape))
                    draws = sample(DRAWS, _seed(replicate, n, d, shape, 1))
                    truth_at_draws = truth(draws)
                    for estimator in estimators:
                        if estimator.key == "scipy" and n > scipy_max_n:
                            continue
                        try:
                            with warnings.catch_warnings():
                                warnings.simplefilter("ignore")
                                start = time.perf_counter()
                                log_density = HIGH_ESTIMATORS[estimator.key](data)
                                seconds = time.perf_counter() - start
                                error, evaluation = monte_carlo_l1(
                                    log_density, draws, truth_at_draws)
                        except Exception as failure:  # a failed peer must not end the run
                            print(f"  ({estimator.label} failed on {shape}, d={d}, n={n}, "
                                  f"replicate {replicate}: {failure!r})", flush=True)
                            error = seconds = evaluation = float("nan")
                        cell.errors.setdefault(estimator.label, []).append(error)
                        cell.seconds.setdefault(estimator.label, []).append(seconds)
                        cell.evaluation.setdefault(estimator.label, []).append(evaluation)
                texts = [_l1_text(cell, label, None) for label in labels]
                if pair:
                    ratio = _ratio(cell, "ostrel", "scipy kde")
                    texts.append(f"{ratio:.2f}" if np.isfinite(ratio) else "–")
                for times in (cell.seconds, cell.evaluation):
                    for label in labels:
                        finite = [s for s in times.get(label, []) if np.isfinite(s)]
                        texts.append(f"{np.median(finite):.2f}" if finite else "–")
                print(f"| {d} | {n} | {shape} | " + " | ".join(texts) + " |", flush=True)


def main() -> None:
    keys = [e.key for e in ESTIMATORS]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replicates", type=int, default=3, help="seeded samples per case")
    parser.add_argument("--dims", type=int, nargs="+", choices=(2, 3, *HIGH_DIMS),
                        default=None, help="numbers of variables (default: 2 3; for "
                        "--high-dims 4 5 6)")
    parser.add_argument("--sizes", type=int, nargs="+", default=None,
                        help="sample sizes for every dimension asked for (default: 1000 "
                        "10000 100000 for two variables, 1000 10000 for three; for "
                        "--bins-study 1000 3000 10000; for --high-dims 2000 10000)")
    parser.add_argument("--estimators", nargs="+", choices=keys, default=keys,
                        metavar="NAME", help="a subset of: " + " ".join(keys))
    parser.add_argument("--scipy-max-n", type=int, default=20_000,
                        help="largest n at which scipy's gaussian_kde runs (default 20000)")
    parser.add_argument("--bins-study", action="store_true",
                        help="compare bin counts of the binned model instead")
    parser.add_argument("--high-dims", action="store_true",
                        help="compare ostrel with scipy kde in four to six variables by a "
                        "Monte Carlo L1 instead")
    args = parser.parse_args()
    allowed = HIGH_DIMS if args.high_dims else (2, 3)
    dims = args.dims or list(allowed)
    if any(d not in allowed for d in dims):
        parser.error(f"--dims takes {' '.join(map(str, allowed))}"
                     + ("" if args.high_dims else "; 4 to 6 need --high-dims"))
    if args.high_dims:
        high_dims(args.replicates, dims, args.sizes, args.estimators, args.scipy_max_n)
    elif args.bins_study:
        if not HAS_MODEL_KEYWORD:
            print("note: the installed ostrel.fit has no `model` keyword; its default "
                  "model is studied")
        bins_study_two(args.replicates, tuple(args.sizes or BINS_STUDY_SIZES))
        bins_study(args.replicates)
    else:
        run(args.replicates, dims, args.sizes, args.estimators, args.scipy_max_n)


if __name__ == "__main__":
    main()
