"""Accuracy and speed of ostrel.fit's methods against kernel density estimators.

Twenty-one test densities (the fifteen normal mixtures of Marron and Wand,
1992, plus exponential, uniform, beta(2, 5), lognormal, Student t with 3
degrees of freedom and Cauchy) at n = 100, 1,000, 10,000 and 100,000, a few
seeded replicates each. For every method: the L1 distance to the true density
on a dense grid that keeps hard edges, and the time per fit. Peers (scipy's
gaussian_kde with Scott's rule, KDEpy's FFTKDE with the ISJ bandwidth, fastKDE,
Botev's diffusion estimator from kde-diffusion, pyvinecopulib's local-likelihood
Kde1d) run when installed and are skipped otherwise; none of them is a
dependency of ostrel:

    python -m pip install KDEpy fastkde kde-diffusion pyvinecopulib

Run after installing the package:

    python benchmarks/bench_fit.py                  # the full run (~35 min, one core)
    python benchmarks/bench_fit.py --quick          # n = 1,000 only, two replicates
    python benchmarks/bench_fit.py --sizes 100,1000 --replicates 3 --csv results.csv
    python benchmarks/bench_fit.py --densities "exponential,10 claw" --skip botev   # a few
    python benchmarks/bench_fit.py --cache peers.json --sets choosing,fresh
    python benchmarks/bench_fit.py --cache peers.json --only "ostrel direct" --sets fresh

The peers are deterministic, so --cache keeps their L1 and time per fit by
(estimator, density, n, set, replicate) in a JSON file: the first run fills it,
later runs of ostrel alone (--only) read the peers back and take seconds.
Three seed streams: "choosing", the replicates the default's rules were tuned
on, "fresh" ones no choice has seen, and "third" a further stream for rules that
"fresh" helped to decide; --sets reports each.

Half of the full run is scipy at n = 100,000, and Botev's estimator takes about
half a second a fit at any n (its bandwidth search on a 2**16-point grid).

Printed: one line per cell (density, n) with the mean L1 of every method, then
the summary table: for each method and n, the geometric mean over the 21
densities of its mean L1 divided by the best kernel estimator's (the smallest
mean L1 of all the peers, density by density), the number of densities on
which it beats every peer, and the median time per fit. Last, the same for
ostrel's default method alone, with a count of which peer was the best one.
"""

from __future__ import annotations

import argparse
import csv
import inspect
import json
import os
import time
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np
from scipy import stats

import ostrel

# -- test densities ---------------------------------------------------------


@dataclass(frozen=True)
class Mixture:
    """A normal mixture: weights, means and standard deviations."""

    weights: tuple[float, ...]
    means: tuple[float, ...]
    sds: tuple[float, ...]

    def pdf(self, x: np.ndarray) -> np.ndarray:
        total = np.zeros_like(x, dtype=float)
        for w, m, s in zip(self.weights, self.means, self.sds):
            total += w * stats.norm.pdf(x, m, s)
        return total

    def cdf(self, x: np.ndarray) -> np.ndarray:
        total = np.zeros_like(x, dtype=float)
        for w, m, s in zip(self.weights, self.means, self.sds):
            total += w * stats.norm.cdf(x, m, s)
        return total

    def sample(self, n: int, rng: np.random.Generator) -> np.ndarray:
        w = np.asarray(self.weights, dtype=float)
        component = rng.choice(w.size, size=n, p=w / w.sum())
        return rng.normal(np.asarray(self.means)[component], np.asarray(self.sds)[component])

    def range(self) -> tuple[float, float]:
        lows = [m - 6.0 * s for m, s in zip(self.means, self.sds)]
        highs = [m + 6.0 * s for m, s in zip(self.means, self.sds)]
        return min(lows), max(highs)

    def edges(self) -> tuple[float, ...]:
        return ()


def _mixture(parts: list[tuple[float, float, float]]) -> Mixture:
    weights, means, sds = zip(*parts)
    return Mixture(tuple(weights), tuple(means), tuple(sds))


def marron_wand() -> dict[str, Mixture]:
    """The fifteen normal mixtures of Marron & Wand (1992), Table 1."""
    mw: dict[str, Mixture] = {}
    mw["1 gaussian"] = _mixture([(1.0, 0.0, 1.0)])
    mw["2 skewed unimodal"] = _mixture(
        [(1 / 5, 0.0, 1.0), (1 / 5, 1 / 2, 2 / 3), (3 / 5, 13 / 12, 5 / 9)]
    )
    mw["3 strongly skewed"] = _mixture(
        [(1 / 8, 3 * ((2 / 3) ** l - 1), (2 / 3) ** l) for l in range(8)]
    )
    mw["4 kurtotic unimodal"] = _mixture([(2 / 3, 0.0, 1.0), (1 / 3, 0.0, 1 / 10)])
    mw["5 outlier"] = _mixture([(1 / 10, 0.0, 1.0), (9 / 10, 0.0, 1 / 10)])
    mw["6 bimodal"] = _mixture([(1 / 2, -1.0, 2 / 3), (1 / 2, 1.0, 2 / 3)])
    mw["7 separated bimodal"] = _mixture([(1 / 2, -3 / 2, 1 / 2), (1 / 2, 3 / 2, 1 / 2)])
    mw["8 skewed bimodal"] = _mixture([(3 / 4, 0.0, 1.0), (1 / 4, 3 / 2, 1 / 3)])
    mw["9 trimodal"] = _mixture(
        [(9 / 20, -6 / 5, 3 / 5), (9 / 20, 6 / 5, 3 / 5), (1 / 10, 0.0, 1 / 4)]
    )
    mw["10 claw"] = _mixture([(1 / 2, 0.0, 1.0)] + [(1 / 10, l / 2 - 1, 1 / 10) for l in range(5)])
    mw["11 double claw"] = _mixture(
        [(49 / 100, -1.0, 2 / 3), (49 / 100, 1.0, 2 / 3)]
        + [(1 / 350, (l - 3) / 2, 1 / 100) for l in range(7)]
    )
    mw["12 asymmetric claw"] = _mixture(
        [(1 / 2, 0.0, 1.0)] + [(2 ** (1 - l) / 31, l + 1 / 2, 2.0**-l / 10) for l in range(-2, 3)]
    )
    mw["13 asym. double claw"] = _mixture(
        [(46 / 100, 2 * l - 1, 2 / 3) for l in range(2)]
        + [(1 / 300, -l / 2, 1 / 100) for l in range(1, 4)]
        + [(7 / 300, l / 2, 7 / 100) for l in range(1, 4)]
    )
    mw["14 smooth comb"] = _mixture(
        [(2 ** (5 - l) / 63, (65 - 96 * (1 / 2) ** l) / 21, (32 / 63) / 2**l) for l in range(6)]
    )
    mw["15 discrete comb"] = _mixture(
        [(2 / 7, (12 * l - 15) / 7, 2 / 7) for l in range(3)]
        + [(1 / 21, 2 * l / 7, 1 / 21) for l in range(8, 11)]
    )
    return mw


@dataclass(frozen=True)
class Named:
    """A scipy distribution with its hard edges (if any) and a plotting range."""

    dist: object
    low: float
    high: float
    hard_edges: tuple[float, ...] = ()

    def pdf(self, x: np.ndarray) -> np.ndarray:
        return self.dist.pdf(x)

    def sample(self, n: int, rng: np.random.Generator) -> np.ndarray:
        return self.dist.rvs(size=n, random_state=rng)

    def range(self) -> tuple[float, float]:
        return self.low, self.high

    def edges(self) -> tuple[float, ...]:
        return self.hard_edges


def densities() -> dict[str, object]:
    cases: dict[str, object] = dict(marron_wand())
    # The ranges reach beyond the hard edges, so that mass an estimate puts
    # outside the support counts as error.
    cases["exponential"] = Named(stats.expon(), -2.0, 20.0, (0.0,))
    cases["uniform"] = Named(stats.uniform(), -0.5, 1.5, (0.0, 1.0))
    cases["beta(2,5)"] = Named(stats.beta(2, 5), -0.5, 1.5, (0.0, 1.0))
    cases["lognormal"] = Named(stats.lognorm(1.0), -5.0, 200.0, (0.0,))
    cases["t3"] = Named(stats.t(3), -200.0, 200.0)
    cases["cauchy"] = Named(stats.cauchy(), -2000.0, 2000.0)
    return cases


def l1_grid(truth: object) -> np.ndarray:
    """Dense evaluation points: uniform over the bulk, geometric into the tails
    (heavy tails carry mass far out), and every hard edge with its neighbours."""
    low, high = truth.range()
    points = [np.linspace(low, high, 40_001)]
    centre = 0.5 * (low + high)
    for scale in (1.0, 10.0, 100.0):
        span = np.linspace(-1.0, 1.0, 10_001) * scale
        points.append(centre + span)
    for edge in truth.edges():
        points.append(edge + np.array([-1e-9, 0.0, 1e-12, 1e-9, 1e-6, 1e-4]))
    grid = np.unique(np.concatenate(points))
    return grid[(grid >= low) & (grid <= high)]


def l1(estimate: np.ndarray, true: np.ndarray, grid: np.ndarray) -> float:
    return float(np.trapezoid(np.abs(estimate - true), grid))


# -- estimators ---------------------------------------------------------------


def ostrel_method(method: str) -> Callable[[np.ndarray], Callable[[np.ndarray], np.ndarray]]:
    def fit(sample: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ostrel.FitWarning)
            density = ostrel.fit(sample, method=method)
        return density.pdf

    return fit


def scipy_kde(sample: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
    kde = stats.gaussian_kde(sample)
    # Direct evaluation costs n per point; a 4,001-point table interpolated
    # linearly is exact to far below the estimator's own error.
    spread = 8.0 * float(np.sqrt(kde.covariance[0, 0]))
    table = np.linspace(sample.min() - spread, sample.max() + spread, 4001)
    values = kde(table)
    return lambda x: np.interp(x, table, values, left=0.0, right=0.0)


def kdepy_isj(sample: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
    from KDEpy import FFTKDE

    grid, values = FFTKDE(bw="ISJ").fit(sample).evaluate(2**16)
    return lambda x: np.interp(x, grid, values, left=0.0, right=0.0)


def fast_kde(sample: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
    import fastkde

    result = fastkde.pdf(sample, num_points=2**14 + 1)
    grid = np.asarray(result.coords[result.dims[0]].values, dtype=float)
    values = np.nan_to_num(np.asarray(result.values, dtype=float))
    return lambda x: np.interp(x, grid, values, left=0.0, right=0.0)


def botev(sample: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
    from kde_diffusion import kde1d

    # The grid spans the data range plus a tenth on each side, so a heavy tail
    # stretches it: the same 2**16 points as KDEpy's keep the bins narrow.
    try:
        values, grid, _ = kde1d(sample, n=2**16)
    except ValueError:
        # The bandwidth equation has no root (small samples, separated modes);
        # the user gets no estimate, so it scores as a zero density (L1 = 1).
        print(f"# botev: bandwidth search did not converge (n={sample.size}), scored as zero")
        return lambda x: np.zeros_like(x, dtype=float)
    return lambda x: np.interp(x, grid, values, left=0.0, right=0.0)


def vine_kde1d(sample: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
    import pyvinecopulib

    # pyvinecopulib 1.x keeps the top-level Kde1d as a deprecated alias.
    kde = getattr(pyvinecopulib, "core", pyvinecopulib).Kde1d().fit(sample)
    return lambda x: kde.pdf(np.ascontiguousarray(x, dtype=float))


def estimators(skip: set[str]) -> dict[str, Callable]:
    found: dict[str, Callable] = {
        "ostrel direct": ostrel_method("direct"),
        "ostrel refit": ostrel_method("refit"),
        "ostrel fast": ostrel_method("fast"),
        "ostrel search": ostrel_method("search"),
        "scipy scott": scipy_kde,
    }
    peers = (
        ("kdepy isj", "KDEpy", kdepy_isj),
        ("fastkde", "fastkde", fast_kde),
        ("botev", "kde_diffusion", botev),
        ("kde1d", "pyvinecopulib", vine_kde1d),
    )
    for name, module, function in peers:
        try:
            __import__(module)
        except ImportError:
            print(f"# {name}: {module} not installed, skipped")
            continue
        found[name] = function
    return {name: f for name, f in found.items() if name not in skip}


KERNELS = ("scipy scott", "kdepy isj", "fastkde", "botev", "kde1d")
DEFAULT = "ostrel " + inspect.signature(ostrel.fit).parameters["method"].default

# -- run ------------------------------------------------------------------------


# The seed streams: "choosing" is the one rules were tuned on, "fresh"
# replicates check them on samples no choice has seen, and "third" is a
# further check for a rule that "fresh" has already helped to decide.
SETS = {"choosing": (), "fresh": (1,), "third": (2,)}


class PeerCache:
    """Peer L1 and CPU time by (estimator, density, n, set, replicate) in a JSON
    file: the peers are deterministic black boxes, so a repeated run of ostrel's
    fits reads them back instead of refitting (Botev costs ~2 s a fit)."""

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.entries: dict[str, list[float]] = {}
        if path and os.path.exists(path):
            with open(path) as handle:
                self.entries = json.load(handle)

    @staticmethod
    def key(method: str, name: str, n: int, which: str, replicate: int) -> str:
        return f"{method}|{name}|{n}|{which}|{replicate}"

    def get(self, key: str) -> list[float] | None:
        return self.entries.get(key) if self.path else None

    def put(self, key: str, l1_value: float, seconds: float) -> None:
        if self.path:
            self.entries[key] = [l1_value, seconds]

    def save(self) -> None:
        if self.path:
            scratch = self.path + ".part"
            with open(scratch, "w") as handle:
                json.dump(self.entries, handle, indent=0, sort_keys=True)
            os.replace(scratch, self.path)


def run(
    sizes: list[int],
    replicates: list[int],
    skip: set[str],
    csv_path: str | None,
    which: str = "choosing",
    cache: PeerCache | None = None,
    densities_wanted: set[str] | None = None,
) -> list[dict]:
    cache = cache or PeerCache(None)
    methods = estimators(skip)
    cases = {k: v for k, v in densities().items() if not densities_wanted or k in densities_wanted}
    rows = []
    for n, count in zip(sizes, replicates):
        for name, truth in cases.items():
            grid = l1_grid(truth)
            true = truth.pdf(grid)
            per_method: dict[str, list[float]] = {m: [] for m in methods}
            times: dict[str, list[float]] = {m: [] for m in methods}
            for replicate in range(count):
                rng = np.random.default_rng([n, replicate, sum(map(ord, name)), *SETS[which]])
                sample = truth.sample(n, rng)
                for method, estimator in methods.items():
                    key = PeerCache.key(method, name, n, which, replicate)
                    cached = cache.get(key) if method in KERNELS else None
                    if cached is None:
                        start = time.process_time()
                        pdf = estimator(sample)
                        seconds = time.process_time() - start
                        cached = [l1(pdf(grid), true, grid), seconds]
                        if method in KERNELS:
                            cache.put(key, *cached)
                    per_method[method].append(cached[0])
                    times[method].append(cached[1])
            cache.save()
            for method in methods:
                rows.append(
                    {
                        "set": which,
                        "density": name,
                        "n": n,
                        "method": method,
                        "replicates": count,
                        "mean_l1": float(np.mean(per_method[method])),
                        "se_l1": float(np.std(per_method[method], ddof=1) / np.sqrt(count))
                        if count > 1
                        else float("nan"),
                        "median_seconds": float(np.median(times[method])),
                    }
                )
            cells = "  ".join(f"{m}={np.mean(v):.4f}" for m, v in per_method.items())
            print(f"{which} n={n:>6} {name:22s} {cells}", flush=True)
    if csv_path:
        with open(csv_path, "w", newline="") as handle:
            writer = csv.DictWriter(handle, fieldnames=list(rows[0]))
            writer.writeheader()
            writer.writerows(rows)
    print(f"\n## {which} replicates")
    summarise(rows, sizes, list(methods))
    return rows


def summarise(rows: list[dict], sizes: list[int], methods: list[str]) -> None:
    table = {(r["density"], r["n"], r["method"]): r for r in rows}
    names = list(dict.fromkeys(r["density"] for r in rows))
    kernels = [m for m in methods if m in KERNELS]
    print()
    print("| method | " + " | ".join(f"n = {n:,}" for n in sizes) + " | time per fit (median) |")
    print("|---|" + "---|" * len(sizes) + "---|")
    for method in methods:
        cells = []
        timing = []
        for n in sizes:
            ratios = []
            wins = 0
            for name in names:
                own = table[(name, n, method)]["mean_l1"]
                best = min(table[(name, n, k)]["mean_l1"] for k in kernels) if kernels else np.nan
                ratios.append(own / best)
                wins += own < best
            geometric = float(np.exp(np.mean(np.log(ratios))))
            cells.append(f"{geometric:.2f} ({wins}/{len(names)})")
            seconds = np.median([table[(name, n, method)]["median_seconds"] for name in names])
            timing.append(f"{seconds * 1000:.0f}")
        print(f"| {method} | " + " | ".join(cells) + " | " + " / ".join(timing) + " ms |")
    print()
    print("Cells: geometric mean over the densities of (mean L1 / mean L1 of the best kernel")
    print("estimator of that cell), and the number of densities where the method beats it.")
    if DEFAULT in methods and kernels:
        summarise_default(table, names, sizes, kernels)


def summarise_default(table: dict, names: list[str], sizes: list[int], kernels: list[str]) -> None:
    """ostrel's default against the best peer of each density, and who that peer was."""
    print()
    print(f"Peers: {', '.join(kernels)}")
    print(f"| n | {DEFAULT} / best peer | beats every peer | best peer (densities) |")
    print("|---|---|---|---|")
    for n in sizes:
        ratios = []
        wins = 0
        best_counts = dict.fromkeys(kernels, 0)
        for name in names:
            own = table[(name, n, DEFAULT)]["mean_l1"]
            best = min(kernels, key=lambda k: table[(name, n, k)]["mean_l1"])
            best_l1 = table[(name, n, best)]["mean_l1"]
            best_counts[best] += 1
            ratios.append(own / best_l1)
            wins += own < best_l1
        geometric = float(np.exp(np.mean(np.log(ratios))))
        tally = ", ".join(f"{k} {c}" for k, c in best_counts.items() if c)
        replicates = table[(names[0], n, DEFAULT)]["replicates"]
        print(f"| {n:,} ({replicates} rep.) | {geometric:.2f} | {wins}/{len(names)} | {tally} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "--sizes", nargs="+", default=["100,1000,10000,100000"], help="e.g. 100,1000 or 1e4"
    )
    parser.add_argument(
        "--replicates", nargs="+", default=["5,5,3,3"], help="replicates per size, or one for all"
    )
    parser.add_argument("--quick", action="store_true", help="n = 1,000 only, two replicates")
    parser.add_argument("--skip", default="", help="comma-separated estimators to leave out")
    parser.add_argument("--csv", default=None, help="also write every cell to this file")
    parser.add_argument(
        "--cache", default=None, help="JSON file of the peers' results, read and extended"
    )
    parser.add_argument(
        "--only",
        default="",
        help="comma-separated estimators to run (the others left out), e.g. 'ostrel direct'; "
        "cached peers still count as the reference",
    )
    parser.add_argument(
        "--sets",
        default="choosing",
        help="replicate sets: choosing (the seeds the rules were tuned on), fresh, third, or "
        "several comma-separated",
    )
    parser.add_argument("--densities", default="", help="comma-separated density names only")
    args = parser.parse_args()
    # Commas or spaces; 1e4 reads as 10,000.
    sizes = [int(float(s)) for arg in args.sizes for s in arg.split(",") if s]
    replicates = [int(r) for arg in args.replicates for r in arg.split(",") if r]
    if args.quick:
        sizes, replicates = [1000], [2]
    if len(replicates) == 1:
        replicates *= len(sizes)
    if len(replicates) != len(sizes):
        parser.error("--replicates needs one count per size")
    skip = {s.strip() for s in args.skip.split(",") if s.strip()}
    cache = PeerCache(args.cache)
    only = {s.strip() for s in args.only.split(",") if s.strip()}
    if only:
        skip |= {m for m in estimators(set()) if m not in only and m not in KERNELS}
        # A peer outside --only stays the reference when the cache holds its results.
        cached = {key.split("|")[0] for key in cache.entries}
        skip |= {m for m in KERNELS if m not in only and m not in cached}
    wanted = {s.strip() for s in args.densities.split(",") if s.strip()}
    sets = [s.strip() for s in args.sets.split(",") if s.strip()]
    for which in sets:
        if which not in SETS:
            parser.error(f"--sets: unknown set {which!r}, expected one of {sorted(SETS)}")
    for which in sets:
        path = args.csv and (args.csv if len(sets) == 1 else f"{which}-{args.csv}")
        run(sizes, replicates, skip, path, which, cache, wanted or None)


if __name__ == "__main__":
    main()
