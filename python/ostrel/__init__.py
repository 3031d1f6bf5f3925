"""Nonparametric density estimation from samples.

The numerical core is the extension module ``_ostrel``; this package grows the
user-facing interface on top of it.
"""

from _ostrel import __version__

__all__ = ["__version__"]
