"""Wall-clock cost of what a fitted Density offers beyond the fit itself.

Run after installing the package:  python benchmarks/bench_density_methods.py [--repeat R]
For seeded gamma samples of several sizes it prints, best of R runs, the time
of the fit, of the first moment (which builds the quadrature and is the
expensive call), of a later moment, of the entropy, of a pickle round trip
and of a save/load round trip, and the size of the save file.
"""

from __future__ import annotations

import argparse
import os
import pickle
import tempfile
import time
import warnings
from collections.abc import Callable

import numpy as np

import ostrel


def best_of(repeat: int, run: Callable[[], object]) -> float:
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
    # The samples are chosen for timing; what the fits say about them is not.
    warnings.simplefilter("ignore", ostrel.FitWarning)

    print("| n | fit | first mean() | var() | entropy() | pickle round trip "
          "| save + load | file size |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "density.json")
        for n in (1_000, 10_000, 100_000):
            sample = np.random.default_rng(n).gamma(2.0, size=n)
            fit_time = best_of(args.repeat, lambda: ostrel.fit(sample, bounds=(0, None)))
            density = ostrel.fit(sample, bounds=(0, None))

            def first_mean() -> float:
                density.__dict__.pop("_quadrature_cache", None)
                return density.mean()

            first = best_of(args.repeat, first_mean)
            later = best_of(args.repeat, density.var)
            entropy = best_of(args.repeat, density.entropy)
            pickled = best_of(args.repeat, lambda: pickle.loads(pickle.dumps(density)))

            def save_load() -> object:
                density.save(path)
                return ostrel.load(path)

            saved = best_of(args.repeat, save_load)
            size = os.path.getsize(path) / 1024
            print(f"| {n:,} | {fit_time * 1e3:.1f} ms | {first * 1e3:.2f} ms | "
                  f"{later * 1e3:.2f} ms | {entropy * 1e3:.2f} ms | {pickled * 1e3:.2f} ms | "
                  f"{saved * 1e3:.1f} ms | {size:.0f} KiB |")


if __name__ == "__main__":
    main()
