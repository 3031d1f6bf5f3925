"""Warning categories of ostrel, so that users can filter what the package says.

Every warning the package issues is an :class:`OstrelWarning`; the subclasses
say which part of the work it concerns, e.g.
``warnings.simplefilter("ignore", ostrel.FitWarning)``.
"""

from __future__ import annotations

__all__ = ["EmptyCellsWarning", "FitWarning", "OstrelWarning"]


class OstrelWarning(UserWarning):
    """Base class of every warning issued by ostrel."""


class FitWarning(OstrelWarning):
    """A fit finished, but something about it deserves attention.

    For example: values were dropped as outliers, the search stopped without
    passing its test, or the data are too tied for a continuous density.
    """


class EmptyCellsWarning(OstrelWarning):
    """A joint grid estimate has cells that came back empty (density 0)
    because too few observations fell into them."""
