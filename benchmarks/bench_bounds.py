"""Heavy and light tails against a known lower bound: ostrel.fit with and without bounds=(0, None).

Four densities on x >= 0 (lognormal(0, 1), Pareto with shape 1.5 on x >= 1,
half-Cauchy and exponential), a few seeded replicates at each size. For each
fit: the L1 distance to the true density (a dense grid from 0 out to the
truth's 1 - 1e-6 quantile, plus the true mass beyond it), the 0.99 and 0.999
quantiles divided by the true ones, the share of fits whose support starts
at 0, and the values the outlier fence dropped.

    python benchmarks/bench_bounds.py                    # n = 1,000, 2,000, 10,000; 5 replicates
    python benchmarks/bench_bounds.py --sizes 2000 --replicates 10 --method refit
"""

from __future__ import annotations

import argparse
import warnings

import numpy as np
from scipy import stats

import ostrel

DENSITIES = {
    "lognormal": stats.lognorm(1.0),
    "Pareto(1.5)": stats.pareto(1.5),
    "half-Cauchy": stats.halfcauchy(),
    "exponential": stats.expon(),
}


def grid(truth) -> np.ndarray:
    top = truth.ppf(1.0 - 1e-6)
    bulk = np.linspace(0.0, truth.ppf(0.99), 20_001)
    tail = np.geomspace(max(truth.ppf(0.5), 1e-6), top, 20_001)
    edge = truth.ppf(0.0) + np.array([0.0, 1e-12, 1e-9, 1e-6, 1e-4])
    return np.unique(np.concatenate([bulk, tail, edge]))


def measure(truth, density, points: np.ndarray, true_pdf: np.ndarray) -> dict[str, float]:
    l1 = np.trapezoid(np.abs(density.pdf(points) - true_pdf), points) + 1e-6
    return {
        "l1": float(l1),
        "q99": float(density.ppf(0.99) / truth.ppf(0.99)),
        "q999": float(density.ppf(0.999) / truth.ppf(0.999)),
        "at0": float(density.support[0] == 0.0),
        "dropped": float(density.diagnostics.values_dropped),
        "warped": float(density.diagnostics.warped),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="1000,2000,10000")
    parser.add_argument("--replicates", type=int, default=5)
    parser.add_argument("--method", default="direct")
    args = parser.parse_args()
    sizes = [int(float(s)) for s in args.sizes.split(",") if s]
    print("| density | n | bounds | L1 | ppf(0.99) / true | ppf(0.999) / true "
          "| support from 0 | dropped | warped |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, truth in DENSITIES.items():
        points = grid(truth)
        true_pdf = truth.pdf(points)
        for n in sizes:
            for label, bounds in (("none", None), ("(0, None)", (0.0, None))):
                rows = []
                for replicate in range(args.replicates):
                    rng = np.random.default_rng([n, replicate, sum(map(ord, name))])
                    sample = truth.rvs(size=n, random_state=rng)
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", ostrel.FitWarning)
                        density = ostrel.fit(sample, bounds=bounds, method=args.method)
                    rows.append(measure(truth, density, points, true_pdf))
                mean = {key: np.mean([r[key] for r in rows]) for key in rows[0]}
                # Quantile ratios are averaged on the log scale.
                for key in ("q99", "q999"):
                    mean[key] = float(np.exp(np.mean([np.log(r[key]) for r in rows])))
                print(
                    f"| {name} | {n:,} | {label} | {mean['l1']:.4f} | {mean['q99']:.3f} "
                    f"| {mean['q999']:.3f} | {mean['at0']:.0%} | {mean['dropped']:.1f} "
                    f"| {mean['warped']:.0%} |",
                    flush=True,
                )


if __name__ == "__main__":
    main()
