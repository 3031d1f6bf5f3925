"""The joint density of several variables as a continuous model: evaluate, condition, sample it."""

from __future__ import annotations

import functools
import math
import numbers
import os
from typing import Any, TypeAlias, cast

import numpy as np

from ..foundation.checks import check_flag, check_random_state, check_size
from ..foundation.inputs import ArrayLike, FloatOrArray, as_real_array
from ..foundation.savefile import (
    DataSummary,
    KeptObservations,
    without_data,
    write_file,
)
from ..foundation.settings import Settings
from ..univariate.density import Density
from .binned import BinnedModel
from .conditional import ConditionalDensity
from .diagnostics import JointDiagnostics
from .mesh import check_resolution, evaluate_on_box, mesh_box, reshaped
from .series import (
    SeriesConditionalDensity,
    SeriesDiagnostics,
    SeriesModel,
    SeriesReverseConditional,
)
from .state import FIT_REPORT_VERSION, model_content

__all__ = ["Conditional", "JointDensity"]

# What JointDensity.conditional gives: for model="series" the last variable's
# conditional, or with two variables the first's; for "binned" a mixture.
Conditional: TypeAlias = (
    SeriesConditionalDensity | SeriesReverseConditional | ConditionalDensity
)

# The fitted state behind each kind of joint model.
_MODELS: dict[str, Any] = {"series": SeriesModel, "binned": BinnedModel}


class JointDensity(KeptObservations):
    """The joint density of d >= 2 variables as a continuous model.

    Made by :func:`ostrel.fit` from data with two or more columns. With
    ``model="series"`` (the default) each variable keeps its own fitted
    density f_k, exactly as :func:`ostrel.fit` of its column gives it, and
    the dependence is carried by smooth factors

        f(x) = f_0(x_0) f_1(x_1) ... f_(d-1)(x_(d-1))
               * c_1(t_1 | t_0) * ... * c_(d-1)(t_(d-1) | t_0 ... t_(d-2)),

    where t_k maps x_k onto [-1, 1] (through its margin's probability on a
    normal scale, or affinely, whichever fits better) and c_k is a series in
    t_k whose multipliers are polynomials in the earlier coordinates,
    normalised at every value of them. With ``model="binned"`` each later
    variable is instead fitted in equal-probability bins of the earlier ones
    and neighbouring bins' fits are mixed.

    Either way the model integrates to one, its first marginal is the first
    variable's own fit (for ``symmetric=False``), and it is evaluated and
    sampled exactly.

    Attributes
    ----------
    names : list of str
        Variable names: the DataFrame's column names, else ``"x0"``, ``"x1"``, ...
    model : str
        ``"series"`` or ``"binned"``.
    method : str
        How each fit was made.
    data : numpy.ndarray
        The observations, shape (n, d), read-only.
    has_data : bool
        False for a model loaded from a file saved with
        ``include_data=False``, which has no :attr:`data`.
    rows : int
        n, the number of observations.
    settings : Settings
        The settings of every fit.
    bins : int or None
        ``model="binned"``: K, the bins per conditioning variable; else None.
    symmetric : bool
        ``model="binned"``: whether the density averages both variable
        orders (two variables); else False.

    Examples
    --------
    >>> import numpy as np
    >>> import ostrel
    >>> rng = np.random.default_rng(5)
    >>> x = rng.normal(size=2000)
    >>> joint = ostrel.fit(np.column_stack([x, x + rng.normal(size=2000)]))
    >>> joint.model, [factor.degree for factor in joint.diagnostics.factors]
    ('series', [2])
    >>> given = joint.conditional([1.0])
    >>> round(float(given.cdf(given.ppf(0.3))), 9)
    0.3
    >>> joint.rvs(3, random_state=0).shape
    (3, 2)
    """

    _noun = "model"

    def __init__(
        self,
        names: list[str],
        data: np.ndarray | None,
        settings: Settings,
        method: str,
        fitted: SeriesModel | BinnedModel,
        summary: DataSummary | None = None,
    ):
        self._names = list(names)
        # None for a model loaded from a file saved without its observations;
        # `summary` then holds what the model needs of them.
        self._data = data
        if data is None:
            if summary is None:
                raise ValueError("a model without its observations needs their summary")
        else:
            self._data.flags.writeable = False
        self._summary = summary
        self._settings = settings
        self._method = method
        self._fitted = fitted

    # -- attributes -------------------------------------------------------

    @property
    def names(self) -> list[str]:
        """Variable names, one per column."""
        return list(self._names)

    @property
    def model(self) -> str:
        """``"series"`` or ``"binned"``: which joint model this is."""
        return self._fitted.kind

    @property
    def method(self) -> str:
        """How each fit was made."""
        return self._method

    @property
    def weights(self) -> np.ndarray | None:
        """The rows' weights of a weighted fit, one per row of :attr:`data`
        (read-only; rows of weight 0 are not kept), or None.

        Raises
        ------
        ValueError
            For a weighted model loaded from a file saved with
            ``include_data=False``.
        """
        if self._data is None and self._summary.effective_sizes is not None:
            raise ValueError(without_data("model", "each row's weight"))
        return getattr(self._fitted, "weights", None)

    def _data_summary(self) -> DataSummary:
        """What is kept of the observations when the model is saved without them."""
        if self._summary is not None:
            return self._summary
        weighted = self.weights is not None
        return DataSummary(
            rows=self.rows, lowest=self._data.min(axis=0), highest=self._data.max(axis=0),
            dropped_ranges=[m.diagnostics.dropped_range for m in self.marginals],
            effective_sizes=np.array([m.effective_size for m in self.marginals])
            if weighted else None,
        )

    @property
    def settings(self) -> Settings:
        """The settings of every fit."""
        return self._settings

    @property
    def dims(self) -> int:
        """d, the number of variables."""
        return len(self._names)

    @property
    def bins(self) -> int | None:
        """Bins per conditioning variable of ``model="binned"``; None for ``"series"``."""
        return self._fitted.bins if isinstance(self._fitted, BinnedModel) else None

    @property
    def symmetric(self) -> bool:
        """True when the density is the average of both variable orders (``model="binned"``)."""
        return isinstance(self._fitted, BinnedModel) and self._fitted.symmetric

    @property
    def bin_edges(self) -> list[np.ndarray]:
        """``model="binned"``: the K + 1 bin edges of each variable, from its marginal fit.

        Raises
        ------
        AttributeError
            For ``model="series"``, which has no bins.
        """
        if not isinstance(self._fitted, BinnedModel):
            raise AttributeError("bin_edges belong to model='binned'; this model is 'series'")
        return self._fitted.bin_edges()

    @functools.cached_property
    def marginals(self) -> list[Density]:
        """Each variable's own fitted density, as :func:`ostrel.fit` of its column gives it.

        The first is also the model's marginal of the first variable (for
        ``symmetric=False``).
        """
        if self._data is None:
            columns = [None] * self.dims
            summaries = [self._summary.column(v) for v in range(self.dims)]
        else:
            columns = [self._data[:, v] for v in range(self.dims)]
            summaries = [None] * self.dims
        return self._fitted.marginals(columns, summaries, self._settings, self._names)

    @property
    def support(self) -> list[tuple[float, float]]:
        """For each variable an interval outside which the density is 0.

        ``model="series"``: each variable's own support. ``model="binned"``:
        the smallest interval holding every one of the variable's fits.
        """
        if isinstance(self._fitted, BinnedModel):
            return self._fitted.support(cast(JointDiagnostics, self.diagnostics))
        return self._fitted.support(self.marginals)

    @functools.cached_property
    def diagnostics(self) -> SeriesDiagnostics | JointDiagnostics:
        """How the fits went.

        ``model="series"``: a :class:`~ostrel.joint.series.SeriesDiagnostics`,
        with per factor its degree, coordinate, AIC, Newton steps and the
        quadrature guard's refinements. ``model="binned"``: a
        :class:`~ostrel.joint.diagnostics.JointDiagnostics` with every cell
        fit and the cells that fell back to coarser fits.
        """
        if isinstance(self._fitted, BinnedModel):
            return self._fitted.diagnostics()
        return self._fitted.diagnostics(self.marginals)

    # -- evaluation -------------------------------------------------------

    def pdf(self, points: ArrayLike) -> FloatOrArray:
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
            point); 0 outside the support, NaN at a NaN coordinate.
        """
        flat, shape = self._points(points)
        return reshaped(self._fitted.density(flat), shape)

    def logpdf(self, points: ArrayLike) -> FloatOrArray:
        """Logarithm of :meth:`pdf`, summed from the fits' log-densities.

        It stays finite in the tails where :meth:`pdf` underflows to 0;
        ``-inf`` outside the support.
        """
        flat, shape = self._points(points)
        return reshaped(self._fitted.log_density(flat), shape)

    def cdf(self, points: ArrayLike) -> FloatOrArray:
        """Joint distribution function P(X_0 <= x_0, ..., X_(d-1) <= x_(d-1)).

        ``model="series"`` with two or three variables: by Gauss-Legendre
        quadrature in the earlier variables' probabilities (panels halving
        towards the tails), accurate to about 1e-7. A point costs a few
        milliseconds with two variables and about half a second with three.
        Variables at or above the end of their support drop out exactly, so
        ``cdf([x, inf])`` is the first variable's own distribution function.

        Parameters
        ----------
        points : array_like or pandas.DataFrame
            As for :meth:`pdf`.

        Returns
        -------
        float or numpy.ndarray
            In [0, 1], of shape ``points.shape[:-1]``; NaN at a NaN coordinate.

        Raises
        ------
        ValueError
            For ``model="binned"`` or more than three variables.
        """
        if not isinstance(self._fitted, SeriesModel) or self.dims > 3:
            raise ValueError(
                "cdf is available for model='series' with two or three variables; this model "
                f"is {self.model!r} with {self.dims}"
            )
        flat, shape = self._points(points, infinite=True)
        return reshaped(self._fitted.cumulative(flat), shape)

    def conditional(self, values: ArrayLike, of: int | str | None = None) -> Conditional:
        """The distribution of one variable given the others.

        Parameters
        ----------
        values : array_like
            The d - 1 values of the other variables, in column order.
        of : int or str, optional
            The variable whose distribution is wanted, by index or name: the
            last by default. With two variables and ``model="series"`` it may
            also be the first, whose conditional the model gives by
            integrating the joint density along the given second value.

        Returns
        -------
        distribution
            With ``pdf``, ``logpdf``, ``cdf``, ``ppf`` and ``rvs``; for
            ``model="series"`` also the statistics of a frozen
            ``scipy.stats`` distribution (``mean``, ``var``, ``std``, ``sf``,
            ``interval``, ``median``, ...). For ``model="binned"`` a
            :class:`~ostrel.joint.conditional.ConditionalDensity`, a mixture
            of cell fits.

        Raises
        ------
        ValueError
            If `values` does not hold d - 1 finite numbers, `of` names no
            variable or one the model cannot condition, or for a symmetric
            model (whose conditional is not a mixture of cell fits).
        """
        target = self.dims - 1 if of is None else self._variable_index(of)
        given = as_real_array(values, "values").reshape(-1)
        if given.size != self.dims - 1:
            raise ValueError(
                f"values must hold {self.dims - 1} value(s), one per variable other than "
                f"{self._names[target]!r}, got {given.size}"
            )
        if not np.all(np.isfinite(given)):
            raise ValueError(f"values must be finite, got {given.tolist()}")
        given = np.array(given, dtype=np.float64)
        return self._fitted.conditional(given, target, self._names, self._settings, self)

    def rvs(
        self,
        size: int | tuple[int, ...] | None = None,
        random_state: int | np.random.Generator | None = None,
    ) -> np.ndarray:
        """Draw points exactly from the model.

        The first variable is drawn by its quantile function, each next one
        from its distribution given the values drawn before it. All uniforms
        come from ``numpy.random.default_rng(random_state)``, so a seed fixes
        the draws.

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
        draws = self._fitted.draw(rng, count)
        return draws[0] if shape is None else draws.reshape(*shape, self.dims)

    def evaluate(self, resolution: int | None = None) -> tuple[list[np.ndarray], np.ndarray]:
        """The density on a regular mesh over the data and the fitted mass.

        Each variable's axis runs over its observations and beyond them to
        its own fit's 0.001 and 0.999 quantiles, so the mesh holds the mass
        the model puts outside the data's box too.

        Parameters
        ----------
        resolution : int, optional
            Points per variable, at least 2; by default 50 for two variables,
            20 for three, 10 for four and 6 for more.

        Returns
        -------
        axes : list of numpy.ndarray
            For each variable `resolution` equally spaced values from the
            smaller of its smallest observation and its 0.001 quantile to the
            larger of its largest observation and its 0.999 quantile.
        values : numpy.ndarray
            Shape ``(resolution,) * d``: ``values[i, j, ...]`` is the density at
            ``(axes[0][i], axes[1][j], ...)``.
        """
        count = check_resolution(resolution, self.dims)
        summary = self._data_summary() if self._data is None else None
        lowest = self._data.min(axis=0) if summary is None else summary.lowest
        highest = self._data.max(axis=0) if summary is None else summary.highest
        low, high = mesh_box(self.marginals, lowest, highest)
        return evaluate_on_box(self.pdf, low, high, count)

    def plot(
        self, ax: Any = None, resolution: int | None = None, *, points: bool = True,
        **kwargs: Any,
    ) -> Any:
        """Draw the density.

        Two variables: filled contours on the mesh of :meth:`evaluate` with
        the observations on top. Three or more: a corner plot; below the
        diagonal the model's pairwise marginal densities, integrated over the
        other variables on the mesh, with the observations on top; on the
        diagonal each variable's own fitted density with its histogram.

        Parameters
        ----------
        ax : matplotlib.axes.Axes or (d, d) array of Axes, optional
            Where to draw; the current Axes (two variables) or a new figure.
        resolution : int, optional
            Mesh points per variable, as for :meth:`evaluate`.
        points : bool, default True
            Draw the observations (and, on a corner plot's diagonal, their
            histograms); False draws the model alone, as a model saved with
            ``include_data=False`` must be drawn.
        **kwargs
            Passed to ``Axes.contourf`` (``cmap``, ``levels``, ``alpha``,
            ``norm``, ...).

        Returns
        -------
        matplotlib.axes.Axes or numpy.ndarray of Axes

        Raises
        ------
        ValueError
            With ``points=True`` for a model saved without its observations.
        """
        from ..plotting import plot_model

        return plot_model(self, ax=ax, resolution=resolution, points=points, **kwargs)

    # -- helpers ----------------------------------------------------------

    def _variable_index(self, of: Any) -> int:
        if isinstance(of, str):
            if of not in self._names:
                raise ValueError(f"of={of!r} is not a variable; the variables are {self._names}")
            return self._names.index(of)
        if isinstance(of, bool) or not isinstance(of, numbers.Integral):
            raise TypeError(f"of must be a variable's index or name, got {type(of).__name__}")
        index = int(of)
        if not -self.dims <= index < self.dims:
            raise ValueError(f"of={index} is not a variable of {self.dims}")
        return index % self.dims

    def _points(
        self, points: Any, infinite: bool = False
    ) -> tuple[np.ndarray, tuple[int, ...] | None]:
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
        if infinite:
            # A distribution function is defined at +-inf: there it is the
            # value at the far end of the support.
            lows = np.array([low for low, _ in self.support])
            highs = np.array([high for _, high in self.support])
            flat = np.where(flat == np.inf, highs, np.where(flat == -np.inf, lows, flat))
        return flat, shape

    def save(self, path: str | os.PathLike[str], include_data: bool = True) -> None:
        """Write the model to a file that :func:`ostrel.load` reads back.

        Portable JSON holding every fit of the model (margins and factors, or
        fits and cell tables) and the observations (every double exactly),
        the settings and method; loading rebuilds the model without fitting,
        to the same numbers bit for bit. Written atomically.

        Parameters
        ----------
        path : str or os.PathLike
            Where to write; conventionally ending in ``.json``.
        include_data : bool, default True
            False leaves the observations out, keeping only their count and
            each variable's range: the file's size no longer grows with the
            data (a model of a million rows in two variables takes tens of
            kilobytes, not about 50 MB). The loaded model evaluates,
            conditions and samples the same, bit for bit; :attr:`data` and
            plots that draw the observations say they are missing.
        """
        content = model_content(self, check_flag(include_data, "include_data"))
        reported = any("fit" in factor for factor in content.get("factors", []))
        write_file(path, "JointDensity", content, needs=FIT_REPORT_VERSION if reported else 0)

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # The fitted state travels, so that unpickling rebuilds the model
        # without fitting anything.
        data = None if self._data is None else np.array(self._data)
        return (
            _rebuild,
            (self._names, data, self._settings, self._method, self.model,
             self._fitted.state(), self._summary),
        )

    def __repr__(self) -> str:
        rows = self.rows
        if isinstance(self._fitted, SeriesModel):
            return (
                f"JointDensity(names={self._names!r}, model='series', observations={rows}, "
                f"degrees={self._fitted.degrees()})"
            )
        extra = ", symmetric=True" if self.symmetric else ""
        return (
            f"JointDensity(names={self._names!r}, model='binned', bins={self.bins}, "
            f"observations={rows}{extra})"
        )


def _rebuild(
    names: list[str], data: np.ndarray | None, settings: Settings, method: str, model: str,
    state: tuple[Any, ...], summary: DataSummary | None = None,
) -> JointDensity:
    shape = data.shape if data is not None else (summary.rows, len(names))
    fitted = _MODELS[model].from_state(state, shape)
    return JointDensity(names, data, settings, method, fitted, summary)
