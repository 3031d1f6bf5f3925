"""The fitted density of one variable: evaluate, invert and sample it, and its diagnostics."""

from __future__ import annotations

import dataclasses
import os
from typing import Any

import numpy as np

from .. import _core
from ..foundation.checks import check_flag, check_grid, check_random_state, check_size
from ..foundation.weights import effective_size
from ..foundation.inputs import ArrayLike, FloatOrArray, as_real_array
from ..foundation.messages import warn_renamed
from ..foundation.savefile import DataSummary, without_data, write_file
from ..foundation.settings import Settings
from .distribution import DistributionMethods, shaped
from .state import density_content

__all__ = ["Density", "FitDiagnostics"]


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
    terms : int
        Number of Chebyshev terms (Lagrange multipliers) of the fitted density
        (for a small sample's ``"direct"`` fit, a mixture of series, those of
        each of its components); ``len(density.multipliers)``.
    multipliers : int
        Deprecated alias of `terms`: the density's own ``multipliers`` are
        the coefficients, this was their count.
    score : float
        QZ score of the whole kept sample under the fitted density, at the
        search's last check; 0 is a perfect fit, more negative is worse. For
        ``"direct"`` the score of the result, of all kept values up to 262,144
        of them and beyond that of about that many chosen by a hash of their
        bits (so that the order of the values never matters).
    threshold : float
        Score the fit had to exceed, set by ``Settings.minimum_confidence``;
        for ``"direct"`` the fixed level that correct densities fall below
        about once in a hundred samples.
    outcome : str
        ``"passed"`` (the score exceeded the threshold), ``"multiplier limit"``
        (``max_multipliers`` reached first), ``"stagnated"`` (adding
        multipliers stopped improving the fit), ``"sample failed"`` (the
        scored points passed but the whole sample did not) or, for
        ``"direct"``, ``"below threshold"`` (the check of the result failed).
    passed : bool
        True when the outcome is ``"passed"``. A fit that did not pass is still
        the best the search found, and usable.
    trials : int
        Number of trial densities the search evaluated (0 for ``"fast"`` and
        ``"direct"``).
    dropped_range : tuple of float or None
        ``(smallest, largest)`` of the values the outlier fence dropped; None
        when it dropped none.
    method : str
        The fitting method: ``"direct"``, ``"refit"``, ``"fast"`` or
        ``"search"``.
    newton_steps : int
        Newton steps of the likelihood maximisation (0 for ``"search"``); for
        ``"fast"`` and ``"direct"`` summed over the numbers of terms tried.
    guard_acted : bool
        True when the likelihood maximum failed the QZ test that the search
        passed, and an earlier Newton iterate (or the search's own
        multipliers) was kept instead.
    warped : bool
        True when the sample had heavy tails (more than 0.1 % of it beyond
        seven interquartile ranges from the quartiles) and was fitted on the
        axis ``asinh((x - median) / scale)``, so that its tails are kept
        rather than dropped as outliers; against a known bound that the
        sample piles up on, ``asinh((x - bound) / scale)`` with the distance
        from the bound to the median as scale. Never for ``"search"``.
    rounding_step : float or None
        For ``"direct"``, the step the values were found rounded to (at least
        half of them repeat a value, and the gaps between distinct values are
        whole multiples of one step); the fit then makes each observed
        interval ``[v - step / 2, v + step / 2]`` as likely as it can, rather
        than the tied values themselves. None when the values are not rounded
        or for the other methods.
    """

    values_kept: int
    values_dropped: int
    terms: int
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
    rounding_step: float | None = None

    @property
    def multipliers(self) -> int:
        """Deprecated: the count of terms, now :attr:`terms`."""
        warn_renamed("FitDiagnostics.multipliers", "FitDiagnostics.terms")
        return self.terms

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Pickles from before the rename hold the count as "multipliers".
        state = dict(state)
        if "multipliers" in state:
            state["terms"] = state.pop("multipliers")
        self.__dict__.update(state)


class Density(DistributionMethods):
    """A density fitted to one sample.

    Made by :func:`fit`; not meant to be constructed directly. The density is
    ``exp`` of a Chebyshev series on its support and 0 outside (of
    ``asinh((x - median) / scale)`` for a warped heavy-tailed sample, see
    :class:`FitDiagnostics`).

    For the methods ``"direct"``, ``"refit"`` and ``"fast"`` the density is normalised by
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
        sample: np.ndarray | None,
        settings: Settings,
        *,
        name: str | None = None,
        bounds: tuple[float | None, float | None] = (None, None),
        summary: DataSummary | None = None,
        weights: np.ndarray | None = None,
        sample_copy: np.ndarray | None = None,
    ):
        self._fitted = fitted
        self._settings = settings
        # The weights of a weighted fit, one per value of the sample (all
        # positive: rows of weight 0 are not kept), or None.
        self._weights = None if weights is None else np.array(weights, dtype=np.float64, copy=True)
        if self._weights is not None:
            self._weights.flags.writeable = False
        self._name = name
        self._bounds = (bounds[0], bounds[1])
        self._support = (float(fitted.left_boundary), float(fitted.right_boundary))
        self._size = int(fitted.values_kept) + int(fitted.values_dropped)
        if sample is None:
            # Loaded from a file saved without its observations: what the
            # diagnostics and plots need of them was saved instead.
            if summary is None:
                raise ValueError("a density without its sample needs the sample's summary")
            self._sample = None
            self._sample_sorted = True
            self._summary = summary
            dropped_range = summary.dropped_ranges[0]
        else:
            # A private copy, sorted in place the first time `sample` is read:
            # a fit that never looks at its values pays neither the sort nor a
            # second copy. `sample_copy` is one the core made during the fit.
            self._sample = (
                np.array(sample, dtype=np.float64, copy=True) if sample_copy is None
                else sample_copy
            )
            self._sample_sorted = False
            self._sample.flags.writeable = False
            self._summary = None
            dropped_range = self._dropped_range()
        self._diagnostics = FitDiagnostics(
            values_kept=int(fitted.values_kept),
            values_dropped=int(fitted.values_dropped),
            terms=len(fitted.multipliers),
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
            rounding_step=float(fitted.rounding_step) if fitted.rounding_step > 0.0 else None,
        )

    def _dropped_range(self) -> tuple[float, float] | None:
        if int(self._fitted.values_dropped) == 0 or self._sample is None:
            return None
        lower, upper = self._support
        outside = self._sample[(self._sample < lower) | (self._sample > upper)]
        return (float(outside.min()), float(outside.max())) if outside.size else None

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
        return shaped(self._fitted.density(points), x)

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
        return shaped(self._fitted.log_density(points), x)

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
        return shaped(values, x)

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
        return shaped(self._quantiles(probabilities), q)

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
        shape = check_size(size)
        if isinstance(random_state, np.random.RandomState):
            uniforms = random_state.random_sample(shape)
        else:
            uniforms = check_random_state(random_state).random(shape)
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
        """The fitted values, sorted, outliers included (read-only).

        For a weighted fit, the values of positive weight; :attr:`weights`
        holds their weights in the same order.

        Raises
        ------
        ValueError
            For a density loaded from a file saved with ``include_data=False``.
        """
        if self._sample is None:
            raise ValueError(without_data("density", "its sample"))
        if not self._sample_sorted and self._weights is not None:
            # Values and weights move together; ties are ordered by weight.
            order = np.lexsort((self._weights, self._sample))
            self._sample = self._sample[order]
            self._weights = self._weights[order]
            self._sample.flags.writeable = False
            self._weights.flags.writeable = False
            self._sample_sorted = True
        if not self._sample_sorted:
            try:
                self._sample.flags.writeable = True
                self._sample.sort()
            except ValueError:
                # An unpickled array may not own its memory: sort a copy.
                self._sample = np.sort(self._sample)
            self._sample.flags.writeable = False
            self._sample_sorted = True
        return self._sample

    @property
    def weights(self) -> np.ndarray | None:
        """The weights of a weighted fit, in the order of :attr:`sample`
        (read-only, as given to :func:`fit` for the rows of positive weight),
        or None for an unweighted fit.

        Raises
        ------
        ValueError
            For a weighted density loaded from a file saved with
            ``include_data=False``.
        """
        if self._weights is None:
            if self._sample is None and self._summary.effective_sizes is not None:
                raise ValueError(without_data("density", "each row's weight"))
            return None
        self.sample  # noqa: B018 -- sorts both in step
        return self._weights

    @property
    def effective_size(self) -> float:
        """Kish's effective sample size (sum w)^2 / sum w^2 of the values; their
        count for an unweighted fit."""
        if self._sample is None:
            # Saved without the weights, the fit kept their effective size.
            sizes = self._summary.effective_sizes
            return float(self._size) if sizes is None else float(sizes[0])
        weights = self.weights  # in the sample's order, so the sums are always the same
        if weights is None:
            return float(self._size)
        return effective_size(weights)

    @property
    def has_data(self) -> bool:
        """False for a density loaded from a file saved with ``include_data=False``."""
        return self._sample is not None

    def _data_summary(self) -> DataSummary:
        """What is kept of the sample when it is saved without it."""
        if self._summary is not None:
            return self._summary
        sample = self.sample
        return DataSummary(
            rows=self._size, lowest=np.array([sample[0]]), highest=np.array([sample[-1]]),
            dropped_ranges=[self._diagnostics.dropped_range],
            effective_sizes=None if self._weights is None else np.array([self.effective_size]),
        )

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
        # Pickles from before the lazy sort hold the values sorted.
        self.__dict__.setdefault("_sample_sorted", True)
        self.__dict__.setdefault("_summary", None)
        # Pickles from before weights are unweighted.
        self.__dict__.setdefault("_weights", None)
        if "_size" not in self.__dict__:
            self._size = int(self._sample.size)
        if self._sample is not None:
            self._sample.flags.writeable = False
        if self._weights is not None:
            self._weights.flags.writeable = False

    def save(self, path: str | os.PathLike[str], include_data: bool = True) -> None:
        """Write the density to a file that :func:`ostrel.load` reads back.

        The file is JSON (see :mod:`ostrel.foundation.savefile` for its format): every
        double is stored exactly, so the loaded density gives the same numbers
        bit for bit; it holds no pickled code. It is written to a temporary
        file first and renamed, so an interrupted save leaves no partial file.

        Parameters
        ----------
        path : str or os.PathLike
            Where to write; conventionally ending in ``.json``.
        include_data : bool, default True
            False leaves the sample out (a file of a few kilobytes whatever
            its size): the loaded density evaluates and samples the same, bit
            for bit, and keeps its diagnostics, but has no :attr:`sample`,
            and plots that draw the sample say so.
        """
        write_file(path, "Density", density_content(self, check_flag(include_data, "include_data")))

    # -- plots ------------------------------------------------------------

    def plot(self, ax: Any = None, **kwargs: Any) -> Any:
        """Histogram of the sample with the fitted density on top.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Axes to draw on; the current axes by default.
        **kwargs
            ``bins`` (by default a width fitted to the density's own
            roughness), ``hist`` (False: no histogram), ``view``
            (``"central"``, the default: the 0.001 to 0.999 quantiles, so
            heavy tails do not squeeze the density; ``"support"``: all of it;
            or a pair) and ``hist_kwargs`` (a dict for ``Axes.hist``), as for
            :func:`ostrel.plotting.plot_density`; everything else
            (``color``, ``label``, ``linewidth``, ...) goes to the density
            curve.

        Returns
        -------
        matplotlib.axes.Axes

        Raises
        ------
        ValueError
            With the histogram, for a density saved without its sample.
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
        unweighted = self._weights is None and (
            self._sample is not None or self._summary.effective_sizes is None)
        weighted = "" if unweighted else f", effective_size={self.effective_size:.6g}"
        return (
            f"Density(n={self._size}{weighted}, support=({lower:.6g}, {upper:.6g}), "
            f"terms={d.terms}, outcome={d.outcome!r}, method={d.method!r})"
        )


def _as_points(x: Any, name: str) -> np.ndarray:
    points = as_real_array(x, name)
    return np.ascontiguousarray(points)

