"""The joint density of several variables as a continuous model."""

from __future__ import annotations

import collections
import dataclasses
import functools
import math
import numbers
import os
from collections.abc import Callable
from typing import Any

import numpy as np

from .. import _core
from ..univariate.density import (
    DEFAULT_METHOD,
    MINIMUM_VALUES,
    Density,
    _check_random_state,
    _check_size,
    as_real_array,
    check_column,
    check_method,
)
from ..foundation.executor import batch_runner, check_executor, check_workers
from ..foundation.optional import require
from ..foundation.settings import Settings, check_settings

__all__ = ["CellFit", "ConditionalDensity", "JointDensity", "JointDiagnostics", "fit_joint"]

# How a fit of the model is made. Only the random search of the core for now.

# Mesh points per variable of evaluate() and plots when none is given: fine
# for two variables, coarser for more so that the mesh stays near 10**5 points.
_DEFAULT_RESOLUTION = {1: 200, 2: 50, 3: 20, 4: 10}
_SMALLEST_DEFAULT_RESOLUTION = 6

# The most mesh points evaluate() computes.
_MAX_MESH_POINTS = 10**7

ProgressCallback = Callable[[int, int], Any]


def default_bins(rows: int, columns: int) -> int:
    """Bins per conditioning variable for `rows` observations of `columns` variables.

    round(n ** (1/3)) for two variables; round(n ** (1/(d+1))) for more, so
    that a cell of the last variable keeps about n ** (2/(d+1)) rows.
    """
    exponent = 1.0 / 3.0 if columns <= 2 else 1.0 / (columns + 1)
    return max(1, int(round(rows**exponent)))


def default_resolution(columns: int) -> int:
    """Mesh points per variable that evaluate() and the command line use by default."""
    return _DEFAULT_RESOLUTION.get(columns, _SMALLEST_DEFAULT_RESOLUTION)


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
    multipliers : int
        Chebyshev terms of the fitted density.
    """

    variable: int
    bins: tuple[int, ...]
    rows: int
    support: tuple[float, float]
    outcome: str
    multipliers: int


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


class ConditionalDensity:
    """The distribution of the last variable given values of the others.

    A weighted mixture of the fits of the cells next to the given values, as
    the joint model uses it: ``pdf(y)`` times the model's density of the given
    values is the joint density. Made by :meth:`JointDensity.conditional`.

    Attributes
    ----------
    given : numpy.ndarray
        The values of the conditioning variables.
    weights : numpy.ndarray
        The weights of the mixture's components; they sum to 1.
    components : list of Density
        The component fits.
    support : tuple of float
        The smallest interval holding every component's support.
    """

    def __init__(self, mixture: _core.Mixture, given: np.ndarray, name: str, settings: Settings):
        self._mixture = mixture
        self._given = given
        self._given.flags.writeable = False
        self._name = name
        self._settings = settings

    @property
    def given(self) -> np.ndarray:
        """The conditioning values (read-only)."""
        return self._given

    @property
    def weights(self) -> np.ndarray:
        """The component weights; they sum to 1."""
        return np.asarray(self._mixture.weights)

    @property
    def components(self) -> list[Density]:
        """The component fits, each a :class:`Density` (its sample is not kept)."""
        empty = np.empty(0)
        return [Density(fitted, empty, self._settings) for fitted in self._mixture.components]

    @property
    def support(self) -> tuple[float, float]:
        """``(lower, upper)``: the mixture is 0 outside."""
        return (float(self._mixture.lower_bound), float(self._mixture.upper_bound))

    def pdf(self, y: Any) -> Any:
        """Conditional density at `y`; same shape as `y` (a float for a scalar)."""
        return _apply(self._mixture.density, y, "y")

    def logpdf(self, y: Any) -> Any:
        """Logarithm of :meth:`pdf`, finite where the density underflows."""
        return _apply(self._mixture.log_density, y, "y")

    def cdf(self, y: Any) -> Any:
        """Conditional distribution function at `y`, in [0, 1]."""
        return _apply(self._mixture.cdf, y, "y")

    def ppf(self, q: Any) -> Any:
        """Quantile function: the smallest y with ``cdf(y) >= q`` (to about 1e-12).

        Raises
        ------
        ValueError
            If a probability lies outside [0, 1] or is NaN.
        """
        probabilities = np.asarray(as_real_array(q, "q"))
        if not np.all((probabilities >= 0.0) & (probabilities <= 1.0)):
            bad = probabilities[~((probabilities >= 0.0) & (probabilities <= 1.0))].flat[0]
            raise ValueError(f"q must lie in [0, 1], got {bad!r}")
        return _apply(self._mixture.quantile, q, "q")

    def rvs(self, size: Any = None, random_state: Any = None) -> Any:
        """Exact draws: one uniform picks a component by its weight, a second
        is mapped through that component's quantile function.

        Parameters
        ----------
        size : int or tuple of int, optional
            Output shape; None draws one float.
        random_state : int, numpy.random.Generator or None, optional
            Seed or generator for :func:`numpy.random.default_rng`.
        """
        shape = _check_size(size)
        rng = _check_random_state(random_state)
        count = 1 if shape is None else math.prod(shape)
        draws = self._mixture.draw(rng.random((count, 2)))
        return float(draws[0]) if shape is None else draws.reshape(shape)

    def __repr__(self) -> str:
        return (
            f"ConditionalDensity({self._name} | {list(map(float, self._given))}, "
            f"components={len(self._mixture.weights)})"
        )


class JointDensity:
    """The joint density of d >= 2 variables as a continuous model.

    Made by :func:`ostrel.fit` from data with two or more columns. The first
    variable's density is fitted; each later variable k is fitted once per
    cell, a combination of the earlier variables' equal-probability bins, on
    the rows of that cell. The density at a point is

        f(x) = f_0(x_0) * f_1(x_1 | x_0) * ... * f_(d-1)(x_(d-1) | x_0 ... x_(d-2))

    where each conditional factor mixes the fits of the neighbouring cells,
    weighted linearly in each earlier variable's probability u_v = F_v(x_v)
    between the bins' centres (b + 1/2) / K. So the model integrates to one,
    its first marginal is the first variable's own fit, and it can be evaluated
    anywhere and sampled exactly. A cell with fewer than 5 rows (or rows that
    cannot be fitted) uses the fit of its rows without the last conditioning
    variable, down to the variable's marginal fit; :attr:`diagnostics` counts
    them.

    Attributes
    ----------
    names : list of str
        Variable names: the DataFrame's column names, else ``"x0"``, ``"x1"``, ...
    bins : int
        K, the bins per conditioning variable.
    symmetric : bool
        Whether the density averages both variable orders (two variables).
    method : str
        How each fit was made.
    data : numpy.ndarray
        The observations, shape (n, d), read-only.
    settings : Settings
        The settings of every fit.

    Examples
    --------
    >>> import numpy as np
    >>> import ostrel
    >>> rng = np.random.default_rng(5)
    >>> x = rng.normal(size=2000)
    >>> joint = ostrel.fit(np.column_stack([x, x + rng.normal(size=2000)]))
    >>> joint.bins
    13
    >>> given = joint.conditional([1.0])
    >>> round(float(given.cdf(given.ppf(0.3))), 9)
    0.3
    >>> joint.rvs(3, random_state=0).shape
    (3, 2)
    """

    def __init__(
        self,
        names: list[str],
        data: np.ndarray,
        settings: Settings,
        bins: int,
        symmetric: bool,
        method: str,
        models: list[_core.JointModel],
    ):
        self._names = list(names)
        self._data = data
        self._data.flags.writeable = False
        self._settings = settings
        self._bins = bins
        self._symmetric = symmetric
        self._method = method
        self._models = models

    # -- attributes -------------------------------------------------------

    @property
    def names(self) -> list[str]:
        """Variable names, one per column."""
        return list(self._names)

    @property
    def bins(self) -> int:
        """Bins per conditioning variable."""
        return self._bins

    @property
    def symmetric(self) -> bool:
        """True when the density is the average of both variable orders."""
        return self._symmetric

    @property
    def method(self) -> str:
        """How each fit was made."""
        return self._method

    @property
    def data(self) -> np.ndarray:
        """The observations, shape (n, d), read-only."""
        return self._data

    @property
    def settings(self) -> Settings:
        """The settings of every fit."""
        return self._settings

    @property
    def bin_edges(self) -> list[np.ndarray]:
        """The K + 1 bin edges of each variable, from its marginal fit."""
        return [np.asarray(edges) for edges in self._models[0].bin_edges]

    @functools.cached_property
    def marginals(self) -> list[Density]:
        """Each variable's own fitted density, as :func:`ostrel.fit` of its column gives it.

        The first is also the model's marginal of the first variable (for
        ``symmetric=False``).
        """
        model = self._models[0]
        return [Density(model.fit(v), self._data[:, v], self._settings) for v in range(self.dims)]

    @property
    def support(self) -> list[tuple[float, float]]:
        """For each variable the smallest interval holding every one of its fits.

        The density is 0 outside the box they make.
        """
        bounds = []
        for v in range(self.dims):
            ends = [fit.support for fit in self.diagnostics.fits if fit.variable == v]
            bounds.append((min(low for low, _ in ends), max(high for _, high in ends)))
        return bounds

    @property
    def dims(self) -> int:
        """d, the number of variables."""
        return len(self._names)

    @functools.cached_property
    def diagnostics(self) -> JointDiagnostics:
        """How the fits went, see :class:`JointDiagnostics`."""
        fits: list[CellFit] = []
        cells = 0
        reasons: collections.Counter[str] = collections.Counter()
        for order, model in enumerate(self._models):
            columns = self._order(order)
            for i in range(model.fit_count):
                fitted = model.fit(i)
                level = int(model.fit_level[i])
                fits.append(
                    CellFit(
                        variable=columns[int(model.fit_variable[i])],
                        bins=_digits(int(model.fit_cell[i]), level, self._bins),
                        rows=int(model.fit_rows[i]),
                        support=(float(fitted.left_boundary), float(fitted.right_boundary)),
                        outcome=str(fitted.outcome),
                        multipliers=len(fitted.multipliers),
                    )
                )
            for k in range(1, self.dims):
                _, status, _, _ = model.cells(k)
                cells += len(status)
                reasons.update(s for s in status if s != "fitted")
        return JointDiagnostics(
            fits=fits,
            cells=cells,
            fell_back=sum(reasons.values()),
            fell_back_reasons=dict(reasons),
            outcomes=dict(collections.Counter(fit.outcome for fit in fits)),
        )

    # -- evaluation -------------------------------------------------------

    def pdf(self, points: Any) -> Any:
        """Joint density at `points`.

        Parameters
        ----------
        points : array_like or pandas.DataFrame
            Shape (d,) for one point or (..., d) for several; a DataFrame must
            have the model's column names (in any order, others are ignored).

        Returns
        -------
        float or numpy.ndarray
            The density, of shape ``points.shape[:-1]`` (a float for one
            point); 0 outside every fit's support, NaN at a NaN coordinate.
        """
        flat, shape = self._points(points)
        if self._symmetric:
            values = 0.5 * (self._models[0].density(flat) + self._models[1].density(flat[:, ::-1]))
        else:
            values = self._models[0].density(flat)
        return _reshaped(values, shape)

    def logpdf(self, points: Any) -> Any:
        """Logarithm of :meth:`pdf`, summed from the fits' log-densities.

        It stays finite in the tails where :meth:`pdf` underflows to 0;
        ``-inf`` outside the support.
        """
        flat, shape = self._points(points)
        if self._symmetric:
            first = self._models[0].log_density(flat)
            second = self._models[1].log_density(np.ascontiguousarray(flat[:, ::-1]))
            values = np.logaddexp(first, second) - math.log(2.0)
        else:
            values = self._models[0].log_density(flat)
        return _reshaped(values, shape)

    def conditional(self, values: Any) -> ConditionalDensity:
        """The distribution of the last variable given the others.

        Parameters
        ----------
        values : array_like
            The d - 1 values of the first variables, in column order.

        Returns
        -------
        ConditionalDensity
            A weighted mixture of cell fits with ``pdf``, ``cdf``, ``ppf`` and
            ``rvs``.

        Raises
        ------
        ValueError
            If `values` does not hold d - 1 finite numbers, or for a symmetric
            model (whose conditional is not a mixture of cell fits).
        """
        if self._symmetric:
            raise ValueError(
                "conditional is not available for symmetric=True: the average of both "
                "variable orders is not a mixture of cell fits; fit with symmetric=False"
            )
        given = as_real_array(values, "values").reshape(-1)
        if given.size != self.dims - 1:
            raise ValueError(
                f"values must hold {self.dims - 1} value(s), one per variable before "
                f"{self._names[-1]!r}, got {given.size}"
            )
        if not np.all(np.isfinite(given)):
            raise ValueError(f"values must be finite, got {given.tolist()}")
        given = np.array(given, dtype=np.float64)
        mixture = self._models[0].conditional(given)
        return ConditionalDensity(mixture, given, self._names[-1], self._settings)

    def rvs(self, size: Any = None, random_state: Any = None) -> np.ndarray:
        """Draw points exactly from the model.

        The first variable is drawn by its quantile function; each next one
        from its conditional mixture (one uniform picks the cell, another
        inverts its fit). All uniforms come from
        ``numpy.random.default_rng(random_state)``, so a seed fixes the draws.

        Parameters
        ----------
        size : int or tuple of int, optional
            Number (or shape) of points; None draws one point.
        random_state : int, numpy.random.Generator or None, optional

        Returns
        -------
        numpy.ndarray
            Shape ``(d,)`` for ``size=None``, else ``(*size, d)``.
        """
        shape = _check_size(size)
        rng = _check_random_state(random_state)
        count = 1 if shape is None else math.prod(shape)
        width = 2 * self.dims - 1
        if self._symmetric:
            uniforms = rng.random((count, width + 1))
            first = uniforms[:, 0] < 0.5
            draws = np.empty((count, self.dims))
            draws[first] = self._models[0].draw(np.ascontiguousarray(uniforms[first, 1:]))
            swapped = self._models[1].draw(np.ascontiguousarray(uniforms[~first, 1:]))
            draws[~first] = swapped[:, ::-1]
        else:
            draws = self._models[0].draw(rng.random((count, width)))
        return draws[0] if shape is None else draws.reshape(*shape, self.dims)

    def evaluate(self, resolution: int | None = None) -> tuple[list[np.ndarray], np.ndarray]:
        """The density on a regular mesh over the data's box.

        Parameters
        ----------
        resolution : int, optional
            Points per variable, at least 2; by default 50 for two variables,
            20 for three, 10 for four and 6 for more.

        Returns
        -------
        axes : list of numpy.ndarray
            For each variable `resolution` equally spaced values from its
            smallest to its largest observation.
        values : numpy.ndarray
            Shape ``(resolution,) * d``: ``values[i, j, ...]`` is the density at
            ``(axes[0][i], axes[1][j], ...)``.
        """
        count = self._resolution(resolution)
        axes = [np.linspace(column.min(), column.max(), count) for column in self._data.T]
        mesh = np.meshgrid(*axes, indexing="ij")
        points = np.column_stack([axis.ravel() for axis in mesh])
        return axes, self.pdf(points).reshape((count,) * self.dims)

    def plot(self, ax: Any = None, resolution: int | None = None) -> Any:
        """Draw the density.

        Two variables: filled contours on the mesh of :meth:`evaluate` with
        the observations on top. Three or more: a corner plot; below the
        diagonal the model's pairwise marginal densities, integrated over the
        other variables on the mesh, with the observations on top; on the
        diagonal each variable's own fitted density.

        Parameters
        ----------
        ax : matplotlib.axes.Axes or (d, d) array of Axes, optional
            Where to draw; the current Axes (two variables) or a new figure.
        resolution : int, optional
            Mesh points per variable, as for :meth:`evaluate`.

        Returns
        -------
        matplotlib.axes.Axes or numpy.ndarray of Axes
        """
        from ..plotting import plot_model

        return plot_model(self, ax=ax, resolution=resolution)

    # -- helpers ----------------------------------------------------------

    def _order(self, index: int) -> list[int]:
        columns = list(range(self.dims))
        return columns[::-1] if index == 1 else columns

    def _resolution(self, resolution: int | None) -> int:
        if resolution is None:
            return default_resolution(self.dims)
        if isinstance(resolution, bool) or not isinstance(resolution, numbers.Integral):
            raise TypeError(
                f"resolution must be an int, got {type(resolution).__name__} {resolution!r}"
            )
        count = int(resolution)
        if count < 2:
            raise ValueError(f"resolution must be at least 2, got {count}")
        if count**self.dims > _MAX_MESH_POINTS:
            raise ValueError(
                f"resolution={count} with {self.dims} variables gives {count}**{self.dims} mesh "
                f"points, more than the {_MAX_MESH_POINTS} supported"
            )
        return count

    def _points(self, points: Any) -> tuple[np.ndarray, tuple[int, ...] | None]:
        """Points as a C-ordered (m, d) array and the shape to give the result."""
        if hasattr(points, "columns") and hasattr(points, "to_numpy"):
            missing = [name for name in self._names if name not in map(str, points.columns)]
            if missing:
                raise ValueError(
                    f"points lacks the column(s) {missing}; the model's columns are {self._names}"
                )
            by_name = {str(column): column for column in points.columns}
            points = np.column_stack(
                [points[by_name[name]].to_numpy(dtype=np.float64) for name in self._names]
            )
        array = as_real_array(points, "points")
        if array.ndim == 0 or array.shape[-1] != self.dims:
            raise ValueError(
                f"points must have shape (d,) or (..., d) with d = {self.dims}, got {array.shape}"
            )
        shape = None if array.ndim == 1 else array.shape[:-1]
        flat = np.ascontiguousarray(array.reshape(-1, self.dims), dtype=np.float64)
        return flat, shape

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the model to a file that :func:`ostrel.load` reads back.

        Portable JSON holding every fit and cell table of the model and the
        observations (every double exactly), the settings, bins, method and
        symmetry; loading rebuilds the model without fitting, to the same
        numbers bit for bit. Written atomically.
        """
        from ..foundation.savefile import save

        save(self, path)

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # The fitted state travels (every fit and the cell tables), so that
        # loading rebuilds the model without fitting anything.
        return (
            _rebuild,
            (self._names, np.array(self._data), self._settings, self._bins, self._symmetric,
             self._method, [model_state(model) for model in self._models]),
        )

    def __repr__(self) -> str:
        extra = ", symmetric=True" if self._symmetric else ""
        return (
            f"JointDensity(names={self._names!r}, bins={self._bins}, "
            f"observations={self._data.shape[0]}{extra})"
        )


def _restore(
    names: list[str], data: np.ndarray, settings: Settings, bins: int, symmetric: bool, method: str
) -> JointDensity:
    # Pickles of earlier versions hold no fits: the model is fitted again.
    return _fit_models(names, data, settings, bins, symmetric, method, None)


def model_state(model: _core.JointModel) -> dict[str, Any]:
    """Everything a fitted core model is rebuilt from, as plain values."""
    cells = [model.cells(k) for k in range(1, model.variable_count)]
    return {
        "rows": int(model.row_count),
        "fits": [model.fit(i).__getstate__() for i in range(model.fit_count)],
        "fit_variable": np.array(model.fit_variable),
        "fit_level": np.array(model.fit_level),
        "fit_cell": np.array(model.fit_cell),
        "fit_rows": np.array(model.fit_rows),
        "bin_edges": [np.array(edges) for edges in model.bin_edges],
        "cell_rows": [np.array(rows) for rows, _, _, _ in cells],
        "cell_status": [list(status) for _, status, _, _ in cells],
        "cell_fit": [np.array(fit) for _, _, fit, _ in cells],
        "cell_level": [np.array(level) for _, _, _, level in cells],
    }


def model_from_state(state: dict[str, Any], bins: int) -> _core.JointModel:
    """The core model `state` (from :func:`model_state`) describes; runs no fit.

    Raises ValueError or TypeError when the parts do not make a model.
    """
    fits = [_core.FittedDensity.from_state(fit) for fit in state["fits"]]
    return _core.JointModel.from_state(
        bins,
        state["rows"],
        fits,
        state["fit_variable"],
        state["fit_level"],
        state["fit_cell"],
        state["fit_rows"],
        state["bin_edges"],
        state["cell_rows"],
        state["cell_status"],
        state["cell_fit"],
        state["cell_level"],
    )


def _rebuild(
    names: list[str],
    data: np.ndarray,
    settings: Settings,
    bins: int,
    symmetric: bool,
    method: str,
    states: list[dict[str, Any]],
) -> JointDensity:
    models = [model_from_state(state, bins) for state in states]
    check_models(models, data, bins, symmetric)
    return JointDensity(names, data, settings, bins, symmetric, method, models)


def check_models(
    models: list[_core.JointModel], data: np.ndarray, bins: int, symmetric: bool
) -> None:
    """Refuse rebuilt models that do not belong to the observations they came with."""
    rows, columns = data.shape
    if len(models) != (2 if symmetric else 1):
        raise ValueError(
            f"a model with symmetric={symmetric} needs {2 if symmetric else 1} fitted "
            f"order(s), got {len(models)}"
        )
    for model in models:
        if (model.variable_count, model.bin_count, model.row_count) != (columns, bins, rows):
            raise ValueError(
                f"a fitted order has {model.variable_count} variables, {model.bin_count} bins "
                f"and {model.row_count} rows; the model has {columns}, {bins} and {rows}"
            )


def _digits(cell: int, length: int, base: int) -> tuple[int, ...]:
    """The bins of a cell number, first variable first (it varies slowest)."""
    digits = []
    for _ in range(length):
        cell, digit = divmod(cell, base)
        digits.append(digit)
    return tuple(reversed(digits))


def _apply(function: Callable[[np.ndarray], np.ndarray], x: Any, name: str) -> Any:
    values = np.ascontiguousarray(as_real_array(x, name))
    result = function(values)
    return float(np.asarray(result).reshape(())) if np.ndim(x) == 0 else result


def _reshaped(values: np.ndarray, shape: tuple[int, ...] | None) -> Any:
    return float(values[0]) if shape is None else values.reshape(shape)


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
) -> JointDensity:
    """Fit the continuous joint model of the columns of `matrix` (n, d >= 2)."""
    threads = check_workers(workers)
    executor = check_executor(executor)
    settings = check_settings(settings)
    rows, columns = matrix.shape
    if rows < MINIMUM_VALUES:
        raise ValueError(
            f"data must have at least {MINIMUM_VALUES} rows (observations), got {rows}"
        )
    for v, name in enumerate(names):
        check_column(matrix[:, v], f"data column {name!r}")
    count = check_bins(bins, rows, columns)
    method = check_method(method)
    if not isinstance(symmetric, bool):
        raise TypeError(f"symmetric must be a bool, got {type(symmetric).__name__}")
    if symmetric and columns != 2:
        raise ValueError(f"symmetric=True needs exactly two variables, got {columns}")
    if not (isinstance(progress, bool) or callable(progress)):
        raise TypeError(
            f"progress must be a bool or a callable(done, total), got {type(progress).__name__}"
        )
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
    return JointDensity(names, matrix, settings, bins, symmetric, method, models)
