"""Fitting one sample: its known bounds, the core's fit, and what the user is told about it."""

from __future__ import annotations

import numbers
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np

from .. import _core
from ..foundation import centring
from ..foundation.checks import check_column
from ..foundation.messages import FitWarning, warn_core_messages
from ..foundation.settings import Settings
from ..foundation.weights import SEARCH_UNWEIGHTED, positive_rows
from .density import Density

__all__ = ["check_bounds", "fit_sample", "warn_about_fit", "warn_if_not_normalised"]

# A search fit whose density integrates this far from 1 is reported: an
# ordinary fit is within a few thousandths (the plot grid's left-point sum),
# heavily tied data miss by far more.
_MASS_TOLERANCE = 0.05


def fit_sample(
    values: np.ndarray,
    settings: Settings,
    method: str,
    *,
    bounds: Any = None,
    name: str | None = None,
    stacklevel: int = 1,
    weights: np.ndarray | None = None,
) -> Density:
    """The density of one sample of float64 `values` (1-D), with its warnings issued.

    `settings` and `method` have been checked, and `weights` (None, or one per
    value) by :func:`~ostrel.foundation.weights.check_weights`; `values` and
    `bounds` are checked here. Rows of weight 0 are left out before the fit.
    The warnings point `stacklevel` frames above the caller of this function
    (1: at that caller's caller, as for :func:`ostrel.fit`).
    """
    check_column(values, "sample")
    if weights is not None:
        if method == "search":
            raise ValueError(SEARCH_UNWEIGHTED)
        positive = positive_rows(weights)
        if positive is not None:
            values, weights = values[positive], weights[positive]
            check_column(values, "sample (its rows of positive weight)")
    lower, upper = check_bounds(bounds, values)
    parameters = settings._parameters()
    if lower is not None:
        parameters.lowerBound = lower
    if upper is not None:
        parameters.upperBound = upper
    messages: list[str] = []
    if weights is None:
        fitted, copy = centring.fit_keeping_copy(values, parameters, method, messages)
    else:
        fitted = centring.fit(values, parameters, method, messages, weights=weights)
        copy = None
    density = Density(fitted, values, settings, name=name, bounds=(lower, upper), weights=weights,
                      sample_copy=copy)
    warn_core_messages(messages, stacklevel=stacklevel + 2)
    warn_about_fit(density, stacklevel=stacklevel + 2)
    if method == "search":
        warn_if_not_normalised(density, stacklevel=stacklevel + 2)
    return density


def check_bounds(bounds: Any, values: np.ndarray) -> tuple[float | None, float | None]:
    """The bounds as floats (None for an open side), after checking them and the values."""
    if bounds is None:
        return None, None
    if isinstance(bounds, (str, bytes)) or not isinstance(bounds, Sequence) or len(bounds) != 2:
        raise TypeError(f"bounds must be a pair (lower, upper) or None, got {bounds!r}")
    checked: list[float | None] = []
    for side, bound in zip(("lower", "upper"), bounds):
        if bound is None:
            checked.append(None)
            continue
        if isinstance(bound, bool) or not isinstance(bound, numbers.Real):
            raise TypeError(
                f"bounds: the {side} bound must be a real number or None, "
                f"got {type(bound).__name__} {bound!r}"
            )
        if not np.isfinite(bound):
            raise ValueError(
                f"bounds: the {side} bound must be finite (None leaves that side open), "
                f"got {bound!r}"
            )
        checked.append(float(bound))
    lower, upper = checked
    if lower is not None and upper is not None and not lower < upper:
        raise ValueError(f"bounds must be ascending, got lower={lower!r} >= upper={upper!r}")
    for side, bound, outside in (
        ("lower", lower, None if lower is None else values < lower),
        ("upper", upper, None if upper is None else values > upper),
    ):
        if outside is not None and outside.any():
            index = int(np.argmax(outside))
            word = "below" if side == "lower" else "above"
            raise ValueError(
                f"sample value {float(values[index])!r} at index {index} lies {word} the "
                f"{side} bound {bound!r} given in bounds ({int(outside.sum())} values do)"
            )
    return lower, upper


def warn_about_fit(density: Density, stacklevel: int) -> None:
    """Warn of values the outlier fence dropped and of a fit that did not pass."""
    d = density.diagnostics
    if d.values_dropped > 0 and d.dropped_range is not None:
        warnings.warn(
            _dropped_message(d, density.settings.outlier_factor),
            FitWarning,
            stacklevel=stacklevel + 1,
        )
    if not d.passed:
        warnings.warn(
            f"the fit did not pass its test ({d.outcome}): QZ score "
            f"{d.score:.4g} against threshold {d.threshold:.4g} with {d.terms} "
            "terms; the density is the best one found (see diagnostics)."
            + _ties_note(density),
            FitWarning,
            stacklevel=stacklevel + 1,
        )


def _ties_note(density: Density) -> str:
    """For a method that fits tied values as exact, a sentence naming the ties, if at least
    half of the values are repeats; else empty."""
    if density.diagnostics.method == "direct":
        return ""
    total = density.sample.size
    distinct = np.unique(density.sample).size
    if 2 * distinct > total:
        return ""
    return (
        f" The values are heavily tied ({total - distinct} of {total} repeat one of "
        f"{distinct} distinct values, as rounded or discrete data do), which this method "
        "fits as exact values; the default method='direct' fits them as rounded."
    )


def _dropped_message(d: Any, factor: float) -> str:
    """What the fence dropped, and what the user can do about it."""
    total = d.values_kept + d.values_dropped
    low, high = d.dropped_range
    dropped = (
        f"the outlier fence dropped {d.values_dropped} of {total} values "
        f"({d.values_dropped / total:.1%}), ranging from {low:.6g} to {high:.6g}"
    )
    if d.method == "direct":
        # The direct fit keeps a light or heavy tail's far values; what its
        # fence drops lies far beyond any tail the rest of the sample has.
        if d.warped:
            where = f"{factor:.3g} interquartile ranges beyond the quartiles of the warped axis"
        else:
            where = (
                f"{factor * _core.direct_fence_widening:.3g} interquartile ranges beyond the "
                "quartiles"
            )
        return (
            f"{dropped}: they lie more than {where}, far from the rest of the sample, and the "
            "density ignores them. Check them for errors; if they belong to the variable, "
            "raise Settings.outlier_factor to keep them (see diagnostics.dropped_range)."
        )
    return (
        f"{dropped}; the density ignores them, so its tails are lighter than the sample's. "
        f"The default method='direct' keeps light tails out to {_core.direct_fence_widening:g} "
        "times as far and heavy tails on a warped axis; or raise Settings.outlier_factor to "
        "keep them (see diagnostics.dropped_range)."
    )


def warn_if_not_normalised(density: Density, stacklevel: int) -> None:
    """Warn when a search fit's density integrates far from 1 (heavily tied data)."""
    mass = float(density._fitted.reported_mass())
    if abs(mass - 1.0) > _MASS_TOLERANCE:
        warnings.warn(
            f"the fitted density integrates to {mass:.4g} over its support, not 1, while "
            "its cdf ends at 1: the data are too tied for a continuous density "
            f"({density.sample.size} values, {np.unique(density.sample).size} distinct; "
            f"{density.sample.size - np.unique(density.sample).size} of them are ties). "
            "method='search' keeps the estimation's numbers as they are; fit with the "
            "default method='direct', which fits tied values as rounded, for a density "
            "normalised by quadrature",
            FitWarning,
            stacklevel=stacklevel + 1,
        )
