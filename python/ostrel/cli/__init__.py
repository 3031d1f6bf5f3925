"""The ``ostrel`` command: density estimates from CSV files, and a demonstration.

``ostrel fit FILE.csv --column x`` writes the fitted density of one column
with its distribution function on a grid and prints a summary;
``ostrel estimate FILE.csv`` fits the joint density of the file's columns and
writes it on a regular mesh as CSV (and optionally a plot); ``ostrel demo`` runs the whole job on
the bundled Old Faithful data. Problems with the input are reported in one line
on standard error, with exit status 2, and leave no output file behind.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import functools
import io
import math
import os
import sys
import tempfile
import warnings
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

import ostrel
from ..univariate.density import DEFAULT_METHOD, METHODS, check_grid
from ..joint.model import default_resolution, fit_joint
from ..foundation.optional import require
from ..datasets import faithful

__all__ = ["main"]

# Exit status for every usage or input error, as argparse uses for its own.
_USAGE_ERROR = 2


class CommandError(Exception):
    """A problem with the command's input, reported without a traceback."""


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
        return exit_request.code if isinstance(exit_request.code, int) else _USAGE_ERROR
    try:
        plot = getattr(args, "plot", None)
        if plot is not None:
            # Refused before any work, and before any file is written.
            _plot_format(plot)
        with _warnings_to_stderr(parser.prog):
            return args.run(args)
    except (CommandError, ValueError, ImportError) as error:
        # ValueError carries the estimator's own account of bad data or grid
        # sizes; ImportError the install hint of a missing optional package.
        message = " ".join(str(error).split())
        print(f"{parser.prog}: error: {message}", file=sys.stderr)
        return _USAGE_ERROR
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
        warnings.simplefilter("always", ostrel.OstrelWarning)
        warnings.showwarning = show
        yield


def _add_method_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--method", choices=METHODS, default=DEFAULT_METHOD,
        help=(
            f"how each density is fitted (default: {DEFAULT_METHOD}): refit is the most "
            "accurate, fast skips the search, search gives the numbers of the grid estimate"
        ),
    )


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="ostrel",
        description="Nonparametric probability density estimation from samples.",
        epilog=(
            "examples:\n"
            "  ostrel estimate data.csv --columns a,b --resolution 80 --output density.csv "
            "--plot density.png\n"
            "  ostrel demo --output ostrel-demo"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--version", action="version", version=f"%(prog)s {ostrel.__version__}"
    )
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)

    fit = commands.add_parser(
        "fit",
        help="fit the density of one column of a CSV file",
        description=(
            "Fit the density of one column of a CSV file and write it as CSV: the columns "
            "x, pdf and cdf on K points evenly spread over the support. A summary of the fit "
            "is printed on standard error (on standard output with --output)."
        ),
    )
    fit.add_argument("file", metavar="FILE.csv", help="comma-separated values")
    fit.add_argument(
        "--column", metavar="NAME",
        help="the column to fit (default: the only one; x0, x1, ... without a header)",
    )
    fit.add_argument(
        "--grid", metavar="K", type=int, default=200,
        help="points at which the density is written (default: 200)",
    )
    fit.add_argument(
        "--lower", metavar="LO", type=float,
        help="known lower bound of the values: the density is 0 below it",
    )
    fit.add_argument(
        "--upper", metavar="HI", type=float,
        help="known upper bound of the values: the density is 0 above it",
    )
    fit.add_argument(
        "--output", metavar="OUT.csv", help="write the table here instead of standard output"
    )
    fit.add_argument(
        "--plot", metavar="OUT.png",
        help="also draw the fit into this file: .png, .svg or .pdf (needs ostrel[plot])",
    )
    _add_method_option(fit)
    _add_reading_options(fit)
    fit.set_defaults(run=_run_fit)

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
        "--bins", metavar="K", type=int,
        help=(
            "bins per conditioning variable of the joint model (default: round(n**(1/3)) "
            "for two variables, round(n**(1/(d+1))) for d)"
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
    _add_reading_options(estimate)
    estimate.add_argument(
        "--progress", action="store_true",
        help="show a progress bar on standard error (needs ostrel[progress])",
    )
    _add_method_option(estimate)
    estimate.set_defaults(run=_run_estimate)

    demo = commands.add_parser(
        "demo",
        help="estimate densities of the bundled Old Faithful data",
        description=(
            "Fit the density of the Old Faithful eruption times and the joint density of "
            "eruption and waiting times; write CSV files and plots (needs ostrel[plot])."
        ),
    )
    demo.add_argument(
        "--output", metavar="DIR", default="ostrel-demo",
        help="directory for the files, created if needed (default: ostrel-demo)",
    )
    demo.add_argument(
        "--grid", metavar="K", type=int,
        help="grid points of the eruption times' grid estimate (default: 100)",
    )
    demo.add_argument(
        "--resolution", metavar="R", type=int, default=50,
        help="mesh points per variable of the joint density (default: 50)",
    )
    demo.set_defaults(run=_run_demo)
    return parser


# ---------------------------------------------------------------- estimate


def _run_estimate(args: argparse.Namespace) -> int:
    # Refused before the estimation, which can take long, rather than after it.
    for path in (args.output, args.plot):
        if path is not None and os.path.isdir(path):
            raise CommandError(f"cannot write {path}: it is a directory")
    requested = _parse_column_list(args.columns) if args.columns is not None else None
    names, values = _read_columns(args.file, requested, **_reading_options(args))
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
        _pyplot()
    if args.grid is not None:
        for option in ("resolution", "bins"):
            if getattr(args, option) is not None:
                raise CommandError(f"--{option} applies to the model, not to --grid")
        with _core_messages_to_stderr():
            joint = ostrel.estimate(values, grid=args.grid, progress=args.progress)
    else:
        with _core_messages_to_stderr():
            joint = _MeshEstimate(
                _fit_model(values, names, args.bins, args.progress, args.method),
                args.resolution,
            )

    outputs: list[tuple[str, Callable[[Any], None], str]] = []
    if args.output is not None:
        outputs.append((args.output, lambda handle: _write_rows(handle, names, joint), "w"))
    if args.plot is not None:
        draw = functools.partial(_draw_estimate, joint=joint, names=names)
        outputs.append(
            (args.plot, functools.partial(_save_plot, draw=draw, image_format=_plot_format(
                args.plot)), "wb")
        )
    _write_all(outputs)
    if args.output is None:
        _write_rows(sys.stdout, names, joint)
    return 0


def _fit_model(
    values: np.ndarray, names: Sequence[str], bins: int | None, progress: bool, method: str
) -> Any:
    if values.shape[1] == 1:
        if bins is not None:
            raise CommandError("--bins needs two or more columns")
        return ostrel.fit(values[:, 0], method=method)
    return fit_joint(list(names), values, bins=bins, progress=progress, method=method)


def _resolution_or_default(resolution: int | None, columns: int) -> int:
    if resolution is None:
        return default_resolution(columns)
    if resolution < 2:
        raise CommandError(f"--resolution must be at least 2, got {resolution}")
    return resolution


class _MeshEstimate:
    """A fitted density on the regular mesh that the command writes and draws."""

    def __init__(self, density: Any, resolution: int | None):
        self.density = density
        self.names = ["x0"] if isinstance(density, ostrel.Density) else density.names
        if isinstance(density, ostrel.Density):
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
        if isinstance(self.density, ostrel.Density):
            return self.density.plot(ax=ax)
        return self.density.plot(ax=ax, resolution=self.resolution)


# --------------------------------------------------------------------- fit


def _run_fit(args: argparse.Namespace) -> int:
    requested = None if args.column is None else [args.column.strip()]
    names, values = _read_columns(args.file, requested, **_reading_options(args))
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
    if args.plot is not None:
        _pyplot()
    try:
        density = ostrel.fit(column, method=args.method, bounds=(args.lower, args.upper))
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
            (args.plot, functools.partial(_save_plot, draw=draw,
                                          image_format=_plot_format(args.plot)), "wb")
        )
    _write_all(outputs)
    if args.output is None:
        write_table(sys.stdout)
    print(_fit_summary(name, density), file=sys.stdout if args.output else sys.stderr)
    return 0


def _fit_summary(name: str, density: Any) -> str:
    d = density.diagnostics
    lower, upper = density.support
    relation = ">" if d.passed else "not >"
    dropped = f", {d.values_dropped} dropped as outliers" if d.values_dropped else ""
    return (
        f"{name}: n = {density.sample.size}{dropped}, support [{lower:.6g}, {upper:.6g}], "
        f"mean {density.mean():.6g}, sd {density.std():.6g}; {d.multipliers} multipliers, "
        f"QZ score {d.score:.4f} {relation} threshold {d.threshold:.4f}: {d.outcome}"
    )


def _parse_column_list(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if any(not name for name in names):
        raise CommandError(f"--columns has an empty name: {text!r}")
    for name in names:
        if names.count(name) > 1:
            raise CommandError(f"--columns names {name!r} twice")
    return names


# Cell texts that stand for a missing value, compared after stripping blanks.
_MISSING = frozenset({"", "na", "nan", "n/a", "null", "none", "-"})

# Plot formats by file suffix; matplotlib writes each without extra packages.
_PLOT_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}


def _plot_format(path: str) -> str:
    """The image format of a plot file, from its suffix; CommandError for others."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in _PLOT_FORMATS:
        known = ", ".join(sorted(_PLOT_FORMATS))
        raise CommandError(
            f"cannot tell the plot format of {path}: its name must end in one of {known}"
        )
    return _PLOT_FORMATS[suffix]


def _delimiter(text: str) -> str:
    """The --delimiter argument as one character (``\\t`` and ``tab`` for a tab)."""
    value = {"\\t": "\t", "tab": "\t", "TAB": "\t"}.get(text, text)
    if len(value) != 1 or value in "\r\n\"":
        raise argparse.ArgumentTypeError(
            f"must be a single character other than a quote or line break, got {text!r}"
        )
    return value


def _add_reading_options(command: argparse.ArgumentParser) -> None:
    header = command.add_mutually_exclusive_group()
    header.add_argument(
        "--header", dest="header", action="store_true", default=None,
        help="the first row names the columns (default: detected: a first row with a cell "
             "that is not a number is a header)",
    )
    header.add_argument(
        "--no-header", dest="header", action="store_false",
        help="the first row is data; the columns are named x0, x1, ...",
    )
    command.add_argument(
        "--delimiter", metavar="CHAR", type=_delimiter, default=",",
        help="the character between cells (default: ','; '\\t' or 'tab' for tabs)",
    )
    command.add_argument(
        "--dropna", action="store_true",
        help="drop the rows with a missing value (empty, NA, NaN, null) in a column used; "
             "without it such a value is an error",
    )


def _reading_options(args: argparse.Namespace) -> dict[str, Any]:
    return {"header": args.header, "delimiter": args.delimiter, "dropna": args.dropna}


def _read_columns(
    path: str,
    columns: Sequence[str] | None = None,
    *,
    header: bool | None = None,
    delimiter: str = ",",
    dropna: bool = False,
) -> tuple[list[str], np.ndarray]:
    """Read numeric columns of a CSV file.

    Parameters
    ----------
    path : str
        The CSV file, UTF-8 (a leading byte-order mark is allowed).
    columns : sequence of str, optional
        Names of the columns to read, in the order wanted. Default: all.
        Cells of other columns are not read, so they need not be numbers.
    header : bool, optional
        Whether the first row names the columns. Default: detected, a first
        row with a cell that is not a number (nor a missing value) is a header.
        Without a header the columns are named x0, x1, ...
    delimiter : str
        The one character between cells.
    dropna : bool
        Drop rows with a missing value in a column read, instead of refusing
        them.

    Returns
    -------
    names : list of str
        The names of the columns read.
    values : numpy.ndarray
        Shape (rows, columns), float64.

    Raises
    ------
    CommandError
        If the file cannot be read, is empty, has no data rows, lacks a
        requested column, or has a row of the wrong length, a missing value
        (without `dropna`) or a cell that is not a finite number; the message
        names the line and the column.
    """
    try:
        with open(path, encoding="utf-8-sig", newline="") as handle:
            return _read_table(handle, path, columns, header, delimiter, dropna)
    except OSError as error:
        raise CommandError(f"cannot read {path}: {error.strerror or error}") from None
    except UnicodeDecodeError:
        raise CommandError(f"{path} is not UTF-8 text") from None
    except csv.Error as error:
        raise CommandError(f"{path} is not valid CSV: {error}") from None


def _is_number(cell: str) -> bool:
    try:
        float(cell)
    except ValueError:
        return False
    return True


def _read_table(
    handle: io.TextIOBase,
    path: str,
    columns: Sequence[str] | None,
    header_given: bool | None = None,
    delimiter: str = ",",
    dropna: bool = False,
) -> tuple[list[str], np.ndarray]:
    reader = csv.reader(handle, delimiter=delimiter)
    first = next(reader, None)
    while first is not None and not any(cell.strip() for cell in first):
        first = next(reader, None)
    if first is None:
        raise CommandError(f"{path} is empty")
    first_line = reader.line_num
    cells = [cell.strip() for cell in first]
    has_header = header_given
    if has_header is None:
        # A row of numbers and missing values only is data; anything else names
        # the columns. A header of numbers only needs --header.
        has_header = not all(
            cell.lower() in _MISSING or _is_number(cell) for cell in cells
        )
    header = cells if has_header else [f"x{i}" for i in range(len(cells))]
    pending = [] if has_header else [(first_line, first)]

    if columns is None:
        for position, name in enumerate(header, start=1):
            if not name:
                raise CommandError(
                    f"{path}: column {position} has no name in the header; "
                    "choose columns with --columns"
                )
        names = header
    else:
        names = list(columns)
        for name in names:
            if name not in header:
                raise CommandError(
                    f"{path} has no column {name!r}; its columns are {', '.join(header)}"
                )
    for name in names:
        if header.count(name) > 1:
            raise CommandError(f"{path}: the header names column {name!r} more than once")
    positions = [header.index(name) for name in names]

    def records() -> Iterator[tuple[int, list[str]]]:
        yield from pending
        for record in reader:
            # reader.line_num counts physical lines, so quoted line breaks count too.
            yield reader.line_num, record

    rows: list[list[float]] = []
    dropped = 0
    for line, record in records():
        if not any(cell.strip() for cell in record):
            continue  # blank lines, such as a trailing one
        if len(record) != len(header):
            raise CommandError(
                f"{path}, line {line}: {len(record)} cells, but the "
                f"{'header' if has_header else 'first row'} has {len(header)}"
            )
        missing = [p for p in positions if record[p].strip().lower() in _MISSING]
        if missing:
            if dropna:
                dropped += 1
                continue
            raise CommandError(
                f"{path}, line {line}, column {header[missing[0]]!r}: missing value "
                f"({record[missing[0]].strip()!r}); use --dropna to drop such rows"
            )
        rows.append([_number(record[p], path, line, header[p]) for p in positions])
    if not rows:
        if dropped:
            raise CommandError(f"{path}: every data row has a missing value")
        raise CommandError(f"{path} has a header but no data rows")
    if dropped:
        warnings.warn(
            f"{path}: dropped {dropped} of {dropped + len(rows)} rows with a missing value",
            ostrel.OstrelWarning,
            stacklevel=2,
        )
    return names, np.array(rows, dtype=float).reshape(len(rows), len(names))


def _number(cell: str, path: str, line: int, column: str) -> float:
    try:
        value = float(cell)
    except ValueError:
        raise CommandError(
            f"{path}, line {line}, column {column!r}: {cell.strip()!r} is not a number"
        ) from None
    if not math.isfinite(value):
        raise CommandError(
            f"{path}, line {line}, column {column!r}: {cell.strip()!r} is not finite"
        )
    return value


def _write_rows(handle: Any, names: Sequence[str], joint: Any) -> None:
    writer = csv.writer(handle, lineterminator="\n")
    writer.writerow([*names, "density"])
    # repr gives the shortest text that reads back as the same double.
    writer.writerows([repr(float(value)) for value in row] for row in joint.to_rows())


# -------------------------------------------------------------------- demo


def _run_demo(args: argparse.Namespace) -> int:
    # Plots are half of what the demo shows: without matplotlib it stops
    # before computing anything.
    _pyplot()
    marginal_grid = 100 if args.grid is None else args.grid
    data = faithful()
    names = ["eruptions", "waiting"]
    labels = {"eruptions": "eruption time (min)", "waiting": "waiting time to next eruption (min)"}
    eruptions = data["eruptions"]
    values = np.column_stack([data[name] for name in names])

    with _core_messages_to_stderr():
        density = ostrel.fit(eruptions)
        marginal = ostrel.estimate(eruptions, grid=marginal_grid)
        joint = _MeshEstimate(fit_joint(names, values), args.resolution)

    def draw_density(figure: Any) -> None:
        ax = density.plot(ax=figure.add_subplot())
        ax.set_xlabel(labels["eruptions"])
        ax.set_title("Old Faithful: density of the eruption times")

    def draw_diagnostics(figure: Any) -> None:
        ax = density.plot_diagnostics(ax=figure.add_subplot())
        ax.set_title(f"Eruption times: {ax.get_title()}")

    def draw_joint(figure: Any) -> None:
        ax = joint.plot(ax=figure.add_subplot())
        ax.set_xlabel(labels["eruptions"])
        ax.set_ylabel(labels["waiting"])
        ax.set_title("Old Faithful: joint density of eruption and waiting times")

    directory = args.output
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as error:
        raise CommandError(f"cannot create {directory}: {error.strerror or error}") from None
    files = [
        ("eruptions_density.csv", lambda h: _write_rows(h, ["eruptions"], marginal), "w"),
        ("eruptions_density.png", lambda h: _save_plot(h, draw_density), "wb"),
        ("eruptions_diagnostics.png", lambda h: _save_plot(h, draw_diagnostics), "wb"),
        ("joint_density.csv", lambda h: _write_rows(h, names, joint), "w"),
        ("joint_density.png", lambda h: _save_plot(h, draw_joint, size=(7.5, 5.5)), "wb"),
    ]
    outputs = [(os.path.join(directory, name), write, mode) for name, write, mode in files]
    _write_all(outputs)

    n = eruptions.size
    print(f"Old Faithful geyser data: {n} eruptions, eruption time and waiting time (minutes)")
    print(f"eruption times: fit of n = {n} values, then estimate with d = 1, K = {marginal_grid}")
    _print_fit("eruptions", density.diagnostics)
    model = joint.density
    summary = model.diagnostics
    print(
        f"joint density: n = {n}, d = 2, continuous model with {model.bins} bins of "
        f"{names[0]}: {len(summary.fits)} fits, {summary.fell_back} of {summary.cells} cells "
        f"fell back to a coarser fit; written on a {args.resolution} x {args.resolution} mesh"
    )
    for name, fitted in zip(names, model.marginals):
        _print_fit(name, fitted.diagnostics)
    print(f"wrote {len(outputs)} files:")
    for path, _, _ in outputs:
        print(f"  {path}")
    return 0


def _print_fit(name: str, diagnostics: Any) -> None:
    relation = ">" if diagnostics.passed else "not >"
    print(
        f"  {name}: {diagnostics.multipliers} multipliers, QZ score {diagnostics.score:.4f} "
        f"{relation} threshold {diagnostics.threshold:.4f}: {diagnostics.outcome}"
    )


# ------------------------------------------------------------------ output


def _pyplot() -> Any:
    return require("matplotlib.pyplot", "plot")


def _save_plot(
    handle: Any,
    draw: Callable[[Any], None],
    size: tuple[float, float] = (6.4, 4.8),
    image_format: str = "png",
) -> None:
    plt = _pyplot()
    figure = plt.figure(figsize=size)
    try:
        draw(figure)
        figure.tight_layout()
        figure.savefig(handle, format=image_format, dpi=100)
    finally:
        plt.close(figure)


def _draw_estimate(figure: Any, joint: Any, names: Sequence[str]) -> None:
    if len(names) >= 3 and isinstance(joint, _MeshEstimate):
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


def _write_all(outputs: Sequence[tuple[str, Callable[[Any], None], str]]) -> None:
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
def _core_messages_to_stderr() -> Iterator[None]:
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
