"""The ``ostrel`` command: density estimates from CSV files, and a demonstration.

``ostrel estimate FILE.csv`` writes the joint density of the file's columns on
a grid as CSV (and optionally a plot); ``ostrel demo`` runs the whole job on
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
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

import ostrel
from ostrel._optional import require
from ostrel.datasets import faithful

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


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="ostrel",
        description="Nonparametric probability density estimation from samples.",
        epilog=(
            "examples:\n"
            "  ostrel estimate data.csv --columns a,b --grid 50 --output density.csv "
            "--plot density.png\n"
            "  ostrel demo --output ostrel-demo"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)

    estimate = commands.add_parser(
        "estimate",
        help="estimate the joint density of the columns of a CSV file",
        description=(
            "Estimate the joint density of the columns of a CSV file with a header row and "
            "write it as CSV: one column per variable with its grid coordinate, then a "
            "'density' column; K rows for one variable, K**d rows for d variables (the last "
            "variable varies fastest)."
        ),
    )
    estimate.add_argument(
        "file", metavar="FILE.csv", help="comma-separated values with a header row"
    )
    estimate.add_argument(
        "--columns", metavar="A,B",
        help="comma-separated names of the columns to use (default: all)",
    )
    estimate.add_argument(
        "--grid", metavar="K", type=int, default=100,
        help="grid points per variable (default: 100); the joint grid has K**d cells",
    )
    estimate.add_argument(
        "--output", metavar="OUT.csv", help="write the estimate here instead of standard output"
    )
    estimate.add_argument(
        "--plot", metavar="OUT.png",
        help="also draw the estimate into this PNG file (needs ostrel[plot])",
    )
    estimate.add_argument(
        "--progress", action="store_true",
        help="show a progress bar on standard error (needs ostrel[progress])",
    )
    estimate.set_defaults(run=_run_estimate)

    demo = commands.add_parser(
        "demo",
        help="estimate densities of the bundled Old Faithful data",
        description=(
            "Fit the density of the Old Faithful eruption times and estimate the joint density "
            "of eruption and waiting times; write CSV files and plots (needs ostrel[plot])."
        ),
    )
    demo.add_argument(
        "--output", metavar="DIR", default="ostrel-demo",
        help="directory for the files, created if needed (default: ostrel-demo)",
    )
    demo.add_argument(
        "--grid", metavar="K", type=int,
        help=(
            "grid points per variable (default: 100 for the eruption times, 12 for the joint "
            "density, so that each of its conditional fits sees about 20 of the 272 rows)"
        ),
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
    names, values = _read_columns(args.file, requested)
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
    with _core_messages_to_stderr():
        joint = ostrel.estimate(values, grid=args.grid, progress=args.progress)

    outputs: list[tuple[str, Callable[[Any], None], str]] = []
    if args.output is not None:
        outputs.append((args.output, lambda handle: _write_rows(handle, names, joint), "w"))
    if args.plot is not None:
        draw = functools.partial(_draw_estimate, joint=joint, names=names)
        outputs.append((args.plot, functools.partial(_save_plot, draw=draw), "wb"))
    _write_all(outputs)
    if args.output is None:
        _write_rows(sys.stdout, names, joint)
    return 0


def _parse_column_list(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if any(not name for name in names):
        raise CommandError(f"--columns has an empty name: {text!r}")
    for name in names:
        if names.count(name) > 1:
            raise CommandError(f"--columns names {name!r} twice")
    return names


def _read_columns(path: str, columns: Sequence[str] | None = None) -> tuple[list[str], np.ndarray]:
    """Read numeric columns of a CSV file that has a header row.

    Parameters
    ----------
    path : str
        The CSV file, UTF-8 (a leading byte-order mark is allowed).
    columns : sequence of str, optional
        Names of the columns to read, in the order wanted. Default: all.
        Cells of other columns are not read, so they need not be numbers.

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
        requested column, or has a row of the wrong length or a cell that is
        not a finite number; the message names the line and the column.
    """
    try:
        with open(path, encoding="utf-8-sig", newline="") as handle:
            return _read_table(handle, path, columns)
    except OSError as error:
        raise CommandError(f"cannot read {path}: {error.strerror or error}") from None
    except UnicodeDecodeError:
        raise CommandError(f"{path} is not UTF-8 text") from None
    except csv.Error as error:
        raise CommandError(f"{path} is not valid CSV: {error}") from None


def _read_table(
    handle: io.TextIOBase, path: str, columns: Sequence[str] | None
) -> tuple[list[str], np.ndarray]:
    reader = csv.reader(handle)
    header = next(reader, None)
    while header is not None and not any(cell.strip() for cell in header):
        header = next(reader, None)
    if header is None:
        raise CommandError(f"{path} is empty")
    header = [cell.strip() for cell in header]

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

    rows: list[list[float]] = []
    for record in reader:
        if not any(cell.strip() for cell in record):
            continue  # blank lines, such as a trailing one
        # reader.line_num counts physical lines, so quoted line breaks are counted too.
        line = reader.line_num
        if len(record) != len(header):
            raise CommandError(
                f"{path}, line {line}: {len(record)} cells, but the header has {len(header)}"
            )
        rows.append([_number(record[p], path, line, header[p]) for p in positions])
    if not rows:
        raise CommandError(f"{path} has a header but no data rows")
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
    joint_grid = 12 if args.grid is None else args.grid
    data = faithful()
    names = ["eruptions", "waiting"]
    labels = {"eruptions": "eruption time (min)", "waiting": "waiting time to next eruption (min)"}
    eruptions = data["eruptions"]
    values = np.column_stack([data[name] for name in names])

    with _core_messages_to_stderr():
        density = ostrel.fit(eruptions)
        marginal = ostrel.estimate(eruptions, grid=marginal_grid)
        joint = ostrel.estimate(values, grid=joint_grid)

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
    print(f"joint density: n = {n}, d = 2, K = {joint_grid} ({joint_grid ** 2} grid cells)")
    for name, fitted in zip(names, joint.marginals):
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
    handle: Any, draw: Callable[[Any], None], size: tuple[float, float] = (6.4, 4.8)
) -> None:
    plt = _pyplot()
    figure = plt.figure(figsize=size)
    try:
        draw(figure)
        figure.tight_layout()
        figure.savefig(handle, format="png", dpi=100)
    finally:
        plt.close(figure)


def _draw_estimate(figure: Any, joint: Any, names: Sequence[str]) -> None:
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
