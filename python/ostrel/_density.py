"""The density of one sample: fit it and evaluate, invert and sample from it."""

from __future__ import annotations

import dataclasses
import numbers
from typing import Any

import numpy as np

from . import _centring, _core
from ._settings import Settings, check_settings

__all__ = ["Density", "FitDiagnostics", "fit"]

# The boundary rule of the core reads the fifth value from either end, and the
# quartiles of the outlier fence need as many.
MINIMUM_VALUES = 5

# The core counts grid cells in 32-bit signed integers.
_MAX_GRID_CELLS = 2**31 - 1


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
        Number of trial densities the search evaluated.
    """

    values_kept: int
    values_dropped: int
    multipliers: int
    score: float
    threshold: float
    outcome: str
    passed: bool
    trials: int


class Density:
    """A density fitted to one sample.

    Made by :func:`fit`; not meant to be constructed directly. The density is
    ``exp`` of a Chebyshev series on its support and 0 outside. Its
    cumulative distribution is the integral, over the fine plot grid of the
    fit, of the density held constant on each grid interval; :meth:`cdf`,
    :meth:`ppf` and :meth:`rvs` all use that same function, so they agree with
    each other exactly and with :meth:`pdf` up to the grid's resolution.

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
    """

    def __init__(self, fitted: _core.FittedDensity, sample: np.ndarray, settings: Settings):
        self._fitted = fitted
        self._settings = settings
        self._sample = np.sort(sample)
        self._sample.flags.writeable = False
        self._support = (float(fitted.left_boundary), float(fitted.right_boundary))
        self._diagnostics = FitDiagnostics(
            values_kept=int(fitted.values_kept),
            values_dropped=int(fitted.values_dropped),
            multipliers=len(fitted.multipliers),
            score=float(fitted.final_score),
            threshold=float(fitted.threshold),
            outcome=str(fitted.outcome),
            passed=fitted.outcome == "passed",
            trials=int(fitted.evaluation_count),
        )

    # -- evaluation -------------------------------------------------------

    def pdf(self, x: Any) -> Any:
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

    def logpdf(self, x: Any) -> Any:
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

    def cdf(self, x: Any) -> Any:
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

    def ppf(self, q: Any) -> Any:
        """Quantile function, the inverse of :meth:`cdf`.

        Parameters
        ----------
        q : float or array_like
            Probabilities in [0, 1].

        Returns
        -------
        float or numpy.ndarray
            Quantiles of the same shape as `q`, non-decreasing in `q`:
            ``ppf(0)`` is the lower end of the support, ``ppf(1)`` the upper.

        Raises
        ------
        ValueError
            If a probability lies outside [0, 1] or is NaN.
        """
        probabilities = _as_points(q, "q")
        # Written so that NaN fails the test too.
        valid = (probabilities >= 0.0) & (probabilities <= 1.0)
        if not np.all(valid):
            bad = probabilities[~valid].flat[0]
            raise ValueError(f"q must lie in [0, 1], got {bad!r}")
        return _shaped(self._quantiles(probabilities), q)

    def rvs(self, size: Any = None, random_state: Any = None) -> Any:
        """Draw random values from the fitted distribution.

        Uniform draws are mapped through :meth:`ppf` (inverse transform
        sampling), so the values lie in the support.

        Parameters
        ----------
        size : int or tuple of int, optional
            Output shape; None (the default) draws one float.
        random_state : int, numpy.random.Generator or None, optional
            Seed or generator, passed to :func:`numpy.random.default_rng`; the
            same seed gives the same values. A generator is used (and
            advanced) as it is.

        Returns
        -------
        float or numpy.ndarray
            The draws.
        """
        shape = _check_size(size)
        rng = _check_random_state(random_state)
        draws = self._quantiles(rng.random(shape))
        return float(draws) if shape is None else draws

    def _quantiles(self, probabilities: np.ndarray) -> np.ndarray:
        shaped = np.asarray(probabilities, dtype=np.float64)
        flat = np.ascontiguousarray(shaped.reshape(-1))
        return self._fitted.quantile(flat).reshape(shaped.shape)

    def grid(self, K: int) -> tuple[np.ndarray, np.ndarray]:
        """The density at `K` quantile points, as ``_ostrel._getpdf`` gives it.

        The points are the quantiles of the fitted distribution at
        probabilities 0, 1/(K-1), ..., 1, so they crowd where the density is
        high; the first and last are the ends of the support.

        Parameters
        ----------
        K : int
            Number of points, at least 2.

        Returns
        -------
        points, densities : numpy.ndarray
            Two arrays of `K` values.
        """
        count = check_grid(K, "K", columns=1)
        column = np.ascontiguousarray(self._sample, dtype=np.float64)[:, None]
        coordinates, joint = _centring.estimate(column, count, self._settings._parameters())
        return coordinates[0], joint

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

    # -- plots ------------------------------------------------------------

    def plot(self, ax: Any = None) -> Any:
        """Histogram of the sample with the fitted density on top.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Axes to draw on; the current axes by default.

        Returns
        -------
        matplotlib.axes.Axes
        """
        from ._plot import plot_density

        return plot_density(self, ax=ax)

    def plot_diagnostics(self, ax: Any = None) -> Any:
        """Quantile residuals of the sample under the fit, with their band.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Axes to draw on; the current axes by default.

        Returns
        -------
        matplotlib.axes.Axes
        """
        from ._plot import plot_diagnostics

        return plot_diagnostics(self, ax=ax)

    def __repr__(self) -> str:
        lower, upper = self._support
        d = self._diagnostics
        return (
            f"Density(n={self._sample.size}, support=({lower:.6g}, {upper:.6g}), "
            f"multipliers={d.multipliers}, outcome={d.outcome!r})"
        )


def fit(sample: Any, settings: Settings | None = None) -> Density:
    """Fit the density of one sample.

    The fit is deterministic: the same values (in any order) and settings give
    the same density, bit for bit.

    Parameters
    ----------
    sample : array_like
        At least 5 finite numbers, not all equal; a list, a NumPy array or a
        pandas Series.
    settings : Settings, optional
        Tuning of the search; ``Settings()`` by default.

    Returns
    -------
    Density

    Raises
    ------
    TypeError
        If `sample` does not hold real numbers or `settings` is not a
        :class:`Settings`.
    ValueError
        If `sample` is not one-dimensional (use :func:`ostrel.estimate` for
        several variables), has fewer than 5 values, holds NaN or infinity, or
        has all values equal.

    Examples
    --------
    >>> import numpy as np
    >>> import ostrel
    >>> density = ostrel.fit(np.random.default_rng(1).normal(size=500))
    >>> density.diagnostics.passed
    True
    """
    settings = check_settings(settings)
    values = as_real_array(sample, "sample")
    if values.ndim != 1:
        hint = (
            "; to estimate the joint density of several variables use ostrel.estimate"
            if values.ndim == 2
            else ""
        )
        raise ValueError(f"sample must be one-dimensional, got shape {values.shape}{hint}")
    check_column(values, "sample")
    parameters = settings._parameters()
    return Density(_centring.fit(values, parameters), values, settings)


# -- argument checks shared with estimate ---------------------------------


def as_real_array(data: Any, name: str) -> np.ndarray:
    """Convert `data` to a float64 array; TypeError unless it holds real numbers."""
    try:
        raw = np.asarray(data)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be an array of real numbers: {error}") from error
    # Refused rather than converted: float() would drop an imaginary part or
    # turn True into 1.0 without a word.
    if raw.dtype.kind in "biuf":
        if raw.dtype.kind == "b":
            raise TypeError(f"{name} must hold real numbers, got booleans")
        return raw.astype(np.float64, copy=False)
    if raw.dtype.kind == "O":
        try:
            return raw.astype(np.float64)
        except (TypeError, ValueError) as error:
            raise TypeError(f"{name} must hold real numbers: {error}") from error
    raise TypeError(f"{name} must hold real numbers, got dtype {raw.dtype}")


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


def _shaped(values: np.ndarray, like: Any) -> Any:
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
            "random_state must be None, an int seed or a numpy.random.Generator, "
            f"got {type(random_state).__name__}"
        )
    if random_state < 0:
        raise ValueError(f"random_state must be a non-negative seed, got {random_state}")
    return np.random.default_rng(int(random_state))
