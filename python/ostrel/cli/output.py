"""Writing the command's files (all or none, plots by suffix), and the core's lines off stdout."""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from ..foundation.optional import require
from .common import CommandError

__all__ = ["core_messages_to_stderr", "plot_format", "pyplot", "save_plot", "write_all"]


# Plot formats by file suffix; matplotlib writes each without extra packages.
_PLOT_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}


def plot_format(path: str) -> str:
    """The image format of a plot file, from its suffix; CommandError for others."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in _PLOT_FORMATS:
        known = ", ".join(sorted(_PLOT_FORMATS))
        raise CommandError(
            f"cannot tell the plot format of {path}: its name must end in one of {known}"
        )
    return _PLOT_FORMATS[suffix]


def pyplot() -> Any:
    return require("matplotlib.pyplot", "plot")


def save_plot(
    handle: Any,
    draw: Callable[[Any], None],
    size: tuple[float, float] = (6.4, 4.8),
    image_format: str = "png",
) -> None:
    plt = pyplot()
    figure = plt.figure(figsize=size)
    try:
        draw(figure)
        figure.tight_layout()
        figure.savefig(handle, format=image_format, dpi=100)
    finally:
        plt.close(figure)


def write_all(outputs: Sequence[tuple[str, Callable[[Any], None], str]]) -> None:
    """Write every output, or none of them.

    Each file is written to a temporary file in its target directory and
    renamed over its target only once all of them are complete, so a failure
    while writing leaves no partial file and the earlier files untouched.
    """
    written: list[tuple[str, str]] = []
    umask = os.umask(0)
    os.umask(umask)
    try:
        for path, write, mode in outputs:
            directory = os.path.dirname(os.path.abspath(path))
            try:
                descriptor, temporary = tempfile.mkstemp(
                    dir=directory, prefix=".ostrel-", suffix=".tmp"
                )
            except OSError as error:
                raise CommandError(f"cannot write {path}: {error.strerror or error}") from None
            written.append((temporary, path))
            # mkstemp makes the file private (0600); the result gets the
            # permissions any new file of the user would have.
            os.chmod(temporary, 0o666 & ~umask)
            encoding = {"encoding": "utf-8", "newline": ""} if "b" not in mode else {}
            with open(descriptor, mode, **encoding) as handle:
                write(handle)
        for temporary, path in written:
            try:
                os.replace(temporary, path)
            except OSError as error:
                raise CommandError(f"cannot write {path}: {error.strerror or error}") from None
    finally:
        for temporary, _ in written:
            with contextlib.suppress(FileNotFoundError):
                os.remove(temporary)


@contextlib.contextmanager
def core_messages_to_stderr() -> Iterator[None]:
    """Send the numerical core's console lines to standard error.

    The C++ core prints its warnings (such as a bin whose values are all
    equal) on the process's standard output, where they would mix with a CSV
    written there. The file descriptor is redirected, since the lines bypass
    ``sys.stdout``; C stdio is flushed before it is restored, so buffered lines
    do not reach the real standard output later.
    """
    try:
        sys.stdout.flush()
        saved = os.dup(1)
    except (OSError, ValueError):
        yield
        return
    try:
        os.dup2(2, 1)
        yield
    finally:
        _flush_c_stdio()
        os.dup2(saved, 1)
        os.close(saved)


def _flush_c_stdio() -> None:
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError, TypeError):
        pass  # no C library to flush here (Windows); its lines stay where they are
