"""``ostrel fit``: the density of one column of a CSV file, as a table of the points, pdf and cdf."""

from __future__ import annotations

import argparse
import csv
import functools
import math
import sys
from collections.abc import Callable
from typing import Any

import numpy as np

from ..api.fitting import fit
from ..foundation.checks import check_grid
from .common import CommandError, add_method_option
from .output import plot_format, pyplot, save_plot, write_all
from .tables import add_reading_options, read_table, reading_options, split_weights

__all__ = ["add_command", "run"]


def add_command(commands: Any) -> None:
    """Add the subcommand to the subparsers `commands`."""
    fit = commands.add_parser(
        "fit",
        help="fit the density of one column of a CSV file",
        description=(
            "Fit the density of one column of a CSV file and write it as CSV: three columns, "
            "the point (named after the fitted column), pdf and cdf, on K points evenly "
            "spread over the support. A summary of the fit is printed on standard error (on "
            "standard output with --output)."
        ),
    )
    fit.add_argument("file", metavar="FILE.csv", help="comma-separated values")
    fit.add_argument(
        "--column", metavar="NAME",
        help="the column to fit (default: the only one; x0, x1, ... without a header)",
    )
    fit.add_argument(
        "--weights", metavar="NAME",
        help="a column of row weights (finite, non-negative, not all zero): how much each "
        "row counts; rows of weight 0 are left out (not with --method search)",
    )
    fit.add_argument(
        "--grid", metavar="K", type=int, default=200,
        help="points at which the density is written (default: 200)",
    )
    fit.add_argument(
        "--lower", metavar="LO", type=_finite,
        help="known lower bound of the values: the density is 0 below it",
    )
    fit.add_argument(
        "--upper", metavar="HI", type=_finite,
        help="known upper bound of the values: the density is 0 above it",
    )
    fit.add_argument(
        "--output", metavar="OUT.csv", help="write the table here instead of standard output"
    )
    fit.add_argument(
        "--plot", metavar="OUT.png",
        help="also draw the fit into this file: .png, .svg or .pdf (needs ostrel[plot])",
    )
    add_method_option(fit)
    add_reading_options(fit)
    fit.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    weight_name = None if args.weights is None else args.weights.strip()
    requested = None if args.column is None else [args.column.strip()]
    if requested is not None and weight_name is not None:
        if weight_name == requested[0]:
            raise CommandError(f"--weights names the fitted column {weight_name!r}")
        requested.append(weight_name)
    read = read_table(args.file, requested, **reading_options(args))
    names, values = read.names, read.values
    names, values, weights = split_weights(args.file, names, values, weight_name)
    if len(names) != 1:
        raise CommandError(
            f"{args.file} has {len(names)} columns ({', '.join(names)}); choose one with --column"
        )
    name = names[0]
    column = values[:, 0]
    if column.size >= 1 and column.min() == column.max():
        raise CommandError(
            f"column {name!r} cannot be fitted: all its values are equal ({float(column[0])!r})"
        )
    count = check_grid(args.grid, "grid", columns=1)
    _check_bounds(args, name, column, read.lines)
    if args.plot is not None:
        pyplot()
    try:
        density = fit(
            column, method=args.method, bounds=(args.lower, args.upper), weights=weights
        )
    except ValueError as error:
        raise CommandError(f"column {name!r}: {error}") from None

    lower, upper = density.support
    points = np.linspace(lower, upper, count)
    points[-1] = upper
    table = np.column_stack([points, density.pdf(points), density.cdf(points)])

    def write_table(handle: Any) -> None:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow([name, "pdf", "cdf"])
        writer.writerows([repr(float(value)) for value in row] for row in table)

    def draw(figure: Any) -> None:
        ax = density.plot(ax=figure.add_subplot())
        ax.set_xlabel(name)

    outputs: list[tuple[str, Callable[[Any], None], str]] = []
    if args.output is not None:
        outputs.append((args.output, write_table, "w"))
    if args.plot is not None:
        outputs.append(
            (args.plot, functools.partial(save_plot, draw=draw,
                                          image_format=plot_format(args.plot)), "wb")
        )
    write_all(outputs)
    if args.output is None:
        write_table(sys.stdout)
    print(_fit_summary(name, density), file=sys.stdout if args.output else sys.stderr)
    return 0


def _finite(text: str) -> float:
    """A --lower or --upper value: a finite number (argparse names the option)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(
            f"must be finite (leave it out for no bound), got {text!r}"
        )
    return value


def _check_bounds(
    args: argparse.Namespace, name: str, column: np.ndarray, lines: np.ndarray
) -> None:
    """Refuse bounds that the column's values cross, naming the option and the first such line."""
    lower, upper = args.lower, args.upper
    if lower is not None and upper is not None and not lower < upper:
        raise CommandError(f"--lower {lower!r} must be below --upper {upper!r}")
    for option, bound, outside, side in (
        ("--lower", lower, column < (-math.inf if lower is None else lower), "below"),
        ("--upper", upper, column > (math.inf if upper is None else upper), "above"),
    ):
        if bound is not None and outside.any():
            first, count = int(np.argmax(outside)), int(outside.sum())
            others = "the only one" if count == 1 else f"{count} values do"
            raise CommandError(
                f"{args.file}, line {int(lines[first])}, column {name!r}: "
                f"{float(column[first])!r} lies {side} {option} {bound!r} ({others})"
            )


def _fit_summary(name: str, density: Any) -> str:
    d = density.diagnostics
    lower, upper = density.support
    relation = ">" if d.passed else "not >"
    dropped = f", {d.values_dropped} dropped as outliers" if d.values_dropped else ""
    if density.weights is not None:
        dropped += f", weighted: effective size {density.effective_size:.6g}"
    return (
        f"{name}: n = {density.sample.size}{dropped}, support [{lower:.6g}, {upper:.6g}], "
        f"mean {density.mean():.6g}, sd {density.std():.6g}; {d.terms} terms, "
        f"QZ score {d.score:.4f} {relation} threshold {d.threshold:.4f}: {d.outcome}"
    )
