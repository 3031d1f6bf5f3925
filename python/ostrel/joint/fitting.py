"""Fitting a joint model: series margins and factors, or binned cells, on threads or an executor."""

from __future__ import annotations

import collections
import numbers
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

from .. import _core
from ..foundation.centring import ShiftedFit
from ..foundation.checks import (
    DEFAULT_METHOD,
    DEFAULT_MODEL,
    MINIMUM_VALUES,
    check_column,
    check_method,
    check_model,
    check_progress,
)
from ..foundation.executor import (
    batch_runner,
    check_executor,
    check_workers,
    fit_values,
    run_jobs,
)
from ..foundation.messages import FitWarning, warn_core_messages
from ..foundation.optional import require
from ..foundation.settings import Settings, check_settings
from ..foundation.weights import SEARCH_UNWEIGHTED, positive_rows
from .binned import BinnedModel
from .diagnostics import cell_bins
from .model import JointDensity
from .series import SeriesModel

__all__ = ["check_bins", "default_bins", "fit_again", "fit_joint"]

ProgressCallback = Callable[[int, int], Any]


def default_bins(rows: int, columns: int) -> int:
    """Bins per conditioning variable for `rows` observations of `columns` variables.

    round(n ** (1/3)) for two variables; round(n ** (1/(d+1))) for more, so
    that a cell of the last variable keeps about n ** (2/(d+1)) rows.
    """
    exponent = 1.0 / 3.0 if columns <= 2 else 1.0 / (columns + 1)
    return max(1, int(round(rows**exponent)))


def check_bins(bins: Any, rows: int, columns: int) -> int:
    """The bins to fit with: `bins` checked, or the default for the data's size."""
    if bins is None:
        return default_bins(rows, columns)
    if isinstance(bins, bool) or not isinstance(bins, numbers.Integral):
        raise TypeError(f"bins must be an int or None, got {type(bins).__name__} {bins!r}")
    count = int(bins)
    if count < 1:
        raise ValueError(f"bins must be at least 1, got {count}")
    cells = sum(count**k for k in range(1, columns))
    if cells > 10**6:
        raise ValueError(
            f"bins={count} with {columns} variables needs {cells} cell fits, more than the "
            "1000000 supported"
        )
    return count


def fit_joint(
    names: list[str],
    matrix: np.ndarray,
    settings: Settings | None = None,
    bins: int | None = None,
    symmetric: bool = False,
    method: str = DEFAULT_METHOD,
    progress: bool | ProgressCallback = False,
    workers: int | None = None,
    executor: Any = None,
    model: str = DEFAULT_MODEL,
    weights: np.ndarray | None = None,
) -> JointDensity:
    """Fit the continuous joint model of the columns of `matrix` (n, d >= 2).

    `weights` (checked, one per row) weight a series model's margins and
    factors alike; rows of weight 0 are left out first.
    """
    threads = check_workers(workers)
    executor = check_executor(executor)
    settings = check_settings(settings)
    model = check_model(model)
    rows, columns = matrix.shape
    if rows < MINIMUM_VALUES:
        raise ValueError(
            f"data must have at least {MINIMUM_VALUES} rows (observations), got {rows}"
        )
    for v, name in enumerate(names):
        check_column(matrix[:, v], f"data column {name!r}")
    if weights is not None and model != "series":
        raise ValueError(
            "weights apply to model='series' only: the binned model fits each variable "
            "in equal-probability bins of the rows, and its bins, cells and mixing have no "
            "sound weighted form"
        )
    if model == "series":
        if bins is not None or symmetric is not False:
            raise ValueError(
                "bins and symmetric apply to model='binned' only; pass model='binned' to use them"
            )
        method = check_method(method)
        if weights is not None:
            if method == "search":
                raise ValueError(SEARCH_UNWEIGHTED)
            positive = positive_rows(weights)
            if positive is not None:
                matrix, weights = np.ascontiguousarray(matrix[positive]), weights[positive]
                for v, name in enumerate(names):
                    check_column(
                        matrix[:, v], f"data column {name!r} (its rows of positive weight)"
                    )
        check_progress(progress)
        return _fit_series(
            names, matrix, settings, method, progress, threads, executor, weights=weights
        )
    count = check_bins(bins, rows, columns)
    method = check_method(method)
    if not isinstance(symmetric, bool):
        raise TypeError(f"symmetric must be a bool, got {type(symmetric).__name__}")
    if symmetric and columns != 2:
        raise ValueError(f"symmetric=True needs exactly two variables, got {columns}")
    check_progress(progress)
    return _fit_models(
        names, matrix, settings, count, symmetric, method, progress, threads, executor
    )


def _fit_models(
    names: list[str],
    matrix: np.ndarray,
    settings: Settings,
    bins: int,
    symmetric: bool,
    method: str,
    progress: bool | ProgressCallback | None,
    workers: int | None = None,
    executor: Any = None,
    stacklevel: int = 4,
) -> JointDensity:
    # The cell fits of a level are independent: they run on `workers` threads
    # of the core, or as jobs on the executor. Either way the model is
    # assembled in one fixed order and comes out the same, bit for bit.
    threads = check_workers(workers)
    run_batch = None if executor is None else batch_runner(executor, settings, method)
    orders = [matrix, np.ascontiguousarray(matrix[:, ::-1])] if symmetric else [matrix]
    parameters = settings._parameters()
    columns = matrix.shape[1]
    # Each order makes d marginal fits and K + ... + K**(d-1) cell fits, plus
    # a fit for each coarser model a cell falls back to, found on the way.
    planned = columns + sum(bins**k for k in range(1, columns))
    extra = [0] * len(orders)
    finished = 0
    bar = None
    report: ProgressCallback | None = None
    if progress is True:
        tqdm = require("tqdm", "progress")
        bar = tqdm.tqdm(total=planned * len(orders), desc="ostrel.fit", unit="fit")

        def report(done: int, total: int) -> None:
            bar.total = total
            bar.update(1)

    elif progress:
        report = progress

    def callback_for(order: int) -> Callable[[int, int], None]:
        def callback(done: int, total: int) -> None:
            nonlocal finished
            finished += 1
            extra[order] = total - planned
            if report is not None:
                report(finished, planned * len(orders) + sum(extra))

        return callback

    models = []
    try:
        for order, values in enumerate(orders):
            # Passed even without reporting: the core checks for Ctrl-C when it
            # hands a finished fit back to Python.
            models.append(
                _core.JointModel(
                    np.ascontiguousarray(values),
                    bins,
                    parameters,
                    method,
                    callback_for(order),
                    threads,
                    run_batch,
                )
            )
    finally:
        if bar is not None:
            bar.close()
    _warn_about_refused_cells(names, models, bins)
    joint = JointDensity(names, matrix, settings, method, BinnedModel(bins, symmetric, models))
    fits = [(fit.variable, fit.outcome) for fit in joint.diagnostics.fits]
    warn_about_fits(names, fits, "fits", method, stacklevel=stacklevel)
    return joint


# Cells named one by one in a warning; the rest are counted.
_NAMED_CELLS = 5


def _warn_about_refused_cells(names: list[str], models: list[Any], bins: int) -> None:
    # A cell whose rows the core refused even centred on a round offset uses
    # a coarser fit: the model stays a density, but not that cell's.
    for order, model in enumerate(models):
        columns = names if order == 0 else names[::-1]
        for k in range(1, len(columns)):
            _, status, _, _ = model.cells(k)
            refused = [cell for cell, s in enumerate(status) if s == "refused"]
            if not refused:
                continue
            described = [
                "(" + ", ".join(
                    f"column {columns[j]!r} in bin {b}"
                    for j, b in enumerate(cell_bins(cell, k, bins))
                ) + ")"
                for cell in refused[:_NAMED_CELLS]
            ]
            more = len(refused) - len(described)
            listing = "; ".join(described) + (f" and {more} more" if more else "")
            count = f"{len(refused)} cell{'s' if len(refused) > 1 else ''}"
            warnings.warn(
                f"column {columns[k]!r} could not be fitted in {count}, even centred on a "
                f"round offset: {listing}; each uses the fit of its rows with fewer "
                "conditioning columns instead (diagnostics.fell_back_reasons counts them)",
                FitWarning,
                stacklevel=5,
            )


def fit_again(
    names: list[str], data: np.ndarray, settings: Settings, bins: int, symmetric: bool, method: str
) -> JointDensity:
    # What a save file of format version 1 holds: the model is fitted again.
    return _fit_models(names, data, settings, bins, symmetric, method, None)


# A direct fit's term count is chosen by its criterion; the QZ test only
# checks it, and about one good fit in a hundred falls below its threshold. A
# joint model of many cells has such fits by chance, so they alone raise no
# warning; they are counted when another outcome does.
_CHECK_ONLY = {"direct": {"below threshold"}}


def warn_about_fits(
    names: list[str], fits: list[tuple[int, str]], what: str, method: str, stacklevel: int
) -> None:
    """One warning for the fits of a joint model that did not pass their test.

    `fits` holds each fit's variable (column) and outcome; the warning counts
    the outcomes other than "passed" per variable, as a fit of the column
    alone would report each of them. It is given when a fit stopped short
    (stagnated, reached the multiplier limit, failed on the sample), or under
    a method whose test decides when to stop, for any fit that did not pass.
    """
    quiet = _CHECK_ONLY.get(method, set()) | {"passed"}
    if all(outcome in quiet for _, outcome in fits):
        return
    failed: dict[int, collections.Counter[str]] = {}
    totals: collections.Counter[int] = collections.Counter()
    for variable, outcome in fits:
        totals[variable] += 1
        if outcome != "passed":
            failed.setdefault(variable, collections.Counter())[outcome] += 1
    parts = []
    for variable in sorted(failed):
        outcomes = sorted(failed[variable].items())
        counts = ", ".join(f"{count} {outcome}" for outcome, count in outcomes)
        parts.append(f"{names[variable]!r}: {counts} (of {totals[variable]})")
    missed = sum(sum(tally.values()) for tally in failed.values())
    warnings.warn(
        f"{missed} of the joint model's {len(fits)} {what} did not pass their test: "
        + "; ".join(parts)
        + ". Each is the best density its fit found (see diagnostics); a larger "
        "Settings.max_multipliers helps a fit stopped at the multiplier limit, more "
        "observations one that stagnated",
        FitWarning,
        stacklevel=stacklevel + 1,
    )


def _fit_series(
    names: list[str],
    matrix: np.ndarray,
    settings: Settings,
    method: str,
    progress: bool | ProgressCallback,
    workers: int,
    executor: Any,
    weights: np.ndarray | None = None,
) -> JointDensity:
    # The margins are the columns' own fits, each exactly as ostrel.fit makes
    # it; they run on `workers` threads or as jobs on the executor. The
    # factors' candidate fits then run on the core's worker pool. Either way
    # the model is the same, bit for bit.
    columns = matrix.shape[1]
    total = columns + 1
    finished = 0
    bar = None
    report: ProgressCallback | None = None
    if progress is True:
        tqdm = require("tqdm", "progress")
        bar = tqdm.tqdm(total=total, desc="ostrel.fit", unit="fit")

        def report(done: int, total: int) -> None:
            bar.update(1)

    elif progress:
        report = progress

    def done() -> None:
        nonlocal finished
        finished += 1
        if report is not None:
            report(finished, total)

    jobs: list[tuple[Any, ...]] = [
        (np.ascontiguousarray(matrix[:, v]), settings, method) for v in range(columns)
    ]
    if weights is not None:
        jobs = [job + ((None, None), weights) for job in jobs]
    try:
        results = run_jobs(fit_values, jobs, workers, executor, done)
        offsets = np.zeros(columns)
        margins = []
        messages: list[str] = []
        for v, (fitted, lines) in enumerate(results):
            messages.extend(lines)
            if isinstance(fitted, ShiftedFit):
                offsets[v] = fitted.offset
                fitted = fitted._fitted
            margins.append(fitted)
        # A column fitted centred is seen centred by the factors too.
        centred = matrix - offsets if offsets.any() else matrix
        if weights is None:
            core = _core.SeriesModel(np.ascontiguousarray(centred), margins, workers)
        else:
            core = _core.SeriesModel(np.ascontiguousarray(centred), margins, workers, weights)
        done()
    finally:
        if bar is not None:
            bar.close()
    warn_core_messages(messages, stacklevel=4)
    fits = [(v, str(core.margin(v).outcome)) for v in range(columns)]
    warn_about_fits(names, fits, "margins", method, stacklevel=4)
    _warn_about_missed_dependence(names, matrix, core)
    return JointDensity(names, matrix, settings, method, SeriesModel(core, offsets, weights))


# A factor below degree 2 has no term that couples its variable to an earlier
# one. When the quadrature guard refused degree 2 and the variable is
# strongly rank-correlated with an earlier one, that is a dependence too sharp
# for the factor's rule, not independence.
_MISSED_CORRELATION = 0.5


def _refused_coupling(factor: dict[str, Any]) -> bool:
    """Whether the walk of the chosen coordinate ended by refusing degree 2 or below."""
    path = factor.get("candidates", {}).get(factor["kind"], {}).get("path", [])
    return bool(path) and not path[-1]["accepted"] and int(path[-1]["degree"]) <= 2


def _warn_about_missed_dependence(names: list[str], matrix: np.ndarray, core: Any) -> None:
    ranks = np.argsort(np.argsort(matrix, axis=0, kind="stable"), axis=0, kind="stable")
    for k in range(1, matrix.shape[1]):
        factor = core.factor(k)
        degree = int(factor["degree"])
        if degree >= 2 or not _refused_coupling(factor):
            continue
        correlations = [abs(float(np.corrcoef(ranks[:, j], ranks[:, k])[0, 1])) for j in range(k)]
        j = int(np.argmax(correlations))
        if correlations[j] > _MISSED_CORRELATION:
            warnings.warn(
                f"the series model could not follow the dependence of {names[k]!r} on "
                f"{names[j]!r} (rank correlation {correlations[j]:.3f}): it is too sharp for the "
                f"factor's quadrature, which stays at degree {degree}, so the model treats them "
                "as independent; model='binned' follows sharp dependence better",
                FitWarning,
                stacklevel=5,
            )
