"""The methods of a frozen scipy.stats distribution, for a fitted density.

Everything here is written in terms of the host's own ``pdf``, ``logpdf``,
``cdf``, ``ppf`` and ``support``, plus ``_panel_edges()``: the points between
which the density is smooth enough for a few Gauss–Legendre nodes per panel.
The host's representation can therefore change without touching this file.

Moments, entropy and expectations are integrals of the density over its
support. They are computed with Gauss–Legendre quadrature on panels between
consecutive points of the fit's plot grid, which is finest where the data are
dense; the density is the exponential of a polynomial in between, so the
quadrature error is far below 1e-10. Each integral is divided by the same
quadrature's integral of the density itself, so the results belong to the
fitted density normalised exactly, whatever rounding its own normalisation has.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable
from typing import Any

import numpy as np

from ..foundation.checks import check_random_state, check_size
from ..foundation.inputs import ArrayLike, FloatOrArray

__all__ = ["DistributionMethods", "gauss_legendre", "shaped"]

# Gauss–Legendre nodes per panel. The plot grid has hundreds to thousands of
# panels, each a small fraction of the support, so eight nodes (exact for
# polynomials of degree 15) leave errors near rounding.
_NODES_PER_PANEL = 8


def shaped(values: np.ndarray, like: Any) -> FloatOrArray:
    # Scalars in, floats out, as for SciPy's distributions.
    if np.ndim(like) == 0:
        return float(np.asarray(values).reshape(()))
    return values


def gauss_legendre(edges: np.ndarray, nodes_per_panel: int) -> tuple[np.ndarray, np.ndarray]:
    """Nodes and weights of a composite Gauss–Legendre rule between `edges`."""
    t, w = np.polynomial.legendre.leggauss(nodes_per_panel)
    left = edges[:-1, None]
    half = (edges[1:, None] - left) * 0.5
    nodes = left + half * (t[None, :] + 1.0)
    weights = half * w[None, :]
    return nodes.ravel(), weights.ravel()


class DistributionMethods:
    """Mixin: scipy.stats' frozen-distribution methods from pdf, cdf and ppf."""

    # Supplied by the host class.
    pdf: Callable[[Any], Any]
    logpdf: Callable[[Any], Any]
    cdf: Callable[[Any], Any]
    ppf: Callable[[Any], Any]

    @property
    def support(self) -> tuple[float, float]:  # pragma: no cover - overridden
        raise NotImplementedError

    def _panel_edges(self) -> np.ndarray:  # pragma: no cover - overridden
        raise NotImplementedError

    def _quadrature(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, float]:
        """Nodes, weights, density at the nodes and the density's integral."""
        cached = self.__dict__.get("_quadrature_cache")
        if cached is None:
            edges = np.unique(np.asarray(self._panel_edges(), dtype=np.float64))
            nodes, weights = gauss_legendre(edges, _NODES_PER_PANEL)
            density = np.asarray(self.pdf(nodes), dtype=np.float64)
            mass = math.fsum(weights * density)
            cached = (nodes, weights, density, mass)
            self.__dict__["_quadrature_cache"] = cached
        return cached

    def _integrate(self, values: np.ndarray) -> float:
        """The integral of values * density over the support, normalised."""
        _, weights, density, mass = self._quadrature()
        return math.fsum(weights * density * values) / mass

    # -- probabilities ---------------------------------------------------

    def __call__(self, x: ArrayLike) -> FloatOrArray:
        """The density at `x`, as :meth:`pdf`."""
        return self.pdf(x)

    def sf(self, x: ArrayLike) -> FloatOrArray:
        """Survival function ``1 - cdf(x)``, of the shape of `x`."""
        return shaped(1.0 - np.asarray(self.cdf(x), dtype=np.float64), x)

    def logcdf(self, x: ArrayLike) -> FloatOrArray:
        """``log(cdf(x))``: ``-inf`` at and below the lower end of the support."""
        with np.errstate(divide="ignore"):
            return shaped(np.log(np.asarray(self.cdf(x), dtype=np.float64)), x)

    def logsf(self, x: ArrayLike) -> FloatOrArray:
        """``log(sf(x))``: ``-inf`` at and above the upper end of the support."""
        with np.errstate(divide="ignore"):
            return shaped(np.log(np.asarray(self.sf(x), dtype=np.float64)), x)

    def isf(self, q: ArrayLike) -> FloatOrArray:
        """Inverse survival function ``ppf(1 - q)``; NaN for `q` outside [0, 1]."""
        probabilities = np.asarray(q, dtype=np.float64)
        return shaped(np.asarray(self.ppf(1.0 - probabilities), dtype=np.float64), q)

    def rvs(self, size: Any = None, random_state: Any = None) -> Any:
        """Draws by inverting :meth:`cdf`, from ``numpy.random.default_rng(random_state)``."""
        shape = check_size(size)
        rng = check_random_state(random_state)
        uniforms = rng.random(1 if shape is None else math.prod(shape))
        draws = np.asarray(self.ppf(uniforms))
        return float(draws[0]) if shape is None else draws.reshape(shape)

    def median(self) -> float:
        """``ppf(0.5)``."""
        return float(self.ppf(0.5))

    def interval(self, confidence: ArrayLike) -> tuple[FloatOrArray, FloatOrArray]:
        """Equal-tailed interval holding the probability `confidence`.

        Returns ``(ppf((1 - c) / 2), ppf((1 + c) / 2))``; NaN for a
        confidence outside [0, 1], as in SciPy.
        """
        c = np.asarray(confidence, dtype=np.float64)
        low = np.asarray(self.ppf((1.0 - c) * 0.5), dtype=np.float64)
        high = np.asarray(self.ppf((1.0 + c) * 0.5), dtype=np.float64)
        return shaped(low, confidence), shaped(high, confidence)

    # -- integrals -------------------------------------------------------

    def mean(self) -> float:
        """Mean of the fitted density."""
        nodes = self._quadrature()[0]
        return self._integrate(nodes)

    def var(self) -> float:
        """Variance of the fitted density."""
        nodes = self._quadrature()[0]
        return self._integrate((nodes - self.mean()) ** 2)

    def std(self) -> float:
        """Standard deviation of the fitted density."""
        return math.sqrt(self.var())

    def moment(self, order: int) -> float:
        """Non-central moment ``E[X**order]`` (as ``scipy.stats``' ``moment``).

        Raises
        ------
        TypeError
            If `order` is not an int.
        ValueError
            If `order` is negative.
        """
        if isinstance(order, bool) or not isinstance(order, numbers.Integral):
            raise TypeError(f"order must be an int, got {type(order).__name__} {order!r}")
        if order < 0:
            raise ValueError(f"order must be non-negative, got {order}")
        if order == 0:
            return 1.0
        nodes = self._quadrature()[0]
        return self._integrate(nodes ** int(order))

    def entropy(self) -> float:
        """Differential entropy ``-E[log p(X)]``, in nats."""
        nodes, weights, density, mass = self._quadrature()
        # log p from the series itself: exact where p underflows, and the
        # terms with p = 0 contribute nothing.
        log_density = np.asarray(self.logpdf(nodes), dtype=np.float64) - math.log(mass)
        terms = np.where(density > 0.0, density * log_density, 0.0)
        return -math.fsum(weights * terms) / mass

    def expect(
        self,
        func: Callable[[Any], Any] | None = None,
        lb: float | None = None,
        ub: float | None = None,
    ) -> float:
        """Expected value of ``func(X)`` over ``lb <= X <= ub``.

        As in SciPy, the integral over ``[lb, ub]`` is not divided by the
        probability of that interval.

        Parameters
        ----------
        func : callable, optional
            Called with a NumPy array of points, it should return their
            values; a function of one float also works (it is then called
            point by point). Default: the identity, so ``expect()`` is the mean.
        lb, ub : float, optional
            Limits of integration; default: the support.

        Returns
        -------
        float
        """
        if func is not None and not callable(func):
            raise TypeError(f"func must be callable or None, got {type(func).__name__}")
        lower, upper = self.support
        low = lower if lb is None else float(lb)
        high = upper if ub is None else float(ub)
        if not (low <= high):
            raise ValueError(f"lb must not exceed ub, got lb={lb!r}, ub={ub!r}")
        edges = np.asarray(self._panel_edges(), dtype=np.float64)
        low, high = max(low, lower), min(high, upper)
        if not (low < high):
            return 0.0
        inside = edges[(edges > low) & (edges < high)]
        nodes, weights = gauss_legendre(np.concatenate([[low], inside, [high]]), _NODES_PER_PANEL)
        values = _apply(func, nodes)
        density = np.asarray(self.pdf(nodes), dtype=np.float64)
        mass = self._quadrature()[3]
        return math.fsum(weights * density * values) / mass


def _apply(func: Callable[[Any], Any] | None, nodes: np.ndarray) -> np.ndarray:
    if func is None:
        return nodes
    try:
        values = np.asarray(func(nodes), dtype=np.float64)
    except (TypeError, ValueError):
        values = None
    if values is None or values.shape != nodes.shape:
        values = np.array([float(func(float(x))) for x in nodes], dtype=np.float64)
    return values
