"""Bit-level record of direct fits, to tell whether a change to the fit's
kernels or passes moved any output bit.

    python benchmarks/direct_bits.py --save before.json     # on the old build
    python benchmarks/direct_bits.py --check before.json    # on the new build

Each case fits one seeded sample (small-sample mixtures, normal, claw, warped
t3, bounded, rounded; n from 50 to 1e6) and records the SHA-256 of the pdf on
a fixed grid, of the cdf there, of the multipliers, and the diagnostics, so a
difference names the case and the part that moved. The large cases are also
fitted through fit_many, whose fits run their passes on one thread: the two
records must agree.
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import json
import sys
import warnings

import numpy as np


def _claw(n: int, rng: np.random.Generator) -> np.ndarray:
    pick = rng.integers(0, 10, n)
    z = rng.standard_normal(n)
    return np.where(pick < 5, z, (pick - 5) / 2.0 - 1.0 + 0.1 * z)


SHAPES = {
    "normal": lambda n, rng: rng.standard_normal(n),
    "claw": _claw,
    "t3": lambda n, rng: rng.standard_t(3, n),
    "exponential": lambda n, rng: rng.exponential(1.0, n),
    "rounded": lambda n, rng: np.round(rng.standard_normal(n), 1),
    "lognormal": lambda n, rng: rng.lognormal(0.0, 1.0, n),
}

# (shape, n, bounds)
CASES = [
    ("normal", 50, None), ("claw", 120, None), ("t3", 200, None), ("normal", 300, None),
    ("normal", 301, None), ("normal", 1_000, None), ("claw", 1_000, None),
    ("t3", 1_000, None), ("normal", 10_000, None), ("claw", 10_000, None),
    ("t3", 10_000, None), ("lognormal", 10_000, None), ("exponential", 10_000, (0.0, None)),
    ("exponential", 300, (0.0, None)), ("rounded", 10_000, None), ("normal", 100_000, None),
    ("claw", 100_000, None), ("t3", 100_000, None), ("normal", 1_000_000, None),
    ("t3", 1_000_000, None), ("claw", 1_000_000, None),
]


def _digest(values: object) -> str:
    return hashlib.sha256(np.ascontiguousarray(values, dtype="<f8").tobytes()).hexdigest()[:16]


def record(shape: str, n: int, bounds: tuple | None, on_worker: bool) -> dict[str, object]:
    import ostrel

    x = SHAPES[shape](n, np.random.default_rng(20270103 + n))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if on_worker:
            # On a worker thread the passes run on that thread alone.
            density = ostrel.fit_many({"x": x}, workers=2)["x"]
        else:
            density = ostrel.fit(x, bounds=bounds)
    low, high = density.support
    grid = np.linspace(low, high, 1001)
    diagnostics = {k: (v.hex() if isinstance(v, float) else v)
                   for k, v in dataclasses.asdict(density.diagnostics).items()}
    return {"pdf": _digest(density.pdf(grid)), "cdf": _digest(density.cdf(grid)),
            "multipliers": _digest(density.multipliers),
            "support": [float(low).hex(), float(high).hex()],
            "diagnostics": json.dumps(diagnostics, sort_keys=True, default=str)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--save", metavar="FILE")
    group.add_argument("--check", metavar="FILE")
    args = parser.parse_args()
    records = {}
    failures = 0
    for shape, n, bounds in CASES:
        name = f"{shape} n={n}" + (" bounded" if bounds else "")
        records[name] = record(shape, n, bounds, False)
        if bounds is None and n >= 1 << 18 and record(shape, n, bounds, True) != records[name]:
            print(f"{name}: every core and one differ", flush=True)
            failures += 1
    if args.save:
        with open(args.save, "w") as f:
            json.dump(records, f, indent=1)
        print(f"saved {len(records)} cases to {args.save}")
    else:
        with open(args.check) as f:
            stored = json.load(f)
        for name, now in records.items():
            before = stored.get(name)
            if before is None:
                print(f"{name}: not in {args.check}")
                continue
            moved = [part for part in now if now[part] != before[part]]
            if moved:
                failures += 1
                print(f"{name}: differs in {', '.join(moved)}", flush=True)
        print(f"{len(records) - failures} of {len(records)} cases identical")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
