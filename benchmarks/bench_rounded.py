"""Rounded data: ostrel.fit against kernel density estimators on tied values.

Six normal mixtures of Marron and Wand (1992) (gaussian, skewed unimodal,
kurtotic unimodal, bimodal, separated bimodal, trimodal), each rounded to a
step of 0.1 and of 0.5 robust standard deviations (IQR / 1.349 of the true
density), plus heights, normal(170, 8) rounded to whole centimetres; n = 1,000
and 10,000, three seeded replicates each. Scored against the true continuous
density: the L1 distance on the dense grid of bench_fit.py, and the number of
spurious local maxima (local maxima of the estimate on 4,001 points over the
true density's 0.05 % to 99.95 % quantiles, less the true density's own count
there, at least 0). Peers as in bench_fit.py: KDEpy's FFTKDE(bw="ISJ"),
Botev's diffusion estimator (kde-diffusion) and pyvinecopulib's Kde1d; a peer
that raises on a sample scores as a zero density (L1 = 1, no maxima) and is
reported. For reference, ostrel's default fit of the same samples before
rounding ("unrounded") is scored too.

    python benchmarks/bench_rounded.py                 # the full run, about 5 minutes
    python benchmarks/bench_rounded.py --sizes 1000 --replicates 1

Printed: one line per cell, then for each rounding and n the geometric mean
over the shapes of ostrel's mean L1 divided by the best peer's (shape by
shape), the shapes on which ostrel beats every peer, and every estimator's
mean number of spurious maxima.
"""

from __future__ import annotations

import argparse
import sys
import warnings
from pathlib import Path
from typing import Callable

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_fit import Mixture, botev, kdepy_isj, l1, l1_grid, marron_wand, vine_kde1d  # noqa: E402

import ostrel  # noqa: E402

SHAPES = (
    "1 gaussian",
    "2 skewed unimodal",
    "4 kurtotic unimodal",
    "6 bimodal",
    "7 separated bimodal",
    "9 trimodal",
)
STEPS = (0.1, 0.5)  # in robust standard deviations


def robust_sd(truth: Mixture) -> float:
    """IQR / 1.349 of the true density, by bisection on its cdf."""
    low, high = truth.range()

    def quantile(p: float) -> float:
        a, b = low, high
        for _ in range(200):
            m = 0.5 * (a + b)
            if truth.cdf(np.array([m]))[0] < p:
                a = m
            else:
                b = m
        return 0.5 * (a + b)

    return (quantile(0.75) - quantile(0.25)) / 1.349


def quantile_range(truth: Mixture, lower: float, upper: float) -> tuple[float, float]:
    grid = np.linspace(*truth.range(), 200_001)
    cdf = truth.cdf(grid)
    return float(np.interp(lower, cdf, grid)), float(np.interp(upper, cdf, grid))


def maxima(values: np.ndarray) -> int:
    inner = values[1:-1]
    return int(np.sum((inner > values[:-2]) & (inner >= values[2:]) & (inner > 0.0)))


def cases() -> list[tuple[str, str, Mixture, float]]:
    """(shape, rounding label, density, step)."""
    mixtures = marron_wand()
    out = []
    for step in STEPS:
        for shape in SHAPES:
            truth = mixtures[shape]
            out.append((shape, f"{step} sd", truth, step * robust_sd(truth)))
    out.append(("heights", "1 cm", Mixture((1.0,), (170.0,), (8.0,)), 1.0))
    return out


def ostrel_direct(sample: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ostrel.FitWarning)
        return ostrel.fit(sample).pdf


ESTIMATORS: dict[str, Callable] = {
    "ostrel": ostrel_direct,
    "kdepy isj": kdepy_isj,
    "botev": botev,
    "kde1d": vine_kde1d,
}
PEERS = ("kdepy isj", "botev", "kde1d")
ALL = (*ESTIMATORS, "unrounded")


def run(sizes: list[int], replicates: int) -> None:
    results: dict[tuple[str, str, int, str], tuple[float, float]] = {}
    for n in sizes:
        for shape, label, truth, step in cases():
            grid = l1_grid(truth)
            true = truth.pdf(grid)
            bulk = np.linspace(*quantile_range(truth, 0.0005, 0.9995), 4001)
            true_maxima = maxima(truth.pdf(bulk))
            scores: dict[str, list[tuple[float, int]]] = {m: [] for m in ALL}
            for replicate in range(replicates):
                rng = np.random.default_rng([n, replicate, sum(map(ord, shape + label))])
                exact = truth.sample(n, rng)
                sample = np.round(exact / step) * step
                pdf = ostrel_direct(exact)
                scores["unrounded"].append(
                    (l1(pdf(grid), true, grid), max(0, maxima(pdf(bulk)) - true_maxima))
                )
                for name, estimator in ESTIMATORS.items():
                    try:
                        pdf = estimator(sample)
                    except Exception as error:  # a peer that cannot take ties
                        print(f"# {name} failed on {shape} {label} n={n}: {error!r:.80}")
                        pdf = lambda x: np.zeros_like(x, dtype=float)  # noqa: E731
                    extra = max(0, maxima(pdf(bulk)) - true_maxima)
                    scores[name].append((l1(pdf(grid), true, grid), extra))
            for name, values in scores.items():
                results[(shape, label, n, name)] = (
                    float(np.mean([v[0] for v in values])),
                    float(np.mean([v[1] for v in values])),
                )
            cells = "  ".join(
                f"{m}={results[(shape, label, n, m)][0]:.4f}/{results[(shape, label, n, m)][1]:.1f}"
                for m in ALL
            )
            print(f"n={n:>6} {label:6s} {shape:22s} L1/extra maxima: {cells}", flush=True)
    summarise(results, sizes)


def summarise(results: dict, sizes: list[int]) -> None:
    labels = list(dict.fromkeys(key[1] for key in results))
    print()
    print(
        "| rounding | n | ostrel L1 / best peer's (shapes won) | spurious maxima: ostrel | "
        + " | ".join(PEERS)
        + " | ostrel, unrounded: L1 / best peer's, maxima |"
    )
    print("|---|---|---|---|" + "---|" * len(PEERS) + "---|")
    for label in [*labels, "all"]:
        for n in sizes:
            keys = [k[:2] for k in results if k[2] == n and k[3] == "ostrel"]
            keys = [k for k in keys if label in ("all", k[1])]

            def ratio(method: str) -> tuple[float, int]:
                ratios, wins = [], 0
                for shape, rounding in keys:
                    ours = results[(shape, rounding, n, method)][0]
                    best = min(results[(shape, rounding, n, p)][0] for p in PEERS)
                    ratios.append(ours / best)
                    wins += ours <= best
                return float(np.exp(np.mean(np.log(ratios)))), wins

            extra = {m: np.mean([results[(*k, n, m)][1] for k in keys]) for m in ALL}
            ours, wins = ratio("ostrel")
            reference, _ = ratio("unrounded")
            print(
                f"| {label} | {n:,} | {ours:.2f} ({wins}/{len(keys)}) | "
                f"{extra['ostrel']:.2f} | " + " | ".join(f"{extra[p]:.2f}" for p in PEERS)
                + f" | {reference:.2f}, {extra['unrounded']:.2f} |"
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--replicates", type=int, default=3)
    args = parser.parse_args()
    run([int(s) for s in args.sizes.split(",")], args.replicates)


if __name__ == "__main__":
    main()
