"""The regular mesh, over the data and the fitted mass, that both joint models are drawn on."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from ..foundation.checks import check_points_per_axis

__all__ = [
    "check_resolution",
    "default_resolution",
    "evaluate_on_box",
    "mesh_box",
    "reshaped",
]

# Mesh points per variable of evaluate() and plots when none is given: fine
# for two variables, coarser for more so that the mesh stays near 10**5 points.
_DEFAULT_RESOLUTION = {1: 200, 2: 50, 3: 20, 4: 10}
_SMALLEST_DEFAULT_RESOLUTION = 6

# The most mesh points evaluate() computes.
_MAX_MESH_POINTS = 10**7


def default_resolution(columns: int) -> int:
    """Mesh points per variable that evaluate() and the command line use by default."""
    return _DEFAULT_RESOLUTION.get(columns, _SMALLEST_DEFAULT_RESOLUTION)


def check_resolution(resolution: Any, dims: int) -> int:
    """Mesh points per variable: `resolution` checked, or the default for `dims` variables."""
    if resolution is None:
        return default_resolution(dims)
    return check_points_per_axis(resolution, "resolution", dims, _MAX_MESH_POINTS, "mesh points")


# The margins' quantiles the mesh reaches beyond the data: enough to hold all
# but a thousandth of each variable's mass on either side.
_MESH_TAIL = 0.001


def mesh_box(
    marginals: Sequence[Any], lowest: np.ndarray, highest: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """Per variable the ends of the mesh: the data's range widened to its margin's
    0.001 and 0.999 quantiles."""
    low = np.array([min(float(lo), float(m.ppf(_MESH_TAIL))) for m, lo in zip(marginals, lowest)])
    high = np.array(
        [max(float(hi), float(m.ppf(1.0 - _MESH_TAIL))) for m, hi in zip(marginals, highest)]
    )
    return low, high


def evaluate_on_box(
    pdf: Callable[[np.ndarray], Any], low: np.ndarray, high: np.ndarray, count: int
) -> tuple[list[np.ndarray], np.ndarray]:
    """`count` equally spaced values per variable from `low` to `high`, and `pdf` there.

    The points run with the last variable fastest, so that a model sees the
    earlier values of one point repeated in the next.
    """
    axes = [np.linspace(a, b, count) for a, b in zip(low, high)]
    mesh = np.meshgrid(*axes, indexing="ij")
    points = np.column_stack([axis.ravel() for axis in mesh])
    return axes, pdf(points).reshape((count,) * len(axes))


def reshaped(values: np.ndarray, shape: tuple[int, ...] | None) -> Any:
    """A float for one point (shape None), else `values` in the points' shape."""
    return float(values[0]) if shape is None else values.reshape(shape)
