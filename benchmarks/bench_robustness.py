"""How promptly Ctrl-C stops long runs, and what the multiplier ceiling costs.

Run after installing the package:  python benchmarks/bench_robustness.py

1. Interruption: a real SIGINT is sent (by a separate process) at several
   moments into long runs of _getpdf (a million lognormal values), fit and
   estimate (settings that search for hours); prints how long after the
   signal each KeyboardInterrupt arrived.
2. Memory: peak resident memory of one fit (about ten multipliers used) with
   max_multipliers at 200 and at the ceiling of 1500, each in a fresh process.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np

import _ostrel
import ostrel

DELAYS = [0.2, 1.0, 3.0, 6.0]

ENDLESS = ostrel.Settings(minimum_confidence=99.9, attempts_per_step_size=100_000)


def latency(run, delay: float) -> float | None:
    """Seconds from the signal to the KeyboardInterrupt; None if the run ended first."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    killer = subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()}"])
    start = time.monotonic()
    try:
        run()
    except KeyboardInterrupt:
        return time.monotonic() - start - delay
    finally:
        if killer.poll() is None:
            killer.kill()
        killer.wait()
    return None


def interruption() -> None:
    rng = np.random.default_rng(5)
    million = rng.lognormal(size=(1_000_000, 1))
    bimodal = np.concatenate([rng.normal(-3.0, 1.0, 600), rng.normal(4.0, 0.5, 400)])
    runs = {
        "_getpdf, 1e6 lognormal": lambda: _ostrel._getpdf(
            million, 5, 0, np.empty(5), np.empty(5)
        ),
        "fit, endless settings": lambda: ostrel.fit(bimodal, ENDLESS),
        "estimate 2-d, endless": lambda: ostrel.estimate(
            np.column_stack([bimodal, bimodal[::-1]]), grid=4, settings=ENDLESS
        ),
    }
    print(f"{'run':<26} " + " ".join(f"{f'at {d:g} s':>10}" for d in DELAYS))
    for name, run in runs.items():
        cells = []
        for delay in DELAYS:
            late = latency(run, delay)
            cells.append("finished" if late is None else f"{late * 1000:.0f} ms")
        print(f"{name:<26} " + " ".join(f"{c:>10}" for c in cells), flush=True)


# VmHWM rather than ru_maxrss, which keeps the parent's peak across fork and exec.
PEAK = textwrap.dedent(
    """
    import numpy as np, ostrel
    sample = np.random.default_rng(3).gamma(2.0, size=20_000)
    density = ostrel.fit(sample, ostrel.Settings(max_multipliers={ceiling}))
    with open("/proc/self/status") as status:
        peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    print(density.diagnostics.terms, peak)
    """
)


def memory() -> None:
    print(f"\n{'max_multipliers':>16} {'used':>6} {'peak RSS MB':>12}")
    for ceiling in (200, 1500):
        out = subprocess.run(
            [sys.executable, "-c", PEAK.format(ceiling=ceiling)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
        print(f"{ceiling:>16} {out[0]:>6} {int(out[1]) / 1024:>12.1f}", flush=True)


if __name__ == "__main__":
    interruption()
    memory()
