"""The joint density of several variables on the grid of the chain-rule estimation."""

from __future__ import annotations

import functools
import os
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

from .. import _core
from ..foundation.checks import check_column, check_flag, check_grid, check_progress
from ..foundation.executor import check_workers
from ..foundation.inputs import as_matrix
from ..foundation.messages import EmptyCellsWarning, warn_core_messages
from ..foundation.optional import require
from ..foundation.savefile import (
    DataSummary,
    KeptObservations,
    without_data,
    write_file,
)
from ..foundation.settings import Settings, check_settings
from ..univariate.density import Density
from ..univariate.fitting import fit_sample
from .state import grid_content

__all__ = ["GridEstimate", "estimate"]


class GridEstimate(KeptObservations):
    """The joint density of d variables on a grid of K points per variable.

    Made by :func:`estimate`; not meant to be constructed directly. For a
    density that can be evaluated anywhere, use :func:`ostrel.fit`, which
    returns the continuous :class:`JointDensity`.

    Attributes
    ----------
    names : list of str
        Variable names: the DataFrame's column names, else ``"x0"``, ``"x1"``, ...
    coordinates : list of numpy.ndarray
        For each variable the K points at which its factor was computed,
        ascending: the quantiles of its fitted marginal distribution at
        probabilities 0, 1/(K-1), ..., 1. ``density[i0, i1, ...]`` is the
        estimate at ``(coordinates[0][i0], coordinates[1][i1], ...)``.
    bin_centres : list of numpy.ndarray or None
        For three or more variables, the centres of each variable's K
        equal-probability bins, as ``_ostrel._getpdf`` reports them in place
        of the points; None for fewer.
    density : numpy.ndarray
        The joint density, shape ``(K,) * d``; ``density[i0, i1, ...]`` belongs
        to the cell with coordinate ``i0`` of the first variable, ``i1`` of the
        second, and so on.
    grid : int
        K.
    settings : Settings
        The settings of every fit.
    data : numpy.ndarray
        The observations, shape (n, d), as float64 (read-only).
    has_data : bool
        False for an estimate loaded from a file saved with
        ``include_data=False``, which has no :attr:`data`.
    marginals : list of Density
        The fitted density of each variable alone (computed on first use).
    """

    _noun = "estimate"

    def __init__(
        self,
        names: list[str],
        coordinates: np.ndarray,
        density: np.ndarray,
        data: np.ndarray | None,
        settings: Settings,
        bin_centres: np.ndarray | None = None,
        summary: DataSummary | None = None,
    ):
        self._names = list(names)
        self._density = density
        # None for an estimate loaded from a file saved without its
        # observations; `summary` then holds their count and ranges.
        self._data = data
        if data is None:
            if summary is None:
                raise ValueError("an estimate without its observations needs their summary")
        else:
            self._data.flags.writeable = False
        self._summary = summary
        self._settings = settings
        # The points where each factor was computed; for three or more
        # variables _getpdf reports the bin centres in their place.
        self._coordinates = [np.array(row) for row in coordinates]
        self._bin_centres = None if bin_centres is None else [np.array(row) for row in bin_centres]

    @property
    def names(self) -> list[str]:
        """Variable names, one per column."""
        return list(self._names)

    @property
    def coordinates(self) -> list[np.ndarray]:
        """The points of each variable where the values were computed, K ascending each."""
        return self._coordinates

    @property
    def bin_centres(self) -> list[np.ndarray] | None:
        """Centres of the equal-probability bins (three or more variables), else None."""
        return self._bin_centres

    @property
    def density(self) -> np.ndarray:
        """Joint density on the grid, shape ``(K,) * d``, last variable fastest in memory."""
        return self._density

    @property
    def grid(self) -> int:
        """Number of grid points per variable."""
        return int(self._density.shape[0])

    @property
    def settings(self) -> Settings:
        """The settings of every fit."""
        return self._settings

    def _data_summary(self) -> DataSummary:
        """What is kept of the observations when the estimate is saved without them."""
        if self._summary is not None:
            return self._summary
        columns = self._data.shape[1]
        return DataSummary(
            rows=self.rows, lowest=self._data.min(axis=0), highest=self._data.max(axis=0),
            dropped_ranges=[None] * columns,
        )

    @functools.cached_property
    def marginals(self) -> list[Density]:
        """The fitted density of each variable alone.

        The fits are deterministic, so each equals the marginal fit that the
        estimation made of the same column.

        Raises
        ------
        ValueError
            For an estimate saved without its observations: the marginals are
            fitted from them.
        """
        if self._data is None:
            raise ValueError(without_data("estimate", "its marginals (fitted from its data)"))
        return [
            fit_sample(np.array(self._data[:, v]), self._settings, "search",
                       name=self._names[v], stacklevel=0)
            for v in range(self._data.shape[1])
        ]

    def to_rows(self) -> np.ndarray:
        """The grid as a table, one row per cell.

        Returns
        -------
        numpy.ndarray
            Shape ``(K**d, d + 1)``: the d coordinates of each cell, then its
            density. Rows run in the order of :attr:`density` in memory, the
            last variable's index changing fastest.
        """
        mesh = np.meshgrid(*self._coordinates, indexing="ij")
        columns = [axis.ravel() for axis in mesh] + [self._density.ravel()]
        return np.column_stack(columns)

    def plot(self, ax: Any = None, *, points: bool = True, **kwargs: Any) -> Any:
        """Draw the density.

        One variable: as :meth:`Density.plot`. Two: filled contours on the grid
        with the observations on top. Three or more: each marginal in a row of
        axes.

        Parameters
        ----------
        ax : matplotlib.axes.Axes or array of Axes, optional
            Where to draw; new axes by default.
        points : bool, default True
            Two variables: draw the observations on the contours.
        **kwargs
            Passed to matplotlib (``cmap``, ``levels``, ``color``, ``bins``, ...).

        Returns
        -------
        matplotlib.axes.Axes or numpy.ndarray of Axes

        Raises
        ------
        ValueError
            For an estimate saved without its observations, when the plot
            needs them: the points, or the marginals of one or of three or
            more variables.
        """
        from ..plotting import plot_joint

        return plot_joint(self, ax=ax, points=points, **kwargs)

    def __getstate__(self) -> dict[str, Any]:
        return dict(self.__dict__)

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self.__dict__.setdefault("_summary", None)
        if self._data is not None:
            self._data.flags.writeable = False

    def save(self, path: str | os.PathLike[str], include_data: bool = True) -> None:
        """Write the estimate to a file that :func:`ostrel.load` reads back.

        Portable JSON with every double stored exactly (see
        :mod:`ostrel.foundation.savefile`); written atomically.
        ``include_data=False`` leaves the observations out, keeping their
        count and ranges: the grid and its values are the same, but
        :attr:`data`, :attr:`marginals` and plots that need them say they are
        missing.
        """
        content = grid_content(self, check_flag(include_data, "include_data"))
        write_file(path, "GridEstimate", content)

    def __repr__(self) -> str:
        return (
            f"GridEstimate(names={self._names!r}, grid={self.grid}, "
            f"observations={self.rows})"
        )


ProgressCallback = Callable[[int, int], Any]


def estimate(
    data: Any,
    grid: int = 100,
    settings: Settings | None = None,
    progress: bool | ProgressCallback = False,
    workers: int | None = None,
) -> GridEstimate:
    """Estimate the joint density of the columns of `data` on a grid.

    The first variable's marginal density is multiplied, by the chain rule, by
    each later variable's density fitted only on the observations that share
    the earlier variables' equal-probability bins. That takes d marginal fits
    and K + K**2 + ... + K**(d-1) conditional fits ("passes"), so the cost grows
    fast with d, and a cell with fewer than 5 observations comes back as
    zeros: the grid needs about 5 K**(d-1) observations. With default settings
    the result equals ``_ostrel._getpdf``'s bit for bit. :func:`ostrel.fit`
    makes the same kind of fits into a continuous model instead
    (:class:`JointDensity`), with far fewer cells and no empty ones.

    Parameters
    ----------
    data : array_like or pandas.DataFrame
        Observations: shape (n,) for one variable or (n, d), one column per
        variable; at least 5 rows, finite numbers, no column all equal. A
        DataFrame's column names are kept.
    grid : int, default 100
        K, the number of grid points per variable; at least 2.
    settings : Settings, optional
        Tuning of every fit; ``Settings()`` by default.
    progress : bool or callable, default False
        True shows a tqdm progress bar (needs ``pip install 'ostrel[progress]'``).
        A callable is called as ``progress(done, total)`` after each pass; an
        exception it raises stops the estimation. It is always called from
        the calling thread, in the order of the passes.
    workers : int, optional
        Threads the fits run on: the marginal fits together, then the cells
        of each later variable together. All the cores the process may run
        on by default; 1 fits one after another. The estimate, its warnings and
        its progress calls are the same, bit for bit, for every number of
        workers.

    Returns
    -------
    GridEstimate

    Warns
    -----
    EmptyCellsWarning
        When, for two or more variables, some conditioning cells came back
        empty (their whole line along the last variable is 0).
    FitWarning
        With the numerical core's own lines, such as a cell whose rows are
        all equal or too few to fit.

    Raises
    ------
    TypeError
        If `data` does not hold real numbers, `grid` is not an int, `settings`
        is not a :class:`Settings`, `progress` is neither a bool nor callable
        or `workers` is neither an int nor None.
    ValueError
        If `data` is not 1-D or 2-D, has fewer than 5 rows, holds NaN or
        infinity or a column of equal values, if `grid` is below 2 or
        gives too many cells, or if `workers` is below 1; and if a column,
        or the rows of a cell, cannot be represented even centred on a
        round offset (see the README's "Values at the edges of double
        precision"). Columns and cells far from zero compared with their
        spread are fitted centred, with positions moved back.
    ImportError
        If ``progress=True`` and tqdm is not installed.

    Examples
    --------
    >>> import numpy as np
    >>> import ostrel
    >>> xy = np.random.default_rng(2).normal(size=(400, 2))
    >>> joint = ostrel.estimate(xy, grid=10)
    >>> joint.density.shape
    (10, 10)
    """
    threads = check_workers(workers)
    settings = check_settings(settings)
    names, matrix = as_matrix(data)
    columns = matrix.shape[1]
    count = check_grid(grid, "grid", columns)
    check_progress(progress)
    for v, name in enumerate(names):
        check_column(matrix[:, v], f"data column {name!r}")

    # One pass per marginal fit, then K**k conditional fits for variable k.
    total = columns + sum(count**k for k in range(1, columns))
    report: ProgressCallback | None = None
    bar = None
    if progress is True:
        tqdm = require("tqdm", "progress")
        bar = tqdm.tqdm(total=total, desc="ostrel.estimate", unit="fit")
        report = lambda done, total: bar.update(1)  # noqa: E731
    elif progress is not False:
        report = progress

    done = 0

    # Passed even without progress reporting: the core checks for Ctrl-C only
    # when it hands a finished pass back to Python, so this keeps a long
    # estimation interruptible.
    def callback() -> None:
        nonlocal done
        done += 1
        if report is not None:
            report(done, total)

    try:
        messages: list[str] = []
        # The core centres a column, or a cell's rows, that only centring
        # lets it fit, and reports positions in the columns' own units.
        reported, joint, points, empty = _core.estimate(
            matrix, count, settings._parameters(), callback, messages, threads
        )
    finally:
        if bar is not None:
            bar.close()
    warn_core_messages(messages, stacklevel=2)
    density = joint.reshape((count,) * columns)
    if columns >= 2:
        _warn_of_empty_cells(int(empty), count, columns, density)
    bin_centres = reported if columns >= 3 else None
    return GridEstimate(names, points, density, matrix, settings, bin_centres)


def _warn_of_empty_cells(empty: int, count: int, columns: int, density: np.ndarray) -> None:
    # Counted by the core as it estimated: a cell with fewer than 5 rows (or
    # all values equal) gets no fit and gives zeros.
    if empty == 0:
        return
    cells = sum(count**k for k in range(1, columns))
    zeros = int(np.count_nonzero(density == 0.0))
    warnings.warn(
        f"{empty} of {cells} conditional cells of the grid had too few observations (fewer "
        f"than 5, or all equal) and came back empty; {zeros} of {density.size} grid values "
        f"({100.0 * zeros / density.size:.0f} %) are 0. Use a smaller grid than {count}, or "
        "ostrel.fit(data) for the continuous joint model, which has no empty cells.",
        EmptyCellsWarning,
        stacklevel=3,
    )
