"""The series joint model: each variable's own fit times smooth conditional series factors."""

from __future__ import annotations

import dataclasses
import functools
import math
import numbers
from typing import Any

import numpy as np

from .. import _core
from ..foundation.centring import ShiftedFit
from ..foundation.checks import check_random_state, check_size
from ..foundation.inputs import as_real_array
from ..foundation.settings import Settings
from ..univariate.density import Density
from ..univariate.distribution import DistributionMethods, shaped
from .mesh import check_resolution, evaluate_on_box, reshaped

__all__ = [
    "FactorDiagnostics",
    "SeriesConditionalDensity",
    "SeriesJointDensity",
    "SeriesReverseConditional",
]

@dataclasses.dataclass(frozen=True)
class FactorDiagnostics:
    """How the factor of one variable given the variables before it was fitted.

    Attributes
    ----------
    variable : int
        The variable the factor belongs to (1 ... d - 1).
    coordinate : str
        ``"probit"`` (each variable's probability under its margin, on a
        normal scale) or ``"affine"`` (the variables' own scale): the one of
        smaller AIC.
    degree : int
        The largest total degree of the factor's terms; 0 when the variable
        is independent of the earlier ones.
    terms : int
        The number of multipliers.
    aic : float
        Akaike's criterion of the factor, 2 terms - 2 log-likelihood (0 for
        degree 0).
    log_likelihood : float
        The factor's log-likelihood on the binned earlier coordinates.
    newton_steps : int
        Newton steps of the chosen degree's fit.
    refinements : int
        How often the quadrature guard made the chosen degree's rule finer.
    rule_nodes : int
        Nodes of the rule that normalises the factor.
    candidate_aic : dict of str to float
        The AIC each coordinate reached.
    """

    variable: int
    coordinate: str
    degree: int
    terms: int
    aic: float
    log_likelihood: float
    newton_steps: int
    refinements: int
    rule_nodes: int
    candidate_aic: dict[str, float]


class SeriesConditionalDensity(DistributionMethods):
    """The distribution of the series model's last variable given the others.

    Made by :meth:`SeriesJointDensity.conditional`: the variable's own fitted
    density times its factor at the given values, ``f_k(y) c_k(t(y) | given)``,
    which integrates to one. It has the methods of a frozen ``scipy.stats``
    distribution (``pdf``, ``cdf``, ``ppf``, ``rvs``, ``mean``, ``var``,
    ``interval``, ``median``, ...), as :class:`~ostrel.Density` does.

    Attributes
    ----------
    given : numpy.ndarray
        The values of the earlier variables (read-only).
    support : tuple of float
        The variable's support; the density is 0 outside.
    """

    def __init__(self, model: _core.SeriesModel, given: np.ndarray, offsets: np.ndarray,
                 name: str, margin: Density):
        self._model = model
        self._variable = given.size
        self._given = given
        self._given.flags.writeable = False
        self._centred = np.ascontiguousarray(given - offsets[: given.size])
        self._offset = float(offsets[given.size])
        self._name = name
        self._margin = margin

    @property
    def given(self) -> np.ndarray:
        """The conditioning values (read-only)."""
        return self._given

    @property
    def support(self) -> tuple[float, float]:
        """``(lower, upper)``: the density is 0 outside."""
        return self._margin.support

    def _panel_edges(self) -> np.ndarray:
        # The margin's panels resolve it; the factor is smooth on them.
        return self._margin._panel_edges()

    def _call(self, function: Any, x: Any, name: str, shift: bool = True) -> Any:
        values = np.asarray(as_real_array(x, name), dtype=np.float64)
        inner = values - self._offset if shift and self._offset else values
        result = function(self._variable, self._centred, np.ascontiguousarray(inner))
        return shaped(result, x)

    def pdf(self, y: Any) -> Any:
        """Conditional density at `y`; same shape as `y` (a float for a scalar)."""
        return np.exp(self.logpdf(y)) if np.ndim(y) else math.exp(self.logpdf(y))

    def logpdf(self, y: Any) -> Any:
        """Logarithm of :meth:`pdf`; ``-inf`` outside the support."""
        return self._call(self._model.conditional_log_density, y, "y")

    def cdf(self, y: Any) -> Any:
        """Conditional distribution function at `y`, in [0, 1]."""
        return self._call(self._model.conditional_cdf, y, "y")

    def ppf(self, q: Any) -> Any:
        """Quantile function, the inverse of :meth:`cdf`; NaN outside [0, 1]."""
        values = self._call(self._model.conditional_quantile, q, "q", shift=False)
        return values + self._offset if self._offset else values

    def rvs(self, size: Any = None, random_state: Any = None) -> Any:
        """Draws by inverting :meth:`cdf`, from ``numpy.random.default_rng(random_state)``."""
        shape = check_size(size)
        rng = check_random_state(random_state)
        uniforms = rng.random(1 if shape is None else math.prod(shape))
        draws = np.asarray(self.ppf(uniforms))
        return float(draws[0]) if shape is None else draws.reshape(shape)

    def __repr__(self) -> str:
        return f"SeriesConditionalDensity({self._name} | {list(map(float, self._given))})"


class SeriesReverseConditional(DistributionMethods):
    """The distribution of the first of two variables given the second.

    Made by :meth:`SeriesJointDensity.conditional` with ``of=0``: the joint
    density along the given value of the second variable, divided by its
    integral over the first, ``f(y, x_1) / m(x_1)``. The integral and the
    distribution function come from eight Gauss-Legendre nodes on every panel
    of the first variable's own fit, where the density is smooth; quantiles
    invert the distribution function to about 1e-12.

    Attributes
    ----------
    given : numpy.ndarray
        The value of the second variable (read-only).
    support : tuple of float
        The first variable's support; the density is 0 outside.
    """

    def __init__(self, joint: SeriesJointDensity, given: np.ndarray):
        self._joint = joint
        self._given = given
        self._given.flags.writeable = False
        self._margin = joint.marginals[0]
        edges = np.unique(np.asarray(self._margin._panel_edges(), dtype=np.float64))
        self._edges = edges
        t, w = np.polynomial.legendre.leggauss(8)
        self._rule = (t, w)
        half = 0.5 * np.diff(edges)[:, None]
        nodes = edges[:-1, None] + half * (t[None, :] + 1.0)
        masses = (half * w[None, :] * self._joint_at(nodes.ravel()).reshape(nodes.shape)).sum(axis=1)
        self._below = np.concatenate([[0.0], np.cumsum(masses)])
        self._mass = float(self._below[-1])
        if not self._mass > 0.0:
            raise ValueError(
                f"the model has no density along {joint.names[1]} = {float(given[0])!r}"
            )

    def _joint_at(self, y: np.ndarray) -> np.ndarray:
        points = np.column_stack([y, np.full(y.size, self._given[0])])
        return np.asarray(self._joint.pdf(points), dtype=np.float64)

    @property
    def given(self) -> np.ndarray:
        """The conditioning value (read-only)."""
        return self._given

    @property
    def support(self) -> tuple[float, float]:
        """``(lower, upper)``: the density is 0 outside."""
        return self._margin.support

    def _panel_edges(self) -> np.ndarray:
        return self._edges

    def pdf(self, y: Any) -> Any:
        """Conditional density at `y`; same shape as `y` (a float for a scalar)."""
        values = np.asarray(as_real_array(y, "y"), dtype=np.float64)
        return shaped(self._joint_at(values.reshape(-1)).reshape(values.shape) / self._mass, y)

    def logpdf(self, y: Any) -> Any:
        """Logarithm of :meth:`pdf`, from the model's log-density."""
        values = np.asarray(as_real_array(y, "y"), dtype=np.float64).reshape(-1)
        points = np.column_stack([values, np.full(values.size, self._given[0])])
        logs = np.asarray(self._joint.logpdf(points), dtype=np.float64) - math.log(self._mass)
        return shaped(logs.reshape(np.shape(y)), y)

    def _cdf_one(self, y: float) -> float:
        if math.isnan(y):
            return y
        lower, upper = self.support
        if y <= lower:
            return 0.0
        if y >= upper:
            return 1.0
        panel = int(np.searchsorted(self._edges, y, side="right")) - 1
        start = self._edges[panel]
        t, w = self._rule
        half = 0.5 * (y - start)
        nodes = start + half * (t + 1.0)
        partial = float(np.sum(half * w * self._joint_at(nodes)))
        return min(max((self._below[panel] + partial) / self._mass, 0.0), 1.0)

    def cdf(self, y: Any) -> Any:
        """Conditional distribution function at `y`, in [0, 1]."""
        values = np.asarray(as_real_array(y, "y"), dtype=np.float64)
        out = np.array([self._cdf_one(float(v)) for v in values.reshape(-1)])
        return shaped(out.reshape(values.shape), y)

    def _ppf_one(self, q: float) -> float:
        if not 0.0 <= q <= 1.0:
            return math.nan
        lower, upper = self.support
        if q == 0.0:
            return lower
        if q == 1.0:
            return upper
        target = q * self._mass
        panel = min(int(np.searchsorted(self._below, target, side="left")) - 1,
                    self._edges.size - 2)
        low, high = self._edges[max(panel, 0)], self._edges[max(panel, 0) + 1]
        for _ in range(60):
            middle = 0.5 * (low + high)
            if middle <= low or middle >= high:
                break
            if self._cdf_one(middle) < q:
                low = middle
            else:
                high = middle
        return 0.5 * (low + high)

    def ppf(self, q: Any) -> Any:
        """Quantile function, the inverse of :meth:`cdf`; NaN outside [0, 1]."""
        values = np.asarray(as_real_array(q, "q"), dtype=np.float64)
        out = np.array([self._ppf_one(float(v)) for v in values.reshape(-1)])
        return shaped(out.reshape(values.shape), q)

    def rvs(self, size: Any = None, random_state: Any = None) -> Any:
        """Draws by inverting :meth:`cdf`, from ``numpy.random.default_rng(random_state)``."""
        shape = check_size(size)
        rng = check_random_state(random_state)
        uniforms = rng.random(1 if shape is None else math.prod(shape))
        draws = np.asarray(self.ppf(uniforms))
        return float(draws[0]) if shape is None else draws.reshape(shape)

    def __repr__(self) -> str:
        return (
            f"SeriesReverseConditional({self._joint.names[0]} | "
            f"{self._joint.names[1]} = {float(self._given[0])})"
        )


class SeriesJointDensity:
    """The joint density of d >= 2 variables as margins times series factors.

    Made by :func:`ostrel.fit` with ``model="series"``. Each variable keeps its
    own fitted density f_k, exactly as :func:`ostrel.fit` of its column gives
    it. The dependence is carried by factors

        f(x) = f_0(x_0) f_1(x_1) ... f_(d-1)(x_(d-1))
               * c_1(t_1 | t_0) * ... * c_(d-1)(t_(d-1) | t_0 ... t_(d-2)),

    where t_k maps x_k onto [-1, 1] and c_k = exp(s_k) / Z_k is a series in
    t_k whose multipliers are polynomials in the earlier coordinates,
    normalised at every value of them. The model integrates to one, its first
    marginal is f_0, and it is evaluated and sampled exactly.

    Attributes
    ----------
    names : list of str
        Variable names: the DataFrame's column names, else ``"x0"``, ``"x1"``, ...
    method : str
        How each margin was fitted.
    data : numpy.ndarray
        The observations, shape (n, d), read-only.
    settings : Settings
        The settings of every margin.
    """

    def __init__(
        self,
        names: list[str],
        data: np.ndarray,
        settings: Settings,
        method: str,
        model: _core.SeriesModel,
        offsets: np.ndarray,
    ):
        self._names = list(names)
        self._data = data
        self._data.flags.writeable = False
        self._settings = settings
        self._method = method
        self._model = model
        # A column far from zero is fitted centred on a round offset, as
        # ostrel.fit fits it; the core sees the centred values.
        self._offsets = np.asarray(offsets, dtype=np.float64)

    # -- attributes -------------------------------------------------------

    @property
    def names(self) -> list[str]:
        """Variable names, one per column."""
        return list(self._names)

    @property
    def method(self) -> str:
        """How each margin was fitted."""
        return self._method

    @property
    def model(self) -> str:
        """``"series"``."""
        return "series"

    @property
    def data(self) -> np.ndarray:
        """The observations, shape (n, d), read-only."""
        return self._data

    @property
    def settings(self) -> Settings:
        """The settings of every margin."""
        return self._settings

    @property
    def dims(self) -> int:
        """d, the number of variables."""
        return len(self._names)

    @functools.cached_property
    def marginals(self) -> list[Density]:
        """Each variable's own fitted density, as :func:`ostrel.fit` of its column gives it.

        The first is also the model's marginal of the first variable.
        """
        return [
            Density(self._margin(v), self._data[:, v], self._settings, name=self._names[v])
            for v in range(self.dims)
        ]

    @property
    def support(self) -> list[tuple[float, float]]:
        """Each variable's support; the density is 0 outside the box they make."""
        return [density.support for density in self.marginals]

    @functools.cached_property
    def diagnostics(self) -> list[FactorDiagnostics]:
        """How each factor was fitted, see :class:`FactorDiagnostics`."""
        factors = []
        for k in range(1, self.dims):
            factor = self._model.factor(k)
            chosen = factor.get("chosen", {})
            candidates = factor.get("candidates", {})
            factors.append(
                FactorDiagnostics(
                    variable=k,
                    coordinate=str(factor["kind"]),
                    degree=int(factor["degree"]),
                    terms=len(factor["theta"]),
                    aic=float(chosen.get("aic", math.nan)),
                    log_likelihood=float(chosen.get("log_likelihood", math.nan)),
                    newton_steps=int(chosen.get("newton_steps", 0)),
                    refinements=int(chosen.get("refinements", 0)),
                    rule_nodes=int(factor["rule_nodes"]),
                    candidate_aic={
                        kind: float(candidate["aic"]) for kind, candidate in candidates.items()
                    },
                )
            )
        return factors

    # -- evaluation -------------------------------------------------------

    def pdf(self, points: Any) -> Any:
        """Joint density at `points`.

        Parameters
        ----------
        points : array_like
            Shape (d,) for one point or (..., d) for several.

        Returns
        -------
        float or numpy.ndarray
            The density, of shape ``points.shape[:-1]`` (a float for one
            point); 0 outside the margins' supports, NaN at a NaN coordinate.
        """
        flat, shape = self._points(points)
        return reshaped(self._model.density(flat), shape)

    def logpdf(self, points: Any) -> Any:
        """Logarithm of :meth:`pdf`, summed from the margins and factors.

        Finite in the tails where :meth:`pdf` underflows; ``-inf`` outside
        the support.
        """
        flat, shape = self._points(points)
        return reshaped(self._model.log_density(flat), shape)

    def conditional(
        self, values: Any, of: int | str | None = None
    ) -> SeriesConditionalDensity | SeriesReverseConditional:
        """The distribution of one variable given the others.

        Parameters
        ----------
        values : array_like
            The d - 1 values of the other variables, in column order.
        of : int or str, optional
            The variable whose distribution is wanted, by index or name: the
            last by default. With two variables it may also be the first, whose
            conditional the model gives by integrating out along the given
            second value.

        Returns
        -------
        SeriesConditionalDensity
            With ``pdf``, ``cdf``, ``ppf``, ``rvs`` and the statistics of a
            frozen ``scipy.stats`` distribution.

        Raises
        ------
        ValueError
            If `values` does not hold d - 1 finite numbers.
        """
        target = self.dims - 1 if of is None else self._variable_index(of)
        if target not in (self.dims - 1, 0) or (target == 0 and self.dims != 2):
            raise ValueError(
                "of must be the last variable, or with two variables either of them; "
                f"got {of!r}"
            )
        given = as_real_array(values, "values").reshape(-1)
        if given.size != self.dims - 1:
            raise ValueError(
                f"values must hold {self.dims - 1} value(s), one per variable other than "
                f"{self._names[target]!r}, got {given.size}"
            )
        if not np.all(np.isfinite(given)):
            raise ValueError(f"values must be finite, got {given.tolist()}")
        if target == 0 and self.dims == 2:
            return SeriesReverseConditional(self, np.array(given, dtype=np.float64))
        return SeriesConditionalDensity(
            self._model, np.array(given, dtype=np.float64), self._offsets, self._names[-1],
            self.marginals[-1],
        )

    def rvs(self, size: Any = None, random_state: Any = None) -> np.ndarray:
        """Draw points exactly from the model.

        The first variable is drawn by its quantile function, each next one by
        inverting its factor's distribution given the values drawn before it.
        All uniforms come from ``numpy.random.default_rng(random_state)``.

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
        draws = self._model.draw(rng.random((count, 2 * self.dims - 1)))
        draws = draws + self._offsets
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
            Shape ``(resolution,) * d``.
        """
        return evaluate_on_box(self.pdf, self._data, check_resolution(resolution, self.dims))

    def plot(self, ax: Any = None, resolution: int | None = None) -> Any:
        """Draw the density, as :meth:`ostrel.JointDensity.plot` does."""
        from ..plotting import plot_model

        return plot_model(self, ax=ax, resolution=resolution)

    # -- helpers ----------------------------------------------------------

    def _variable_index(self, of: int | str) -> int:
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

    def _margin(self, v: int) -> Any:
        fitted = self._model.margin(v)
        return fitted if self._offsets[v] == 0.0 else ShiftedFit(fitted, float(self._offsets[v]))

    def _points(self, points: Any) -> tuple[np.ndarray, tuple[int, ...] | None]:
        """Points as a centred, C-ordered (m, d) array and the shape of the result."""
        array = as_real_array(points, "points")
        if array.ndim == 0 or array.shape[-1] != self.dims:
            raise ValueError(
                f"points must have shape (d,) or (..., d) with d = {self.dims}, got {array.shape}"
            )
        shape = None if array.ndim == 1 else array.shape[:-1]
        flat = np.asarray(array.reshape(-1, self.dims), dtype=np.float64)
        if self._offsets.any():
            flat = flat - self._offsets
        return np.ascontiguousarray(flat), shape

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # The fitted state travels (margins and factors), so that unpickling
        # rebuilds the model without fitting.
        return (
            _rebuild,
            (self._names, np.array(self._data), self._settings, self._method,
             series_state(self._model), self._offsets.copy()),
        )

    def __repr__(self) -> str:
        degrees = [factor.degree for factor in self.diagnostics]
        return (
            f"SeriesJointDensity(names={self._names!r}, observations={self._data.shape[0]}, "
            f"degrees={degrees})"
        )


def series_state(model: _core.SeriesModel) -> dict[str, Any]:
    """Everything a fitted core series model is rebuilt from, as plain values."""
    factors = []
    for k in range(1, model.variable_count):
        factor = model.factor(k)
        factors.append(
            {
                "kind": str(factor["kind"]),
                "exponents": np.asarray(factor["exponents"], dtype=np.int64),
                "theta": np.asarray(factor["theta"], dtype=np.float64),
                "rule_nodes": int(factor["rule_nodes"]),
            }
        )
    return {
        "rows": int(model.row_count),
        "margins": [model.margin(v).__getstate__() for v in range(model.variable_count)],
        "factors": factors,
    }


def series_from_state(state: dict[str, Any]) -> _core.SeriesModel:
    """The core model `state` (from :func:`series_state`) describes; runs no fit."""
    margins = [_core.FittedDensity.from_state(margin) for margin in state["margins"]]
    factors = [
        (factor["kind"], [int(e) for e in factor["exponents"]],
         [float(t) for t in factor["theta"]], int(factor["rule_nodes"]))
        for factor in state["factors"]
    ]
    return _core.SeriesModel.from_state(margins, state["rows"], factors)


def _rebuild(
    names: list[str],
    data: np.ndarray,
    settings: Settings,
    method: str,
    state: dict[str, Any],
    offsets: np.ndarray,
) -> SeriesJointDensity:
    return SeriesJointDensity(names, data, settings, method, series_from_state(state), offsets)

