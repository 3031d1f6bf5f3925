"""Imports of the optional dependencies, with an install hint when one is missing.

Plotting needs matplotlib and progress bars need tqdm; neither is needed to fit
a density, so they are imported only inside the functions that use them.
"""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["require"]


def require(module_name: str, extra: str) -> ModuleType:
    """Import an optional dependency or explain how to install it.

    Parameters
    ----------
    module_name : str
        Module to import, for example ``"matplotlib.pyplot"`` or ``"tqdm"``.
    extra : str
        Name of the package extra that installs it, for example ``"plot"``.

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
        distribution = module_name.partition(".")[0]
        raise ImportError(
            f"this feature of ostrel requires {distribution}: pip install 'ostrel[{extra}]'"
        ) from error
