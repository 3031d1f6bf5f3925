"""The distribution of the joint model's last variable given the others: a mixture of cell fits."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np

from .. import _core
from ..foundation.centring import shifted
from ..foundation.checks import check_random_state, check_size
from ..foundation.inputs import ArrayLike, FloatOrArray, as_real_array
from ..foundation.settings import Settings
from ..univariate.density import Density

__all__ = ["ConditionalDensity"]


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
        return [
            Density(shifted(fitted, offset), empty, self._settings)
            for fitted, offset in zip(self._mixture.components, self._mixture.offsets)
        ]

    @property
    def support(self) -> tuple[float, float]:
        """``(lower, upper)``: the mixture is 0 outside."""
        return (float(self._mixture.lower_bound), float(self._mixture.upper_bound))

    def pdf(self, y: ArrayLike) -> FloatOrArray:
        """Conditional density at `y`; same shape as `y` (a float for a scalar)."""
        return _apply(self._mixture.density, y, "y")

    def logpdf(self, y: ArrayLike) -> FloatOrArray:
        """Logarithm of :meth:`pdf`, finite where the density underflows."""
        return _apply(self._mixture.log_density, y, "y")

    def cdf(self, y: ArrayLike) -> FloatOrArray:
        """Conditional distribution function at `y`, in [0, 1]."""
        return _apply(self._mixture.cdf, y, "y")

    def ppf(self, q: ArrayLike) -> FloatOrArray:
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

    def rvs(
        self,
        size: int | tuple[int, ...] | None = None,
        random_state: int | np.random.Generator | None = None,
    ) -> FloatOrArray:
        """Exact draws: one uniform picks a component by its weight, a second
        is mapped through that component's quantile function.

        Parameters
        ----------
        size : int or tuple of int, optional
            Output shape; None draws one float.
        random_state : int, numpy.random.Generator or None, optional
            Seed or generator for :func:`numpy.random.default_rng`.
        """
        shape = check_size(size)
        rng = check_random_state(random_state)
        count = 1 if shape is None else math.prod(shape)
        draws = self._mixture.draw(rng.random((count, 2)))
        return float(draws[0]) if shape is None else draws.reshape(shape)

    def __repr__(self) -> str:
        return (
            f"ConditionalDensity({self._name} | {list(map(float, self._given))}, "
            f"components={len(self._mixture.weights)})"
        )


def _apply(
    function: Callable[[np.ndarray], np.ndarray], x: ArrayLike, name: str
) -> FloatOrArray:
    values = np.ascontiguousarray(as_real_array(x, name))
    result = function(values)
    return float(np.asarray(result).reshape(())) if np.ndim(x) == 0 else result
