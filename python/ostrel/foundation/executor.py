"""Where fits run: a thread count or a ``concurrent.futures.Executor``.

Every fit is a pure function of its values, settings and method, so fits can
run on any thread or process (a Dask cluster's workers included) and the
results are the same bits. What travels back is a fit's compact state: its
multipliers, boundaries, plot steps and diagnostics, never the sample.
"""

from __future__ import annotations

import concurrent.futures
import numbers
import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .. import _core
from . import centring
from .settings import Settings


def usable_cores() -> int:
    """The cores this process may run on: its affinity mask where the system has one."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


def check_workers(workers: Any) -> int:
    """The number of threads to fit on: `workers`, or every usable core for None."""
    if workers is None:
        return usable_cores()
    if isinstance(workers, bool) or not isinstance(workers, numbers.Integral):
        raise TypeError(f"workers must be an int or None, got {type(workers).__name__} {workers!r}")
    count = int(workers)
    if count < 1:
        raise ValueError(f"workers must be at least 1, got {count}")
    return count


def check_executor(executor: Any) -> concurrent.futures.Executor | None:
    """`executor` as a concurrent.futures.Executor, after checking it.

    A Dask ``distributed.Client`` is taken as its ``get_executor()``.
    """
    if executor is None or isinstance(executor, concurrent.futures.Executor):
        return executor
    if callable(getattr(executor, "get_executor", None)):
        converted = executor.get_executor()
        if isinstance(converted, concurrent.futures.Executor):
            return converted
    raise TypeError(
        "executor must be a concurrent.futures.Executor, a Dask distributed.Client or None, "
        f"got {type(executor).__name__}"
    )


def fit_values(
    values: np.ndarray,
    settings: Settings,
    method: str,
    bounds: tuple[float | None, float | None] = (None, None),
    weights: np.ndarray | None = None,
) -> tuple[Any, list[str]]:
    """One fit of one variable and the core's console lines (run on an executor).

    As :func:`ostrel.fit` makes it: a sample that only a round offset lets the
    core fit is centred first (the fit then carries its offset). `bounds` have
    been checked against the values; None leaves a side open. `weights`, if
    given, are checked and positive, one per value.
    """
    parameters = settings._parameters()
    lower, upper = bounds
    if lower is not None:
        parameters.lowerBound = lower
    if upper is not None:
        parameters.upperBound = upper
    messages: list[str] = []
    if weights is None:
        fitted = centring.fit(values, parameters, method, messages)
    else:
        fitted = centring.fit(values, parameters, method, messages, weights=weights)
    return fitted, messages


def fit_cell(
    values: np.ndarray, settings: Settings, method: str
) -> tuple[_core.FittedDensity | None, str, list[str], float]:
    """One fit of a joint model: (fit or None, why refused, console lines, offset).

    The offset is the round number the values were fitted centred on, where
    only that let them be fitted; 0.0 for a fit of the values as they are.
    """
    return _core.fit_outcome(values, settings._parameters(), method)


def run_all(
    executor: concurrent.futures.Executor,
    function: Callable[..., Any],
    jobs: Sequence[tuple[Any, ...]],
    done: Callable[[], None] | None = None,
) -> list[Any]:
    """function(*job) for every job on the executor, results in the jobs' order.

    `done` is called on this thread as each job finishes, in the order they
    finish. If a job fails or the wait is interrupted (Ctrl-C), the jobs not
    yet started are cancelled and the exception passes on.
    """
    futures = [executor.submit(function, *job) for job in jobs]
    index = {future: i for i, future in enumerate(futures)}
    results: list[Any] = [None] * len(futures)
    try:
        for future in concurrent.futures.as_completed(futures):
            results[index[future]] = future.result()
            if done is not None:
                done()
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    return results


def run_jobs(
    function: Callable[..., Any],
    jobs: Sequence[tuple[Any, ...]],
    workers: int,
    executor: concurrent.futures.Executor | None,
    done: Callable[[], None],
) -> list[Any]:
    """function(*job) for every job, results in the jobs' order: on the executor if
    one is given, else on `workers` threads (one job after another for 1)."""
    if executor is not None:
        return run_all(executor, function, jobs, done)
    if workers == 1 or len(jobs) == 1:
        results = []
        for job in jobs:
            results.append(function(*job))
            done()
        return results
    pool = concurrent.futures.ThreadPoolExecutor(min(workers, len(jobs)))
    try:
        return run_all(pool, function, jobs, done)
    finally:
        # After Ctrl-C, jobs not started are dropped and running ones end in
        # the background instead of being waited for.
        pool.shutdown(wait=False, cancel_futures=True)


def batch_runner(
    executor: concurrent.futures.Executor, settings: Settings, method: str
) -> Callable[[list[np.ndarray], Callable[[], None]], list[Any]]:
    """The joint model's run_batch: each sample of a batch is one job on the executor."""

    def run_batch(samples: list[np.ndarray], fit_done: Callable[[], None]) -> list[Any]:
        return run_all(
            executor, fit_cell, [(sample, settings, method) for sample in samples], fit_done
        )

    return run_batch
