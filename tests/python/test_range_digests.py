"""Several hundred random samples across the magnitudes and spreads of doubles
(see range_cases.py): every answer ``_getpdf`` gave before far samples and
cells were centred is given again bit for bit, except in lines of the joint
that were all 0; samples it refused it may now answer."""

import json
import pathlib

import numpy as np
import pytest

import _ostrel
from range_cases import CASE_COUNT, case, digest

STORED = json.loads((pathlib.Path(__file__).parent / "data" / "range_digests.json").read_text())


def test_every_case_has_a_stored_answer():
    assert sorted(STORED, key=int) == [str(i) for i in range(CASE_COUNT)]
    # Both kinds are well represented: the answers pinned, the refusals now open.
    refused = sum("error" in answer for answer in STORED.values())
    assert 100 < refused < CASE_COUNT - 300


@pytest.mark.parametrize("block", range(0, CASE_COUNT, 100))
def test_answers_keep_every_bit_outside_the_lines_that_were_zero(block):
    newly_answered = 0
    for i in range(block, block + 100):
        stored = STORED[str(i)]
        samples, k = case(i)
        d = samples.shape[1]
        coordinates = np.empty(d * k)
        joint = np.empty(k**d)
        try:
            _ostrel._getpdf(samples, k, 0, coordinates, joint)
        except ValueError as error:
            assert "error" in stored, (i, str(error))
            continue
        if "error" in stored:
            newly_answered += 1
            # Moved back to a magnitude where doubles lie further apart than
            # the fit's points, neighbours may round to the same double.
            assert np.all(np.isfinite(coordinates))
            assert np.all(np.diff(coordinates.reshape(d, k)) >= 0)
            assert np.all(np.isfinite(joint)) and np.all(joint >= 0.0)
            continue
        assert digest(coordinates) == stored["coordinates"], i
        # A line that was all 0 may now hold the fit of a cell that used to
        # be given up; every other value is as it was.
        lines = joint.reshape(-1, k)
        lines[stored["zero_lines"]] = 0.0
        assert digest(joint) == stored["density"], i
    # The refusals of far samples are the ones now answered.
    assert newly_answered > 10
