"""Speed of the joint model and of fit_many on one thread, on every core and on Dask.

Run after installing the package:  python benchmarks/bench_parallel.py [--repeats R] [--dask]

Each case is timed with workers=1 and workers=2 (median of R interleaved runs,
default 3)
and, with ``--dask``, on a ``distributed.LocalCluster`` of two single-threaded
worker processes (``pip install 'ostrel[dask]'``; one run, since the cluster
hands back the results of jobs it has already run). Prints the time of each, the
speed-up over one worker and whether every output is bit-identical to the
one-worker result (density on a mesh, draws and diagnostics for the joint
model; the fitted state for fit_many).

Cases: two correlated normals (n = 10,000, K = 50), three variables
(n = 20,000, K = 10), and fit_many over 8 columns of 20,000 values of
different shapes. The machine's other load changes the numbers; run it on an
idle machine. The column "idle bound" is what two idle cores would give,
computed from the fit times of a one-worker run and the order in which the
pool hands out fits; it does not depend on the machine's load. A last line
times a control that has nothing to do with ostrel
(hashing on two threads against one): the speed-up the machine allows then.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import hashlib
import pickle
import statistics
import time
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

import ostrel


def _two_normals() -> np.ndarray:
    rng = np.random.default_rng(1)
    return rng.multivariate_normal([0.0, 0.0], [[1.0, 0.8], [0.8, 1.0]], size=10_000)


def _three_variables() -> np.ndarray:
    rng = np.random.default_rng(2)
    x = rng.normal(size=20_000)
    y = 0.6 * x + 0.8 * rng.normal(size=20_000)
    z = np.abs(x) + 0.5 * rng.standard_t(5, size=20_000)
    return np.column_stack([x, y, z])


def _columns() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(3)
    n = 20_000
    shapes = {
        "normal": rng.normal(size=n),
        "gamma": rng.gamma(2.0, size=n),
        "t5": rng.standard_t(5, size=n),
        "beta": rng.beta(2.0, 5.0, size=n),
        "uniform": rng.uniform(size=n),
        "bimodal": np.concatenate([rng.normal(-2, 1, n // 2), rng.normal(2, 0.5, n - n // 2)]),
        "logistic": rng.logistic(size=n),
        "laplace": rng.laplace(size=n),
    }
    return shapes


def _joint_digest(model: ostrel.JointDensity) -> str:
    parts = [model.evaluate(resolution=30)[1].tobytes(), model.rvs(500, random_state=0).tobytes(),
             repr(model.diagnostics).encode()]
    return hashlib.sha256(b"".join(parts)).hexdigest()


def _many_digest(fits: dict[Any, ostrel.Density]) -> str:
    states = [(key, fit._fitted.__getstate__()) for key, fit in fits.items()]
    return hashlib.sha256(pickle.dumps(states)).hexdigest()


def _control_speed_up() -> float:
    """How much faster two threads hash than one right now: what this machine can give."""
    block = b"ostrel" * (8 << 20)

    def hash_four(workers: int) -> float:
        start = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            list(pool.map(lambda _: hashlib.sha256(block).digest(), range(4)))
        return time.perf_counter() - start

    one = statistics.median(hash_four(1) for _ in range(3))
    two = statistics.median(hash_four(2) for _ in range(3))
    return one / two


def _idle_bound(run: Callable[..., Any], batches: list[int]) -> float:
    """The speed-up two idle cores would give, from the fit times of a one-worker run.

    With one worker every fit reports as it ends, so the gaps between reports
    are the fits' times. Each batch (the sizes given; the rest is one more
    batch) is then scheduled as the pool runs it: two workers taking the next
    fit in order whenever one is free. Whatever is not a fit stays serial.
    """
    stamps: list[float] = []
    start = time.perf_counter()
    run(workers=1, progress=lambda done, total: stamps.append(time.perf_counter()))
    wall = time.perf_counter() - start
    durations = np.diff(np.concatenate([[start], stamps]))
    bounds = np.cumsum([0, *batches, len(durations)])
    scheduled = 0.0
    for low, high in zip(bounds[:-1], np.minimum(bounds[1:], len(durations))):
        free = [0.0, 0.0]
        for duration in durations[low:high]:
            free[free.index(min(free))] += float(duration)
        scheduled += max(free)
    return wall / (wall - float(durations.sum()) + scheduled)


def _time(run: Callable[[], Any], repeats: int) -> tuple[float, Any]:
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dask", action="store_true", help="also run on a Dask LocalCluster")
    args = parser.parse_args()
    # The t5 column loses a few far values to the outlier fence on every run;
    # that is the fit's business, not the timing's.
    warnings.simplefilter("ignore", ostrel.FitWarning)

    two, three, columns = _two_normals(), _three_variables(), _columns()
    # Each case: its name, how to run it, its digest and its batches of fits
    # (marginals, then each level's cells; fall-backs go to the last batch).
    cases: list[tuple[str, Callable[..., Any], Callable[[Any], str], list[int]]] = [
        ("joint, 2 normals, n=1e4, K=50",
         lambda **where: ostrel.fit(two, model="binned", bins=50, **where), _joint_digest, [2, 50]),
        ("joint, 3 variables, n=2e4, K=10",
         lambda **where: ostrel.fit(three, model="binned", bins=10, **where), _joint_digest, [3, 10]),
        ("fit_many, 8 columns, n=2e4",
         lambda **where: ostrel.fit_many(columns, **where), _many_digest, []),
    ]

    with contextlib.ExitStack() as stack:
        executor = None
        if args.dask:
            distributed = __import__("distributed")
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                silence_logs=50))
            client = stack.enter_context(distributed.Client(cluster))
            executor = client.get_executor()
            # The workers import ostrel on their first job; not part of any case.
            ostrel.fit_many({"warm-up": np.linspace(0.0, 1.0, 50) ** 2}, executor=executor)

        before = _control_speed_up()
        header = (f"{'case':34} {'1 worker':>10} {'2 workers':>10} {'speed-up':>9} "
                  f"{'idle bound':>10} {'same':>5}")
        if executor is not None:
            header += f" {'dask (2 proc)':>14} {'speed-up':>9} {'same':>5}"
        print(header)
        for name, run, digest, batches in cases:
            # Interleaved, so that both settings see the same load of the machine.
            times: dict[int, list[float]] = {1: [], 2: []}
            results: dict[int, Any] = {}
            for _ in range(args.repeats):
                for workers in (1, 2):
                    elapsed, results[workers] = _time(lambda: run(workers=workers), 1)
                    times[workers].append(elapsed)
            one, two_time = statistics.median(times[1]), statistics.median(times[2])
            serial, parallel = results[1], results[2]
            bound = _idle_bound(run, batches)
            line = (f"{name:34} {one * 1e3:8.0f}ms {two_time * 1e3:8.0f}ms "
                    f"{one / two_time:8.2f}x {bound:9.2f}x "
                    f"{str(digest(parallel) == digest(serial)):>5}")
            if executor is not None:
                # One run only: the cluster keeps the results of jobs it has
                # seen (same function, same arguments) and would hand them back.
                on_dask, remote = _time(lambda: run(executor=executor), 1)
                line += (f" {on_dask * 1e3:12.0f}ms {one / on_dask:8.2f}x "
                         f"{str(digest(remote) == digest(serial)):>5}")
            print(line, flush=True)
        print(f"control, before and after: SHA-256 on 2 threads against 1 (no ostrel) "
              f"{before:.2f}x and {_control_speed_up():.2f}x; no case can gain more than the "
              "machine's spare core gives")


if __name__ == "__main__":
    main()
