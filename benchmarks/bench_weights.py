"""What weights cost and how close integer weights come to repeated rows.

Run after installing the package:  python benchmarks/bench_weights.py [--repeat R]
For seeded normal samples it prints, best of R runs, the time of the
unweighted fit, of a fit with random weights, and the ratio, for each
likelihood method; then, for integer weights 1 to 4, the largest difference
of the cdf on 61 points of [-3, 3] between the weighted fit and the fit of the
rows repeated, and both fits' term counts.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np

import ostrel


def best_of(repeat: int, run) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    warnings.simplefilter("ignore", ostrel.FitWarning)
    rng = np.random.default_rng(20)
    print("method  n        unweighted s  weighted s  ratio")
    for method, sizes in (("direct", (10**4, 10**5, 10**6)), ("refit", (10**4, 10**5)),
                          ("fast", (10**4, 10**5))):
        for n in sizes:
            x = rng.normal(size=n)
            w = rng.random(n) + 0.05
            plain = best_of(args.repeat, lambda: ostrel.fit(x, method=method))
            weighted = best_of(args.repeat, lambda: ostrel.fit(x, weights=w, method=method))
            print(f"{method:7s} {n:<8d} {plain:12.4f}  {weighted:10.4f}  {weighted / plain:5.2f}")
    grid = np.linspace(-3.0, 3.0, 61)
    print("\nmethod  n     max |cdf difference|  terms weighted / repeated")
    for method in ("direct", "refit", "fast"):
        for n in (200, 1000, 5000):
            x = rng.normal(size=n)
            k = rng.integers(1, 5, size=n)
            a = ostrel.fit(x, weights=k, method=method)
            b = ostrel.fit(np.repeat(x, k), method=method)
            gap = np.max(np.abs(a.cdf(grid) - b.cdf(grid)))
            print(f"{method:7s} {n:<5d} {gap:20.5f}  {a.diagnostics.terms} / "
                  f"{b.diagnostics.terms}")


if __name__ == "__main__":
    main()
