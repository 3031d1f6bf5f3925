"""Nonparametric probability density estimation from samples.

A density is fitted as the exponential of a Chebyshev series whose
coefficients are chosen so that the fitted distribution turns the sorted
sample into what uniform order statistics look like. Fits are deterministic:
the same values and settings give the same numbers on every run.

>>> import numpy as np
>>> import ostrel
>>> rng = np.random.default_rng(7)
>>> sample = rng.normal(loc=3.0, size=1000)
>>> density = ostrel.fit(sample)
>>> density.diagnostics.passed
True
>>> abs(density.ppf(0.5) - 3.0) < 0.1
True
>>> round(density.cdf(density.ppf(0.25)), 6)
0.25
>>> xy = np.column_stack([sample, sample + rng.normal(size=1000)])
>>> joint = ostrel.fit(xy)
>>> joint.names, joint.model
(['x0', 'x1'], 'series')
>>> float(joint.pdf([3.0, 3.0])) > 0
True

A density also has the methods of a frozen ``scipy.stats`` distribution
(``sf``, ``mean``, ``entropy``, ``interval``, ...), pickles, and is saved with
``density.save(path)`` and read back, bit for bit, with ``ostrel.load(path)``.
What a fit should tell its user (values dropped as outliers, a search that did
not pass) comes as an ``ostrel.FitWarning``.

Plots (``density.plot()``) need ``pip install 'ostrel[plot]'``, progress
bars (``ostrel.fit(data, progress=True)``) ``pip install 'ostrel[progress]'``
and the scikit-learn estimator (``ostrel.sklearn.DensityEstimator``, imported
from ``ostrel.sklearn``, not with ostrel) ``pip install 'ostrel[sklearn]'``.
"""

from __future__ import annotations

import importlib
from typing import Any

try:
    from . import _core
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError(
        "ostrel's compiled core (ostrel._core) could not be imported. Did you forget to "
        "build it? Install the package with `pip install .` (or `pip install -e .` while "
        f"developing) from the repository root. The import failed with: {error}"
    ) from error

from ._version import __version__
from .api.fitting import fit
from .api.many import FitFailure, fit_many
from .api.persistence import load
from .foundation.messages import EmptyCellsWarning, FitWarning, OstrelWarning
from .foundation.settings import Settings
from .grid.estimate import GridEstimate, estimate
from .joint.conditional import ConditionalDensity
from .joint.diagnostics import CellFit, JointDiagnostics
from .joint.model import JointDensity
from .univariate.density import Density, FitDiagnostics

__all__ = [
    "CellFit",
    "ConditionalDensity",
    "Density",
    "EmptyCellsWarning",
    "FitWarning",
    "OstrelWarning",
    "FitDiagnostics",
    "FitFailure",
    "GridEstimate",
    "JointDensity",
    "JointDiagnostics",
    "Settings",
    "__version__",
    "datasets",
    "estimate",
    "fit",
    "fit_many",
    "load",
]


def __getattr__(name: str) -> Any:
    # The bundled data sets load on first use, not with every import of ostrel.
    if name == "datasets":
        return importlib.import_module(".datasets", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | {"datasets"})
