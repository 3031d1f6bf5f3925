"""Samples far from zero compared with their spread, through _getpdf.

Run after installing the package:  python benchmarks/bench_far_values.py [COUNT]

Draws COUNT (default 1000) random matrices of one to three columns: plain
shapes scaled by 1e-4 ... 1e2, mostly moved far from zero (up to 1e12), later
columns following the first so that their rows within a bin spread 1e-3 ...
0.3 times as much as the column. For each it reports whether the range rule refuses a column as it
stands (so that _getpdf used to refuse the sample), whether _getpdf answers
now, and, for the answered ones, how far the answer lies from the same
computation on an exactly shifted copy (each column less a round offset near
its median): the largest difference of the joint over its largest value, of
the coordinates over their column's spread, and the lines of the joint that
are all zero only in the unshifted answer (cells given up).
"""

from __future__ import annotations

import collections
import sys

import numpy as np

import _ostrel
from ostrel import Settings, _core
from ostrel.foundation.centring import round_offset


def draw(rng: np.random.Generator) -> tuple[np.ndarray, int]:
    d = int(rng.integers(1, 4))
    n = int(rng.choice([200, 1000, 3000]))
    k = int(rng.choice([5, 10])) if d < 3 else int(rng.choice([4, 6]))
    shapes = [rng.standard_normal, rng.lognormal, rng.uniform, rng.exponential]
    first = shapes[rng.integers(4)](size=n)
    first = (first - first.mean()) / first.std()
    columns = []
    for v in range(d):
        # Later columns follow the first closely: within one of its bins they
        # spread 1e-3 ... 0.3 times as much as the whole column.
        own = shapes[rng.integers(4)](size=n)
        lean = 10.0 ** rng.uniform(-3.0, -0.5)
        values = first if v == 0 else lean * (own - own.mean()) / own.std() + first
        values = 10.0 ** rng.uniform(-4.0, 2.0) * values
        if rng.uniform() < 0.8:
            values = values + rng.choice([-1.0, 1.0]) * 10.0 ** rng.uniform(0.0, 12.0)
        columns.append(values)
    return np.asfortranarray(np.column_stack(columns)), k


def getpdf(samples: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    d = samples.shape[1]
    coordinates = np.empty(d * k)
    joint = np.empty(k**d)
    _ostrel._getpdf(samples, k, 0, coordinates, joint)
    return coordinates.reshape(d, k), joint


def main(count: int) -> None:
    rng = np.random.default_rng(20270103)
    parameters = Settings()._parameters()
    tally: collections.Counter[str] = collections.Counter()
    joint_differences, coordinate_differences = [], []
    lost_lines = 0
    lines_seen = 0
    for _ in range(count):
        samples, k = draw(rng)
        d = samples.shape[1]
        refused_before = any(
            _core.range_problem(np.ascontiguousarray(samples[:, v]), parameters)
            for v in range(d)
        )
        tally["refused by the range rule before"] += refused_before
        try:
            coordinates, joint = getpdf(samples, k)
        except ValueError as error:
            reason = str(error).split(": ")[-1]
            for words in ("2^26 spacings", "2^-970", "DBL_MAX/4", "all its values are equal"):
                if words in reason:
                    reason = words
            tally[f"refused now: {reason}"] += 1
            continue
        tally["answered now"] += 1
        offsets = np.array([round_offset(samples[:, v]) or 0.0 for v in range(d)])
        shifted = samples - offsets
        if not np.array_equal(shifted + offsets, samples):
            tally["no exact shift to compare with"] += 1
            continue
        try:
            near_coordinates, near_joint = getpdf(np.asfortranarray(shifted), k)
        except ValueError:
            tally["shifted copy refused"] += 1
            continue
        tally["compared"] += 1
        peak = np.max(near_joint)
        joint_differences.append(np.max(np.abs(joint - near_joint)) / peak if peak > 0 else 0.0)
        spreads = np.ptp(samples, axis=0)
        moved = near_coordinates + offsets[:, None]
        coordinate_differences.append(
            float(np.max(np.abs(coordinates - moved).max(axis=1) / spreads)))
        lines = joint.reshape(-1, k)
        lines_seen += lines.shape[0]
        near_lines = near_joint.reshape(-1, k)
        lost = int(np.count_nonzero(np.all(lines == 0.0, axis=1)
                                    & ~np.all(near_lines == 0.0, axis=1)))
        lost_lines += lost
        tally["answered with lines all zero only unshifted"] += lost > 0
    print(f"{count} samples")
    for key, value in sorted(tally.items()):
        print(f"  {key:<78} {value:5d}")
    if joint_differences:
        jd, cd = np.array(joint_differences), np.array(coordinate_differences)
        print("against the exactly shifted copy (median / 99th percentile / max):")
        print(f"  joint, over its peak          {np.median(jd):.2e} / "
              f"{np.quantile(jd, 0.99):.2e} / {jd.max():.2e}")
        print(f"  coordinates, over the spread  {np.median(cd):.2e} / "
              f"{np.quantile(cd, 0.99):.2e} / {cd.max():.2e}")
        print(f"  lines all zero only unshifted {lost_lines} of {lines_seen}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000)
