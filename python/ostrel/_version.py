"""The package's version, as its installed metadata gives it."""

from __future__ import annotations

from importlib import metadata

__all__ = ["__version__"]

try:
    __version__: str = metadata.version("ostrel")
except metadata.PackageNotFoundError:  # pragma: no cover - only in an uninstalled tree
    __version__ = "0+unknown"
