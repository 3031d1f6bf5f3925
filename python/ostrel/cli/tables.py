"""Reading numeric columns of CSV files, and writing tables of numbers as CSV."""

from __future__ import annotations

import argparse
import csv
import dataclasses
import io
import math
import warnings
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from ..foundation.messages import OstrelWarning
from .common import CommandError

__all__ = [
    "Table",
    "add_reading_options",
    "read_columns",
    "read_table",
    "reading_options",
    "split_weights",
    "write_rows",
]


# Cell texts that stand for a missing value, compared after stripping blanks.
_MISSING = frozenset({"", "na", "nan", "n/a", "null", "none", "-"})


def _delimiter(text: str) -> str:
    """The --delimiter argument as one character (``\\t`` and ``tab`` for a tab)."""
    value = {"\\t": "\t", "tab": "\t", "TAB": "\t"}.get(text, text)
    if len(value) != 1 or value in "\r\n\"":
        raise argparse.ArgumentTypeError(
            f"must be a single character other than a quote or line break, got {text!r}"
        )
    return value


def add_reading_options(command: argparse.ArgumentParser) -> None:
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


def reading_options(args: argparse.Namespace) -> dict[str, Any]:
    return {"header": args.header, "delimiter": args.delimiter, "dropna": args.dropna}


def read_columns(
    path: str,
    columns: Sequence[str] | None = None,
    *,
    header: bool | None = None,
    delimiter: str = ",",
    dropna: bool = False,
) -> tuple[list[str], np.ndarray]:
    """Read numeric columns of a CSV file: :func:`read_table` without the line numbers."""
    table = read_table(path, columns, header=header, delimiter=delimiter, dropna=dropna)
    return table.names, table.values


@dataclasses.dataclass(frozen=True)
class Table:
    """Columns read from a CSV file, with the file line of each row for the messages."""

    names: list[str]
    values: np.ndarray
    lines: np.ndarray


def read_table(
    path: str,
    columns: Sequence[str] | None = None,
    *,
    header: bool | None = None,
    delimiter: str = ",",
    dropna: bool = False,
) -> Table:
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
    Table
        ``names``, the names of the columns read; ``values``, shape (rows,
        columns), float64; ``lines``, the file line (from 1, as an editor
        counts) of each row.

    Raises
    ------
    CommandError
        If the file cannot be read, is empty, has no data rows, lacks a
        requested column (a header that another delimiter would split into
        the column gets the --delimiter hint), or has a row of the wrong
        length, a missing value (without `dropna`) or a cell that is not a
        finite number; the message names the line and the column.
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


def split_weights(
    path: str, names: list[str], values: np.ndarray, weight_name: str | None
) -> tuple[list[str], np.ndarray, np.ndarray | None]:
    """The columns without the --weights column, and that column (None without it)."""
    if weight_name is None:
        return names, values, None
    if weight_name not in names:
        raise CommandError(
            f"--weights: {path} has no column {weight_name!r} (columns: {', '.join(names)})"
        )
    index = names.index(weight_name)
    rest = [name for name in names if name != weight_name]
    return rest, np.ascontiguousarray(np.delete(values, index, axis=1)), values[:, index].copy()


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
) -> Table:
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
                    + _delimiter_hint(first, delimiter, name)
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
    lines: list[int] = []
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
        lines.append(line)
    if not rows:
        if dropped:
            raise CommandError(f"{path}: every data row has a missing value")
        raise CommandError(f"{path} has a header but no data rows")
    if dropped:
        warnings.warn(
            f"{path}: dropped {dropped} of {dropped + len(rows)} rows with a missing value",
            OstrelWarning,
            stacklevel=2,
        )
    values = np.array(rows, dtype=float).reshape(len(rows), len(names))
    return Table(names, values, np.array(lines, dtype=np.int64))


# Separators a CSV file is commonly written with: what they are called, and
# the --delimiter argument that chooses each.
_DELIMITERS = {
    ",": ("commas", "','"),
    ";": ("semicolons", "';'"),
    "\t": ("tabs", "tab"),
    "|": ("bars", "'|'"),
}


def _delimiter_hint(first: list[str], delimiter: str, name: str) -> str:
    """A hint to try --delimiter, when the first row split at another separator has `name`.

    A semicolon-separated file read at commas has one column named
    ``a;b;c``: the requested ``b`` is missing only because of the separator.
    """
    text = delimiter.join(first)
    for candidate, (called, option) in _DELIMITERS.items():
        if candidate != delimiter and name in (cell.strip() for cell in text.split(candidate)):
            return f"; split at {called}, the header has it: add --delimiter {option}"
    return ""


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


def write_rows(handle: Any, names: Sequence[str], joint: Any) -> None:
    writer = csv.writer(handle, lineterminator="\n")
    writer.writerow([*names, "density"])
    # repr gives the shortest text that reads back as the same double.
    writer.writerows([repr(float(value)) for value in row] for row in joint.to_rows())
