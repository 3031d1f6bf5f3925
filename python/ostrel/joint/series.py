"""The series joint model: each variable's own fit times smooth conditional series factors."""

from __future__ import annotations

import dataclasses
import math
from typing import Any

import numpy as np

from .. import _core
from ..foundation.centring import ShiftedFit
from ..foundation.inputs import ArrayLike, FloatOrArray, as_real_array
from ..foundation.settings import Settings
from ..univariate.density import Density
from ..univariate.distribution import DistributionMethods, shaped
from .state import fit_reports_of, series_from_state, series_state

__all__ = [
    "FactorDiagnostics",
    "SeriesConditionalDensity",
    "SeriesDiagnostics",
    "SeriesModel",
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

    Made by :meth:`JointDensity.conditional <ostrel.JointDensity.conditional>`: the variable's own fitted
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

    def pdf(self, y: ArrayLike) -> FloatOrArray:
        """Conditional density at `y`; same shape as `y` (a float for a scalar)."""
        return np.exp(self.logpdf(y)) if np.ndim(y) else math.exp(self.logpdf(y))

    def logpdf(self, y: ArrayLike) -> FloatOrArray:
        """Logarithm of :meth:`pdf`; ``-inf`` outside the support."""
        return self._call(self._model.conditional_log_density, y, "y")

    def cdf(self, y: ArrayLike) -> FloatOrArray:
        """Conditional distribution function at `y`, in [0, 1]."""
        return self._call(self._model.conditional_cdf, y, "y")

    def ppf(self, q: ArrayLike) -> FloatOrArray:
        """Quantile function, the inverse of :meth:`cdf`; NaN outside [0, 1]."""
        values = self._call(self._model.conditional_quantile, q, "q", shift=False)
        return values + self._offset if self._offset else values

    def __repr__(self) -> str:
        return f"SeriesConditionalDensity({self._name} | {list(map(float, self._given))})"


class SeriesReverseConditional(DistributionMethods):
    """The distribution of the first of two variables given the second.

    Made by :meth:`JointDensity.conditional <ostrel.JointDensity.conditional>` with ``of=0``: the joint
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

    def __init__(self, joint: Any, given: np.ndarray):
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

    def pdf(self, y: ArrayLike) -> FloatOrArray:
        """Conditional density at `y`; same shape as `y` (a float for a scalar)."""
        values = np.asarray(as_real_array(y, "y"), dtype=np.float64)
        return shaped(self._joint_at(values.reshape(-1)).reshape(values.shape) / self._mass, y)

    def logpdf(self, y: ArrayLike) -> FloatOrArray:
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

    def cdf(self, y: ArrayLike) -> FloatOrArray:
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

    def ppf(self, q: ArrayLike) -> FloatOrArray:
        """Quantile function, the inverse of :meth:`cdf`; NaN outside [0, 1]."""
        values = np.asarray(as_real_array(q, "q"), dtype=np.float64)
        out = np.array([self._ppf_one(float(v)) for v in values.reshape(-1)])
        return shaped(out.reshape(values.shape), q)

    def __repr__(self) -> str:
        return (
            f"SeriesReverseConditional({self._joint.names[0]} | "
            f"{self._joint.names[1]} = {float(self._given[0])})"
        )


@dataclasses.dataclass(frozen=True)
class SeriesDiagnostics:
    """How the fits of a joint model with ``model="series"`` went.

    Attributes
    ----------
    factors : list of FactorDiagnostics
        One per variable after the first, in column order.
    outcomes : dict of str to int
        Number of the margins' fits per outcome (``"passed"``, ...).
    """

    factors: list[FactorDiagnostics]
    outcomes: dict[str, int]

    @property
    def passed(self) -> bool:
        """True when every margin's fit passed its test."""
        return set(self.outcomes) <= {"passed"}


class SeriesModel:
    """The fitted state of a :class:`~ostrel.JointDensity` with ``model="series"``.

    Each variable keeps its own fitted density f_k, exactly as
    :func:`ostrel.fit` of its column gives it; the dependence is carried by
    factors

        f(x) = f_0(x_0) f_1(x_1) ... f_(d-1)(x_(d-1))
               * c_1(t_1 | t_0) * ... * c_(d-1)(t_(d-1) | t_0 ... t_(d-2)),

    where t_k maps x_k onto [-1, 1] and c_k = exp(s_k) / Z_k is a series in
    t_k whose multipliers are polynomials in the earlier coordinates,
    normalised at every value of them.
    """

    kind = "series"

    def __init__(
        self,
        core: _core.SeriesModel,
        offsets: np.ndarray,
        weights: np.ndarray | None = None,
        fit_reports: list[dict[str, Any]] | None = None,
    ):
        self.core = core
        # How each factor's fit went: the core reports it only right after
        # fitting, so a rebuilt model is given the reports that were stored
        # (None where none were: files and pickles from before they were).
        self.fit_reports = fit_reports_of(core) if fit_reports is None else fit_reports
        # A column far from zero is fitted centred on a round offset, as
        # ostrel.fit fits it; the core sees the centred values.
        self.offsets = np.asarray(offsets, dtype=np.float64)
        # The rows' weights of a weighted fit (all positive), or None.
        self.weights = None if weights is None else np.array(weights, dtype=np.float64)
        if self.weights is not None:
            self.weights.flags.writeable = False

    @property
    def dims(self) -> int:
        return int(self.core.variable_count)

    def margin(self, v: int) -> Any:
        fitted = self.core.margin(v)
        return fitted if self.offsets[v] == 0.0 else ShiftedFit(fitted, float(self.offsets[v]))

    def marginals(
        self, columns: list[Any], summaries: list[Any], settings: Settings, names: list[str]
    ) -> list[Density]:
        return [
            Density(self.margin(v), columns[v], settings, name=names[v], summary=summaries[v],
                    weights=self.weights if columns[v] is not None else None)
            for v in range(self.dims)
        ]

    def support(self, marginals: list[Density]) -> list[tuple[float, float]]:
        return [density.support for density in marginals]

    def diagnostics(self, marginals: list[Density]) -> SeriesDiagnostics:
        factors = []
        for k in range(1, self.dims):
            factor = self.core.factor(k)
            report = self.fit_reports[k - 1] if self.fit_reports is not None else {}
            factors.append(
                FactorDiagnostics(
                    variable=k,
                    coordinate=str(factor["kind"]),
                    degree=int(factor["degree"]),
                    terms=len(factor["theta"]),
                    aic=float(report.get("aic", math.nan)),
                    log_likelihood=float(report.get("log_likelihood", math.nan)),
                    newton_steps=int(report.get("newton_steps", 0)),
                    refinements=int(report.get("refinements", 0)),
                    rule_nodes=int(factor["rule_nodes"]),
                    candidate_aic=dict(report.get("candidate_aic", {})),
                )
            )
        outcomes: dict[str, int] = {}
        for density in marginals:
            outcome = density.diagnostics.outcome
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        return SeriesDiagnostics(factors=factors, outcomes=outcomes)

    def _centred(self, flat: np.ndarray) -> np.ndarray:
        return np.ascontiguousarray(flat - self.offsets) if self.offsets.any() else flat

    def density(self, flat: np.ndarray) -> np.ndarray:
        return self.core.density(self._centred(flat))

    def log_density(self, flat: np.ndarray) -> np.ndarray:
        return self.core.log_density(self._centred(flat))

    def cumulative(self, flat: np.ndarray) -> np.ndarray:
        return self.core.cumulative(self._centred(flat))

    def conditional(
        self, given: np.ndarray, target: int, names: list[str], settings: Settings, joint: Any
    ) -> SeriesConditionalDensity | SeriesReverseConditional:
        if target == 0 and self.dims == 2:
            return SeriesReverseConditional(joint, given)
        if target != self.dims - 1:
            raise ValueError(
                "of must be the last variable, or with two variables either of them; "
                f"got {names[target]!r}"
            )
        return SeriesConditionalDensity(
            self.core, given, self.offsets, names[-1], joint.marginals[-1]
        )

    def draw(self, rng: np.random.Generator, count: int) -> np.ndarray:
        # The first variable by its quantile function, each next one by
        # inverting its factor's distribution given the values drawn before.
        return self.core.draw(rng.random((count, 2 * self.dims - 1))) + self.offsets

    def degrees(self) -> list[int]:
        return [int(self.core.factor(k)["degree"]) for k in range(1, self.dims)]

    def state(self) -> tuple[Any, ...]:
        stored = series_state(self.core)
        if self.fit_reports is not None:
            stored["fit_reports"] = self.fit_reports
        if self.weights is None:
            return (stored, self.offsets.copy())
        return (stored, self.offsets.copy(), self.weights.copy())

    @classmethod
    def from_state(cls, state: tuple[Any, ...], shape: tuple[int, int]) -> SeriesModel:
        """The model of `state`, checked against the (rows, columns) of its observations."""
        # States from before weights hold two parts: unweighted.
        stored, offsets, *weights = state
        core = series_from_state(stored)
        rows, columns = shape
        if (core.variable_count, core.row_count) != (columns, rows):
            raise ValueError(
                f"the fitted model has {core.variable_count} variables and {core.row_count} "
                f"rows; the observations have {columns} and {rows}"
            )
        return cls(core, offsets, weights[0] if weights else None, stored.get("fit_reports"))
