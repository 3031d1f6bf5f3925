"""Imports of the optional dependencies, with an install hint when one is missing.

Plotting needs matplotlib, progress bars tqdm and the scikit-learn estimator
scikit-learn; none is needed to fit a density, so they are imported only where
they are used.
"""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["require"]


def require(module_name: str, extra: str, distribution: str | None = None) -> ModuleType:
    """Import an optional dependency or explain how to install it.

    Parameters
    ----------
    module_name : str
        Module to import, for example ``"matplotlib.pyplot"`` or ``"tqdm"``.
    extra : str
        Name of the package extra that installs it, for example ``"plot"``.
    distribution : str, optional
        The name the message gives the missing package, where it differs from
        the module's (``"scikit-learn"`` for ``sklearn``). Default: the
        module's top-level name.

    Returns
    -------
    types.ModuleType
        The imported module.

    Raises
    ------
    ImportError
        If the module cannot be imported. The message names the missing
        distribution and the ``pip install 'ostrel[extra]'`` command.
    """
    try:
        return importlib.import_module(module_name)
    except ImportError as error:
        # The hint names the distribution (matplotlib), not the submodule
        # (matplotlib.pyplot) that was asked for.
        name = distribution or module_name.partition(".")[0]
        raise ImportError(
            f"this feature of ostrel requires {name}: pip install 'ostrel[{extra}]'"
        ) from error
