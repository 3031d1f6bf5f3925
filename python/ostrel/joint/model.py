"""The joint density of several variables as a continuous model: evaluate, condition, sample it."""

from __future__ import annotations

import collections
import functools
import math
import os
from typing import Any

import numpy as np

from .. import _core
from ..foundation.checks import check_random_state, check_size
from ..foundation.inputs import as_real_array
from ..foundation.savefile import write_file
from ..foundation.settings import Settings
from ..univariate.density import Density
from .conditional import ConditionalDensity
from .diagnostics import CellFit, JointDiagnostics, cell_bins
from .mesh import check_resolution, evaluate_on_box, reshaped
from .state import check_models, model_content, model_from_state, model_state

__all__ = ["JointDensity"]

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
                        bins=cell_bins(int(model.fit_cell[i]), level, self._bins),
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
        return reshaped(values, shape)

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
        return reshaped(values, shape)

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
        shape = check_size(size)
        rng = check_random_state(random_state)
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
        return evaluate_on_box(self.pdf, self._data, check_resolution(resolution, self.dims))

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
        write_file(path, "JointDensity", model_content(self))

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

