"""What a type checker sees of the public surface: fit's overloads and the joint model's types."""

import pytest

mypy_api = pytest.importorskip("mypy.api")

# Shapes are given by annotation, so that the test does not depend on which
# NumPy functions a given NumPy's stubs type with a shape.
SNIPPET = '''
from typing import Any, assert_type

import numpy as np

import ostrel
from ostrel.foundation.inputs import FloatOrArray
from ostrel.joint.model import Conditional

column: np.ndarray[tuple[int], np.dtype[np.float64]] = np.zeros(10)
rows: np.ndarray[tuple[int, int], np.dtype[np.float64]] = np.zeros((10, 2))
unknown: np.ndarray = np.zeros(10)
assert_type(ostrel.fit([1.0, 2.0, 3.0]), ostrel.Density)
assert_type(ostrel.fit([[1.0, 2.0], [3.0, 4.0]]), ostrel.JointDensity)
assert_type(ostrel.fit(column, method="fast", bounds=(0, None)), ostrel.Density)
assert_type(ostrel.fit(rows, model="binned"), ostrel.JointDensity)
assert_type(ostrel.fit(unknown), Any)
joint = ostrel.fit(rows)
assert_type(joint.conditional([1.0]), Conditional)
assert_type(joint.logpdf(rows), FloatOrArray)
assert_type(joint.conditional([1.0]).cdf(0.5), FloatOrArray)
assert_type(joint.rvs(3, random_state=0), np.ndarray)
'''


def test_fit_is_typed_by_the_shape_of_its_sample(tmp_path):
    source = tmp_path / "usage.py"
    source.write_text(SNIPPET)
    # The package's own modules are read for their types, not checked.
    out, err, status = mypy_api.run(
        [str(source), "--strict", "--follow-imports=silent", "--cache-dir", str(tmp_path / "cache")]
    )
    if 'Cannot find implementation or library stub for module named "ostrel' in out:
        pytest.skip("mypy does not find this installation of ostrel (an editable one?)")
    assert status == 0, out + err
