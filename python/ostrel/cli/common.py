"""What every subcommand shares: the error reported without a traceback, and the --method option."""

from __future__ import annotations

import argparse

from ..foundation.checks import DEFAULT_METHOD, METHODS

__all__ = ["USAGE_ERROR", "CommandError", "add_method_option"]

# Exit status for every usage or input error, as argparse uses for its own.
USAGE_ERROR = 2


class CommandError(Exception):
    """A problem with the command's input, reported without a traceback."""


def add_method_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--method", choices=METHODS, default=DEFAULT_METHOD,
        help=(
            f"how each density is fitted (default: {DEFAULT_METHOD}): direct is the most "
            "accurate and fastest, refit refines the search's fit, fast skips the search, "
            "search gives the numbers of the grid estimate"
        ),
    )
