#!/usr/bin/env python3
"""Generate src/engine/search/QzReferenceTable.cpp, the QZ reference table.

The table relates a global QZ score to the cumulative probability that a
correctly fitted sample scores at most that much.  Only a subset of its rows
were measured (the anchor rows below); they are copied verbatim.  Every other
row sits on the even score grid from -6.474 to -0.081847 (rounded to five
significant digits) and gets its probability from a monotone PCHIP
interpolant through the anchors, so both columns stay strictly increasing.

The two closing rows (0.0 and 5.0) are off the grid and only cap lookups;
they are not measurements of the distribution's shape, so the interpolant is
built from the anchors at or below row 700 and the closing rows do not bend
the curve between rows 675 and 700.

Run from the repository root:

    python tools/generate_qz_table.py [--output PATH]
"""

from __future__ import annotations

import argparse
import bisect
from pathlib import Path

import numpy as np
from scipy.interpolate import PchipInterpolator

ROW_COUNT = 703
LAST_GRID_ROW = 700
GRID_START = -6.474
GRID_END = -0.081847

# Measured rows: (row, score literal, probability literal).  Kept as text so
# the generated C++ shows them exactly as measured.
ANCHORS = [
    (0, "-6.474", "1.7764e-15"),
    (25, "-6.2457", "0.00016722"),
    (50, "-6.0174", "0.00060788"),
    (75, "-5.7891", "0.0010698"),
    (100, "-5.5608", "0.0015044"),
    (125, "-5.3325", "0.0019349"),
    (150, "-5.1042", "0.0023319"),
    (175, "-4.876", "0.0027457"),
    (200, "-4.6477", "0.003219"),
    (225, "-4.4194", "0.0038396"),
    (250, "-4.1911", "0.0047699"),
    (275, "-3.9628", "0.0063078"),
    (300, "-3.7345", "0.0089173"),
    (325, "-3.5062", "0.012902"),
    (350, "-3.2779", "0.018306"),
    (375, "-3.0496", "0.025043"),
    (400, "-2.8213", "0.033282"),
    (425, "-2.593", "0.043872"),
    (450, "-2.3648", "0.05784"),
    (475, "-2.1365", "0.076453"),
    (500, "-1.9082", "0.10203"),
    (525, "-1.6799", "0.1374"),
    (550, "-1.4516", "0.18617"),
    (575, "-1.2233", "0.2578"),
    (600, "-0.99501", "0.35953"),
    (625, "-0.76672", "0.5065"),
    (649, "-0.54756", "0.69872"),
    (650, "-0.53843", "0.70779"),
    (675, "-0.31014", "0.9284"),
    (700, "-0.081847", "0.99982"),
    (701, "0.0", "0.99999"),
    (702, "5.0", "1.0"),
]

# The default 70 % confidence threshold; rows 649 and 650 alone decide it.
THRESHOLD_PROBABILITY = 0.70
EXPECTED_THRESHOLD = -0.5462715325248072


def grid_score_literal(row: int) -> str:
    step = (GRID_END - GRID_START) / LAST_GRID_ROW
    value = GRID_START + row * step
    # Five significant digits, then the shortest round-trip form so the
    # literal always carries a decimal point.
    return repr(float(f"{value:.5g}"))


def build_rows() -> list[tuple[str, str]]:
    """Return the table as (score literal, probability literal) per row."""
    anchors = {row: (s, p) for row, s, p in ANCHORS}
    fit_rows = [row for row, _, _ in ANCHORS if row <= LAST_GRID_ROW]
    interpolant = PchipInterpolator(
        np.array([float(anchors[r][0]) for r in fit_rows]),
        np.array([float(anchors[r][1]) for r in fit_rows]),
    )

    rows = []
    for row in range(ROW_COUNT):
        if row in anchors:
            rows.append(anchors[row])
            continue
        score = grid_score_literal(row)
        probability = float(interpolant(float(score)))
        rows.append((score, repr(probability)))
    return rows


def score_at_probability(scores: list[float], probabilities: list[float], p: float) -> float:
    """Same lookup as ScoreQZ::scoreAtProbability, used to check the table."""
    i = bisect.bisect_left(probabilities, p)
    if i == len(probabilities):
        return scores[-1]
    if i == 0:
        return scores[0]
    return scores[i - 1] + (p - probabilities[i - 1]) * (scores[i] - scores[i - 1]) / (
        probabilities[i] - probabilities[i - 1]
    )


def check(rows: list[tuple[str, str]]) -> None:
    scores = [float(s) for s, _ in rows]
    probabilities = [float(p) for _, p in rows]
    assert len(rows) == ROW_COUNT
    # Literals must round-trip, or the C++ table would differ from what was checked.
    assert all(float(repr(v)) == v for v in scores + probabilities)
    assert all(a < b for a, b in zip(scores, scores[1:])), "scores not strictly increasing"
    assert all(a < b for a, b in zip(probabilities, probabilities[1:])), (
        "probabilities not strictly increasing"
    )
    threshold = score_at_probability(scores, probabilities, THRESHOLD_PROBABILITY)
    assert threshold == EXPECTED_THRESHOLD, repr(threshold)


def render(rows: list[tuple[str, str]]) -> str:
    def column(values: list[str]) -> str:
        per_line = 4
        lines = []
        for start in range(0, len(values), per_line):
            chunk = values[start : start + per_line]
            lines.append("    " + ", ".join(chunk) + ",")
        return "\n".join(lines)

    return (
        "// The values of the QZ reference table, from which every fit's pass\n"
        "// threshold is read.\n"
        "//\n"
        "// Generated by tools/generate_qz_table.py -- do not edit by hand.\n"
        "// Rows not measured are filled by a monotone PCHIP interpolant through\n"
        "// the measured rows; change the script and regenerate instead.\n"
        "\n"
        '#include "engine/search/QzReferenceTable.hpp"\n'
        "\n"
        "namespace ostrel {\n"
        "\n"
        "const double qzReferenceScores[qzReferenceRowCount] = {\n"
        f"{column([s for s, _ in rows])}\n"
        "};\n"
        "\n"
        "const double qzReferenceProbabilities[qzReferenceRowCount] = {\n"
        f"{column([p for _, p in rows])}\n"
        "};\n"
        "\n"
        "}  // namespace ostrel\n"
    )


def main() -> None:
    repo_root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--output",
        type=Path,
        default=repo_root / "src" / "engine" / "search" / "QzReferenceTable.cpp",
        help="path of the generated C++ file",
    )
    args = parser.parse_args()

    rows = build_rows()
    check(rows)
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(render(rows), encoding="utf-8")


if __name__ == "__main__":
    main()
