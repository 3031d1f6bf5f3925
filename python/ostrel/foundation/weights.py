"""Sample weights: their checks, and Kish's effective size."""

from __future__ import annotations

from typing import Any

import numpy as np

from .inputs import as_real_array

__all__ = ["SEARCH_UNWEIGHTED", "check_weights", "effective_size", "positive_rows"]

SEARCH_UNWEIGHTED = (
    "weights do not apply to method='search': the search reproduces the unweighted "
    "estimate bit for bit; fit weighted samples with method='direct' (the default), "
    "'refit' or 'fast'"
)


def check_weights(weights: Any, rows: int, name: str = "weights") -> np.ndarray:
    """`weights` as float64, one per row, after checking them.

    Raises
    ------
    TypeError
        If the weights do not hold real numbers (booleans, dates, complex
        numbers and strings are refused).
    ValueError
        If they are not one-dimensional, not one per row, not finite, negative
        or all zero.
    """
    values = as_real_array(weights, name)
    if values.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {values.shape}")
    if values.size != rows:
        raise ValueError(
            f"{name} must hold one weight per row of the sample ({rows}), got {values.size}"
        )
    if not np.isfinite(values).all():
        index = int(np.argmin(np.isfinite(values)))
        raise ValueError(f"{name} must be finite, found {values[index]} at index {index}")
    if (values < 0).any():
        index = int(np.argmax(values < 0))
        raise ValueError(
            f"{name} must not be negative, found {float(values[index])!r} at index {index}"
        )
    if not (values > 0).any():
        raise ValueError(f"{name} are all zero: at least one row must carry weight")
    return values


def positive_rows(weights: np.ndarray) -> np.ndarray | None:
    """The mask of the rows of positive weight, or None when every row has some."""
    positive = weights > 0
    return None if positive.all() else positive


def effective_size(weights: np.ndarray) -> float:
    """Kish's effective sample size (sum w)^2 / sum w^2."""
    total = float(np.sum(weights))
    return total * total / float(np.sum(weights * weights))
