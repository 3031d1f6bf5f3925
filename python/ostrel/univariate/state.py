"""A fitted density as the plain content of a save file, and back."""

from __future__ import annotations

from typing import Any

import numpy as np

from ..foundation.centring import ShiftedFit
from ..foundation.checks import MINIMUM_VALUES
from ..foundation.savefile import (
    DamagedFile,
    decode_fit,
    encode_array,
    encode_fit,
    encode_float,
    read_array,
    read_ascending,
    read_float,
    read_mapping,
    read_settings,
    read_str,
    where,
    write_settings,
)

__all__ = ["density_content", "read_density"]


def density_content(density: Any) -> dict[str, Any]:
    """The save-file content of a :class:`~ostrel.Density`."""
    # A fit of centred values is stored as that fit and its offset.
    fitted = density._fitted
    offset = None
    if isinstance(fitted, ShiftedFit):
        fitted, offset = fitted._fitted, fitted.offset
    lower, upper = density.bounds
    weights = {} if density.weights is None else {"weights": encode_array(density.weights)}
    return {
        **weights,
        "fit": encode_fit(fitted.__getstate__()),
        "sample": encode_array(density.sample),
        "settings": write_settings(density.settings),
        "name": density.name,
        "bounds": [None if b is None else encode_float(b) for b in (lower, upper)],
        "offset": None if offset is None else encode_float(offset),
    }


def read_density(content: dict[str, Any]) -> dict[str, Any]:
    """The arguments of the :class:`~ostrel.Density` that checked `content` describes.

    Raises :class:`~ostrel.foundation.savefile.DamagedFile` naming the field
    that fails a check.
    """
    # Files from before weights hold none: their fits are unweighted.
    weighted = isinstance(content, dict) and "weights" in content
    keys = {"fit", "sample", "settings", "name", "bounds", "offset"}
    read_mapping(content, "content", keys | {"weights"} if weighted else keys)
    offset = None if content["offset"] is None else read_float(content["offset"], "offset")
    sample = read_ascending(
        read_array(content["sample"], "sample", minimum_length=MINIMUM_VALUES), "sample"
    )
    settings = read_settings(content["settings"])
    name = read_str(content["name"], "name", optional=True)
    raw_bounds = content["bounds"]
    if not isinstance(raw_bounds, list) or len(raw_bounds) != 2:
        raise DamagedFile(f"{where('bounds')} must be a list of two numbers or nulls")
    bounds = tuple(
        None if b is None else read_float(b, f"bounds[{i}]") for i, b in enumerate(raw_bounds)
    )

    weights = None
    if weighted:
        weights = read_array(content["weights"], "weights")
        if weights.size != sample.size or not (np.isfinite(weights).all() and (weights > 0).all()):
            raise DamagedFile(
                f"{where('weights')} must hold one positive finite weight per sample value"
            )

    fitted = decode_fit(content["fit"], "fit")

    if offset is not None:
        fitted = ShiftedFit(fitted, offset)
    if fitted.values_kept + fitted.values_dropped != sample.size:
        raise DamagedFile(
            f"{where('fit')} counts {fitted.values_kept + fitted.values_dropped} values, "
            f"but the sample holds {sample.size}"
        )
    lower, upper = float(fitted.left_boundary), float(fitted.right_boundary)
    low, high = bounds
    if (low is not None and (low > lower or sample[0] < low)) or (
        high is not None and (high < upper or sample[-1] > high)
    ):
        raise DamagedFile(f"{where('bounds')} do not contain the support of the fit and the sample")
    return {
        "fitted": fitted,
        "sample": sample,
        "settings": settings,
        "name": name,
        "bounds": bounds,
        "weights": weights,
    }
