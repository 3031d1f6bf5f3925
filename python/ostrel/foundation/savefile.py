"""The save file: its JSON layout, exact numbers, atomic writing and checked reading.

This module knows the format, not the classes: each model class hands its
content over as plain data and takes it back from a reader of its own, and
:mod:`ostrel.api.persistence` maps the kinds of file to those readers.

The file format
---------------
A save file is UTF-8 JSON holding one object:

``format``
    The string ``"ostrel"``.
``version``
    The version of this layout, the earliest that holds the file's content,
    so that releases that know only an earlier version still read what they
    can: 5 for a series ``JointDensity`` (its factors' ``fit``), else 4 for
    a file saved without its observations (``include_data=False``), else 3.
    A file of a later version is refused rather than half understood. Files
    of versions 1 and 2 are still read: they differ only in the
    ``JointDensity`` content, described below.
``kind``
    What the file holds: ``"Density"`` (a fit of one sample, from
    :func:`ostrel.fit`), ``"JointDensity"`` (the continuous joint model, from
    :func:`ostrel.fit` of two or more columns) or ``"GridEstimate"`` (a joint
    density on a grid, from :func:`ostrel.estimate`).
``ostrel_version``
    The version of ostrel that wrote the file; for information only.
``content``
    The fields of that kind, listed below.

Every floating-point number is written as the exact hexadecimal text of
:meth:`float.hex` (for example ``"0x1.8000000000000p+1"`` for 3.0), so a loaded
object holds the same doubles, bit for bit, as the saved one; integers are
JSON integers, missing values ``null``.

``Density`` content: ``fit`` (the core's fit: ``left_boundary``,
``right_boundary``, ``final_score``, ``threshold``, ``warp_centre``,
``warp_scale``, ``warp_tail_share``, ``fit_left``, ``fit_right`` as numbers;
``multipliers`` and ``plot_steps`` (empty for a likelihood fit) as lists of
numbers; ``values_kept``, ``values_dropped``, ``evaluation_count`` and
``newton_steps`` as integers; ``guard_acted`` and ``warped`` as booleans;
``outcome`` and ``method`` as strings; ``mixture_weights`` and
``mixture_components`` as lists of numbers, empty except for a small
sample's direct fit, which is the mixture of series with these weights, the
components' multipliers one after another, each as long as ``multipliers``;
files without them hold one series; ``rounding_step`` as a number, the step
a direct fit found its values rounded to, 0 for none; files without it hold
0), ``sample`` (the fitted values, ascending), ``settings`` (one entry per
field of :class:`ostrel.Settings`), ``name`` (string or null), ``bounds``
(two numbers or nulls) and ``offset`` (a number, or null: a sample far from
zero is fitted after subtracting this round offset, and the fit's positions
are read with it added back). A weighted fit adds ``weights`` (one positive
number per value of ``sample``, in its order); a file without them holds an
unweighted fit.

``GridEstimate`` content: ``names`` (d strings), ``coordinates`` (d lists of K
ascending numbers: the points where the values were computed), ``bin_centres``
(for three or more variables d lists of K ascending numbers, the bin centres
that ``_ostrel._getpdf`` reports; else null), ``density`` (K**d numbers, last variable fastest, not
negative), ``data`` (n lists of d numbers, the observations) and ``settings``.

``JointDensity`` content: ``names`` (d >= 2 strings), ``data`` (n lists of d
numbers), ``settings``, ``method`` (string) and ``model`` (``"series"`` or
``"binned"``; files before version 3 hold no ``model`` and are binned).

A series model adds ``margins`` (d fits, each as a ``Density``'s ``fit``),
``offsets`` (d numbers: the round offset each column was fitted centred on,
0 for none) and ``factors`` (d - 1 objects, one per variable after the
first: ``kind`` (``"probit"`` or ``"affine"``), ``exponents`` (the terms'
exponents, k + 1 integers per term for variable k), ``theta`` (one number
per term) and ``rule_nodes`` (the nodes of the rule of its normaliser)
and, from version 5, ``fit``: how the factor's fit went, as its diagnostics
report it (``aic`` and ``log_likelihood`` as numbers, ``newton_steps`` and
``refinements`` as integers, ``candidate_aic`` an object of a number per
coordinate tried); a factor without it reports NaN and 0 there).

A binned model adds ``bins`` (integer K), ``symmetric`` (true or false) and
``models``: the fitted model, one entry per variable
order (two for a symmetric model, the second that of the reversed columns),
so that loading rebuilds it without fitting. An entry holds ``fits`` (every fit
of the order, each as a ``Density``'s ``fit``: the d marginals first),
``fit_variable``, ``fit_level``, ``fit_cell`` and ``fit_rows`` (one integer
per fit: its variable, its number of conditioning variables, its cell among
the K**level of that level, first variable slowest, and the rows it fitted),
``bin_edges`` (d lists of K + 1 ascending numbers) and, with one list per
later variable k = 1 ... d - 1 holding one entry per each of its K**k cells,
``cell_rows`` (integers), ``cell_status`` (``"fitted"``, ``"too few rows"``,
``"all values equal"`` or ``"refused"``), ``cell_fit`` (the index of the fit
the cell uses) and ``cell_level`` (that fit's level). An entry with a fit made
on its values less a round offset also holds ``fit_offset`` (one number per
fit, 0 for a fit of the values as they are); an entry without it has none.
A version 1 file holds no ``models``; the model is then fitted again from the
observations, which gives the same bits since fits are deterministic.

Observations left out (version 4): the ``sample`` of a ``Density`` or the
``data`` of a ``JointDensity`` or ``GridEstimate`` is null, and the content
holds one more field, ``summary``: ``rows`` (the number of observations, an
integer), ``lowest`` and ``highest`` (d numbers: each variable's smallest and
largest observation) and ``dropped_ranges`` (d entries: null, or the smallest
and largest of the values the outlier fence of that variable's own fit
dropped, which its diagnostics report); a weighted fit's summary also holds
``effective_size`` (d positive numbers: each variable's effective sample size,
which the weights left out no longer give). A file of version 3 or earlier
always holds its observations.

Loading checks the header, then every field: its presence, type, length,
finiteness and order, and that the fields agree with each other. A file that
fails any check raises :class:`ValueError` naming the file and the field;
nothing is built until every check has passed. The files hold data only,
never pickled objects, so loading a file from elsewhere cannot run code.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import tempfile
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from .. import _core
from .._version import __version__
from .checks import MINIMUM_VALUES
from .settings import Settings

__all__ = [
    "FORMAT",
    "VERSION",
    "DamagedFile",
    "DataSummary",
    "KeptObservations",
    "decode_fit",
    "encode_array",
    "encode_fit",
    "encode_float",
    "read_array",
    "read_ascending",
    "read_file",
    "read_float",
    "read_int",
    "read_mapping",
    "read_observations",
    "read_settings",
    "read_str",
    "read_summary",
    "where",
    "without_data",
    "write_file",
    "write_settings",
    "write_summary",
]

FORMAT = "ostrel"
# The latest version this release reads. A file is written in the earliest
# version that holds its content, so that earlier releases read what they
# can: version 3 with the observations, 4 without them, 5 for a series joint
# model's factors with how their fits went.
VERSION = 5
_VERSION_WITHOUT_DATA = 4
_VERSION_WITH_DATA = 3

_HEADER_KEYS = {"format", "version", "kind", "ostrel_version", "content"}

# A reader takes the content of one kind and the file's format version.
Reader = Callable[[dict[str, Any], int], Any]


class DamagedFile(ValueError):
    """A save file that cannot be loaded; the message says which field fails."""


@dataclasses.dataclass(frozen=True)
class DataSummary:
    """What a model saved without its observations keeps of them.

    Attributes
    ----------
    rows : int
        The number of observations.
    lowest, highest : numpy.ndarray
        Each variable's smallest and largest observation.
    dropped_ranges : list of (tuple of float or None)
        Per variable, ``(smallest, largest)`` of the values the outlier fence
        of its own fit dropped, as in :class:`~ostrel.FitDiagnostics`; None
        when it dropped none.
    effective_sizes : numpy.ndarray or None
        Each variable's effective sample size for a weighted fit, None for an
        unweighted one.
    """

    rows: int
    lowest: np.ndarray
    highest: np.ndarray
    dropped_ranges: list[tuple[float, float] | None]
    effective_sizes: np.ndarray | None = None

    def column(self, v: int) -> DataSummary:
        """The summary of variable `v` alone."""
        sizes = None if self.effective_sizes is None else self.effective_sizes[v : v + 1]
        return DataSummary(
            self.rows, self.lowest[v : v + 1], self.highest[v : v + 1], [self.dropped_ranges[v]],
            sizes,
        )


def without_data(what: str, needed: str) -> str:
    """The message of a model saved without its observations asked for them."""
    return (
        f"this {what} was saved with include_data=False, so {needed} is not available "
        "(it evaluates and samples as the saved one did); save with include_data=True to "
        "keep the observations"
    )


# -- encoding -----------------------------------------------------------------


class KeptObservations:
    """The observations of a fitted model, which a file saved with
    ``include_data=False`` leaves out; `_noun` names the model in errors."""

    _noun = "model"
    _data: np.ndarray | None
    _summary: DataSummary | None

    @property
    def data(self) -> np.ndarray:
        """The observations, shape (n, d), read-only.

        Raises
        ------
        ValueError
            For a model loaded from a file saved with ``include_data=False``.
        """
        if self._data is None:
            raise ValueError(without_data(self._noun, "its data"))
        return self._data

    @property
    def has_data(self) -> bool:
        """False for a model loaded from a file saved with ``include_data=False``."""
        return self._data is not None

    @property
    def rows(self) -> int:
        """n, the number of observations fitted."""
        return int(self._data.shape[0]) if self._data is not None else self._summary.rows


def encode_float(value: float) -> str:
    return float(value).hex()


def encode_array(values: Any) -> list[Any]:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 1:
        return [float(v).hex() for v in array]
    return [encode_array(row) for row in array]


def where(field: str) -> str:
    return f"field {field!r}"


def read_float(value: Any, field: str, *, finite: bool = True) -> float:
    if not isinstance(value, str):
        raise DamagedFile(f"{where(field)} must be a number written as hexadecimal text")
    try:
        number = float.fromhex(value)
    except (ValueError, OverflowError):
        raise DamagedFile(f"{where(field)} holds {value[:40]!r}, not a number") from None
    if finite and not math.isfinite(number):
        raise DamagedFile(f"{where(field)} must be finite, got {number!r}")
    return number


def read_int(value: Any, field: str, *, minimum: int = 0) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise DamagedFile(f"{where(field)} must be an integer")
    if value < minimum or value > 2**31 - 1:
        raise DamagedFile(f"{where(field)} must lie in [{minimum}, 2**31 - 1], got {value}")
    return value


def read_str(value: Any, field: str, *, optional: bool = False) -> str | None:
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise DamagedFile(f"{where(field)} must be a string")
    return value


def read_array(
    value: Any, field: str, *, length: int | None = None, minimum_length: int = 1
) -> np.ndarray:
    """A list of finite numbers as a float64 array."""
    if not isinstance(value, list):
        raise DamagedFile(f"{where(field)} must be a list of numbers")
    if length is not None and len(value) != length:
        raise DamagedFile(f"{where(field)} must hold {length} numbers, got {len(value)}")
    if len(value) < minimum_length:
        raise DamagedFile(
            f"{where(field)} must hold at least {minimum_length} numbers, got {len(value)}"
        )
    return np.array([read_float(v, field) for v in value], dtype=np.float64)



def read_observations(rows: Any, d: int) -> np.ndarray:
    """The (n, d) observations of a joint density, checked row by row."""
    if not isinstance(rows, list) or len(rows) < MINIMUM_VALUES:
        raise DamagedFile(f"{where('data')} must hold at least {MINIMUM_VALUES} rows")
    return np.array(
        [read_array(row, f"data[{i}]", length=d) for i, row in enumerate(rows)], dtype=np.float64
    )


def write_summary(summary: DataSummary) -> dict[str, Any]:
    """The save-file ``summary`` of observations left out of a file."""
    content = {
        "rows": int(summary.rows),
        "lowest": encode_array(summary.lowest),
        "highest": encode_array(summary.highest),
        "dropped_ranges": [None if pair is None else encode_array(pair)
                           for pair in summary.dropped_ranges],
    }
    if summary.effective_sizes is not None:
        content["effective_size"] = encode_array(summary.effective_sizes)
    return content


def read_summary(value: Any, d: int) -> DataSummary:
    """The checked ``summary`` of a file without observations, of `d` variables."""
    weighted = isinstance(value, dict) and "effective_size" in value
    read_mapping(value, "summary", {"rows", "lowest", "highest", "dropped_ranges"}
                 | ({"effective_size"} if weighted else set()))
    rows = read_int(value["rows"], "summary.rows", minimum=MINIMUM_VALUES)
    lowest = read_array(value["lowest"], "summary.lowest", length=d)
    highest = read_array(value["highest"], "summary.highest", length=d)
    if np.any(lowest > highest):
        raise DamagedFile(f"{where('summary.lowest')} must not exceed summary.highest")
    raw = value["dropped_ranges"]
    if not isinstance(raw, list) or len(raw) != d:
        raise DamagedFile(f"{where('summary.dropped_ranges')} must hold {d} entries")
    dropped: list[tuple[float, float] | None] = []
    for v, entry in enumerate(raw):
        if entry is None:
            dropped.append(None)
            continue
        field = f"summary.dropped_ranges[{v}]"
        pair = read_array(entry, field, length=2)
        if not lowest[v] <= pair[0] <= pair[1] <= highest[v]:
            raise DamagedFile(f"{where(field)} must be ascending and within lowest and highest")
        dropped.append((float(pair[0]), float(pair[1])))
    sizes = None
    if weighted:
        sizes = read_array(value["effective_size"], "summary.effective_size", length=d)
        if not (sizes > 0.0).all():
            raise DamagedFile(f"{where('summary.effective_size')} must hold positive numbers")
    return DataSummary(rows=rows, lowest=lowest, highest=highest, dropped_ranges=dropped,
                       effective_sizes=sizes)


def read_ascending(values: np.ndarray, field: str, *, strict: bool = False) -> np.ndarray:
    steps = np.diff(values)
    if np.any(steps < 0.0) or (strict and np.any(steps <= 0.0)):
        raise DamagedFile(f"{where(field)} must be in ascending order")
    return values


def read_mapping(value: Any, field: str, keys: set[str]) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise DamagedFile(f"{where(field)} must be a JSON object")
    missing = keys - value.keys()
    unknown = value.keys() - keys
    if missing:
        raise DamagedFile(f"{where(field)} lacks {', '.join(sorted(missing))}")
    if unknown:
        raise DamagedFile(f"{where(field)} holds unknown entries {', '.join(sorted(unknown))}")
    return value


# -- settings -------------------------------------------------------------------


def write_settings(settings: Any) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for field in dataclasses.fields(settings):
        value = getattr(settings, field.name)
        out[field.name] = value if field.type == "int" else encode_float(value)
    return out



def read_settings(value: Any) -> Any:
    fields = {field.name: field for field in dataclasses.fields(Settings)}
    content = read_mapping(value, "settings", set(fields))
    arguments: dict[str, Any] = {}
    for name, field in fields.items():
        place = f"settings.{name}"
        if field.type == "int":
            arguments[name] = read_int(content[name], place, minimum=-(2**31))
        else:
            arguments[name] = read_float(content[name], place)
    try:
        return Settings(**arguments)
    except (TypeError, ValueError) as error:
        raise DamagedFile(f"{where('settings')}: {error}") from None



# -- fits of the core ----------------------------------------------------------------


def encode_fit(state: dict[str, Any]) -> dict[str, Any]:
    fit: dict[str, Any] = {}
    for key, value in state.items():
        if isinstance(value, np.ndarray):
            fit[key] = encode_array(value)
        elif isinstance(value, float):
            fit[key] = encode_float(value)
        else:
            fit[key] = value
    return fit


# Fields of a fit that are words, not numbers.
_TEXT_FIELDS = {"outcome", "method"}


def decode_fit(fit: Any, field: str) -> Any:
    """The core fit a stored fit describes."""
    # The fit's own fields, typed as the core expects them; the core checks
    # that they describe a density and refuses them otherwise.
    if not isinstance(fit, dict):
        raise DamagedFile(f"{where(field)} must be a JSON object")
    state: dict[str, Any] = {}
    for key, value in fit.items():
        place = f"{field}.{key}"
        if isinstance(value, list):
            # A likelihood fit has no plot intervals; the core checks which
            # lists may be empty.
            state[key] = read_array(value, place, minimum_length=0)
        elif key in _TEXT_FIELDS:
            state[key] = read_str(value, place)
        elif isinstance(value, str):
            state[key] = read_float(value, place)
        elif isinstance(value, bool):
            state[key] = value
        elif isinstance(value, int):
            state[key] = read_int(value, place)
        else:
            raise DamagedFile(
                f"{where(place)} must be a number written as hexadecimal text, an integer, "
                "a boolean, a list or a string"
            )
    try:
        return _core.FittedDensity.from_state(state)
    except (TypeError, ValueError) as error:
        raise DamagedFile(f"{where(field)}: {error}") from None




# -- files -------------------------------------------------------------------------


def write_file(
    path: str | os.PathLike[str], kind: str, content: dict[str, Any], *, needs: int = 0
) -> None:
    """Write `content` of `kind` to `path` in the format described above, atomically.

    `needs`: the format version the content needs at least, beyond what
    leaving the observations out needs.
    """
    version = max(needs, _VERSION_WITHOUT_DATA if "summary" in content else _VERSION_WITH_DATA)
    document = {
        "format": FORMAT,
        "version": version,
        "kind": kind,
        "ostrel_version": __version__,
        "content": content,
    }
    text = json.dumps(document, separators=(",", ":"))
    target = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(target))
    descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=".ostrel-", suffix=".tmp")
    try:
        with open(descriptor, "w", encoding="utf-8") as handle:
            handle.write(text)
        os.replace(temporary, target)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def read_file(path: str | os.PathLike[str], readers: Mapping[str, Reader]) -> Any:
    """The object a save file holds, built by the reader of its kind.

    Raises OSError if the file cannot be read and ValueError, naming the file
    and the field, if it is not a save file, is of a later format version or
    fails a check.
    """
    target = os.fspath(path)
    with open(target, "rb") as handle:
        raw = handle.read()
    try:
        document = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ValueError(f"{target} is not an ostrel save file (not JSON: {error})") from None
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise ValueError(f"{target} is not an ostrel save file (no \"format\": \"ostrel\")")
    version = document.get("version")
    if isinstance(version, bool) or not isinstance(version, int):
        raise ValueError(f"{target}: the format version must be an integer, got {version!r}")
    if version > VERSION:
        raise ValueError(
            f"{target} was written in format version {version} by a newer ostrel; this "
            f"version reads version {VERSION}; upgrade ostrel to load it"
        )
    if version < 1:
        raise ValueError(f"{target}: unknown format version {version}")
    try:
        read_mapping(document, "file", _HEADER_KEYS)
        kind = document["kind"]
        if kind not in readers:
            known = ", ".join(sorted(readers))
            raise DamagedFile(f"{where('kind')} is {kind!r}, not one of {known}")
        return readers[kind](document["content"], version)
    except DamagedFile as error:
        raise ValueError(f"{target} cannot be loaded: {error}") from None
