"""A fitted density as the plain content of a save file, and back."""

from __future__ import annotations

from typing import Any

import numpy as np

from ..foundation.centring import ShiftedFit
from ..foundation.checks import MINIMUM_VALUES
from ..foundation.savefile import (
    VERSION,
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
    read_summary,
    where,
    write_settings,
    write_summary,
)

__all__ = ["density_content", "read_density"]


def density_content(density: Any, include_data: bool = True) -> dict[str, Any]:
    """The save-file content of a :class:`~ostrel.Density`."""
    # A fit of centred values is stored as that fit and its offset.
    fitted = density._fitted
    offset = None
    if isinstance(fitted, ShiftedFit):
        fitted, offset = fitted._fitted, fitted.offset
    lower, upper = density.bounds
    content: dict[str, Any] = {
        "fit": encode_fit(fitted.__getstate__()),
        "sample": encode_array(density.sample) if include_data and density.has_data else None,
        "settings": write_settings(density.settings),
        "name": density.name,
        "bounds": [None if b is None else encode_float(b) for b in (lower, upper)],
        "offset": None if offset is None else encode_float(offset),
    }
    if content["sample"] is None:
        content["summary"] = write_summary(density._data_summary())
    elif density.weights is not None:
        content["weights"] = encode_array(density.weights)
    return content


_DENSITY_KEYS = {"fit", "sample", "settings", "name", "bounds", "offset"}


def read_density(content: dict[str, Any], version: int = VERSION) -> dict[str, Any]:
    """The arguments of the :class:`~ostrel.Density` that checked `content` describes.

    Raises :class:`~ostrel.foundation.savefile.DamagedFile` naming the field
    that fails a check.
    """
    # Files from before weights hold none, nor do files without the data:
    # their fits evaluate alike.
    weighted = isinstance(content, dict) and "weights" in content
    without = version >= 4 and isinstance(content, dict) and content.get("sample") is None
    keys = _DENSITY_KEYS | ({"summary"} if without else set())
    read_mapping(content, "content", keys | ({"weights"} if weighted and not without else set()))
    offset = None if content["offset"] is None else read_float(content["offset"], "offset")
    summary = read_summary(content["summary"], 1) if without else None
    sample = None if without else read_ascending(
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
    size = sample.size if summary is None else summary.rows
    if fitted.values_kept + fitted.values_dropped != size:
        raise DamagedFile(
            f"{where('fit')} counts {fitted.values_kept + fitted.values_dropped} values, "
            f"but the sample holds {size}"
        )
    if summary is not None and summary.dropped_ranges[0] is not None and (
        fitted.values_dropped == 0
    ):
        raise DamagedFile(f"{where('summary.dropped_ranges')} must be null: the fit dropped none")
    smallest, largest = (sample[0], sample[-1]) if summary is None else (
        summary.lowest[0], summary.highest[0])
    lower, upper = float(fitted.left_boundary), float(fitted.right_boundary)
    low, high = bounds
    if (low is not None and (low > lower or smallest < low)) or (
        high is not None and (high < upper or largest > high)
    ):
        raise DamagedFile(f"{where('bounds')} do not contain the support of the fit and the sample")
    return {
        "fitted": fitted,
        "sample": sample,
        "settings": settings,
        "name": name,
        "bounds": bounds,
        "weights": weights,
        "summary": summary,
    }
