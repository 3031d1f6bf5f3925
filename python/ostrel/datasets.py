"""Example data bundled with ostrel.

The files live in ``ostrel/data`` next to this module; each has a Markdown
note there that gives its source, citation and licence status.

``python -m ostrel.datasets faithful faithful.csv`` writes a data set's CSV
file out (to standard output without a file name), for the command line's
examples and your own.
"""

from __future__ import annotations

import argparse
import csv
import sys
from collections.abc import Sequence
from importlib import resources

import numpy as np

__all__ = ["faithful", "main"]


def faithful() -> dict[str, np.ndarray]:
    """Old Faithful geyser eruptions, Yellowstone National Park.

    272 eruptions, each with the eruption time and the waiting time until the
    next eruption, both in minutes. Both variables are bimodal: short
    eruptions follow short waits and long eruptions follow long waits, so the
    joint density has two clusters. The eruption times are heavily rounded.

    Returns
    -------
    dict of str to numpy.ndarray
        ``"eruptions"`` and ``"waiting"``, each a float64 array of 272 values
        in the file's row order. Every call returns new arrays.

    Notes
    -----
    Source: W. Härdle (1991), *Smoothing Techniques with Implementation in
    S*, Springer, as shipped with R (``datasets::faithful``); see also
    A. Azzalini and A. W. Bowman (1990), A look at some data on the Old
    Faithful geyser, *Applied Statistics* 39, 357-365.

    Examples
    --------
    >>> from ostrel.datasets import faithful
    >>> data = faithful()
    >>> data["eruptions"].shape
    (272,)
    """
    source = resources.files(__package__).joinpath("data/faithful.csv")
    with source.open("r", encoding="utf-8", newline="") as handle:
        reader = csv.reader(handle)
        names = next(reader)
        values = np.array([[float(cell) for cell in row] for row in reader if row])
    return {name: values[:, column].copy() for column, name in enumerate(names)}


def _names() -> list[str]:
    folder = resources.files(__package__).joinpath("data")
    return sorted(entry.name[: -len(".csv")] for entry in folder.iterdir()
                  if entry.name.endswith(".csv"))


def main(argv: Sequence[str] | None = None) -> int:
    """Write a bundled data set's CSV file, as ``python -m ostrel.datasets NAME [FILE]``.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program name. Default: ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 on success, 2 for bad arguments.
    """
    parser = argparse.ArgumentParser(
        prog="python -m ostrel.datasets",
        description="Write one of ostrel's bundled data sets as a CSV file.",
    )
    parser.add_argument("name", choices=_names(), help="the data set")
    parser.add_argument(
        "file", nargs="?", metavar="FILE.csv",
        help="where to write it (default: standard output)",
    )
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_request:
        return exit_request.code if isinstance(exit_request.code, int) else 2
    text = resources.files(__package__).joinpath(f"data/{args.name}.csv").read_text("utf-8")
    if args.file is None:
        sys.stdout.write(text)
    else:
        with open(args.file, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
