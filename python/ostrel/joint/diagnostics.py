"""How the fits of a joint model went: one record per fit, and their summary."""

from __future__ import annotations

import dataclasses

from ..foundation.messages import warn_renamed

__all__ = ["CellFit", "JointDiagnostics", "cell_bins"]


@dataclasses.dataclass(frozen=True)
class CellFit:
    """One fit of a joint model.

    Attributes
    ----------
    variable : int
        The variable fitted (its column).
    bins : tuple of int
        The bins of the conditioning variables 0, 1, ... whose rows were fitted;
        empty for a variable's own marginal fit.
    rows : int
        Observations fitted.
    support : tuple of float
        ``(lower, upper)``: where the fit is positive.
    outcome : str
        How the search ended, as :attr:`FitDiagnostics.outcome`.
    terms : int
        Chebyshev terms of the fitted density.
    multipliers : int
        Deprecated alias of `terms`.
    """

    variable: int
    bins: tuple[int, ...]
    rows: int
    support: tuple[float, float]
    outcome: str
    terms: int

    @property
    def multipliers(self) -> int:
        """Deprecated: the count of terms, now :attr:`terms`."""
        warn_renamed("CellFit.multipliers", "CellFit.terms")
        return self.terms


@dataclasses.dataclass(frozen=True)
class JointDiagnostics:
    """How the fits of a joint model went.

    Attributes
    ----------
    fits : list of CellFit
        Every fit made: the marginals first, then the cells, and the coarser
        fits made for cells that could not be fitted.
    cells : int
        Cells of all later variables (``K + K**2 + ... + K**(d-1)``).
    fell_back : int
        Cells that use a coarser fit: the same rows without the last
        conditioning variable, down to the variable's marginal fit.
    fell_back_reasons : dict of str to int
        Why those cells had no fit of their own: ``"too few rows"`` (fewer
        than 5), ``"all values equal"`` or ``"refused"`` (the fit refused the
        rows).
    outcomes : dict of str to int
        Number of fits per search outcome (``"passed"``, ...).
    """

    fits: list[CellFit]
    cells: int
    fell_back: int
    fell_back_reasons: dict[str, int]
    outcomes: dict[str, int]

    @property
    def passed(self) -> bool:
        """True when every fit passed its test."""
        return all(fit.outcome == "passed" for fit in self.fits)


def cell_bins(cell: int, length: int, base: int) -> tuple[int, ...]:
    """The bins of a cell number, first variable first (it varies slowest)."""
    digits = []
    for _ in range(length):
        cell, digit = divmod(cell, base)
        digits.append(digit)
    return tuple(reversed(digits))
