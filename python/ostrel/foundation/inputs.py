"""Turning what users pass (lists, arrays, Series, DataFrames) into float64 arrays.

Every entry point goes through here, so an array, a list, a Series and a
DataFrame column holding the same kind of value are accepted or refused alike.
Values that merely look numeric to NumPy are refused rather than converted:
``float()`` would turn True into 1.0, a date into nanoseconds, or drop an
imaginary part, all without a word.
"""

from __future__ import annotations

import numbers
from collections.abc import Sequence
from typing import Any, Never, Protocol, TypeAlias

import numpy as np
import numpy.typing as npt

from .checks import MINIMUM_VALUES

__all__ = [
    "ArrayLike",
    "Column",
    "FloatOrArray",
    "Rows",
    "SeriesLike",
    "TableLike",
    "UnknownShape",
    "as_matrix",
    "as_real_array",
    "as_real_matrix",
    "series_name",
]

# What the public functions accept as numbers: scalars, sequences, arrays,
# pandas Series.
ArrayLike = npt.ArrayLike
# What evaluations return: a float for a scalar argument, else an array of its
# shape.
FloatOrArray = float | npt.NDArray[np.float64]


# What a type checker can tell of a sample's shape, for fit's overloads. A
# method of the one class that the other lacks tells them apart; an attribute
# would not, since pandas' stubs give each class a __getattr__ (for columns by
# name) that would seem to provide it.
class SeriesLike(Protocol):
    """A pandas Series: one named column of values."""

    def to_frame(self, *args: Any, **kwargs: Any) -> Any: ...


class TableLike(Protocol):
    """A pandas DataFrame: named columns."""

    def iterrows(self, *args: Any, **kwargs: Any) -> Any: ...


# NumPy types an array whose number of dimensions it does not know with the
# shape tuple[Any, ...], which matches every shape; only such an array matches
# this one (tuple[Never, ...] admits no real shape but the empty one), so that
# it can be given an overload of its own before the shaped ones.
UnknownShape: TypeAlias = np.ndarray[tuple[Never, ...], np.dtype[Any]]
# One variable: a 1-D array, a list of numbers or a Series.
Column: TypeAlias = np.ndarray[tuple[int], np.dtype[Any]] | Sequence[float] | SeriesLike
# Several variables: a 2-D array, a list of rows or a DataFrame.
Rows: TypeAlias = (
    np.ndarray[tuple[int, int], np.dtype[Any]] | Sequence[Sequence[float]] | TableLike
)

# What each refused kind of dtype holds, for the messages.
_REFUSED_KINDS = {
    "b": "booleans",
    "M": "datetimes",
    "m": "timedeltas",
    "c": "complex numbers",
    "U": "strings",
    "S": "byte strings",
    "V": "structured records",
}


def _refuse(what: str, holds: str) -> TypeError:
    return TypeError(f"{what} must hold real numbers, got {holds}; convert it first")


def series_name(data: Any) -> str | None:
    """The name of a named pandas Series, else None."""
    name = getattr(data, "name", None) if _is_series(data) else None
    return None if name is None else str(name)


def _is_series(data: Any) -> bool:
    return hasattr(data, "to_numpy") and hasattr(data, "dtype") and not hasattr(data, "columns")


def _pandas_column(column: Any, what: str) -> np.ndarray:
    """A Series as float64, refusing the same kinds of values as for arrays."""
    dtype = column.dtype
    numpy_dtype = dtype if isinstance(dtype, np.dtype) else None
    if numpy_dtype is None:
        # An extension dtype (nullable Int64, boolean, category, string, ...).
        kind = getattr(dtype, "kind", "O")
        name = str(dtype)
        if name == "category":
            raise _refuse(what, "categories")
        if kind in _REFUSED_KINDS:
            raise _refuse(what, _REFUSED_KINDS[kind])
        if kind in "iuf":
            return column.to_numpy(dtype=np.float64, na_value=np.nan)
        return _from_objects(column.to_numpy(dtype=object), what)
    return _from_numpy(column.to_numpy(), what)


def _from_objects(raw: np.ndarray, what: str) -> np.ndarray:
    flat = raw.reshape(-1)
    out = np.empty(flat.shape, dtype=np.float64)
    for i, value in enumerate(flat):
        # None and pandas' missing markers become NaN, which the finiteness
        # checks then report with their position.
        if value is None or type(value).__name__ in {"NAType", "NaTType"}:
            out[i] = np.nan
        elif isinstance(value, (bool, np.bool_)):
            raise _refuse(what, "booleans")
        elif isinstance(value, (str, bytes)):
            raise _refuse(what, f"strings (such as {value!r})")
        elif isinstance(value, numbers.Real):
            out[i] = float(value)
        elif isinstance(value, numbers.Complex):
            raise _refuse(what, "complex numbers")
        else:
            raise _refuse(what, f"{type(value).__name__} values")
    return out.reshape(raw.shape)


def _from_numpy(raw: np.ndarray, what: str) -> np.ndarray:
    kind = raw.dtype.kind
    if kind in "iuf":
        return raw.astype(np.float64, copy=False)
    if kind == "O":
        return _from_objects(raw, what)
    raise _refuse(what, _REFUSED_KINDS.get(kind, f"values of dtype {raw.dtype}"))


def as_real_array(data: Any, name: str, *, named: bool = False) -> np.ndarray:
    """Convert `data` to a float64 array; TypeError unless it holds real numbers.

    Parameters
    ----------
    data : array_like, pandas.Series or pandas.DataFrame
        The values. A DataFrame is converted column by column, and the
        message of a refused column names it.
    name : str
        The argument's name, for messages.
    named : bool, default False
        True when `name` already says which column `data` is; otherwise a
        named Series' name is added to it.

    Returns
    -------
    numpy.ndarray
        float64, of the shape of `data`; missing values (None, pandas' NA)
        become NaN.

    Raises
    ------
    TypeError
        If `data` holds booleans, datetimes, timedeltas, complex numbers,
        strings or other objects that are not real numbers.
    """
    if hasattr(data, "columns") and hasattr(data, "to_numpy") and np.ndim(data) == 2:
        return as_real_matrix(data, name)[1]
    if _is_series(data):
        label = None if named else series_name(data)
        what = f"{name} {label!r}" if label is not None else name
        return _pandas_column(data, what)
    try:
        raw = np.asarray(data)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be an array of real numbers: {error}") from error
    return _from_numpy(raw, name)


def as_real_matrix(data: Any, name: str) -> tuple[list[str] | None, np.ndarray]:
    """A DataFrame's column names and its values as float64, column by column.

    For anything that is not a DataFrame the names are None and the values
    those of :func:`as_real_array`.
    """
    if not (hasattr(data, "columns") and hasattr(data, "to_numpy") and np.ndim(data) == 2):
        return None, as_real_array(data, name)
    names = [str(column) for column in data.columns]
    columns = [
        _pandas_column(data.iloc[:, v], f"{name} column {label!r}")
        for v, label in enumerate(names)
    ]
    rows = len(data.index)
    matrix = np.column_stack(columns) if columns else np.empty((rows, 0))
    return names, matrix.reshape(rows, len(names))


def as_matrix(data: Any, name: str = "data") -> tuple[list[str], np.ndarray]:
    """Names and an (n, d) float64 copy of `data`, a DataFrame or array-like named `name`."""
    # A DataFrame is checked column by column, so a refused one is named.
    names, matrix = as_real_matrix(data, name)
    if matrix.ndim == 1:
        matrix = matrix[:, None]
    if matrix.ndim != 2:
        raise ValueError(
            f"{name} must be one-dimensional (n,) or two-dimensional (n, d), "
            f"got shape {matrix.shape}"
        )
    rows, columns = matrix.shape
    if rows < MINIMUM_VALUES:
        raise ValueError(
            f"{name} must have at least {MINIMUM_VALUES} rows (observations), "
            f"got shape {matrix.shape}"
        )
    if columns < 1:
        raise ValueError(f"{name} must have at least one column, got shape {matrix.shape}")
    if names is None:
        label = series_name(data)
        names = [label] if label is not None and columns == 1 else [f"x{v}" for v in range(columns)]
    # Our own C-ordered copy: the caller may change their array afterwards.
    return names, np.array(matrix, dtype=np.float64, order="C")
