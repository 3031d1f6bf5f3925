"""Warning categories of ostrel, so that users can filter what the package says.

Every warning the package issues is an :class:`OstrelWarning`; the subclasses
say which part of the work it concerns, e.g.
``warnings.simplefilter("ignore", ostrel.FitWarning)``.
"""

from __future__ import annotations

import collections
import warnings
from collections.abc import Sequence

__all__ = [
    "EmptyCellsWarning",
    "FitWarning",
    "OstrelWarning",
    "warn_core_messages",
    "warn_renamed",
]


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


def warn_core_messages(messages: Sequence[str], stacklevel: int = 2) -> None:
    """Issue the numerical core's console lines as one :class:`FitWarning`.

    The core reports some conditions (a sample whose values are all equal, no
    value within the boundaries) as lines of text. Collected rather than
    printed, they reach the user through the warnings machinery, which
    filters, logging and ``pytest.warns`` can see. Repeated lines, as from the
    many fits of a joint estimate, are counted instead of repeated.
    """
    lines = [line for line in messages if line.strip()]
    if not lines:
        return
    counts = collections.Counter(lines)
    parts = [line if count == 1 else f"{line} (x{count})" for line, count in counts.items()]
    warnings.warn(
        "the numerical core reported: " + "; ".join(parts), FitWarning, stacklevel=stacklevel + 1
    )


def warn_renamed(old: str, new: str) -> None:
    """Issue the DeprecationWarning of a name kept only as an alias of `new`."""
    # Two levels up: past this function and the alias property, at the user's line.
    warnings.warn(
        f"{old} is deprecated and will be removed; use {new} (the same value)",
        DeprecationWarning,
        stacklevel=3,
    )
