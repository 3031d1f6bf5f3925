"""A grid estimate as the plain content of a save file, and back."""

from __future__ import annotations

from typing import Any

import numpy as np

from ..foundation.savefile import (
    VERSION,
    DamagedFile,
    encode_array,
    read_array,
    read_ascending,
    read_mapping,
    read_observations,
    read_settings,
    read_summary,
    where,
    write_settings,
    write_summary,
)

__all__ = ["grid_content", "read_grid"]


def grid_content(joint: Any, include_data: bool = True) -> dict[str, Any]:
    """The save-file content of a :class:`~ostrel.GridEstimate`."""
    keep = include_data and joint.has_data
    content = {
        "names": list(joint.names),
        "coordinates": [encode_array(c) for c in joint.coordinates],
        "bin_centres": (
            None if joint.bin_centres is None else [encode_array(c) for c in joint.bin_centres]
        ),
        "density": encode_array(np.asarray(joint.density).ravel()),
        "data": encode_array(joint.data) if keep else None,
        "settings": write_settings(joint.settings),
    }
    if not keep:
        content["summary"] = write_summary(joint._data_summary())
    return content


_GRID_KEYS = {"names", "coordinates", "bin_centres", "density", "data", "settings"}


def read_grid(content: dict[str, Any], version: int = VERSION) -> dict[str, Any]:
    """The arguments of the :class:`~ostrel.GridEstimate` that checked `content` describes.

    Raises :class:`~ostrel.foundation.savefile.DamagedFile` naming the field
    that fails a check.
    """
    # From version 4 the observations may be left out, a summary in their place.
    without = version >= 4 and isinstance(content, dict) and content.get("data") is None
    read_mapping(content, "content", _GRID_KEYS | ({"summary"} if without else set()))
    names = content["names"]
    if not isinstance(names, list) or not names or not all(isinstance(n, str) for n in names):
        raise DamagedFile(f"{where('names')} must be a non-empty list of strings")
    d = len(names)
    raw = content["coordinates"]
    if not isinstance(raw, list) or len(raw) != d:
        raise DamagedFile(f"{where('coordinates')} must hold one list per name ({d})")
    first = read_array(raw[0], "coordinates[0]", minimum_length=2)
    K = first.size
    coordinates = [
        read_ascending(read_array(row, f"coordinates[{v}]", length=K), f"coordinates[{v}]")
        for v, row in enumerate(raw)
    ]
    if K**d > 2**31 - 1:
        raise DamagedFile(f"{where('coordinates')} describe too many grid cells")
    raw_centres = content["bin_centres"]
    bin_centres = None
    if d >= 3:
        if not isinstance(raw_centres, list) or len(raw_centres) != d:
            raise DamagedFile(f"{where('bin_centres')} must hold one list per name ({d})")
        bin_centres = np.array([
            read_ascending(read_array(row, f"bin_centres[{v}]", length=K), f"bin_centres[{v}]")
            for v, row in enumerate(raw_centres)
        ])
    elif raw_centres is not None:
        raise DamagedFile(f"{where('bin_centres')} must be null for fewer than 3 variables")
    density = read_array(content["density"], "density", length=K**d)
    if np.any(density < 0.0):
        raise DamagedFile(f"{where('density')} must not be negative")
    data = None if without else read_observations(content["data"], d)
    summary = read_summary(content["summary"], d) if without else None
    settings = read_settings(content["settings"])
    return {
        "summary": summary,
        "names": names,
        "coordinates": np.array(coordinates),
        "density": density.reshape((K,) * d),
        "data": data,
        "settings": settings,
        "bin_centres": bin_centres,
    }
