"""The density of one sample: fit it and evaluate, invert and sample from it."""

from __future__ import annotations

import dataclasses
import numbers
import os
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np

from .. import _core
from ..foundation import centring as _centring
from ..foundation.inputs import ArrayLike, FloatOrArray, as_real_array, series_name
from ..univariate.distribution import DistributionMethods
from ..foundation.settings import Settings, check_settings
from ..foundation.messages import FitWarning, warn_core_messages

__all__ = ["Density", "FitDiagnostics", "fit"]

# The boundary rule of the core reads the fifth value from either end, and the
# quartiles of the outlier fence need as many.
MINIMUM_VALUES = 5

# The core counts grid cells in 32-bit signed integers.
_MAX_GRID_CELLS = 2**31 - 1

METHODS = ("refit", "fast", "search")
DEFAULT_METHOD = "refit"

# A search fit whose density integrates this far from 1 is reported: an
# ordinary fit is within a few thousandths (the plot grid's left-point sum),
# heavily tied data miss by far more.
_MASS_TOLERANCE = 0.05


@dataclasses.dataclass(frozen=True)
class FitDiagnostics:
    """How the search for a density went.

    Attributes
    ----------
    values_kept : int
        Sample values inside the outlier fence; the fit used these.
    values_dropped : int
        Sample values outside the fence (further than ``outlier_factor``
        interquartile ranges from the quartiles), ignored by the fit.
    multipliers : int
        Number of Lagrange multipliers (Chebyshev terms) of the fitted density.
    score : float
        QZ score of the whole kept sample under the fitted density, at the
        search's last check; 0 is a perfect fit, more negative is worse.
    threshold : float
        Score the fit had to exceed, set by ``Settings.minimum_confidence``.
    outcome : str
        ``"passed"`` (the score exceeded the threshold), ``"multiplier limit"``
        (``max_multipliers`` reached first), ``"stagnated"`` (adding
        multipliers stopped improving the fit) or ``"sample failed"`` (the
        scored points passed but the whole sample did not).
    passed : bool
        True when the outcome is ``"passed"``. A fit that did not pass is still
        the best the search found, and usable.
    trials : int
        Number of trial densities the search evaluated (0 for ``"fast"``).
    dropped_range : tuple of float or None
        ``(smallest, largest)`` of the values the outlier fence dropped; None
        when it dropped none.
    method : str
        The fitting method: ``"refit"``, ``"fast"`` or ``"search"``.
    newton_steps : int
        Newton steps of the likelihood maximisation (0 for ``"search"``); for
        ``"fast"`` summed over the numbers of terms it tried.
    guard_acted : bool
        True when the likelihood maximum failed the QZ test that the search
        passed, and an earlier Newton iterate (or the search's own
        multipliers) was kept instead.
    warped : bool
        True when the sample had heavy tails (more than 0.1 % of it beyond
        seven interquartile ranges from the quartiles) and was fitted on the
        axis ``asinh((x - median) / scale)``, so that its tails are kept
        rather than dropped as outliers. Never for ``"search"``.
    """

    values_kept: int
    values_dropped: int
    multipliers: int
    score: float
    threshold: float
    outcome: str
    passed: bool
    trials: int
    dropped_range: tuple[float, float] | None = None
    method: str = "search"
    newton_steps: int = 0
    guard_acted: bool = False
    warped: bool = False


class Density(DistributionMethods):
    """A density fitted to one sample.

    Made by :func:`fit`; not meant to be constructed directly. The density is
    ``exp`` of a Chebyshev series on its support and 0 outside (of
    ``asinh((x - median) / scale)`` for a warped heavy-tailed sample, see
    :class:`FitDiagnostics`).

    For the methods ``"refit"`` and ``"fast"`` the density is normalised by
    accurate quadrature: :meth:`cdf` is the integral of :meth:`pdf` from the
    lower end of the support (to 1e-10 or better), and :meth:`ppf` inverts it.
    For ``"search"`` the numbers are those of ``_ostrel._getpdf``: the density
    is normalised by a left-point sum over the fit's plot grid and the
    cumulative distribution is the integral of the density held constant on
    each grid interval, so it agrees with :meth:`pdf` only up to the grid's
    resolution. In every case :meth:`cdf`, :meth:`ppf` and :meth:`rvs` use the
    same function and agree with each other exactly.

    Beyond these it has the methods of a frozen ``scipy.stats`` distribution
    (``sf``, ``isf``, ``logcdf``, ``logsf``, ``mean``, ``var``, ``std``,
    ``median``, ``interval``, ``entropy``, ``moment``, ``expect``; calling it
    is :meth:`pdf`), with SciPy's conventions: arrays broadcast, a scalar
    gives a float, probabilities outside [0, 1] give NaN. Moments, entropy and
    expectations are quadratures of the fitted density over its support
    (relative accuracy about 1e-10).

    It pickles and deep-copies, and :meth:`save` writes it to a portable
    file that :func:`ostrel.load` reads back; every round trip gives the same
    numbers bit for bit.

    Attributes
    ----------
    support : tuple of float
        ``(lower, upper)``: the interval on which the density is positive.
    multipliers : numpy.ndarray
        The Lagrange multipliers (a copy); entry 0 normalises the density.
    diagnostics : FitDiagnostics
        How the search went.
    sample : numpy.ndarray
        The values given to :func:`fit`, sorted, outliers included (read-only).
    settings : Settings
        The settings of the fit.
    name : str or None
        The name of the variable (a pandas Series' name), used to label plots.
    bounds : tuple of (float or None)
        The known bounds given to :func:`fit`; None for an open side.
    """

    def __init__(
        self,
        fitted: _core.FittedDensity,
        sample: np.ndarray,
        settings: Settings,
        *,
        name: str | None = None,
        bounds: tuple[float | None, float | None] = (None, None),
    ):
        self._fitted = fitted
        self._settings = settings
        self._sample = np.sort(sample)
        self._sample.flags.writeable = False
        self._name = name
        self._bounds = (bounds[0], bounds[1])
        self._support = (float(fitted.left_boundary), float(fitted.right_boundary))
        lower, upper = self._support
        outside = self._sample[(self._sample < lower) | (self._sample > upper)]
        dropped_range = (float(outside[0]), float(outside[-1])) if outside.size else None
        self._diagnostics = FitDiagnostics(
            values_kept=int(fitted.values_kept),
            values_dropped=int(fitted.values_dropped),
            multipliers=len(fitted.multipliers),
            score=float(fitted.final_score),
            threshold=float(fitted.threshold),
            outcome=str(fitted.outcome),
            passed=fitted.outcome == "passed",
            trials=int(fitted.evaluation_count),
            dropped_range=dropped_range,
            method=str(fitted.method),
            newton_steps=int(fitted.newton_steps),
            guard_acted=bool(fitted.guard_acted),
            warped=bool(fitted.warped),
        )

    # -- evaluation -------------------------------------------------------

    def pdf(self, x: ArrayLike) -> FloatOrArray:
        """Probability density at `x`.

        Parameters
        ----------
        x : float or array_like
            Points, in data units.

        Returns
        -------
        float or numpy.ndarray
            The density, of the same shape as `x` (a float for a scalar); 0
            outside the support, NaN at NaN.
        """
        points = _as_points(x, "x")
        return _shaped(self._fitted.density(points), x)

    def logpdf(self, x: ArrayLike) -> FloatOrArray:
        """Logarithm of the probability density at `x`.

        Computed from the Chebyshev series directly, so it stays finite far in
        the tails where :meth:`pdf` underflows to 0.

        Parameters
        ----------
        x : float or array_like
            Points, in data units.

        Returns
        -------
        float or numpy.ndarray
            The log-density, of the same shape as `x`; ``-inf`` outside the
            support.
        """
        points = _as_points(x, "x")
        return _shaped(self._fitted.log_density(points), x)

    def cdf(self, x: ArrayLike) -> FloatOrArray:
        """Cumulative distribution function at `x`.

        Parameters
        ----------
        x : float or array_like
            Points, in data units.

        Returns
        -------
        float or numpy.ndarray
            Values in [0, 1] of the same shape as `x`: 0 at and below the lower
            end of the support, 1 at and above the upper end, non-decreasing in
            between. NaN at NaN.
        """
        points = _as_points(x, "x")
        values = self._fitted.cdf(points)
        return _shaped(values, x)

    def ppf(self, q: ArrayLike) -> FloatOrArray:
        """Quantile function, the inverse of :meth:`cdf`.

        Parameters
        ----------
        q : float or array_like
            Probabilities in [0, 1].

        Returns
        -------
        float or numpy.ndarray
            Quantiles of the same shape as `q`, non-decreasing in `q`:
            ``ppf(0)`` is the lower end of the support, ``ppf(1)`` the upper;
            NaN where `q` lies outside [0, 1] or is NaN, as in SciPy.
        """
        probabilities = _as_points(q, "q")
        return _shaped(self._quantiles(probabilities), q)

    def rvs(
        self,
        size: int | tuple[int, ...] | None = None,
        random_state: int | np.random.Generator | np.random.RandomState | None = None,
    ) -> FloatOrArray:
        """Draw random values from the fitted distribution.

        Uniform draws are mapped through :meth:`ppf` (inverse transform
        sampling), so the values lie in the support.

        Parameters
        ----------
        size : int or tuple of int, optional
            Output shape; None (the default) draws one float.
        random_state : int, numpy.random.Generator, numpy.random.RandomState or None, optional
            Seed or generator, passed to :func:`numpy.random.default_rng`; the
            same seed gives the same values. A generator, or a legacy
            ``RandomState``, is used (and advanced) as it is.

        Returns
        -------
        float or numpy.ndarray
            The draws.
        """
        shape = _check_size(size)
        if isinstance(random_state, np.random.RandomState):
            uniforms = random_state.random_sample(shape)
        else:
            uniforms = _check_random_state(random_state).random(shape)
        draws = self._quantiles(uniforms)
        return float(draws) if shape is None else draws

    def _quantiles(self, probabilities: np.ndarray) -> np.ndarray:
        shaped = np.asarray(probabilities, dtype=np.float64)
        flat = np.ascontiguousarray(shaped.reshape(-1))
        return self._fitted.quantile(flat).reshape(shaped.shape)

    def grid(self, K: int) -> tuple[np.ndarray, np.ndarray]:
        """The density at `K` quantile points, from this fit (nothing is refitted).

        The points are ``ppf(i / (K - 1))`` for i = 0 .. K-1, so they crowd
        where the density is high; the first is ``support[0]`` and the last
        ``support[1]`` exactly, the ends of the fitted distribution. (The
        one-variable grid of :func:`ostrel.estimate` and ``_ostrel._getpdf``
        interpolates the same quantiles on the fit's plot grid instead and
        ends at the last plot point, a little inside ``support[1]``.)

        Parameters
        ----------
        K : int
            Number of points, at least 2.

        Returns
        -------
        points, densities : numpy.ndarray
            Two arrays of `K` values: ascending points and :meth:`pdf` there.
        """
        count = check_grid(K, "K", columns=1)
        probabilities = np.linspace(0.0, 1.0, count)
        points = self._quantiles(probabilities)
        points[0], points[-1] = self._support
        return points, self._fitted.density(points)

    # -- attributes -------------------------------------------------------

    @property
    def support(self) -> tuple[float, float]:
        """``(lower, upper)``, the interval on which the density is positive."""
        return self._support

    @property
    def multipliers(self) -> np.ndarray:
        """The Lagrange multipliers of the Chebyshev series (a copy)."""
        return np.array(self._fitted.multipliers, dtype=np.float64)

    @property
    def diagnostics(self) -> FitDiagnostics:
        """How the search went, see :class:`FitDiagnostics`."""
        return self._diagnostics

    @property
    def sample(self) -> np.ndarray:
        """The fitted values, sorted, outliers included (read-only)."""
        return self._sample

    @property
    def settings(self) -> Settings:
        """The settings the density was fitted with."""
        return self._settings

    @property
    def name(self) -> str | None:
        """The variable's name (a Series' name given to :func:`fit`), or None."""
        return self._name

    @property
    def bounds(self) -> tuple[float | None, float | None]:
        """The known bounds given to :func:`fit`; None for an open side."""
        return self._bounds

    def _panel_edges(self) -> np.ndarray:
        # The fit's own panels: the plot grid of a search fit, which follows
        # the data, or the quadrature panels of a likelihood fit.
        return np.asarray(self._fitted.panel_edges, dtype=np.float64)

    # -- persistence ------------------------------------------------------

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state.pop("_quadrature_cache", None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._sample.flags.writeable = False

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the density to a file that :func:`ostrel.load` reads back.

        The file is JSON (see :mod:`ostrel.foundation.savefile` for its format): every
        double is stored exactly, so the loaded density gives the same numbers
        bit for bit; it holds no pickled code. It is written to a temporary
        file first and renamed, so an interrupted save leaves no partial file.

        Parameters
        ----------
        path : str or os.PathLike
            Where to write; conventionally ending in ``.json``.
        """
        from ..foundation.savefile import save

        save(self, path)

    # -- plots ------------------------------------------------------------

    def plot(self, ax: Any = None, **kwargs: Any) -> Any:
        """Histogram of the sample with the fitted density on top.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Axes to draw on; the current axes by default.
        **kwargs
            Passed to matplotlib: ``bins`` and ``hist_kwargs`` (a dict) go to
            the histogram, everything else (``color``, ``label``,
            ``linewidth``, ...) to the density curve.

        Returns
        -------
        matplotlib.axes.Axes
        """
        from ..plotting import plot_density

        return plot_density(self, ax=ax, **kwargs)

    def plot_diagnostics(self, ax: Any = None, **kwargs: Any) -> Any:
        """Quantile residuals of the sample under the fit, with their band.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Axes to draw on; the current axes by default.
        **kwargs
            Passed to matplotlib for the residual points (``color``, ...).

        Returns
        -------
        matplotlib.axes.Axes
        """
        from ..plotting import plot_diagnostics

        return plot_diagnostics(self, ax=ax, **kwargs)

    def __repr__(self) -> str:
        lower, upper = self._support
        d = self._diagnostics
        return (
            f"Density(n={self._sample.size}, support=({lower:.6g}, {upper:.6g}), "
            f"multipliers={d.multipliers}, outcome={d.outcome!r}, method={d.method!r})"
        )


def fit(
    sample: ArrayLike,
    settings: Settings | None = None,
    method: str = DEFAULT_METHOD,
    *,
    bounds: tuple[float | None, float | None] | None = None,
    bins: int | None = None,
    symmetric: bool = False,
    progress: Any = False,
    workers: int | None = None,
    executor: Any = None,
) -> Any:
    """Fit the density of one sample, or the joint density of several variables.

    The fit is deterministic: the same values (in any order), settings and
    method give the same density, bit for bit.

    Parameters
    ----------
    sample : array_like or pandas.DataFrame
        One variable: at least 5 finite numbers, not all equal; a list, a
        NumPy array, a pandas Series (its name labels plots) or an (n, 1)
        array. Two or more variables: an (n, d) array or a DataFrame, one
        column per variable (a DataFrame's column names are kept).
    settings : Settings, optional
        Tuning of the search; ``Settings()`` by default.
    method : {"refit", "fast", "search"}, optional
        How the Chebyshev multipliers are found, for one variable and for
        every fit of a joint model.

        - ``"refit"`` (default): the seeded random search chooses the support
          and the number of terms; the multipliers are then replaced by the
          maximum-likelihood ones for that support and number of terms
          (damped Newton steps), unless that would fail the QZ test the search
          passed. More terms are then added while each raises the
          log-likelihood by more than one nat (Akaike's criterion) and the fit
          still passes. A heavy-tailed sample is fitted on a warped axis (see
          :class:`FitDiagnostics`). Closest to the true density on most
          samples.
        - ``"fast"``: no search; the maximum-likelihood multipliers for a
          growing number of terms, stopping at the first whose QZ score passes
          at 90 % confidence. Of the settings only ``outlier_factor``,
          ``max_multipliers`` and ``max_stagnant_additions`` apply. Many
          times faster, a little less accurate.
        - ``"search"``: the search alone, exactly as ``_ostrel._getpdf`` and
          :func:`ostrel.estimate` compute it, bit for bit. Its density is
          normalised by a left-point sum over the fit's plot grid, which on
          heavily tied data (for example ``[0.0] * 99 + [1.0]``) can leave
          the density integrating to far less than 1 while the distribution
          function still ends at 1. Those numbers are kept, so that they stay
          the estimation's, and a :class:`~ostrel.FitWarning` says so; the
          other methods normalise by accurate quadrature and have no such gap.
    bounds : (lower, upper), optional
        One variable only: what is known about its range, either side None
        for open; for a positive quantity ``bounds=(0, None)``. The support
        is first chosen as without bounds (the data's range widened on each
        side by the gap to its fifth value from that end, then narrowed by
        the outlier fence); then a lower end below `lower` is raised to
        `lower` and an upper end above `upper` lowered to `upper`. So the
        density is 0 outside the bounds, and a bound far from the data
        changes nothing. ``bounds=None`` (the default) gives exactly the fit
        without bounds.
    bins : int, optional
        Several variables only: bins per conditioning variable; by default
        round(n ** (1/3)) for two variables and round(n ** (1/(d+1))) for d.
    symmetric : bool, default False
        Two variables only: average the models of both variable orders.
    progress : bool or callable, default False
        Several variables only: True shows a tqdm bar, a callable is called
        as ``progress(done, total)`` after each fit.
    workers : int, optional
        Several variables only: threads the cell fits run on, all cores
        (``os.cpu_count()``) by default; 1 fits one cell after another. The
        model is the same, bit for bit, for every number of workers.
    executor : concurrent.futures.Executor, optional
        Several variables only: run every fit of the model as a job on this
        executor instead (a Dask ``distributed.Client`` stands for its
        ``client.get_executor()``), the
        marginals first, then each level's cells; `workers` is then unused.
        The model is the same, bit for bit, as one fitted locally. For many
        single variables see :func:`ostrel.fit_many`.

    Warns
    -----
    FitWarning
        When the outlier fence dropped values (how many, what share, their
        range; also in ``diagnostics``), when the fit did not pass its
        test, and for each message of the numerical core.
        With ``method="search"``, also when the density integrates to a value
        more than 0.05 away from 1 (data too tied for a continuous density).

    Returns
    -------
    Density or JointDensity
        A :class:`Density` for one variable, a :class:`JointDensity` (the
        continuous joint model) for two or more.

    Raises
    ------
    TypeError
        If `sample` does not hold real numbers (booleans, dates, complex
        numbers and strings are refused), `settings` is not a
        :class:`Settings`, `method` is not a string or `bounds` is not a pair of
        numbers or None.
    ValueError
        If `sample` has more than two dimensions, fewer than 5 values (rows),
        NaN or infinity, or a variable with all values equal; if `bins` or
        `symmetric` is given for one variable or `bounds` for several; if the
        bounds are not finite or not ascending, or a value lies outside them; if
        `method` is not one of the three names.

    Examples
    --------
    >>> import numpy as np
    >>> import ostrel
    >>> density = ostrel.fit(np.random.default_rng(1).normal(size=500))
    >>> density.diagnostics.passed
    True
    """
    # Imported here: the joint model builds on this module.
    from ..grid.estimate import as_matrix
    from ..joint.model import fit_joint

    settings = check_settings(settings)
    method = check_method(method)
    is_table = hasattr(sample, "columns") and getattr(sample, "ndim", 0) == 2
    name = series_name(sample)
    if is_table or np.ndim(sample) == 2:
        names, matrix = as_matrix(sample, "sample")
        if matrix.shape[1] >= 2:
            if bounds is not None:
                raise ValueError("bounds apply to one variable only")
            return fit_joint(
                names, matrix, settings, bins, symmetric, method, progress, workers, executor
            )
        sample = matrix[:, 0]
        if is_table:
            name = names[0]
    if bins is not None or symmetric is not False:
        raise ValueError("bins and symmetric apply to two or more variables only")
    if workers is not None or executor is not None:
        raise ValueError(
            "workers and executor apply to two or more variables only; "
            "ostrel.fit_many fits many single variables on them"
        )
    values = as_real_array(sample, "sample")
    if values.ndim != 1:
        raise ValueError(
            "sample must be one-dimensional (n,) or two-dimensional (n, d), "
            f"got shape {values.shape}"
        )
    check_column(values, "sample")
    lower, upper = _check_bounds(bounds, values)
    parameters = settings._parameters()
    if lower is not None:
        parameters.lowerBound = lower
    if upper is not None:
        parameters.upperBound = upper
    messages: list[str] = []
    fitted = _centring.fit(values, parameters, method, messages)
    density = Density(fitted, values, settings, name=name, bounds=(lower, upper))
    # Both point the warning at the caller of fit.
    warn_core_messages(messages, stacklevel=2)
    _warn_about_fit(density, stacklevel=2)
    if method == "search":
        _warn_if_not_normalised(density)
    return density


def _check_bounds(bounds: Any, values: np.ndarray) -> tuple[float | None, float | None]:
    """The bounds as floats (None for an open side), after checking them and the values."""
    if bounds is None:
        return None, None
    if isinstance(bounds, (str, bytes)) or not isinstance(bounds, Sequence) or len(bounds) != 2:
        raise TypeError(f"bounds must be a pair (lower, upper) or None, got {bounds!r}")
    checked: list[float | None] = []
    for side, bound in zip(("lower", "upper"), bounds):
        if bound is None:
            checked.append(None)
            continue
        if isinstance(bound, bool) or not isinstance(bound, numbers.Real):
            raise TypeError(
                f"bounds: the {side} bound must be a real number or None, "
                f"got {type(bound).__name__} {bound!r}"
            )
        if not np.isfinite(bound):
            raise ValueError(
                f"bounds: the {side} bound must be finite (None leaves that side open), "
                f"got {bound!r}"
            )
        checked.append(float(bound))
    lower, upper = checked
    if lower is not None and upper is not None and not lower < upper:
        raise ValueError(f"bounds must be ascending, got lower={lower!r} >= upper={upper!r}")
    for side, bound, outside in (
        ("lower", lower, None if lower is None else values < lower),
        ("upper", upper, None if upper is None else values > upper),
    ):
        if outside is not None and outside.any():
            index = int(np.argmax(outside))
            word = "below" if side == "lower" else "above"
            raise ValueError(
                f"sample value {float(values[index])!r} at index {index} lies {word} the "
                f"{side} bound {bound!r} given in bounds ({int(outside.sum())} values do)"
            )
    return lower, upper


def _warn_about_fit(density: Density, stacklevel: int) -> None:
    d = density.diagnostics
    if d.values_dropped > 0 and d.dropped_range is not None:
        total = d.values_kept + d.values_dropped
        low, high = d.dropped_range
        warnings.warn(
            f"the outlier fence dropped {d.values_dropped} of {total} values "
            f"({d.values_dropped / total:.1%}), ranging from {low:.6g} to {high:.6g}; the "
            "density ignores them, so its tails are lighter than the sample's. Raise "
            "Settings.outlier_factor to keep them (see diagnostics.dropped_range).",
            FitWarning,
            stacklevel=stacklevel + 1,
        )
    if not d.passed:
        warnings.warn(
            f"the fit did not pass its test ({d.outcome}): QZ score "
            f"{d.score:.4g} against threshold {d.threshold:.4g} with {d.multipliers} "
            "multipliers; the density is the best one found (see diagnostics).",
            FitWarning,
            stacklevel=stacklevel + 1,
        )


def check_method(method: Any) -> str:
    """Return `method` after checking that it names a fitting method."""
    if not isinstance(method, str):
        raise TypeError(f"method must be a str, got {type(method).__name__} {method!r}")
    if method not in METHODS:
        names = ", ".join(repr(name) for name in METHODS)
        raise ValueError(f"method must be one of {names}, got {method!r}")
    return method


def _warn_if_not_normalised(density: Density) -> None:
    mass = float(density._fitted.reported_mass())
    if abs(mass - 1.0) > _MASS_TOLERANCE:
        warnings.warn(
            f"the fitted density integrates to {mass:.4g} over its support, not 1, while "
            "its cdf ends at 1: the data are too tied for a continuous density "
            f"({density.sample.size} values, {np.unique(density.sample).size} distinct). "
            "method='search' keeps the estimation's numbers as they are; fit with the "
            "default method='refit' for a density normalised by quadrature",
            FitWarning,
            stacklevel=3,
        )


# -- argument checks shared with estimate ---------------------------------


def check_column(values: np.ndarray, name: str) -> None:
    """ValueError unless a 1-D sample can be fitted: enough, finite, not all equal."""
    if values.size < MINIMUM_VALUES:
        raise ValueError(
            f"{name} must have at least {MINIMUM_VALUES} values, got {values.size}"
        )
    finite = np.isfinite(values)
    if not finite.all():
        index = int(np.argmin(finite))
        raise ValueError(f"{name} must be finite, found {values[index]} at index {index}")
    if values.min() == values.max():
        raise ValueError(
            f"{name} cannot be fitted: all {values.size} values are equal "
            f"({float(values[0])!r}), so there is no spread to estimate a density from"
        )


def check_grid(value: Any, name: str, columns: int) -> int:
    """Return the grid size `value` as an int, after checking it."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__} {value!r}")
    count = int(value)
    if count < 2:
        raise ValueError(f"{name} must be at least 2, got {count}")
    if count**columns > _MAX_GRID_CELLS:
        raise ValueError(
            f"{name}={count} with {columns} variables gives {count}**{columns} grid cells, "
            f"more than the {_MAX_GRID_CELLS} supported"
        )
    return count


def _as_points(x: Any, name: str) -> np.ndarray:
    points = as_real_array(x, name)
    return np.ascontiguousarray(points)


def _shaped(values: np.ndarray, like: Any) -> FloatOrArray:
    # Scalars in, floats out, as for NumPy's and SciPy's distributions.
    if np.ndim(like) == 0:
        return float(np.asarray(values).reshape(()))
    return values


def _check_size(size: Any) -> tuple[int, ...] | None:
    if size is None:
        return None
    dims = (size,) if isinstance(size, numbers.Integral) else size
    try:
        shape = tuple(dims)
    except TypeError:
        raise TypeError(
            f"size must be None, an int or a tuple of ints, got {type(size).__name__}"
        ) from None
    for dim in shape:
        if isinstance(dim, bool) or not isinstance(dim, numbers.Integral):
            raise TypeError(f"size must be None, an int or a tuple of ints, got {size!r}")
        if dim < 0:
            raise ValueError(f"size must not be negative, got {size!r}")
    return tuple(int(dim) for dim in shape)


def _check_random_state(random_state: Any) -> np.random.Generator:
    accepted = (np.random.Generator, np.random.BitGenerator, np.random.SeedSequence)
    if random_state is None or isinstance(random_state, accepted):
        return np.random.default_rng(random_state)
    if isinstance(random_state, bool) or not isinstance(random_state, numbers.Integral):
        raise TypeError(
            "random_state must be None, an int seed, a numpy.random.Generator or a "
            "numpy.random.RandomState, "
            f"got {type(random_state).__name__}"
        )
    if random_state < 0:
        raise ValueError(f"random_state must be a non-negative seed, got {random_state}")
    return np.random.default_rng(int(random_state))
