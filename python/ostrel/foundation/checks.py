"""Checks of the arguments that several entry points share.

Each check raises the TypeError or ValueError a user sees, naming the argument
and what was wrong with it, before any work starts; so one argument gets the
same message from every function that takes it.
"""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np

__all__ = [
    "DEFAULT_METHOD",
    "DEFAULT_MODEL",
    "METHODS",
    "MODELS",
    "MINIMUM_VALUES",
    "check_column",
    "check_flag",
    "check_grid",
    "check_method",
    "check_model",
    "check_points_per_axis",
    "check_progress",
    "check_random_state",
    "check_size",
]

# The boundary rule of the core reads the fifth value from either end, and the
# quartiles of the outlier fence need as many.
MINIMUM_VALUES = 5

# The core counts grid cells in 32-bit signed integers.
_MAX_GRID_CELLS = 2**31 - 1

METHODS = ("direct", "refit", "fast", "search")
DEFAULT_METHOD = "direct"

# The joint models of several variables.
MODELS = ("series", "binned")
DEFAULT_MODEL = "series"


def check_method(method: Any) -> str:
    """Return `method` after checking that it names a fitting method."""
    if not isinstance(method, str):
        raise TypeError(f"method must be a str, got {type(method).__name__} {method!r}")
    if method not in METHODS:
        names = ", ".join(repr(name) for name in METHODS)
        raise ValueError(f"method must be one of {names}, got {method!r}")
    return method


def check_flag(value: Any, name: str) -> bool:
    """Return `value` after checking that it is a bool (numpy's included)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {type(value).__name__} {value!r}")
    return bool(value)


def check_model(model: Any) -> str:
    """Return `model` after checking that it names a joint model."""
    if not isinstance(model, str):
        raise TypeError(f"model must be a str, got {type(model).__name__} {model!r}")
    if model not in MODELS:
        names = ", ".join(repr(name) for name in MODELS)
        raise ValueError(f"model must be one of {names}, got {model!r}")
    return model


def check_column(values: np.ndarray, name: str) -> None:
    """ValueError unless a 1-D sample can be fitted: enough, finite, not all equal."""
    if values.size < MINIMUM_VALUES:
        raise ValueError(
            f"{name} must have at least {MINIMUM_VALUES} values, got {values.size}"
        )
    # The extremes are NaN if any value is and infinite if any value is: no
    # mask of n booleans is made unless there is something to report.
    lowest, highest = values.min(), values.max()
    if not (np.isfinite(lowest) and np.isfinite(highest)):
        index = int(np.argmin(np.isfinite(values)))
        raise ValueError(f"{name} must be finite, found {values[index]} at index {index}")
    if lowest == highest:
        raise ValueError(
            f"{name} cannot be fitted: all {values.size} values are equal "
            f"({float(values[0])!r}), so there is no spread to estimate a density from"
        )


def check_points_per_axis(value: Any, name: str, columns: int, limit: int, what: str) -> int:
    """`value` as an int of at least 2 points per variable, whose `columns`-th power (the
    `what` it makes) stays within `limit`."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__} {value!r}")
    count = int(value)
    if count < 2:
        raise ValueError(f"{name} must be at least 2, got {count}")
    if count**columns > limit:
        raise ValueError(
            f"{name}={count} with {columns} variables gives {count}**{columns} {what}, "
            f"more than the {limit} supported"
        )
    return count


def check_grid(value: Any, name: str, columns: int) -> int:
    """Return the grid size `value` as an int, after checking it."""
    return check_points_per_axis(value, name, columns, _MAX_GRID_CELLS, "grid cells")


def check_progress(progress: Any) -> None:
    """TypeError unless `progress` is a bool or a callable(done, total)."""
    if not (isinstance(progress, bool) or callable(progress)):
        raise TypeError(
            f"progress must be a bool or a callable(done, total), got {type(progress).__name__}"
        )


def check_size(size: Any) -> tuple[int, ...] | None:
    """The shape of a draw, ``size`` given as None, an int or a tuple of ints."""
    if size is None:
        return None
    dims = (size,) if isinstance(size, numbers.Integral) else size
    try:
        shape = tuple(dims)
    except TypeError:
        raise TypeError(
            f"size must be None, an int or a tuple of ints, got {type(size).__name__}"
        ) from None
    for dim in shape:
        if isinstance(dim, bool) or not isinstance(dim, numbers.Integral):
            raise TypeError(f"size must be None, an int or a tuple of ints, got {size!r}")
        if dim < 0:
            raise ValueError(f"size must not be negative, got {size!r}")
    return tuple(int(dim) for dim in shape)


def check_random_state(random_state: Any) -> np.random.Generator:
    """A generator from a seed, a Generator, a BitGenerator, a SeedSequence or None."""
    accepted = (np.random.Generator, np.random.BitGenerator, np.random.SeedSequence)
    if random_state is None or isinstance(random_state, accepted):
        return np.random.default_rng(random_state)
    if isinstance(random_state, bool) or not isinstance(random_state, numbers.Integral):
        raise TypeError(
            "random_state must be None, an int seed, a numpy.random.Generator or a "
            "numpy.random.RandomState, "
            f"got {type(random_state).__name__}"
        )
    if random_state < 0:
        raise ValueError(f"random_state must be a non-negative seed, got {random_state}")
    return np.random.default_rng(int(random_state))
