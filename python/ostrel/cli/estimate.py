"""``ostrel estimate``: the joint density of a CSV file's columns on a mesh, or on a grid."""

from __future__ import annotations

import argparse
import functools
import os
import sys
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from ..api.fitting import fit
from ..foundation.checks import DEFAULT_MODEL, MODELS
from ..foundation.weights import check_weights
from ..grid.estimate import estimate
from ..joint.fitting import fit_joint
from ..joint.mesh import default_resolution
from ..univariate.density import Density
from .common import CommandError, add_method_option
from .output import core_messages_to_stderr, plot_format, pyplot, save_plot, write_all
from .tables import (
    add_reading_options,
    read_columns,
    reading_options,
    split_weights,
    write_rows,
)

__all__ = ["MeshEstimate", "add_command", "run"]


def add_command(commands: Any) -> None:
    """Add the subcommand to the subparsers `commands`."""
    estimate = commands.add_parser(
        "estimate",
        help="estimate the joint density of the columns of a CSV file",
        description=(
            "Fit the joint density of the columns of a CSV file (header detected) and write "
            "it as CSV on a regular mesh over the data's range: one column per variable with "
            "the mesh coordinate, then a 'density' column; R**d rows for d variables (the last "
            "variable varies fastest). With --grid K, write instead the grid estimate: the "
            "values at K quantile points per variable, K**d rows."
        ),
    )
    estimate.add_argument(
        "file", metavar="FILE.csv", help="comma-separated values, with or without a header row"
    )
    estimate.add_argument(
        "--columns", metavar="A,B",
        help="comma-separated names of the columns to use (default: all)",
    )
    estimate.add_argument(
        "--resolution", metavar="R", type=int,
        help=(
            "mesh points per variable (default: 200 for one variable, 50 for two, 20 for "
            "three, 10 for four, 6 for more)"
        ),
    )
    estimate.add_argument(
        "--model", choices=MODELS,
        help=(
            "the joint model of two or more columns (default: series, or binned when --bins "
            "is given)"
        ),
    )
    estimate.add_argument(
        "--bins", metavar="K", type=int,
        help=(
            "bins per conditioning variable of the binned joint model (default: "
            "round(n**(1/3)) for two variables, round(n**(1/(d+1))) for d)"
        ),
    )
    estimate.add_argument(
        "--grid", metavar="K", type=int,
        help=(
            "write the grid estimate of K points per variable instead of the model "
            "(its K**d cells need about 5 K**(d-1) rows)"
        ),
    )
    estimate.add_argument(
        "--output", metavar="OUT.csv", help="write the estimate here instead of standard output"
    )
    estimate.add_argument(
        "--plot", metavar="OUT.png",
        help="also draw the estimate into this file: .png, .svg or .pdf (needs ostrel[plot])",
    )
    estimate.add_argument(
        "--weights", metavar="NAME",
        help=(
            "a column of row weights (finite, non-negative, not all zero) for the model "
            "(one column, or --model series): how much each row counts; not with --grid"
        ),
    )
    add_reading_options(estimate)
    estimate.add_argument(
        "--progress", action="store_true",
        help="show a progress bar on standard error (needs ostrel[progress])",
    )
    add_method_option(estimate)
    estimate.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    # Refused before the estimation, which can take long, rather than after it.
    for path in (args.output, args.plot):
        if path is not None and os.path.isdir(path):
            raise CommandError(f"cannot write {path}: it is a directory")
    requested = _parse_column_list(args.columns) if args.columns is not None else None
    weight_name = None if args.weights is None else args.weights.strip()
    if weight_name is not None:
        if args.grid is not None:
            raise CommandError(
                "--weights applies to the model, not to --grid: the grid estimate is the "
                "search's, which reads no weights"
            )
        if requested is not None:
            if weight_name in requested:
                raise CommandError(f"--weights names the estimated column {weight_name!r}")
            requested = requested + [weight_name]
    names, values = read_columns(args.file, requested, **reading_options(args))
    names, values, weights = split_weights(args.file, names, values, weight_name)
    if weight_name is not None and not names:
        raise CommandError(f"{args.file} has no column to estimate beside --weights")
    # Checked here as well as by the estimator, so that the message can name
    # the column as the file does.
    for name, column in zip(names, values.T):
        if column.min() == column.max():
            raise CommandError(
                f"column {name!r} cannot be estimated: all its values are equal "
                f"({float(column[0])!r})"
            )
    if args.plot is not None:
        # A missing matplotlib is reported before the estimation, which can
        # take long, rather than after it.
        pyplot()
    if args.grid is not None:
        for option in ("resolution", "bins", "model"):
            if getattr(args, option) is not None:
                raise CommandError(f"--{option} applies to the model, not to --grid")
        with core_messages_to_stderr():
            joint = estimate(values, grid=args.grid, progress=args.progress)
    else:
        with core_messages_to_stderr():
            joint = MeshEstimate(
                _fit_model(
                    values, names, args.bins, args.progress, args.method, args.model, weights
                ),
                args.resolution,
            )

    outputs: list[tuple[str, Callable[[Any], None], str]] = []
    if args.output is not None:
        outputs.append((args.output, lambda handle: write_rows(handle, names, joint), "w"))
    if args.plot is not None:
        draw = functools.partial(_draw_estimate, joint=joint, names=names)
        outputs.append(
            (args.plot, functools.partial(save_plot, draw=draw, image_format=plot_format(
                args.plot)), "wb")
        )
    write_all(outputs)
    if args.output is None:
        write_rows(sys.stdout, names, joint)
    return 0


def _fit_model(
    values: np.ndarray,
    names: Sequence[str],
    bins: int | None,
    progress: bool,
    method: str,
    model: str | None = None,
    weights: np.ndarray | None = None,
) -> Any:
    if values.shape[1] == 1:
        if bins is not None:
            raise CommandError("--bins needs two or more columns")
        return _weighted(fit, values[:, 0], method=method, weights=weights)
    if model is None:
        model = "binned" if bins is not None else DEFAULT_MODEL
    if model == "series" and bins is not None:
        raise CommandError("--bins applies to --model binned")
    return _weighted(
        fit_joint, list(names), values, bins=bins, progress=progress, method=method,
        model=model, weights=weights,
    )


def _weighted(function: Callable[..., Any], *args: Any, weights: Any, **kwargs: Any) -> Any:
    """function(*args, **kwargs) with the weights checked; their errors name --weights."""
    if weights is None:
        return function(*args, **kwargs)
    rows = args[-1].shape[0]
    try:
        checked = check_weights(weights, rows, "--weights")
        return function(*args, weights=checked, **kwargs)
    except ValueError as error:
        raise CommandError(str(error)) from None


def _resolution_or_default(resolution: int | None, columns: int) -> int:
    if resolution is None:
        return default_resolution(columns)
    if resolution < 2:
        raise CommandError(f"--resolution must be at least 2, got {resolution}")
    return resolution


class MeshEstimate:
    """A fitted density on the regular mesh that the command writes and draws."""

    def __init__(self, density: Any, resolution: int | None):
        self.density = density
        self.names = ["x0"] if isinstance(density, Density) else density.names
        if isinstance(density, Density):
            count = _resolution_or_default(resolution, 1)
            low, high = float(density.sample[0]), float(density.sample[-1])
            self.axes = [np.linspace(low, high, count)]
            self.values = np.asarray(density.pdf(self.axes[0]))
        else:
            count = _resolution_or_default(resolution, len(self.names))
            self.axes, self.values = density.evaluate(count)
        self.resolution = count

    def to_rows(self) -> np.ndarray:
        mesh = np.meshgrid(*self.axes, indexing="ij")
        return np.column_stack([axis.ravel() for axis in mesh] + [self.values.ravel()])

    def plot(self, ax: Any = None) -> Any:
        if isinstance(self.density, Density):
            return self.density.plot(ax=ax)
        return self.density.plot(ax=ax, resolution=self.resolution)


def _parse_column_list(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if any(not name for name in names):
        raise CommandError(f"--columns has an empty name: {text!r}")
    for name in names:
        if names.count(name) > 1:
            raise CommandError(f"--columns names {name!r} twice")
    return names


def _draw_estimate(figure: Any, joint: Any, names: Sequence[str]) -> None:
    if len(names) >= 3 and isinstance(joint, MeshEstimate):
        figure.set_size_inches(2.6 * len(names), 2.4 * len(names))
        joint.plot(ax=figure.subplots(len(names), len(names), squeeze=False))
        return
    if len(names) >= 3:
        figure.set_size_inches(4.0 * len(names), 3.5)
        axes = figure.subplots(1, len(names))
        joint.plot(ax=axes)
        for ax, name in zip(axes, names):
            ax.set_xlabel(name)
        return
    ax = figure.add_subplot()
    joint.plot(ax=ax)
    ax.set_xlabel(names[0])
    if len(names) == 2:
        ax.set_ylabel(names[1])
