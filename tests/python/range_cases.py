"""Random samples across the magnitudes and spreads of doubles, for the check
that centring far samples leaves every answer of ``_getpdf`` as it was.

Each case is a small matrix of one to three columns, each column a plain shape
scaled by 1e-6 ... 1e4 and often moved far from zero (up to 1e13), later
columns sometimes leaning on the first. ``data/range_digests.json`` holds, for
each case, the digests of what ``_getpdf`` answered before far samples and
cells were centred (and which lines of its joint were all 0), or the error it
raised. The samples come from the generator of
:mod:`digest_cases`, independent of NumPy's random streams.

Run as a script to write the digests of the installed build::

    python tests/python/range_cases.py OUT.json
"""

from __future__ import annotations

import hashlib
import json
import sys

import numpy as np

from digest_cases import normals, uniforms

CASE_COUNT = 600


def _column(shape: int, n: int, seed: int) -> np.ndarray:
    if shape == 0:
        return np.array(normals(seed, n))
    if shape == 1:
        return np.exp(np.array(normals(seed, n)))
    if shape == 2:
        return np.array(uniforms(seed, n))
    return -np.log(np.array(uniforms(seed, n)))


def case(i: int) -> tuple[np.ndarray, int]:
    """The column-major sample matrix and K of case i."""
    d = (1, 1, 2, 2, 3)[i % 5]
    n = (12, 60, 300)[(i // 5) % 3]
    k = (3, 4)[(i // 15) % 2] if d == 3 else (4, 7, 10)[(i // 15) % 3]
    draws = uniforms(7919 * i + 17, 4 * d)
    columns = []
    for v in range(d):
        scale_draw, place_draw, sign_draw, lean_draw = draws[4 * v : 4 * v + 4]
        values = _column((i + v) % 4, n, 1000 * i + v) * 10.0 ** (10.0 * scale_draw - 6.0)
        if v > 0 and lean_draw < 0.5:
            values = values + 0.3 * (columns[0] - np.median(columns[0]))
        if place_draw < 0.5:
            values = values + (1.0 if sign_draw < 0.5 else -1.0) * 10.0 ** (26.0 * place_draw)
        columns.append(values)
    return np.asfortranarray(np.column_stack(columns)), k


def digest(values: np.ndarray) -> str:
    return hashlib.sha256(np.ascontiguousarray(values, dtype="<f8").tobytes()).hexdigest()


def answer(i: int) -> dict[str, object]:
    """What _getpdf gives for case i: the digests of its outputs and the lines
    of the joint along the last variable that are all 0, or its error."""
    import _ostrel

    samples, k = case(i)
    d = samples.shape[1]
    coordinates = np.empty(d * k)
    joint = np.empty(k**d)
    try:
        _ostrel._getpdf(samples, k, 0, coordinates, joint)
    except ValueError as error:
        return {"error": str(error)}
    lines = np.flatnonzero(np.all(joint.reshape(-1, k) == 0.0, axis=1))
    return {
        "coordinates": digest(coordinates),
        "density": digest(joint),
        "zero_lines": [int(line) for line in lines],
    }


if __name__ == "__main__":
    rows = [f"{json.dumps(str(i))}: {json.dumps(answer(i))}" for i in range(CASE_COUNT)]
    with open(sys.argv[1], "w") as handle:
        handle.write("{\n" + ",\n".join(rows) + "\n}\n")
