"""``ostrel.load``: which class each kind of save file holds, and the reader that builds it.

The format itself (header, exact numbers, checks) is
:mod:`ostrel.foundation.savefile`; each class's content is read by the state
module beside it. This is the one place that knows every kind.
"""

from __future__ import annotations

import os
from typing import Any

from ..foundation.savefile import DamagedFile, Reader, read_file
from ..grid.estimate import GridEstimate
from ..grid.state import read_grid
from ..joint.fitting import fit_again
from ..joint.binned import BinnedModel
from ..joint.model import JointDensity
from ..joint.series import SeriesModel
from ..joint.state import read_model, read_model_version_1
from ..univariate.density import Density
from ..univariate.state import read_density

__all__ = ["load"]


def _read_density(content: dict[str, Any], version: int) -> Density:
    return Density(**read_density(content, version))


def _read_grid(content: dict[str, Any], version: int) -> GridEstimate:
    return GridEstimate(**read_grid(content, version))


def _read_joint(content: dict[str, Any], version: int) -> JointDensity:
    if version == 1:
        # Files of format version 1 hold no fits: the model is fitted again,
        # to the same bits, since fits are deterministic.
        arguments = read_model_version_1(content)
        try:
            return fit_again(**arguments)
        except (TypeError, ValueError) as error:
            raise DamagedFile(f"the saved model cannot be fitted again: {error}") from None
    parts = read_model(content, version)
    if parts["model"] == "series":
        fitted: BinnedModel | SeriesModel = SeriesModel(
            parts["core"], parts["offsets"], parts["weights"], parts["fit_reports"]
        )
    else:
        fitted = BinnedModel(parts["bins"], parts["symmetric"], parts["models"])
    return JointDensity(
        parts["names"], parts["data"], parts["settings"], parts["method"], fitted, parts["summary"]
    )


# The "kind" of a save file -> the reader of its content.
_READERS: dict[str, Reader] = {
    "Density": _read_density,
    "GridEstimate": _read_grid,
    "JointDensity": _read_joint,
}


def load(path: str | os.PathLike[str]) -> Density | GridEstimate | JointDensity:
    """Read a density saved with ``save``.

    Parameters
    ----------
    path : str or os.PathLike
        A file written by :meth:`ostrel.Density.save` (or the ``save`` of a
        joint estimate).

    Returns
    -------
    ostrel.Density, ostrel.GridEstimate or ostrel.JointDensity
        The saved object, giving the same numbers bit for bit (a joint model
        is rebuilt from its stored fits, without fitting).

    Raises
    ------
    OSError
        If the file cannot be read.
    ValueError
        If the file is not an ostrel save file, was written by a newer
        version, or is damaged: truncated, edited so that a field is missing,
        of the wrong type or length, not finite, out of order, or inconsistent
        with another field. The message names the file and the field.
    """
    return read_file(path, _READERS)
