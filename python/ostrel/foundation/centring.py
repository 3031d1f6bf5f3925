"""Fits of samples that sit far from zero compared with their spread.

The core refuses a sample whose widened range it cannot represent: values that
differ only in their last few digits (such as 1e15 + [0, 0.125, 0.25, ...])
would collapse its grid. Many such samples fit perfectly once a round offset
near their median is subtracted. This module does that, for exactly the
samples the core would refuse, and reads the fit back in the units of the
values; every other sample goes to the core untouched, so its fit keeps every
bit. The grid estimation centres its columns, and the rows of each of its
cells, in the core under the same rule (``InputData::centreOnRoundOffset``).
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from .. import _core

__all__ = ["ShiftedFit", "fit", "round_offset", "shifted"]


def round_offset(values: np.ndarray) -> float | None:
    """A round number near the median of `values`, or None if none would help.

    The median is rounded to a multiple of the power of ten just above the
    sample's spread, so that the centred values are at most about ten spreads
    from zero and the offset reads as a short decimal (1e15 for
    1e15 + [0, 0.125, 0.25, 0.375, 0.5]).
    """
    # A middle value rather than the mean of two: that mean can overflow for
    # values near the largest double (and warn), and any middle value serves.
    median = float(np.partition(values, values.size // 2)[values.size // 2])
    spread = float(np.max(values)) - float(np.min(values))
    if not (math.isfinite(spread) and spread > 0.0 and math.isfinite(median) and median != 0.0):
        return None
    unit = math.floor(math.log10(spread)) + 1
    digits = math.floor(math.log10(abs(median))) - unit
    if digits < 0:
        # The median is no larger than the spread: centring gains nothing.
        return None
    return float(f"{median:.{digits}e}")


def _centred(values: np.ndarray, parameters: _core.Parameters) -> tuple[np.ndarray, float] | None:
    """``(values - offset, offset)`` when only centring lets the core fit `values`."""
    if not _core.range_problem(values, parameters):
        return None
    # Known bounds of the variable, where the settings carry them, would have
    # to move with the values; such samples are left to the core's refusal.
    bounds = [getattr(parameters, name, math.inf) for name in ("lowerBound", "upperBound")]
    if any(math.isfinite(bound) for bound in bounds):
        return None
    offset = round_offset(values)
    if offset is None:
        return None
    centred = values - offset
    if _core.range_problem(centred, parameters):
        return None
    return centred, offset


class ShiftedFit:
    """A core fit of ``values - offset``, read in the units of the values.

    Offers what :class:`ostrel._core.FittedDensity` offers: positions (the
    boundaries, plot points, quantiles) have the offset added back, points
    handed in have it subtracted, and everything else is passed through.
    """

    def __init__(self, fitted: _core.FittedDensity, offset: float):
        self._fitted = fitted
        self.offset = offset

    @property
    def left_boundary(self) -> float:
        return self._fitted.left_boundary + self.offset

    @property
    def right_boundary(self) -> float:
        return self._fitted.right_boundary + self.offset

    @property
    def plot_points(self) -> np.ndarray:
        return self._fitted.plot_points + self.offset

    @property
    def panel_edges(self) -> np.ndarray:
        # Rounded to the values' own resolution; edges that coincide there are
        # merged by the quadrature.
        return self._fitted.panel_edges + self.offset

    # The support in outer units is rounded; points are judged against it
    # there, so that "0 outside the support" and "cdf 1 at its upper end" hold
    # exactly whichever way the rounding went.

    def density(self, x: np.ndarray) -> np.ndarray:
        return self._outside(x, self._fitted.density(self._inner(x)), 0.0, 0.0)

    def log_density(self, x: np.ndarray) -> np.ndarray:
        values = self._fitted.log_density(self._inner(x))
        return self._outside(x, values, -np.inf, -np.inf)

    def cdf(self, x: np.ndarray) -> np.ndarray:
        return self._outside(x, self._fitted.cdf(self._inner(x)), 0.0, 1.0, closed=True)

    def quantile(self, p: np.ndarray) -> np.ndarray:
        # Rounding is monotone, so these stay within the rounded support.
        return self._fitted.quantile(p) + self.offset

    def _inner(self, x: np.ndarray) -> np.ndarray:
        return np.asarray(x, dtype=np.float64) - self.offset

    def _outside(
        self, x: np.ndarray, values: np.ndarray, below: float, above: float, closed: bool = False
    ) -> np.ndarray:
        x = np.asarray(x, dtype=np.float64)
        lower, upper = self.left_boundary, self.right_boundary
        low = x <= lower if closed else x < lower
        high = x >= upper if closed else x > upper
        return np.where(low, below, np.where(high, above, values))

    def __getattr__(self, name: str) -> Any:
        # Only reached for names not defined here: the unshifted quantities.
        # Private and special names are not forwarded, so that copying or
        # unpickling, which look them up before _fitted exists, cannot recurse.
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._fitted, name)


def shifted(fitted: _core.FittedDensity, offset: float) -> Any:
    """A core fit of values less `offset` read in the values' units; the fit itself for 0."""
    return fitted if offset == 0.0 else ShiftedFit(fitted, float(offset))


def fit_keeping_copy(
    values: np.ndarray, parameters: _core.Parameters, *args: Any, **kwargs: Any
) -> tuple[Any, np.ndarray | None]:
    """:func:`fit`, and a copy of `values` that the core made during the fit where a core
    was free for it (None for a centred fit, whose core saw other values)."""
    try:
        fitted, copy = _core.fit(values, parameters, *args, keep_copy=True, **kwargs)
        return fitted, copy
    except ValueError:
        centred = _centred(values, parameters)
        if centred is None:
            raise  # refused for good: the core's error names fault and remedy
    shifted, offset = centred
    return ShiftedFit(_core.fit(shifted, parameters, *args, **kwargs), offset), None


def fit(values: np.ndarray, parameters: _core.Parameters, *args: Any, **kwargs: Any) -> Any:
    """``_core.fit(values, parameters, ...)``, centred where only that helps."""
    try:
        # The core refuses an unfit range before its search starts, so an
        # ordinary sample pays nothing for the centring.
        return _core.fit(values, parameters, *args, **kwargs)
    except ValueError:
        centred = _centred(values, parameters)
        if centred is None:
            raise  # refused for good: the core's error names fault and remedy
    shifted, offset = centred
    return ShiftedFit(_core.fit(shifted, parameters, *args, **kwargs), offset)
