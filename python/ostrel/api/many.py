"""Many single-variable fits at once: every column of a table, or every group."""

from __future__ import annotations

import warnings
from collections.abc import Callable, Hashable, Mapping
from typing import Any

import numpy as np

from ..foundation.checks import DEFAULT_METHOD, check_column, check_method, check_progress
from ..foundation.executor import check_executor, check_workers, fit_values, run_jobs
from ..foundation.inputs import as_real_array
from ..foundation.messages import warn_core_messages
from ..foundation.optional import require
from ..foundation.settings import Settings, check_settings
from ..foundation.weights import SEARCH_UNWEIGHTED, check_weights, positive_rows
from ..univariate.density import Density
from ..univariate.fitting import warn_about_fit, warn_if_not_normalised


def fit_many(
    data: Any,
    by: Hashable | None = None,
    executor: Any = None,
    workers: int | None = None,
    method: str = DEFAULT_METHOD,
    settings: Settings | None = None,
    progress: bool | Callable[[int, int], None] = False,
    weights: Hashable | None = None,
) -> dict[Any, Density]:
    """Fit the density of every column of a table, or of every group of rows.

    Each density is exactly what :func:`ostrel.fit` gives for that column
    (or group) alone, bit for bit, wherever it was fitted. The fits run on
    `workers` threads or as jobs on `executor`; only the fitted state (the
    multipliers, boundaries, plot steps and diagnostics, a few kilobytes)
    comes back from an executor, never the sample.

    Parameters
    ----------
    data : pandas.DataFrame, dask.dataframe.DataFrame, mapping or 2-D array
        One sample per column: a DataFrame's columns, a mapping's values (name
        to array-like) or the columns of an (n, d) array, named
        ``"x0"``, ``"x1"``, .... A Dask DataFrame is computed into pandas
        first: every fit needs its whole sample.
    by : column label, optional
        A DataFrame only: fit every other column once per group of the values
        of this column (groups as ``DataFrame.groupby(by)`` forms them, sorted;
        rows where `by` is missing belong to no group).
    executor : concurrent.futures.Executor, optional
        Runs the fits, one job per sample; a Dask ``distributed.Client``
        stands for its ``client.get_executor()``. By default a pool of
        `workers` threads.
    workers : int, optional
        Threads for the fits when no executor is given; all cores
        (``os.cpu_count()``) by default, 1 for one fit after another.
    method : {"direct", "refit", "fast", "search"}, optional
        As in :func:`ostrel.fit`.
    settings : Settings, optional
        As in :func:`ostrel.fit`; the same for every fit.
    progress : bool or callable, default False
        True shows a tqdm bar over the fits; a callable is called as
        ``progress(done, total)`` after each fit.
    weights : column label, optional
        A DataFrame only: the column of row weights, as ``weights=`` of
        :func:`ostrel.fit` for every sample (a group takes its rows'
        weights); it is not fitted itself.

    Returns
    -------
    dict
        Without `by`: column label -> :class:`Density`, in column order.
        With `by`: ``(column label, group) -> Density``, column by column and
        within a column group by group, one flat dict so that
        ``result[("height", "f")]`` picks a density and
        ``{g: d for (c, g), d in result.items() if c == "height"}`` a column.

    Warns
    -----
    FitWarning
        What :func:`ostrel.fit` warns about, the sample named at the start.

    Raises
    ------
    TypeError
        If `data` is not a table, `by` or `weights` is given for something
        other than a DataFrame, a column does not hold real numbers, or `executor`,
        `workers`, `settings`, `method` or `progress` has the wrong type.
    ValueError
        If `by` is not a column, there is no sample, or a sample (a column
        or a group of one) cannot be fitted: fewer than 5 values, NaN or
        infinity, all values equal; if `weights` is not a column of a DataFrame,
        or its values are not finite non-negative numbers, not all zero.
        Nothing is fitted then.

    Examples
    --------
    >>> import numpy as np
    >>> import ostrel
    >>> rng = np.random.default_rng(3)
    >>> fits = ostrel.fit_many({"a": rng.normal(size=300), "b": rng.gamma(2.0, size=300)})
    >>> sorted(fits)
    ['a', 'b']
    >>> round(float(fits["b"].cdf(fits["b"].ppf(0.25))), 6)
    0.25
    """
    settings = check_settings(settings)
    method = check_method(method)
    executor = check_executor(executor)
    threads = check_workers(workers)
    check_progress(progress)
    if weights is not None and method == "search":
        raise ValueError(SEARCH_UNWEIGHTED)
    weights_of = None
    if weights is not None:
        data, weights_of = _weight_column(data, weights, by)
    samples = _samples(data, by)
    if not samples:
        raise ValueError("data holds no sample to fit")
    sample_weights: list[np.ndarray | None] = [None] * len(samples)
    if weights_of is not None:
        for i, (key, label, values) in enumerate(samples):
            row_weights = weights_of(key)
            positive = positive_rows(row_weights)
            if positive is not None:
                values, row_weights = values[positive], row_weights[positive]
                check_column(values, f"{label} (its rows of positive weight)")
                samples[i] = (key, label, values)
            sample_weights[i] = row_weights

    total = len(samples)
    finished = 0
    bar = None
    if progress is True:
        tqdm = require("tqdm", "progress")
        bar = tqdm.tqdm(total=total, desc="ostrel.fit_many", unit="fit")

    def done() -> None:
        nonlocal finished
        finished += 1
        if bar is not None:
            bar.update(1)
        elif progress:
            progress(finished, total)

    jobs = [
        (values, settings, method) if w is None else (values, settings, method, w)
        for (_, _, values), w in zip(samples, sample_weights)
    ]
    try:
        results = run_jobs(fit_values, jobs, threads, executor, done)
    finally:
        if bar is not None:
            bar.close()

    densities: dict[Any, Density] = {}
    for (key, label, values), w, (fitted, messages) in zip(samples, sample_weights, results):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            density = Density(fitted, values, settings, name=label, weights=w)
            warn_core_messages(messages)
            warn_about_fit(density, stacklevel=1)
            if method == "search":
                warn_if_not_normalised(density, stacklevel=2)
        for warning in caught:
            warnings.warn(f"{label}: {warning.message}", warning.category, stacklevel=2)
        densities[key] = density
    return densities


def _weight_column(
    data: Any, weights: Hashable, by: Hashable | None
) -> tuple[Any, Callable[[Any], np.ndarray]]:
    """`data` without its weight column, and the weights of a sample's key."""
    if callable(getattr(data, "compute", None)) and hasattr(data, "columns"):
        data = data.compute()
    if not (hasattr(data, "columns") and hasattr(data, "iloc") and np.ndim(data) == 2):
        raise TypeError(
            f"weights needs a pandas or Dask DataFrame as data, got {type(data).__name__}"
        )
    if weights not in data.columns:
        raise ValueError(
            f"weights={weights!r} is not a column of data (columns: {list(data.columns)!r})"
        )
    if by is not None and weights == by:
        raise ValueError(f"weights and by name the same column {weights!r}")
    row_weights = check_weights(data[weights], len(data), f"weights column {weights!r}")
    rest = data.drop(columns=[weights])
    if by is None:
        return rest, lambda key: row_weights
    rows_of = dict(rest.groupby(by, sort=True, dropna=True).indices.items())
    return rest, lambda key: row_weights[rows_of[key[1]]]


def _samples(data: Any, by: Hashable | None) -> list[tuple[Any, str, np.ndarray]]:
    """(key, label, values) of every sample of `data`, each checked."""
    if callable(getattr(data, "compute", None)) and hasattr(data, "columns"):
        data = data.compute()
    is_frame = hasattr(data, "columns") and hasattr(data, "iloc") and np.ndim(data) == 2
    if by is not None:
        if not is_frame:
            raise TypeError(
                f"by needs a pandas or Dask DataFrame as data, got {type(data).__name__}"
            )
        return _group_samples(data, by)
    if is_frame:
        columns = [(label, data[label]) for label in data.columns]
    elif isinstance(data, Mapping):
        columns = list(data.items())
    else:
        matrix = as_real_array(data, "data")
        if matrix.ndim != 2:
            raise ValueError(
                "data must be a DataFrame, a mapping of samples or a two-dimensional "
                f"(n, d) array, got shape {matrix.shape}"
            )
        columns = [(f"x{v}", matrix[:, v]) for v in range(matrix.shape[1])]
    samples = []
    for key, column in columns:
        what = f"data column {key!r}"
        samples.append((key, str(key), _checked(column, what)))
    return samples


def _group_samples(frame: Any, by: Hashable) -> list[tuple[Any, str, np.ndarray]]:
    if by not in frame.columns:
        raise ValueError(f"by={by!r} is not a column of data (columns: {list(frame.columns)!r})")
    groups = list(frame.groupby(by, sort=True, dropna=True).indices.items())
    samples = []
    for column in frame.columns:
        if column == by:
            continue
        values = frame[column]
        for group, rows in groups:
            what = f"data column {column!r}, group {by}={group!r}"
            label = f"{column} ({by}={group})"
            samples.append(((column, group), label, _checked(values.iloc[rows], what)))
    return samples


def _checked(column: Any, what: str) -> np.ndarray:
    values = np.array(as_real_array(column, what), dtype=np.float64)
    if values.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, got shape {values.shape}")
    check_column(values, what)
    return values
