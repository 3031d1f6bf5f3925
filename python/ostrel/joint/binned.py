"""The binned joint model: each later variable fitted in equal-probability cells of the earlier ones."""

from __future__ import annotations

import collections
import math
from typing import Any

import numpy as np

from .. import _core
from ..foundation.centring import shifted
from ..foundation.settings import Settings
from ..univariate.density import Density
from .conditional import ConditionalDensity
from .diagnostics import CellFit, JointDiagnostics, cell_bins
from .state import check_models, model_from_state, model_state

__all__ = ["BinnedModel", "fit_of"]


def fit_of(model: _core.JointModel, i: int) -> Any:
    """Fit `i` of a core model in its variable's units."""
    return shifted(model.fit(i), model.fit_offset[i])


class BinnedModel:
    """The fitted state of a :class:`~ostrel.JointDensity` with ``model="binned"``.

    The first variable's density is fitted; each later variable k is fitted
    once per cell, a combination of the earlier variables' equal-probability
    bins, on the rows of that cell. The density at a point is

        f(x) = f_0(x_0) * f_1(x_1 | x_0) * ... * f_(d-1)(x_(d-1) | x_0 ... x_(d-2))

    where each conditional factor mixes the fits of the neighbouring cells,
    weighted linearly in each earlier variable's probability u_v = F_v(x_v)
    between the bins' centres (b + 1/2) / K. A cell with fewer than 5 rows
    (or rows that cannot be fitted) uses the fit of its rows without the last
    conditioning variable, down to the variable's marginal fit. A fit whose
    rows only a round offset lets the core fit (a column far from zero next
    to the spread of its rows in a cell) is made on the rows less that
    offset and read at points less it. With
    `symmetric` (two variables) the density averages both variable orders.
    """

    kind = "binned"

    def __init__(self, bins: int, symmetric: bool, models: list[_core.JointModel]):
        self.bins = bins
        self.symmetric = symmetric
        self.models = models

    @property
    def dims(self) -> int:
        return int(self.models[0].variable_count)

    def bin_edges(self) -> list[np.ndarray]:
        return [np.asarray(edges) for edges in self.models[0].bin_edges]

    def marginals(
        self, columns: list[Any], summaries: list[Any], settings: Settings, names: list[str]
    ) -> list[Density]:
        model = self.models[0]
        return [
            Density(fit_of(model, v), columns[v], settings, name=names[v], summary=summaries[v])
            for v in range(self.dims)
        ]

    def support(self, diagnostics: JointDiagnostics) -> list[tuple[float, float]]:
        bounds = []
        for v in range(self.dims):
            ends = [fit.support for fit in diagnostics.fits if fit.variable == v]
            bounds.append((min(low for low, _ in ends), max(high for _, high in ends)))
        return bounds

    def diagnostics(self) -> JointDiagnostics:
        fits: list[CellFit] = []
        cells = 0
        reasons: collections.Counter[str] = collections.Counter()
        for order, model in enumerate(self.models):
            columns = list(range(self.dims))
            if order == 1:
                columns.reverse()
            for i in range(model.fit_count):
                fitted = fit_of(model, i)
                level = int(model.fit_level[i])
                fits.append(
                    CellFit(
                        variable=columns[int(model.fit_variable[i])],
                        bins=cell_bins(int(model.fit_cell[i]), level, self.bins),
                        rows=int(model.fit_rows[i]),
                        support=(float(fitted.left_boundary), float(fitted.right_boundary)),
                        outcome=str(fitted.outcome),
                        terms=len(fitted.multipliers),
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

    def density(self, flat: np.ndarray) -> np.ndarray:
        if self.symmetric:
            return 0.5 * (self.models[0].density(flat)
                          + self.models[1].density(np.ascontiguousarray(flat[:, ::-1])))
        return self.models[0].density(flat)

    def log_density(self, flat: np.ndarray) -> np.ndarray:
        if self.symmetric:
            first = self.models[0].log_density(flat)
            second = self.models[1].log_density(np.ascontiguousarray(flat[:, ::-1]))
            return np.logaddexp(first, second) - math.log(2.0)
        return self.models[0].log_density(flat)

    def conditional(self, given: np.ndarray, target: int, names: list[str],
                    settings: Settings, joint: Any) -> ConditionalDensity:
        if self.symmetric:
            raise ValueError(
                "conditional is not available for symmetric=True: the average of both "
                "variable orders is not a mixture of cell fits; fit with symmetric=False"
            )
        if target != self.dims - 1:
            raise ValueError(
                "of must be the last variable for model='binned' (its conditional is a "
                "mixture of the last variable's cell fits)"
            )
        mixture = self.models[0].conditional(given)
        return ConditionalDensity(mixture, given, names[-1], settings)

    def draw(self, rng: np.random.Generator, count: int) -> np.ndarray:
        # The first variable by its quantile function; each next one from its
        # conditional mixture (one uniform picks the cell, another inverts its
        # fit).
        width = 2 * self.dims - 1
        if not self.symmetric:
            return self.models[0].draw(rng.random((count, width)))
        uniforms = rng.random((count, width + 1))
        first = uniforms[:, 0] < 0.5
        draws = np.empty((count, self.dims))
        draws[first] = self.models[0].draw(np.ascontiguousarray(uniforms[first, 1:]))
        swapped = self.models[1].draw(np.ascontiguousarray(uniforms[~first, 1:]))
        draws[~first] = swapped[:, ::-1]
        return draws

    def state(self) -> tuple[Any, ...]:
        # Every fit and the cell tables travel, so that loading rebuilds the
        # model without fitting anything.
        return (self.bins, self.symmetric, [model_state(model) for model in self.models])

    @classmethod
    def from_state(cls, state: tuple[Any, ...], shape: tuple[int, int]) -> BinnedModel:
        bins, symmetric, states = state
        models = [model_from_state(one, bins) for one in states]
        check_models(models, shape, bins, symmetric)
        return cls(bins, symmetric, models)
