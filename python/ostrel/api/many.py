"""Many single-variable fits at once: every column of a table, or every group."""

from __future__ import annotations

import dataclasses
import warnings
from collections.abc import Callable, Hashable, Mapping
from typing import Any

import numpy as np

from ..foundation.checks import DEFAULT_METHOD, check_column, check_method, check_progress
from ..foundation.executor import check_executor, check_workers, fit_values, run_jobs
from ..foundation.inputs import as_real_array
from ..foundation.messages import FitWarning, warn_core_messages
from ..foundation.optional import require
from ..foundation.settings import Settings, check_settings
from ..foundation.weights import SEARCH_UNWEIGHTED, check_weights, positive_rows
from ..univariate.density import Density
from ..univariate.fitting import check_bounds, warn_about_fit, warn_if_not_normalised

__all__ = ["FitFailure", "fit_many"]

# Failed samples named one by one in fit_many's summary warning; beyond this
# many the rest are counted.
_NAMED_FAILURES = 10


@dataclasses.dataclass(frozen=True)
class FitFailure:
    """A sample that :func:`fit_many` could not fit, in its place in the result.

    Attributes
    ----------
    name : str
        The sample: its column, and its group for `by`
        (``"height (sex='f')"``).
    reason : str
        Why it could not be fitted: the message :func:`ostrel.fit` raises
        for it (too few values, NaN, all values equal, a value outside
        `bounds`, ...), naming the sample ("data column 'x', group g='b'
        must have at least 5 values, got 2").
    size : int
        Its number of values.

    Asking it for what a :class:`Density` has (``pdf``, ``sample``, ...)
    raises AttributeError with the reason, so a failed group is not
    silently passed on as a density.
    """

    name: str
    reason: str
    size: int

    def __getattr__(self, attribute: str) -> Any:
        if attribute.startswith("__"):
            raise AttributeError(attribute)
        raise AttributeError(
            f"{attribute!r}: {self.name} has no density, it could not be fitted: {self.reason}"
        )


@dataclasses.dataclass
class _Sample:
    key: Any
    label: str
    values: np.ndarray
    # The sample as messages name it: "data column 'x', group g='a'".
    what: str
    failure: str | None = None
    # Keyed (column, group), not by the column alone.
    grouped: bool = False
    # The frame's rows it holds, by position (None: every row), and their
    # weights once the weight column is read.
    rows: np.ndarray | None = None
    weights: np.ndarray | None = None


def fit_many(
    data: Any,
    by: Hashable | list[Hashable] | None = None,
    executor: Any = None,
    workers: int | None = None,
    method: str = DEFAULT_METHOD,
    settings: Settings | None = None,
    progress: bool | Callable[[int, int], None] = False,
    bounds: Any = None,
    weights: Hashable | None = None,
) -> dict[Any, Density | FitFailure]:
    """Fit the density of every column of a table, or of every group of rows.

    Each density is exactly what :func:`ostrel.fit` gives for that column
    (or group) alone, bit for bit, wherever it was fitted. The fits run on
    `workers` threads or as jobs on `executor`; only the fitted state (the
    multipliers, boundaries, plot steps and diagnostics, a few kilobytes)
    comes back from an executor, never the sample.

    Parameters
    ----------
    data : DataFrame, pandas groupby, dask.dataframe.DataFrame, mapping or 2-D array
        One sample per column: a DataFrame's columns, a mapping's values (name
        to array-like) or the columns of an (n, d) array, named
        ``"x0"``, ``"x1"``, .... A Dask DataFrame is computed into pandas
        first: every fit needs its whole sample. A pandas
        ``DataFrame.groupby(...)`` (or its selection, ``df.groupby("g")["x"]``)
        stands for its frame with `by`: every column it selects but the
        grouping columns is fitted once per group, the groups and their keys
        as pandas forms them (its own ``sort`` and ``dropna``).
    by : column label or list of column labels, optional
        A DataFrame only: fit every other column once per group of rows with
        equal values in these columns (groups as ``DataFrame.groupby(by)``
        forms them, sorted; rows where a `by` column is missing belong to no
        group). With a list the group keys are tuples, as pandas gives them.
    executor : concurrent.futures.Executor, optional
        Runs the fits, one job per sample; a Dask ``distributed.Client``
        stands for its ``client.get_executor()``. By default a pool of
        `workers` threads.
    workers : int, optional
        Threads for the fits when no executor is given; all the cores the
        process may run on by default, 1 for one fit after another.
    method : {"direct", "refit", "fast", "search"}, optional
        As in :func:`ostrel.fit`.
    settings : Settings, optional
        As in :func:`ostrel.fit`; the same for every fit.
    progress : bool or callable, default False
        True shows a tqdm bar over the fits; a callable is called as
        ``progress(done, total)`` after each fit.
    bounds : pair or mapping, optional
        Known bounds, as in :func:`ostrel.fit`: one ``(lower, upper)`` pair
        for every sample, or a mapping from column label to pair (columns
        it leaves out are open on both sides).
    weights : column label, optional
        A DataFrame only (not a groupby): the column of row weights, as
        ``weights=`` of :func:`ostrel.fit` for every sample (a group takes
        its rows' weights); it is not fitted itself.

    Returns
    -------
    dict
        Without `by`: column label -> :class:`Density`, in column order.
        With `by`: ``(column label, group) -> Density``, column by column and
        within a column group by group, one flat dict so that
        ``result[("height", "f")]`` picks a density and
        ``{g: d for (c, g), d in result.items() if c == "height"}`` a column.
        A sample that cannot be fitted (fewer than 5 values, NaN or infinity,
        all values equal, a value outside `bounds`) does not stop the others:
        its entry is a :class:`FitFailure` holding the reason, and
        ``{k: d for k, d in result.items() if isinstance(d, ostrel.Density)}``
        keeps the fitted ones.

    Warns
    -----
    FitWarning
        What :func:`ostrel.fit` warns about, the sample named at the start;
        and one warning, after the fits, naming the samples that could not
        be fitted and how many they are.

    Raises
    ------
    TypeError
        If `data` is not a table, `by` or `weights` is given for something
        other than a DataFrame, `by` with a groupby, a column does not hold
        real numbers, or
        `executor`, `workers`, `settings`, `method`, `bounds` or `progress`
        has the wrong type.
    ValueError
        If `by` is not a column, `bounds` are not ascending finite numbers,
        `weights` is not a column of the DataFrame or its values are not
        finite non-negative numbers, not all zero, or there is no sample.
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
    bounds_of = _bounds_rule(bounds)
    if weights is not None and method == "search":
        raise ValueError(SEARCH_UNWEIGHTED)
    row_weights = None
    if weights is not None:
        data, row_weights = _weight_column(data, weights, by)
    samples = _samples(data, by)
    if not samples:
        raise ValueError("data holds no sample to fit")
    if row_weights is not None:
        for sample in samples:
            _take_weights(sample, row_weights)
    sample_bounds = [_sample_bounds(sample, bounds_of) for sample in samples]
    fitted_samples = [
        (sample, limits) for sample, limits in zip(samples, sample_bounds)
        if sample.failure is None
    ]

    total = len(fitted_samples)
    finished = 0
    bar = None
    if progress is True and total:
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
        (sample.values, settings, method, limits)
        if sample.weights is None
        else (sample.values, settings, method, limits, sample.weights)
        for sample, limits in fitted_samples
    ]
    try:
        results = run_jobs(_fit_or_refusal, jobs, threads, executor, done) if jobs else []
    finally:
        if bar is not None:
            bar.close()
    outcome = {id(sample): result for (sample, _), result in zip(fitted_samples, results)}

    densities: dict[Any, Density | FitFailure] = {}
    for sample, limits in zip(samples, sample_bounds):
        fitted, messages, refusal = outcome.get(id(sample), (None, [], None))
        if sample.failure is not None:
            refusal = sample.failure
        elif refusal is not None:
            refusal = f"{sample.what}: {refusal}"
        if refusal is not None:
            densities[sample.key] = FitFailure(sample.label, refusal, int(sample.values.size))
            continue
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            density = Density(fitted, sample.values, settings, name=sample.label, bounds=limits,
                              weights=sample.weights)
            warn_core_messages(messages)
            warn_about_fit(density, stacklevel=1)
            if method == "search":
                warn_if_not_normalised(density, stacklevel=2)
        for warning in caught:
            warnings.warn(f"{sample.label}: {warning.message}", warning.category, stacklevel=2)
        densities[sample.key] = density
    _warn_of_failures(densities)
    return densities


def _fit_or_refusal(
    values: np.ndarray, settings: Settings, method: str,
    bounds: tuple[float | None, float | None], weights: np.ndarray | None = None,
) -> tuple[Any, list[str], str | None]:
    """(fit, console lines, None), or (None, [], why) for a sample the fit refuses."""
    # Module level, so that a process pool can pickle it.
    try:
        fitted, messages = fit_values(values, settings, method, bounds, weights)
    except ValueError as error:
        return None, [], str(error)
    return fitted, messages, None


def _warn_of_failures(densities: dict[Any, Density | FitFailure]) -> None:
    failures = [d for d in densities.values() if isinstance(d, FitFailure)]
    if not failures:
        return
    named = "; ".join(f.reason for f in failures[:_NAMED_FAILURES])
    more = len(failures) - _NAMED_FAILURES
    rest = f"; and {more} more" if more > 0 else ""
    warnings.warn(
        f"{len(failures)} of {len(densities)} samples could not be fitted (their entries are "
        f"ostrel.FitFailure, holding the reason): {named}{rest}",
        FitWarning,
        stacklevel=3,
    )


def _weight_column(data: Any, weights: Hashable, by: Any) -> tuple[Any, np.ndarray]:
    """`data` without its weight column, and the checked weights of its rows."""
    if _is_groupby(data):
        raise TypeError("weights needs the DataFrame itself; pass it with by= and weights=")
    if callable(getattr(data, "compute", None)) and hasattr(data, "columns"):
        data = data.compute()
    if not (hasattr(data, "columns") and hasattr(data, "iloc") and np.ndim(data) == 2):
        raise TypeError(
            f"weights needs a pandas or Dask DataFrame as data, got {type(data).__name__}"
        )
    if not _is_column(data, weights):
        raise ValueError(
            f"weights={weights!r} is not a column of data (columns: {list(data.columns)!r})"
        )
    keys = list(by) if isinstance(by, list) else [] if by is None else [by]
    if any(_same_label(weights, key) for key in keys):
        raise ValueError(f"weights and by name the same column {weights!r}")
    row_weights = check_weights(data[weights], len(data), f"weights column {weights!r}")
    return data.drop(columns=[weights]), row_weights


def _take_weights(sample: _Sample, row_weights: np.ndarray) -> None:
    """Give a sample its rows' weights; rows of weight 0 are left out."""
    weights = row_weights if sample.rows is None else row_weights[sample.rows]
    if sample.failure is None:
        positive = positive_rows(weights)
        if positive is not None:
            if not positive.any():
                sample.failure = f"{sample.what}: its rows carry no weight"
                return
            sample.values, weights = sample.values[positive], weights[positive]
            try:
                check_column(sample.values, f"{sample.what} (its rows of positive weight)")
            except ValueError as error:
                sample.failure = str(error)
    sample.weights = weights


def _bounds_rule(bounds: Any) -> Callable[[Any], Any]:
    """The bounds of the sample of a column label; the pairs are checked here."""
    if isinstance(bounds, Mapping):
        nothing = np.empty(0)
        for column, pair in bounds.items():
            try:
                check_bounds(pair, nothing)
            except (TypeError, ValueError) as error:
                raise type(error)(f"bounds[{column!r}]: {error}") from None
        return lambda column: bounds.get(column)
    check_bounds(bounds, np.empty(0))
    return lambda column: bounds


def _sample_bounds(sample: _Sample, bounds_of: Callable[[Any], Any]) -> Any:
    """The checked bounds of a sample; a sample with values outside them fails."""
    column = sample.key[0] if sample.grouped else sample.key
    if sample.failure is not None:
        return (None, None)
    try:
        return check_bounds(bounds_of(column), sample.values)
    except ValueError as error:
        sample.failure = f"{sample.what}: {error}"
        return (None, None)


def _samples(data: Any, by: Any) -> list[_Sample]:
    """Every sample of `data`; one that cannot be fitted carries its reason."""
    if not _is_groupby(data) and hasattr(data, "obj") and hasattr(data, "agg"):
        # A Dask groupby: its groups are known only once computed.
        raise TypeError(
            f"a {type(data).__name__} from {type(data).__module__.split('.')[0]} cannot be "
            "fitted group by group; pass its DataFrame with by= instead"
        )
    if _is_groupby(data):
        if by is not None:
            raise TypeError("by is given by the groupby itself; pass the DataFrame with by=")
        return _groupby_samples(data)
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
                "data must be a DataFrame, a pandas groupby, a mapping of samples or a "
                f"two-dimensional (n, d) array, got shape {matrix.shape}"
            )
        columns = [(f"x{v}", matrix[:, v]) for v in range(matrix.shape[1])]
    return [_sample(key, str(key), column, f"data column {key!r}") for key, column in columns]


def _is_groupby(data: Any) -> bool:
    return all(hasattr(data, name) for name in ("obj", "indices", "ngroups", "keys"))


def _group_label(by: Any, group: Any, show: Callable[[Any], str]) -> str:
    if by is None:
        return show(group)
    if isinstance(by, list):
        return ", ".join(f"{b}={show(g)}" for b, g in zip(by, group))
    return f"{by}={show(group)}"


def _group_samples(frame: Any, by: Any) -> list[_Sample]:
    keys = list(by) if isinstance(by, list) else [by]
    for key in keys:
        if not _is_column(frame, key):
            raise ValueError(
                f"by={key!r} is not a column of data (columns: {list(frame.columns)!r})"
            )
    groups = list(frame.groupby(by, sort=True, dropna=True).indices.items())
    if isinstance(by, list) and len(by) == 1:
        # Iterating pandas' groups of a list of one column gives 1-tuples.
        groups = [(group if isinstance(group, tuple) else (group,), rows)
                  for group, rows in groups]
    samples = []
    for column in frame.columns:
        if any(column == key for key in keys):
            continue
        values = frame[column]
        for group, rows in groups:
            label = f"{column} ({_group_label(by, group, str)})"
            what = f"data column {column!r}, group {_group_label(by, group, repr)}"
            sample = _sample((column, group), label, values.iloc[rows], what, grouped=True)
            sample.rows = np.asarray(rows)
            samples.append(sample)
    return samples


def _groupby_samples(grouped: Any) -> list[_Sample]:
    keys = grouped.keys if isinstance(grouped.keys, list) else [grouped.keys]
    # Groups by columns are labelled as for by=; by a Series, an array or a
    # function, by their key alone.
    by = grouped.keys if all(_is_label(key) for key in keys) else None
    parts = list(grouped)
    samples: dict[Any, list[_Sample]] = {}
    for group, part in parts:
        if np.ndim(part) == 1:
            columns = [(part.name, part)]
        else:
            columns = [(c, part[c]) for c in part.columns
                       if not any(_same_label(c, key) for key in keys)]
        for column, values in columns:
            samples.setdefault(column, []).append(
                _sample((column, group), f"{column} ({_group_label(by, group, str)})", values,
                        f"data column {column!r}, group {_group_label(by, group, repr)}",
                        grouped=True)
            )
    return [sample for column in samples.values() for sample in column]


def _is_column(frame: Any, key: Any) -> bool:
    try:
        return isinstance(key, Hashable) and key in frame.columns
    except TypeError:
        return False


def _is_label(key: Any) -> bool:
    # A groupby's key may also be a Series, an array or a function, none of
    # them a column (and a Series compares element by element).
    return not callable(key) and not hasattr(key, "shape") and not isinstance(key, list)


def _same_label(column: Any, key: Any) -> bool:
    return _is_label(key) and bool(column == key)


def _sample(key: Any, label: str, column: Any, what: str, grouped: bool = False) -> _Sample:
    """One sample, its values as float64; one that cannot be fitted carries its reason.

    Values that are not numbers raise TypeError: that is the table's fault,
    not the group's.
    """
    values = np.array(as_real_array(column, what, named=True), dtype=np.float64)
    if values.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, got shape {values.shape}")
    sample = _Sample(key, label, values, what, grouped=grouped)
    try:
        check_column(values, what)
    except ValueError as error:
        sample.failure = str(error)
    return sample
