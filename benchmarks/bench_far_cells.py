"""Columns far from zero through the binned joint model, against exactly shifted copies.

Run after installing the package:  python benchmarks/bench_far_cells.py [COUNT]

Draws COUNT (default 200) random matrices of two or three columns as
bench_far_values.py draws them (later columns following the first so closely
that their rows within a cell spread far less than the column), fits each
with ``ostrel.fit(..., model="binned")`` and the same on a copy with every
column less a round offset near its median (an exact shift), and reports how
many fits were refused, how many cells had no fit of their own in either, and
how far the densities at the data lie apart (largest difference over the
largest density of the copy).
"""

from __future__ import annotations

import collections
import sys
import warnings

import numpy as np

import ostrel
from bench_far_values import draw
from ostrel.foundation.centring import round_offset


def shifted_copy(samples: np.ndarray) -> np.ndarray:
    offsets = [round_offset(samples[:, v]) or 0.0 for v in range(samples.shape[1])]
    return samples - np.array(offsets)


def fell_back(model: ostrel.JointDensity) -> int:
    return int(model.diagnostics.fell_back_reasons.get("refused", 0))


def main(count: int) -> None:
    rng = np.random.default_rng(20270103)
    tally: collections.Counter[str] = collections.Counter()
    differences = []
    while tally["matrices"] < count:
        samples, _ = draw(rng)
        if samples.shape[1] < 2:
            continue
        tally["matrices"] += 1
        samples = np.ascontiguousarray(samples)
        near = shifted_copy(samples)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                far_model = ostrel.fit(samples, model="binned")
            except ValueError:
                tally["refused"] += 1
                continue
            near_model = ostrel.fit(near, model="binned")
        far_lost, near_lost = fell_back(far_model), fell_back(near_model)
        tally["refused cells (far)"] += far_lost
        tally["refused cells (shifted copy)"] += near_lost
        tally["matrices with more refused cells than the copy"] += far_lost > near_lost
        rows = samples[:: max(1, len(samples) // 200)]
        a = far_model.pdf(rows)
        b = near_model.pdf(near[:: max(1, len(samples) // 200)])
        differences.append(float(np.max(np.abs(a - b)) / np.max(b)))
        centred = any(np.any(getattr(m, "fit_offset", [0.0])) for m in far_model._fitted.models)
        tally["matrices with a fit centred"] += centred
        if differences[-1] > 1e-6:
            tally[f"differing by more than 1e-6, {'with' if centred else 'without'} a fit centred"] += 1
    for key, value in sorted(tally.items()):
        print(f"{key:50s} {value}")
    if differences:
        spread = np.array(differences)
        print(f"{'pdf difference at the data / its peak: median':50s} {np.median(spread):.2g}")
        print(f"{'pdf difference at the data / its peak: largest':50s} {spread.max():.2g}")
        print(f"{'matrices differing by more than 1e-6':50s} {int(np.sum(spread > 1e-6))}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 200)
