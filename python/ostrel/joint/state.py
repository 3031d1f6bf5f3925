"""A fitted joint model as plain data: for pickles, for save files, and back.

The core's model is rebuilt from its fits and cell tables without fitting
anything, so a loaded or unpickled model gives the same numbers bit for bit.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from .. import _core
from ..foundation.savefile import (
    DamagedFile,
    decode_fit,
    encode_array,
    encode_fit,
    encode_float,
    read_array,
    read_ascending,
    read_float,
    read_int,
    read_mapping,
    read_observations,
    read_settings,
    read_str,
    read_summary,
    where,
    write_settings,
    write_summary,
)

__all__ = [
    "FIT_REPORT_VERSION",
    "check_models",
    "fit_reports_of",
    "model_content",
    "model_from_state",
    "model_state",
    "read_model",
    "read_model_version_1",
    "series_from_state",
    "series_state",
]


def model_state(model: _core.JointModel) -> dict[str, Any]:
    """Everything a fitted core model is rebuilt from, as plain values."""
    cells = [model.cells(k) for k in range(1, model.variable_count)]
    return {
        "rows": int(model.row_count),
        "fits": [model.fit(i).__getstate__() for i in range(model.fit_count)],
        "fit_variable": np.array(model.fit_variable),
        "fit_level": np.array(model.fit_level),
        "fit_cell": np.array(model.fit_cell),
        "fit_rows": np.array(model.fit_rows),
        "fit_offset": np.array(model.fit_offset),
        "bin_edges": [np.array(edges) for edges in model.bin_edges],
        "cell_rows": [np.array(rows) for rows, _, _, _ in cells],
        "cell_status": [list(status) for _, status, _, _ in cells],
        "cell_fit": [np.array(fit) for _, _, fit, _ in cells],
        "cell_level": [np.array(level) for _, _, _, level in cells],
    }


def model_from_state(state: dict[str, Any], bins: int) -> _core.JointModel:
    """The core model `state` (from :func:`model_state`) describes; runs no fit.

    Raises ValueError or TypeError when the parts do not make a model.
    """
    fits = [_core.FittedDensity.from_state(fit) for fit in state["fits"]]
    return _core.JointModel.from_state(
        bins,
        state["rows"],
        fits,
        state["fit_variable"],
        state["fit_level"],
        state["fit_cell"],
        state["fit_rows"],
        state["bin_edges"],
        state["cell_rows"],
        state["cell_status"],
        state["cell_fit"],
        state["cell_level"],
        # States from before fits were centred hold none: all offsets 0.
        state.get("fit_offset", []),
    )


def check_models(
    models: list[_core.JointModel], shape: tuple[int, int], bins: int, symmetric: bool
) -> None:
    """Refuse rebuilt models that do not belong to the (rows, columns) of their observations."""
    rows, columns = shape
    if len(models) != (2 if symmetric else 1):
        raise ValueError(
            f"a model with symmetric={symmetric} needs {2 if symmetric else 1} fitted "
            f"order(s), got {len(models)}"
        )
    for model in models:
        if (model.variable_count, model.bin_count, model.row_count) != (columns, bins, rows):
            raise ValueError(
                f"a fitted order has {model.variable_count} variables, {model.bin_count} bins "
                f"and {model.row_count} rows; the model has {columns}, {bins} and {rows}"
            )



# -- save files --------------------------------------------------------------


# The tables of a fitted order of a joint model, after its fits: integer
# lists, and per later variable one list per table.
_MODEL_INTEGER_LISTS = ("fit_variable", "fit_level", "fit_cell", "fit_rows")
_MODEL_CELL_TABLES = ("cell_rows", "cell_fit", "cell_level")
_MODEL_KEYS = {"fits", "bin_edges", "cell_status", *_MODEL_INTEGER_LISTS, *_MODEL_CELL_TABLES}
# Written only for an order with a fit centred on a round offset, so that
# every other file stays as it was.
_MODEL_OPTIONAL_KEYS = {"fit_offset"}


def model_content(joint: Any, include_data: bool = True) -> dict[str, Any]:
    """The save-file content of a :class:`~ostrel.JointDensity`."""
    # Every fit is stored, so that loading builds the model without fitting;
    # the observations travel for data and plots, unless left out.
    keep = include_data and joint.has_data
    content: dict[str, Any] = {
        "names": list(joint.names),
        "data": encode_array(joint.data) if keep else None,
        "settings": write_settings(joint.settings),
        "method": joint.method,
        "model": joint.model,
    }
    if not keep:
        content["summary"] = write_summary(joint._data_summary())
    fitted = joint._fitted
    if keep and joint.weights is not None:
        content["weights"] = encode_array(joint.weights)
    if joint.model == "series":
        state = series_state(fitted.core)
        content["margins"] = [encode_fit(margin) for margin in state["margins"]]
        content["offsets"] = encode_array(fitted.offsets)
        content["factors"] = [
            {
                "kind": factor["kind"],
                "exponents": [int(e) for e in factor["exponents"]],
                "theta": encode_array(factor["theta"]),
                "rule_nodes": int(factor["rule_nodes"]),
            }
            for factor in state["factors"]
        ]
        if fitted.fit_reports is not None:
            for factor, report in zip(content["factors"], fitted.fit_reports):
                factor["fit"] = _write_fit_report(report)
        return content
    models = []
    for model in fitted.models:
        state = model_state(model)
        stored: dict[str, Any] = {
            "fits": [encode_fit(fit) for fit in state["fits"]],
            "bin_edges": [encode_array(edges) for edges in state["bin_edges"]],
            "cell_status": state["cell_status"],
        }
        for key in _MODEL_INTEGER_LISTS:
            stored[key] = [int(v) for v in state[key]]
        for key in _MODEL_CELL_TABLES:
            stored[key] = [[int(v) for v in table] for table in state[key]]
        if np.any(state["fit_offset"] != 0.0):
            stored["fit_offset"] = encode_array(state["fit_offset"])
        models.append(stored)
    content.update(bins=int(joint.bins), symmetric=bool(joint.symmetric), models=models)
    return content


def _read_integers(value: Any, field: str) -> list[int]:
    if not isinstance(value, list):
        raise DamagedFile(f"{where(field)} must be a list of integers")
    return [read_int(v, field) for v in value]


def _read_table_list(value: Any, field: str, count: int) -> list[Any]:
    if not isinstance(value, list) or len(value) != count:
        raise DamagedFile(f"{where(field)} must hold {count} lists, one per later variable")
    return value


def _read_fitted_order(value: Any, field: str, d: int, rows: int, bins: int) -> Any:
    optional = _MODEL_OPTIONAL_KEYS & value.keys() if isinstance(value, dict) else set()
    stored = read_mapping(value, field, _MODEL_KEYS | optional)
    fits = stored["fits"]
    if not isinstance(fits, list):
        raise DamagedFile(f"{where(field + '.fits')} must be a list")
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
        place = f"{field}.cell_status[{k}]"
        if not isinstance(table, list):
            raise DamagedFile(f"{where(place)} must be a list of strings")
        state["cell_status"].append([read_str(s, place) for s in table])
    if "fit_offset" in stored:
        state["fit_offset"] = read_array(
            stored["fit_offset"], f"{field}.fit_offset", length=len(fits)
        )
    fitted = [decode_fit(fit, f"{field}.fits[{i}]") for i, fit in enumerate(fits)]
    state["fits"] = [fit.__getstate__() for fit in fitted]
    try:
        return model_from_state(state, bins)
    except (TypeError, ValueError) as error:
        raise DamagedFile(f"{where(field)}: {error}") from None


def _read_common_fields(
    content: dict[str, Any], keys: set[str], version: int = 3
) -> dict[str, Any]:
    # From version 4 the observations may be left out, a summary in their place.
    without = version >= 4 and isinstance(content, dict) and content.get("data") is None
    read_mapping(content, "content", keys | ({"summary"} if without else set()))
    names = content["names"]
    if (not isinstance(names, list) or len(names) < 2
            or not all(isinstance(n, str) for n in names)):
        raise DamagedFile(f"{where('names')} must be a list of at least two strings")
    data = None if without else read_observations(content["data"], len(names))
    summary = read_summary(content["summary"], len(names)) if without else None
    return {
        "names": names,
        "data": data,
        "summary": summary,
        "shape": (summary.rows, len(names)) if without else data.shape,
        "settings": read_settings(content["settings"]),
        "method": read_str(content["method"], "method"),
    }


def _read_binned_fields(
    content: dict[str, Any], keys: set[str], version: int = 3
) -> dict[str, Any]:
    arguments = _read_common_fields(content, keys, version)
    symmetric = content["symmetric"]
    if not isinstance(symmetric, bool):
        raise DamagedFile(f"{where('symmetric')} must be true or false")
    return {**arguments, "bins": read_int(content["bins"], "bins", minimum=1),
            "symmetric": symmetric}


_COMMON_FIELDS = {"names", "data", "settings", "method"}
_BINNED_FIELDS = _COMMON_FIELDS | {"bins", "symmetric"}
_SERIES_FIELDS = _COMMON_FIELDS | {"model", "margins", "offsets", "factors"}
_FACTOR_KEYS = {"kind", "exponents", "theta", "rule_nodes"}
_FIT_REPORT_KEYS = {"aic", "log_likelihood", "newton_steps", "refinements", "candidate_aic"}
# The version from which a series model's factors hold their fit reports.
FIT_REPORT_VERSION = 5


def fit_reports_of(model: _core.SeriesModel) -> list[dict[str, Any]] | None:
    """How each factor's fit went, as the core reports it right after fitting.

    None for a core model rebuilt from a state, which holds the fits only.
    """
    reports = []
    for k in range(1, model.variable_count):
        factor = model.factor(k)
        if "chosen" not in factor:
            return None
        chosen = factor["chosen"]
        reports.append(
            {
                "aic": float(chosen["aic"]),
                "log_likelihood": float(chosen["log_likelihood"]),
                "newton_steps": int(chosen["newton_steps"]),
                "refinements": int(chosen["refinements"]),
                "candidate_aic": {
                    str(kind): float(candidate["aic"])
                    for kind, candidate in factor["candidates"].items()
                },
            }
        )
    return reports


def _write_fit_report(report: dict[str, Any]) -> dict[str, Any]:
    return {
        "aic": encode_float(report["aic"]),
        "log_likelihood": encode_float(report["log_likelihood"]),
        "newton_steps": int(report["newton_steps"]),
        "refinements": int(report["refinements"]),
        "candidate_aic": {kind: encode_float(v) for kind, v in report["candidate_aic"].items()},
    }


def _read_fit_report(value: Any, field: str) -> dict[str, Any]:
    read_mapping(value, field, _FIT_REPORT_KEYS)
    candidates = value["candidate_aic"]
    if not isinstance(candidates, dict) or not set(candidates) <= {"probit", "affine"}:
        raise DamagedFile(
            f"{where(field + '.candidate_aic')} must map 'probit' and 'affine' to numbers"
        )
    return {
        "aic": read_float(value["aic"], f"{field}.aic"),
        "log_likelihood": read_float(value["log_likelihood"], f"{field}.log_likelihood"),
        "newton_steps": read_int(value["newton_steps"], f"{field}.newton_steps"),
        "refinements": read_int(value["refinements"], f"{field}.refinements"),
        "candidate_aic": {
            kind: read_float(v, f"{field}.candidate_aic.{kind}") for kind, v in candidates.items()
        },
    }


def _read_binned(content: dict[str, Any], keys: set[str], version: int) -> dict[str, Any]:
    arguments = _read_binned_fields(content, keys, version)
    shape, bins, symmetric = arguments["shape"], arguments["bins"], arguments["symmetric"]
    stored = content["models"]
    if not isinstance(stored, list) or len(stored) != (2 if symmetric else 1):
        raise DamagedFile(
            f"{where('models')} must hold {2 if symmetric else 1} fitted order(s) for "
            f"symmetric={str(symmetric).lower()}"
        )
    rows, d = shape
    models = [
        _read_fitted_order(order, f"models[{i}]", d, rows, bins) for i, order in enumerate(stored)
    ]
    try:
        check_models(models, shape, bins, symmetric)
    except ValueError as error:
        raise DamagedFile(f"{where('models')}: {error}") from None
    return {**arguments, "model": "binned", "models": models}


def _read_series(content: dict[str, Any], version: int) -> dict[str, Any]:
    # Files from before weights hold none, nor do files without the data:
    # their models evaluate alike.
    weighted = "weights" in content
    fields = _SERIES_FIELDS | ({"weights"} if weighted else set())
    arguments = _read_common_fields(content, fields, version)
    rows, d = arguments["shape"]
    weights = None
    if weighted:
        weights = read_array(content["weights"], "weights", length=rows)
        if not (weights > 0).all():
            raise DamagedFile(f"{where('weights')} must hold one positive weight per row")
    margins = content["margins"]
    if not isinstance(margins, list) or len(margins) != d:
        raise DamagedFile(f"{where('margins')} must hold {d} fits, one per variable")
    fitted = [decode_fit(fit, f"margins[{v}]") for v, fit in enumerate(margins)]
    offsets = read_array(content["offsets"], "offsets", length=d)
    factors = content["factors"]
    if not isinstance(factors, list) or len(factors) != d - 1:
        raise DamagedFile(
            f"{where('factors')} must hold {d - 1} factor(s), one per variable after the first"
        )
    stored = []
    # Every factor holds its fit report or none does.
    reported = version >= FIT_REPORT_VERSION and all(
        isinstance(factor, dict) and "fit" in factor for factor in factors
    )
    reports = [] if reported else None
    for k, factor in enumerate(factors):
        field = f"factors[{k}]"
        read_mapping(factor, field, _FACTOR_KEYS | ({"fit"} if reported else set()))
        if reports is not None:
            reports.append(_read_fit_report(factor["fit"], f"{field}.fit"))
        kind = read_str(factor["kind"], f"{field}.kind")
        if kind not in ("probit", "affine"):
            raise DamagedFile(f"{where(field + '.kind')} must be 'probit' or 'affine'")
        exponents = factor["exponents"]
        if not isinstance(exponents, list):
            raise DamagedFile(f"{where(field + '.exponents')} must be a list of integers")
        stored.append(
            {
                "kind": kind,
                "exponents": [read_int(e, f"{field}.exponents") for e in exponents],
                "theta": read_array(factor["theta"], f"{field}.theta", minimum_length=0),
                "rule_nodes": read_int(factor["rule_nodes"], f"{field}.rule_nodes", minimum=1),
            }
        )
    state = {
        "rows": rows,
        "margins": [fit.__getstate__() for fit in fitted],
        "factors": stored,
    }
    try:
        core = series_from_state(state)
    except (TypeError, ValueError, IndexError) as error:
        raise DamagedFile(f"{where('factors')}: {error}") from None
    return {**arguments, "model": "series", "core": core, "offsets": offsets, "weights": weights,
            "fit_reports": reports}


def read_model(content: dict[str, Any], version: int) -> dict[str, Any]:
    """The parts of the :class:`~ostrel.JointDensity` that checked `content` describes.

    Common to both models: ``names``, ``data`` (None when left out),
    ``summary`` (then what was kept of them, else None), ``shape`` (rows and
    columns of the observations), ``settings``, ``method`` and ``model``;
    then ``bins``, ``symmetric`` and the core ``models`` of a binned model,
    or the ``core`` model and ``offsets`` of a series model.
    Files before version 3 hold binned models only. Raises
    :class:`~ostrel.foundation.savefile.DamagedFile` naming the field that
    fails a check.
    """
    if version < 3:
        return _read_binned(content, _BINNED_FIELDS | {"models"}, version)
    if not isinstance(content, dict):
        raise DamagedFile(f"{where('content')} must be an object")
    model = content.get("model")
    if model == "series":
        return _read_series(content, version)
    if model == "binned":
        return _read_binned(content, _BINNED_FIELDS | {"models", "model"}, version)
    raise DamagedFile(f"{where('model')} must be 'series' or 'binned'")


def read_model_version_1(content: dict[str, Any]) -> dict[str, Any]:
    """The arguments to fit again the model that checked version 1 `content` describes.

    Files of format version 1 hold no fits, only what the model was fitted from.
    """
    arguments = _read_binned_fields(content, _BINNED_FIELDS)
    del arguments["summary"], arguments["shape"]
    return arguments


def series_state(model: _core.SeriesModel) -> dict[str, Any]:
    """Everything a fitted core series model is rebuilt from, as plain values."""
    factors = []
    for k in range(1, model.variable_count):
        factor = model.factor(k)
        factors.append(
            {
                "kind": str(factor["kind"]),
                "exponents": np.asarray(factor["exponents"], dtype=np.int64),
                "theta": np.asarray(factor["theta"], dtype=np.float64),
                "rule_nodes": int(factor["rule_nodes"]),
            }
        )
    return {
        "rows": int(model.row_count),
        "margins": [model.margin(v).__getstate__() for v in range(model.variable_count)],
        "factors": factors,
    }


def series_from_state(state: dict[str, Any]) -> _core.SeriesModel:
    """The core model `state` (from :func:`series_state`) describes; runs no fit."""
    margins = [_core.FittedDensity.from_state(margin) for margin in state["margins"]]
    factors = [
        (factor["kind"], [int(e) for e in factor["exponents"]],
         [float(t) for t in factor["theta"]], int(factor["rule_nodes"]))
        for factor in state["factors"]
    ]
    return _core.SeriesModel.from_state(margins, state["rows"], factors)
