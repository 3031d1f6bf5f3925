"""Wall-clock timings of _ostrel._getpdf on seeded normal samples.

Run after installing the package:  python benchmarks/bench_getpdf.py [--repeat R]
Prints one table row per case with the best of R runs.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import _ostrel


def one_variable(n: int, rng: np.random.Generator) -> np.ndarray:
    return rng.standard_normal((n, 1))


def two_correlated(n: int, rng: np.random.Generator, rho: float = 0.6) -> np.ndarray:
    z = rng.standard_normal((n, 2))
    z[:, 1] = rho * z[:, 0] + np.sqrt(1.0 - rho * rho) * z[:, 1]
    return z


CASES = [
    ("1 normal", 1_000, 100, one_variable),
    ("1 normal", 10_000, 100, one_variable),
    ("1 normal", 100_000, 100, one_variable),
    ("1 normal", 1_000_000, 100, one_variable),
    ("2 correlated normals", 10_000, 50, two_correlated),
]


def time_case(samples: np.ndarray, grid: int, repeat: int) -> float:
    d = samples.shape[1]
    coordinates = np.empty(d * grid)
    joint = np.empty(grid**d)
    data = np.asfortranarray(samples)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        _ostrel._getpdf(data, grid, 0, coordinates, joint)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per case; the best counts")
    args = parser.parse_args()
    print(f"{'case':<22} {'n':>10} {'K':>4} {'seconds':>10}")
    for name, n, grid, make in CASES:
        samples = make(n, np.random.default_rng(20261215))
        seconds = time_case(samples, grid, args.repeat)
        print(f"{name:<22} {n:>10,} {grid:>4} {seconds:>10.3f}", flush=True)


if __name__ == "__main__":
    main()
