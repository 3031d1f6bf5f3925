"""The ``ostrel`` command: density estimates from CSV files, and a demonstration.

``ostrel fit FILE.csv --column x`` writes the fitted density of one column
with its distribution function on a grid and prints a summary;
``ostrel estimate FILE.csv`` fits the joint density of the file's columns and
writes it on a regular mesh as CSV (and optionally a plot); ``ostrel demo`` runs the whole job on
the bundled Old Faithful data. Problems with the input are reported in one line
on standard error, with exit status 2, and leave no output file behind.

Each subcommand is a module of this folder with ``add_command`` (its options)
and ``run`` (its work); a new subcommand is a new such module, added to
:func:`_parser`. They share the CSV reader (``tables``), the file writer
(``output``) and the error and options of ``common``.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import warnings
from collections.abc import Iterator, Sequence
from typing import Any

from .._version import __version__
from ..foundation.messages import OstrelWarning
from . import demo, estimate, fit
from .common import USAGE_ERROR, CommandError
from .output import plot_format

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``ostrel`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program name. Default: ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 on success, 2 for bad arguments or input, 1 when
        the reader of standard output stops early, 130 when interrupted.
    """
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_request:
        # argparse has printed its usage or error message already.
        return exit_request.code if isinstance(exit_request.code, int) else USAGE_ERROR
    try:
        plot = getattr(args, "plot", None)
        if plot is not None:
            # Refused before any work, and before any file is written.
            plot_format(plot)
        with _warnings_to_stderr(parser.prog):
            return args.run(args)
    except (CommandError, ValueError, ImportError) as error:
        # ValueError carries the estimator's own account of bad data or grid
        # sizes; ImportError the install hint of a missing optional package.
        message = " ".join(str(error).split())
        print(f"{parser.prog}: error: {message}", file=sys.stderr)
        return USAGE_ERROR
    except KeyboardInterrupt:
        print(f"{parser.prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of standard output has gone (as with "| head"). Pointed
        # at the null device, standard output flushes quietly at exit instead
        # of failing a second time there.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


@contextlib.contextmanager
def _warnings_to_stderr(prog: str) -> Iterator[None]:
    """Print the package's warnings as one line each on standard error.

    They tell the user about the data (values dropped as outliers, a fit that
    did not pass, the core's own messages); a command shows them plainly,
    without the source line that Python's default format adds.
    """

    def show(message: Any, category: Any, *args: Any, **kwargs: Any) -> None:
        text = " ".join(str(message).split())
        print(f"{prog}: warning: {text}", file=sys.stderr)

    with warnings.catch_warnings():
        warnings.simplefilter("always", OstrelWarning)
        warnings.showwarning = show
        yield


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="ostrel",
        description="Nonparametric probability density estimation from samples.",
        epilog=(
            "examples:\n"
            "  python -m ostrel.datasets faithful faithful.csv   # example data to try\n"
            "  ostrel estimate faithful.csv --columns eruptions,waiting --resolution 80 "
            "--output density.csv --plot density.png\n"
            "  ostrel demo --output ostrel-demo"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--version", action="version", version=f"%(prog)s {__version__}"
    )
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)

    fit.add_command(commands)
    estimate.add_command(commands)
    demo.add_command(commands)
    return parser
