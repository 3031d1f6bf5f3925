"""The joint density of several variables on a grid."""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import Any

import numpy as np

from . import _centring
from ._density import MINIMUM_VALUES, Density, as_real_array, check_column, check_grid, fit
from ._optional import require
from ._settings import Settings, check_settings

__all__ = ["JointDensity", "estimate"]


class JointDensity:
    """The joint density of d variables on a grid of K points per variable.

    Made by :func:`estimate`; not meant to be constructed directly.

    Attributes
    ----------
    names : list of str
        Variable names: the DataFrame's column names, else ``"x0"``, ``"x1"``, ...
    coordinates : list of numpy.ndarray
        For each variable its K grid coordinates, ascending. For one or two
        variables these are the quantiles of its fitted marginal distribution at
        probabilities 0, 1/(K-1), ..., 1; for three or more, the centres of its K
        equal-probability bins.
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
    marginals : list of Density
        The fitted density of each variable alone (computed on first use).
    """

    def __init__(
        self,
        names: list[str],
        coordinates: np.ndarray,
        density: np.ndarray,
        data: np.ndarray,
        settings: Settings,
    ):
        self._names = list(names)
        self._coordinates = [np.array(row) for row in coordinates]
        self._density = density
        self._data = data
        self._data.flags.writeable = False
        self._settings = settings

    @property
    def names(self) -> list[str]:
        """Variable names, one per column."""
        return list(self._names)

    @property
    def coordinates(self) -> list[np.ndarray]:
        """Grid coordinates of each variable, K ascending values each."""
        return self._coordinates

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

    @property
    def data(self) -> np.ndarray:
        """The observations, shape (n, d), read-only."""
        return self._data

    @functools.cached_property
    def marginals(self) -> list[Density]:
        """The fitted density of each variable alone.

        The fits are deterministic, so each equals the marginal fit that the
        estimation made of the same column.
        """
        return [fit(self._data[:, v], self._settings) for v in range(self._data.shape[1])]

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

    def plot(self, ax: Any = None) -> Any:
        """Draw the density.

        One variable: as :meth:`Density.plot`. Two: filled contours on the grid
        with the observations on top. Three or more: each marginal in a row of
        axes.

        Parameters
        ----------
        ax : matplotlib.axes.Axes or array of Axes, optional
            Where to draw; new axes by default.

        Returns
        -------
        matplotlib.axes.Axes or numpy.ndarray of Axes
        """
        from ._plot import plot_joint

        return plot_joint(self, ax=ax)

    def __repr__(self) -> str:
        return (
            f"JointDensity(names={self._names!r}, grid={self.grid}, "
            f"observations={self._data.shape[0]})"
        )


ProgressCallback = Callable[[int, int], Any]


def estimate(
    data: Any,
    grid: int = 100,
    settings: Settings | None = None,
    progress: bool | ProgressCallback = False,
) -> JointDensity:
    """Estimate the joint density of the columns of `data` on a grid.

    The first variable's marginal density is multiplied, by the chain rule, by
    each later variable's density fitted only on the observations that share
    the earlier variables' equal-probability bins. That takes d marginal fits
    and K + K**2 + ... + K**(d-1) conditional fits ("passes"), so the cost grows
    fast with d. With default settings the result equals ``_ostrel._getpdf``'s
    bit for bit.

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
        exception it raises stops the estimation.

    Returns
    -------
    JointDensity

    Raises
    ------
    TypeError
        If `data` does not hold real numbers, `grid` is not an int, `settings`
        is not a :class:`Settings` or `progress` is neither a bool nor callable.
    ValueError
        If `data` is not 1-D or 2-D, has fewer than 5 rows, holds NaN or
        infinity or a column of equal values, or if `grid` is below 2 or
        gives too many cells.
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
    settings = check_settings(settings)
    names, matrix = _as_matrix(data)
    columns = matrix.shape[1]
    count = check_grid(grid, "grid", columns)
    if not (isinstance(progress, bool) or callable(progress)):
        raise TypeError(
            f"progress must be a bool or a callable(done, total), got {type(progress).__name__}"
        )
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
        coordinates, joint = _centring.estimate(matrix, count, settings._parameters(), callback)
    finally:
        if bar is not None:
            bar.close()
    return JointDensity(names, coordinates, joint.reshape((count,) * columns), matrix, settings)


def _as_matrix(data: Any) -> tuple[list[str], np.ndarray]:
    """Names and an (n, d) float64 copy of `data`."""
    names = None
    # A DataFrame is recognised by its shape of API, so that pandas need not be
    # imported (or even installed) to estimate from NumPy arrays.
    if hasattr(data, "columns") and hasattr(data, "to_numpy") and getattr(data, "ndim", 0) == 2:
        names = [str(column) for column in data.columns]
        try:
            data = data.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError) as error:
            raise TypeError(f"data must hold real numbers: {error}") from error
    matrix = as_real_array(data, "data")
    if matrix.ndim == 1:
        matrix = matrix[:, None]
    if matrix.ndim != 2:
        raise ValueError(
            f"data must be one-dimensional (n,) or two-dimensional (n, d), got shape {matrix.shape}"
        )
    rows, columns = matrix.shape
    if rows < MINIMUM_VALUES:
        raise ValueError(
            f"data must have at least {MINIMUM_VALUES} rows (observations), "
            f"got shape {matrix.shape}"
        )
    if columns < 1:
        raise ValueError(f"data must have at least one column, got shape {matrix.shape}")
    if names is None:
        names = [f"x{v}" for v in range(columns)]
    # Our own C-ordered copy: the caller may change their array afterwards.
    return names, np.array(matrix, dtype=np.float64, order="C")
