"""Saving fitted densities to files and loading them back.

The file format
---------------
A save file is UTF-8 JSON holding one object:

``format``
    The string ``"ostrel"``.
``version``
    The integer 2: the version of this layout. A file of a later version is
    refused rather than half understood. Version 1 files are still read: they
    differ only in the ``JointDensity`` content, described below.
``kind``
    What the file holds: ``"Density"`` (a fit of one sample, from
    :func:`ostrel.fit`), ``"JointDensity"`` (the continuous joint model, from
    :func:`ostrel.fit` of two or more columns) or ``"GridEstimate"`` (a joint
    density on a grid, from :func:`ostrel.estimate`). Further kinds register a writer and a
    reader with :func:`register`.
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
``outcome`` and ``method`` as strings), ``sample`` (the fitted values, ascending), ``settings`` (one entry per
field of :class:`ostrel.Settings`), ``name`` (string or null), ``bounds``
(two numbers or nulls) and ``offset`` (a number, or null: a sample far from
zero is fitted after subtracting this round offset, and the fit's positions
are read with it added back).

``GridEstimate`` content: ``names`` (d strings), ``coordinates`` (d lists of K
ascending numbers: the points where the values were computed), ``bin_centres``
(for three or more variables d lists of K ascending numbers, the bin centres
that ``_ostrel._getpdf`` reports; else null), ``density`` (K**d numbers, last variable fastest, not
negative), ``data`` (n lists of d numbers, the observations) and ``settings``.

``JointDensity`` content: ``names`` (d >= 2 strings), ``data`` (n lists of d
numbers), ``settings``, ``bins`` (integer K), ``symmetric`` (true or false),
``method`` (string) and ``models``: the fitted model, one entry per variable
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
the cell uses) and ``cell_level`` (that fit's level). A version 1 file holds
no ``models``; the model is then fitted again from the observations, which
gives the same bits since fits are deterministic.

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
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _core

if TYPE_CHECKING:
    from ..univariate.density import Density
    from ..grid.estimate import GridEstimate
    from ..joint.model import JointDensity

__all__ = ["FORMAT", "VERSION", "load", "register", "save"]

FORMAT = "ostrel"
VERSION = 2

_HEADER_KEYS = {"format", "version", "kind", "ostrel_version", "content"}

# kind -> (class, writer of its content, reader of its content)
_KINDS: dict[str, tuple[type, Callable[[Any], dict[str, Any]], Callable[[dict[str, Any]], Any]]] = {}


class DamagedFile(ValueError):
    """A save file that cannot be loaded; the message says which field fails."""


def register(
    kind: str,
    cls: type,
    write: Callable[[Any], dict[str, Any]],
    read: Callable[[dict[str, Any]], Any],
) -> None:
    """Make objects of `cls` saveable under `kind`.

    `write` turns an object into its JSON content (with :func:`encode_float`
    and :func:`encode_array` for numbers); `read` checks such content (with the
    ``read_*`` helpers, which raise :class:`DamagedFile`) and builds the object.
    """
    _KINDS[kind] = (cls, write, read)


# -- encoding -----------------------------------------------------------------


def encode_float(value: float) -> str:
    return float(value).hex()


def encode_array(values: Any) -> list[Any]:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 1:
        return [float(v).hex() for v in array]
    return [encode_array(row) for row in array]


def _where(field: str) -> str:
    return f"field {field!r}"


def read_float(value: Any, field: str, *, finite: bool = True) -> float:
    if not isinstance(value, str):
        raise DamagedFile(f"{_where(field)} must be a number written as hexadecimal text")
    try:
        number = float.fromhex(value)
    except (ValueError, OverflowError):
        raise DamagedFile(f"{_where(field)} holds {value[:40]!r}, not a number") from None
    if finite and not math.isfinite(number):
        raise DamagedFile(f"{_where(field)} must be finite, got {number!r}")
    return number


def read_int(value: Any, field: str, *, minimum: int = 0) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise DamagedFile(f"{_where(field)} must be an integer")
    if value < minimum or value > 2**31 - 1:
        raise DamagedFile(f"{_where(field)} must lie in [{minimum}, 2**31 - 1], got {value}")
    return value


def read_str(value: Any, field: str, *, optional: bool = False) -> str | None:
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise DamagedFile(f"{_where(field)} must be a string")
    return value


def read_array(
    value: Any, field: str, *, length: int | None = None, minimum_length: int = 1
) -> np.ndarray:
    """A list of finite numbers as a float64 array."""
    if not isinstance(value, list):
        raise DamagedFile(f"{_where(field)} must be a list of numbers")
    if length is not None and len(value) != length:
        raise DamagedFile(f"{_where(field)} must hold {length} numbers, got {len(value)}")
    if len(value) < minimum_length:
        raise DamagedFile(
            f"{_where(field)} must hold at least {minimum_length} numbers, got {len(value)}"
        )
    return np.array([read_float(v, field) for v in value], dtype=np.float64)


def _read_observations(rows: Any, d: int) -> np.ndarray:
    """The (n, d) observations of a joint density, checked row by row."""
    from ..univariate.density import MINIMUM_VALUES

    if not isinstance(rows, list) or len(rows) < MINIMUM_VALUES:
        raise DamagedFile(f"{_where('data')} must hold at least {MINIMUM_VALUES} rows")
    return np.array(
        [read_array(row, f"data[{i}]", length=d) for i, row in enumerate(rows)], dtype=np.float64
    )


def read_ascending(values: np.ndarray, field: str, *, strict: bool = False) -> np.ndarray:
    steps = np.diff(values)
    if np.any(steps < 0.0) or (strict and np.any(steps <= 0.0)):
        raise DamagedFile(f"{_where(field)} must be in ascending order")
    return values


def read_mapping(value: Any, field: str, keys: set[str]) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise DamagedFile(f"{_where(field)} must be a JSON object")
    missing = keys - value.keys()
    unknown = value.keys() - keys
    if missing:
        raise DamagedFile(f"{_where(field)} lacks {', '.join(sorted(missing))}")
    if unknown:
        raise DamagedFile(f"{_where(field)} holds unknown entries {', '.join(sorted(unknown))}")
    return value


# -- settings -------------------------------------------------------------------


def write_settings(settings: Any) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for field in dataclasses.fields(settings):
        value = getattr(settings, field.name)
        out[field.name] = value if field.type == "int" else encode_float(value)
    return out


def read_settings(value: Any) -> Any:
    from ..foundation.settings import Settings

    fields = {field.name: field for field in dataclasses.fields(Settings)}
    content = read_mapping(value, "settings", set(fields))
    arguments: dict[str, Any] = {}
    for name, field in fields.items():
        where = f"settings.{name}"
        if field.type == "int":
            arguments[name] = read_int(content[name], where, minimum=-(2**31))
        else:
            arguments[name] = read_float(content[name], where)
    try:
        return Settings(**arguments)
    except (TypeError, ValueError) as error:
        raise DamagedFile(f"{_where('settings')}: {error}") from None


# -- Density ---------------------------------------------------------------------


def _write_density(density: Any) -> dict[str, Any]:
    from ..foundation.centring import ShiftedFit

    # A fit of centred values is stored as that fit and its offset.
    fitted = density._fitted
    offset = None
    if isinstance(fitted, ShiftedFit):
        fitted, offset = fitted._fitted, fitted.offset
    lower, upper = density.bounds
    return {
        "fit": _encode_fit(fitted.__getstate__()),
        "sample": encode_array(density.sample),
        "settings": write_settings(density.settings),
        "name": density.name,
        "bounds": [None if b is None else encode_float(b) for b in (lower, upper)],
        "offset": None if offset is None else encode_float(offset),
    }


def _encode_fit(state: dict[str, Any]) -> dict[str, Any]:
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


def _decode_fit(fit: Any, field: str) -> Any:
    """The core fit a stored fit describes."""
    # The fit's own fields, typed as the core expects them; the core checks
    # that they describe a density and refuses them otherwise.
    if not isinstance(fit, dict):
        raise DamagedFile(f"{_where(field)} must be a JSON object")
    state: dict[str, Any] = {}
    for key, value in fit.items():
        where = f"{field}.{key}"
        if isinstance(value, list):
            # A likelihood fit has no plot intervals; the core checks which
            # lists may be empty.
            state[key] = read_array(value, where, minimum_length=0)
        elif key in _TEXT_FIELDS:
            state[key] = read_str(value, where)
        elif isinstance(value, str):
            state[key] = read_float(value, where)
        elif isinstance(value, bool):
            state[key] = value
        elif isinstance(value, int):
            state[key] = read_int(value, where)
        else:
            raise DamagedFile(
                f"{_where(where)} must be a number written as hexadecimal text, an integer, "
                "a boolean, a list or a string"
            )
    try:
        return _core.FittedDensity.from_state(state)
    except (TypeError, ValueError) as error:
        raise DamagedFile(f"{_where(field)}: {error}") from None


def _read_density(content: dict[str, Any]) -> Any:
    from ..univariate.density import MINIMUM_VALUES, Density

    from ..foundation.centring import ShiftedFit

    read_mapping(content, "content", {"fit", "sample", "settings", "name", "bounds", "offset"})
    offset = None if content["offset"] is None else read_float(content["offset"], "offset")
    sample = read_ascending(
        read_array(content["sample"], "sample", minimum_length=MINIMUM_VALUES), "sample"
    )
    settings = read_settings(content["settings"])
    name = read_str(content["name"], "name", optional=True)
    raw_bounds = content["bounds"]
    if not isinstance(raw_bounds, list) or len(raw_bounds) != 2:
        raise DamagedFile(f"{_where('bounds')} must be a list of two numbers or nulls")
    bounds = tuple(
        None if b is None else read_float(b, f"bounds[{i}]") for i, b in enumerate(raw_bounds)
    )

    fitted = _decode_fit(content["fit"], "fit")

    if offset is not None:
        fitted = ShiftedFit(fitted, offset)
    if fitted.values_kept + fitted.values_dropped != sample.size:
        raise DamagedFile(
            f"{_where('fit')} counts {fitted.values_kept + fitted.values_dropped} values, "
            f"but the sample holds {sample.size}"
        )
    lower, upper = float(fitted.left_boundary), float(fitted.right_boundary)
    low, high = bounds
    if (low is not None and (low > lower or sample[0] < low)) or (
        high is not None and (high < upper or sample[-1] > high)
    ):
        raise DamagedFile(f"{_where('bounds')} do not contain the support of the fit and the sample")
    return Density(fitted, sample, settings, name=name, bounds=bounds)  # type: ignore[arg-type]


# -- grid estimates ------------------------------------------------------------------


def _write_grid(joint: Any) -> dict[str, Any]:
    return {
        "names": list(joint.names),
        "coordinates": [encode_array(c) for c in joint.coordinates],
        "bin_centres": (
            None if joint.bin_centres is None else [encode_array(c) for c in joint.bin_centres]
        ),
        "density": encode_array(np.asarray(joint.density).ravel()),
        "data": encode_array(joint.data),
        "settings": write_settings(joint.settings),
    }


def _read_grid(content: dict[str, Any]) -> Any:
    from ..grid.estimate import GridEstimate

    read_mapping(
        content, "content", {"names", "coordinates", "bin_centres", "density", "data", "settings"}
    )
    names = content["names"]
    if not isinstance(names, list) or not names or not all(isinstance(n, str) for n in names):
        raise DamagedFile(f"{_where('names')} must be a non-empty list of strings")
    d = len(names)
    raw = content["coordinates"]
    if not isinstance(raw, list) or len(raw) != d:
        raise DamagedFile(f"{_where('coordinates')} must hold one list per name ({d})")
    first = read_array(raw[0], "coordinates[0]", minimum_length=2)
    K = first.size
    coordinates = [
        read_ascending(read_array(row, f"coordinates[{v}]", length=K), f"coordinates[{v}]")
        for v, row in enumerate(raw)
    ]
    if K**d > 2**31 - 1:
        raise DamagedFile(f"{_where('coordinates')} describe too many grid cells")
    raw_centres = content["bin_centres"]
    bin_centres = None
    if d >= 3:
        if not isinstance(raw_centres, list) or len(raw_centres) != d:
            raise DamagedFile(f"{_where('bin_centres')} must hold one list per name ({d})")
        bin_centres = np.array([
            read_ascending(read_array(row, f"bin_centres[{v}]", length=K), f"bin_centres[{v}]")
            for v, row in enumerate(raw_centres)
        ])
    elif raw_centres is not None:
        raise DamagedFile(f"{_where('bin_centres')} must be null for fewer than 3 variables")
    density = read_array(content["density"], "density", length=K**d)
    if np.any(density < 0.0):
        raise DamagedFile(f"{_where('density')} must not be negative")
    data = _read_observations(content["data"], d)
    settings = read_settings(content["settings"])
    return GridEstimate(
        names, np.array(coordinates), density.reshape((K,) * d), data, settings, bin_centres
    )


# The tables of a fitted order of a joint model, after its fits: integer
# lists, and per later variable one list per table.
_MODEL_INTEGER_LISTS = ("fit_variable", "fit_level", "fit_cell", "fit_rows")
_MODEL_CELL_TABLES = ("cell_rows", "cell_fit", "cell_level")
_MODEL_KEYS = {"fits", "bin_edges", "cell_status", *_MODEL_INTEGER_LISTS, *_MODEL_CELL_TABLES}


def _write_model(joint: Any) -> dict[str, Any]:
    from ..joint.model import model_state

    # Every fit and cell table is stored, so that loading builds the model
    # without fitting; the observations travel for data and plots.
    models = []
    for model in joint._models:
        state = model_state(model)
        stored: dict[str, Any] = {
            "fits": [_encode_fit(fit) for fit in state["fits"]],
            "bin_edges": [encode_array(edges) for edges in state["bin_edges"]],
            "cell_status": state["cell_status"],
        }
        for key in _MODEL_INTEGER_LISTS:
            stored[key] = [int(v) for v in state[key]]
        for key in _MODEL_CELL_TABLES:
            stored[key] = [[int(v) for v in table] for table in state[key]]
        models.append(stored)
    return {
        "names": list(joint.names),
        "data": encode_array(joint.data),
        "settings": write_settings(joint.settings),
        "bins": int(joint.bins),
        "symmetric": bool(joint.symmetric),
        "method": joint.method,
        "models": models,
    }


def _read_integers(value: Any, field: str) -> list[int]:
    if not isinstance(value, list):
        raise DamagedFile(f"{_where(field)} must be a list of integers")
    return [read_int(v, field) for v in value]


def _read_table_list(value: Any, field: str, count: int) -> list[Any]:
    if not isinstance(value, list) or len(value) != count:
        raise DamagedFile(f"{_where(field)} must hold {count} lists, one per later variable")
    return value


def _read_fitted_order(value: Any, field: str, d: int, rows: int, bins: int) -> Any:
    from ..joint.model import model_from_state

    stored = read_mapping(value, field, _MODEL_KEYS)
    fits = stored["fits"]
    if not isinstance(fits, list):
        raise DamagedFile(f"{_where(field + '.fits')} must be a list")
    state: dict[str, Any] = {"rows": rows, "fits": []}
    edges = _read_table_list(stored["bin_edges"], f"{field}.bin_edges", d)
    state["bin_edges"] = [
        read_ascending(read_array(e, f"{field}.bin_edges[{v}]", length=bins + 1),
                       f"{field}.bin_edges[{v}]")
        for v, e in enumerate(edges)
    ]
    for key in _MODEL_INTEGER_LISTS:
        state[key] = _read_integers(stored[key], f"{field}.{key}")
    for key in _MODEL_CELL_TABLES:
        tables = _read_table_list(stored[key], f"{field}.{key}", d - 1)
        state[key] = [_read_integers(t, f"{field}.{key}[{k}]") for k, t in enumerate(tables)]
    statuses = _read_table_list(stored["cell_status"], f"{field}.cell_status", d - 1)
    state["cell_status"] = []
    for k, table in enumerate(statuses):
        where = f"{field}.cell_status[{k}]"
        if not isinstance(table, list):
            raise DamagedFile(f"{_where(where)} must be a list of strings")
        state["cell_status"].append([read_str(s, where) for s in table])
    fitted = [_decode_fit(fit, f"{field}.fits[{i}]") for i, fit in enumerate(fits)]
    state["fits"] = [fit.__getstate__() for fit in fitted]
    try:
        return model_from_state(state, bins)
    except (TypeError, ValueError) as error:
        raise DamagedFile(f"{_where(field)}: {error}") from None


def _read_model_fields(content: dict[str, Any], keys: set[str]) -> tuple[Any, ...]:
    read_mapping(content, "content", keys)
    names = content["names"]
    if (not isinstance(names, list) or len(names) < 2
            or not all(isinstance(n, str) for n in names)):
        raise DamagedFile(f"{_where('names')} must be a list of at least two strings")
    d = len(names)
    data = _read_observations(content["data"], d)
    settings = read_settings(content["settings"])
    bins = read_int(content["bins"], "bins", minimum=1)
    symmetric = content["symmetric"]
    if not isinstance(symmetric, bool):
        raise DamagedFile(f"{_where('symmetric')} must be true or false")
    method = read_str(content["method"], "method")
    return names, data, settings, bins, symmetric, method


_MODEL_FIELDS = {"names", "data", "settings", "bins", "symmetric", "method"}


def _read_model(content: dict[str, Any]) -> Any:
    from ..joint.model import JointDensity, check_models

    names, data, settings, bins, symmetric, method = _read_model_fields(
        content, _MODEL_FIELDS | {"models"}
    )
    stored = content["models"]
    if not isinstance(stored, list) or len(stored) != (2 if symmetric else 1):
        raise DamagedFile(
            f"{_where('models')} must hold {2 if symmetric else 1} fitted order(s) for "
            f"symmetric={str(symmetric).lower()}"
        )
    rows, d = data.shape
    models = [
        _read_fitted_order(order, f"models[{i}]", d, rows, bins) for i, order in enumerate(stored)
    ]
    try:
        check_models(models, data, bins, symmetric)
    except ValueError as error:
        raise DamagedFile(f"{_where('models')}: {error}") from None
    return JointDensity(names, data, settings, bins, symmetric, method, models)


def _read_model_version_1(content: dict[str, Any]) -> Any:
    from ..joint.model import _restore

    # Files of format version 1 hold no fits: the model is fitted again.
    names, data, settings, bins, symmetric, method = _read_model_fields(content, _MODEL_FIELDS)
    try:
        return _restore(names, data, settings, bins, symmetric, method)
    except (TypeError, ValueError) as error:
        raise DamagedFile(f"the saved model cannot be fitted again: {error}") from None


# Readers of kinds whose content changed: (kind, older version) -> reader.
_OLDER_READERS: dict[tuple[str, int], Callable[[dict[str, Any]], Any]] = {
    ("JointDensity", 1): _read_model_version_1,
}


# -- files -------------------------------------------------------------------------


def _kinds() -> None:
    # Registered on first use: the classes import this module for save().
    if "Density" not in _KINDS:
        from ..univariate.density import Density
        from ..grid.estimate import GridEstimate
        from ..joint.model import JointDensity

        register("Density", Density, _write_density, _read_density)
        register("GridEstimate", GridEstimate, _write_grid, _read_grid)
        register("JointDensity", JointDensity, _write_model, _read_model)


def save(obj: Any, path: str | os.PathLike[str]) -> None:
    """Write `obj` to `path` in the format described above, atomically."""
    from .._version import __version__

    _kinds()
    for kind, (cls, write, _) in _KINDS.items():
        if type(obj) is cls:
            break
    else:
        raise TypeError(f"cannot save a {type(obj).__name__}")
    document = {
        "format": FORMAT,
        "version": VERSION,
        "kind": kind,
        "ostrel_version": __version__,
        "content": write(obj),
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


def load(path: str | os.PathLike[str]) -> Density | GridEstimate | JointDensity:
    """Read a density saved with ``save``.

    Parameters
    ----------
    path : str or os.PathLike
        A file written by :meth:`ostrel.Density.save` (or the ``save`` of a
        joint estimate).

    Returns
    -------
    ostrel.Density, ostrel.GridEstimate or ostrel.JointDensity
        The saved object, giving the same numbers bit for bit (a joint model
        is rebuilt from its stored fits, without fitting).

    Raises
    ------
    OSError
        If the file cannot be read.
    ValueError
        If the file is not an ostrel save file, was written by a newer
        version, or is damaged: truncated, edited so that a field is missing,
        of the wrong type or length, not finite, out of order, or inconsistent
        with another field. The message names the file and the field.
    """
    _kinds()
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
        if kind not in _KINDS:
            known = ", ".join(sorted(_KINDS))
            raise DamagedFile(f"{_where('kind')} is {kind!r}, not one of {known}")
        read = _OLDER_READERS.get((kind, version), _KINDS[kind][2])
        return read(document["content"])
    except DamagedFile as error:
        raise ValueError(f"{target} cannot be loaded: {error}") from None
