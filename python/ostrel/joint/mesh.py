"""The regular mesh over the data's box on which both joint models are evaluated and drawn."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from ..foundation.checks import check_points_per_axis

__all__ = ["check_resolution", "default_resolution", "evaluate_on_box", "reshaped"]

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


def evaluate_on_box(
    pdf: Callable[[np.ndarray], Any], data: np.ndarray, count: int
) -> tuple[list[np.ndarray], np.ndarray]:
    """`count` equally spaced values per variable over the box of `data`, and `pdf` there.

    The points run with the last variable fastest, so that a model sees the
    earlier values of one point repeated in the next.
    """
    axes = [np.linspace(column.min(), column.max(), count) for column in data.T]
    mesh = np.meshgrid(*axes, indexing="ij")
    points = np.column_stack([axis.ravel() for axis in mesh])
    return axes, pdf(points).reshape((count,) * data.shape[1])


def reshaped(values: np.ndarray, shape: tuple[int, ...] | None) -> Any:
    """A float for one point (shape None), else `values` in the points' shape."""
    return float(values[0]) if shape is None else values.reshape(shape)
