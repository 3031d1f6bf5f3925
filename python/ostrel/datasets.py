"""Example data bundled with ostrel.

The files live in ``ostrel/data`` next to this module; each has a Markdown
note there that gives its source, citation and licence status.
"""

from __future__ import annotations

import csv
from importlib import resources

import numpy as np

__all__ = ["faithful"]


def faithful() -> dict[str, np.ndarray]:
    """Old Faithful geyser eruptions, Yellowstone National Park.

    272 eruptions, each with the eruption time and the waiting time until the
    next eruption, both in minutes. Both variables are bimodal: short
    eruptions follow short waits and long eruptions follow long waits, so the
    joint density has two clusters. The eruption times are heavily rounded.

    Returns
    -------
    dict of str to numpy.ndarray
        ``"eruptions"`` and ``"waiting"``, each a float64 array of 272 values
        in the file's row order. Every call returns new arrays.

    Notes
    -----
    Source: W. Härdle (1991), *Smoothing Techniques with Implementation in
    S*, Springer, as shipped with R (``datasets::faithful``); see also
    A. Azzalini and A. W. Bowman (1990), A look at some data on the Old
    Faithful geyser, *Applied Statistics* 39, 357-365.

    Examples
    --------
    >>> from ostrel.datasets import faithful
    >>> data = faithful()
    >>> data["eruptions"].shape
    (272,)
    """
    source = resources.files(__package__).joinpath("data/faithful.csv")
    with source.open("r", encoding="utf-8", newline="") as handle:
        reader = csv.reader(handle)
        names = next(reader)
        values = np.array([[float(cell) for cell in row] for row in reader if row])
    return {name: values[:, column].copy() for column, name in enumerate(names)}
