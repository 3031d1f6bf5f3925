"""_getpdf: argument checks, output layouts and the densities it writes."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _ostrel

SENTINEL = -7.0


def run(samples, k, verbose=0):
    """One call with fresh outputs; gives coordinates as (d, K) and the joint as (K,) * d."""
    d = np.shape(samples)[1]
    coordinates = np.full(d * k, np.nan)
    joint = np.full(k**d, np.nan)
    _ostrel._getpdf(samples, k, verbose, coordinates, joint)
    return coordinates.reshape(d, k), joint.reshape((k,) * d)


def correlated(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 2))
    x[:, 1] = 2.0 + 0.7 * x[:, 0] + 0.5 * x[:, 1] ** 2
    return np.asfortranarray(x)


def run_python(code):
    """Runs code in a fresh interpreter: the core writes through C stdio, which
    pytest's capture does not see, so the console is only observable this way."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


# --------------------------------------------------------------------------
# Argument checks: raised before any estimation work, outputs left as they were.

SAMPLES = correlated(50, 1)
K = 3


def _with_value(row, column, value):
    x = SAMPLES.copy(order="F")
    x[row, column] = value
    return x


def _read_only(size):
    a = np.full(size, SENTINEL)
    a.flags.writeable = False
    return a


def _strided(size):
    return np.full(2 * size, SENTINEL)[::2]


def _case(case_id, error, pattern, **changed):
    return pytest.param(changed, error, pattern, id=case_id)


WIDE = np.tile(np.arange(5.0)[:, None], (1, 31)) + np.arange(31.0)

REJECTED = [
    _case("gridCount-1", ValueError, r"gridCount must be at least 2, got 1", gridCount=1),
    _case("gridCount-0", ValueError, r"gridCount must be at least 2", gridCount=0),
    _case("gridCount-negative", ValueError, r"gridCount must be at least 2, got -1", gridCount=-1),
    _case("gridCount-float", TypeError, r"incompatible function arguments", gridCount=2.5),
    _case("gridCount-cells-beyond-int32", ValueError, r"gridCount 46341 with 2 columns",
          gridCount=46341),
    _case("samples-1d", ValueError, r"samples must be two-dimensional",
          samples=SAMPLES[:, 0].copy()),
    _case("samples-3d", ValueError, r"samples must be two-dimensional",
          samples=SAMPLES[:, :, None]),
    _case("samples-4-rows", ValueError, r"samples .*shape \(4, 2\)", samples=SAMPLES[:4]),
    _case("samples-no-column", ValueError, r"samples .*shape \(50, 0\)",
          samples=np.zeros((50, 0))),
    _case("samples-nan", ValueError, r"samples must be finite, found nan at row 7, column 1",
          samples=_with_value(7, 1, np.nan)),
    _case("samples-inf", ValueError, r"samples must be finite, found inf at row 0, column 0",
          samples=_with_value(0, 0, np.inf)),
    _case("samples-minus-inf", ValueError, r"at row 49, column 1",
          samples=_with_value(49, 1, -np.inf)),
    _case("samples-cells-beyond-int32", ValueError, r"gridCount \*\* columns",
          samples=WIDE, gridCount=2, coordinates=np.full(62, SENTINEL)),
    _case("samples-strings", TypeError,
          r"samples must be a two-dimensional array of real numbers, got list \(.*'a'",
          samples=[["a", "b"]] * 10),
    _case("samples-dict", TypeError, r"samples must be .* real numbers, got dict",
          samples={"a": 1.0}),
    _case("samples-none", TypeError, r"samples must be .* real numbers, got NoneType$",
          samples=None),
    _case("coordinates-list", TypeError, r"coordinates must be a numpy.ndarray of float64, got list",
          coordinates=[0.0] * 6),
    _case("coordinates-none", TypeError, r"coordinates must be a numpy.ndarray", coordinates=None),
    _case("coordinates-float32", TypeError, r"coordinates must have dtype float64, got float32",
          coordinates=np.zeros(6, np.float32)),
    _case("coordinates-int64", TypeError, r"coordinates must have dtype float64",
          coordinates=np.zeros(6, np.int64)),
    _case("coordinates-big-endian", TypeError, r"coordinates must have dtype float64",
          coordinates=np.zeros(6, ">f8")),
    _case("coordinates-read-only", TypeError, r"coordinates must be writable",
          coordinates=_read_only(6)),
    _case("coordinates-strided", TypeError, r"coordinates must be contiguous",
          coordinates=_strided(6)),
    _case("coordinates-2d-strided", TypeError, r"coordinates must be contiguous",
          coordinates=np.zeros((3, 4))[:, :2]),
    _case("coordinates-too-small", ValueError, r"coordinates has 5 elements, needs at least .* = 6",
          coordinates=np.full(5, SENTINEL)),
    _case("jointDensity-list", TypeError, r"jointDensity must be a numpy.ndarray",
          jointDensity=[0.0] * 9),
    _case("jointDensity-float32", TypeError, r"jointDensity must have dtype float64",
          jointDensity=np.zeros(9, np.float32)),
    _case("jointDensity-read-only", TypeError, r"jointDensity must be writable",
          jointDensity=_read_only(9)),
    _case("jointDensity-strided", TypeError, r"jointDensity must be contiguous",
          jointDensity=_strided(9)),
    _case("jointDensity-2d-strided", TypeError, r"jointDensity must be contiguous",
          jointDensity=np.zeros((3, 6))[:, ::2]),
    _case("jointDensity-too-small", ValueError, r"jointDensity has 8 elements, needs at least .* = 9",
          jointDensity=np.full(8, SENTINEL)),
]


@pytest.mark.parametrize("changed, error, pattern", REJECTED)
def test_rejected_arguments_leave_the_outputs_alone(changed, error, pattern):
    args = {
        "samples": SAMPLES,
        "gridCount": K,
        "coordinates": np.full(2 * K, SENTINEL),
        "jointDensity": np.full(K**2, SENTINEL),
    }
    args.update(changed)
    outputs = [a for a in (args["coordinates"], args["jointDensity"]) if isinstance(a, np.ndarray)]
    before = [a.copy() for a in outputs]
    with pytest.raises(error, match=pattern):
        _ostrel._getpdf(args["samples"], args["gridCount"], 0, args["coordinates"],
                        args["jointDensity"])
    for a, b in zip(outputs, before):
        np.testing.assert_array_equal(a, b)


def test_arguments_are_positional_only():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _ostrel._getpdf(samples=SAMPLES, gridCount=K, verbose=0,
                        coordinates=np.zeros(6), jointDensity=np.zeros(9))


# --------------------------------------------------------------------------
# Layouts of the arguments

@pytest.fixture(scope="module")
def reference():
    """Column-major float64 samples into flat outputs: the layout every other one must match."""
    x = correlated(300, 2)
    k = 4
    coordinates = np.full(2 * k, np.nan)
    joint = np.full(k * k, np.nan)
    _ostrel._getpdf(x, k, 0, coordinates, joint)
    return x, k, coordinates, joint


OUTPUT_LAYOUTS = {
    "flat": (lambda n: np.full(n, np.nan), lambda a: a),
    "2d-c-order": (lambda n: np.full((n // 4, 4), np.nan), lambda a: a.ravel(order="C")),
    "2d-f-order": (lambda n: np.full((4, n // 4), np.nan, order="F"), lambda a: a.ravel(order="F")),
}


@pytest.mark.parametrize("layout", OUTPUT_LAYOUTS.values(), ids=OUTPUT_LAYOUTS.keys())
def test_contiguous_outputs_of_either_order_are_written_in_memory_order(reference, layout):
    x, k, coordinates, joint = reference
    make, memory_order = layout
    c = make(2 * k)
    j = make(k * k)
    _ostrel._getpdf(x, k, 0, c, j)
    np.testing.assert_array_equal(memory_order(c), coordinates)
    np.testing.assert_array_equal(memory_order(j), joint)


def test_c_ordered_square_joint_reads_first_variable_by_row(reference):
    x, k, _, joint = reference
    j = np.zeros((k, k))
    coordinates = np.zeros((k, 2), order="F")
    _ostrel._getpdf(x, k, 0, coordinates, j)
    for i0 in range(k):
        for i1 in range(k):
            assert j[i0, i1] == joint[k * i0 + i1]
    np.testing.assert_array_equal(coordinates[:, 0], run(x[:, :1], k)[0][0])
    np.testing.assert_array_equal(coordinates[:, 1], run(x[:, 1:], k)[0][0])


def test_larger_outputs_keep_their_tail(reference):
    x, k, coordinates, joint = reference
    c = np.full(2 * k + 3, SENTINEL)
    j = np.full(k * k + 5, SENTINEL)
    _ostrel._getpdf(x, k, 0, c, j)
    np.testing.assert_array_equal(c[: 2 * k], coordinates)
    np.testing.assert_array_equal(j[: k * k], joint)
    assert np.all(c[2 * k:] == SENTINEL) and np.all(j[k * k:] == SENTINEL)


SAMPLE_LAYOUTS = {
    "c-order": lambda x: np.ascontiguousarray(x),
    "float32": lambda x: x.astype(np.float32),
    "nested-lists": lambda x: x.tolist(),
    "strided-view": lambda x: np.repeat(x, 2, axis=0)[::2],
}


@pytest.mark.parametrize("convert", SAMPLE_LAYOUTS.values(), ids=SAMPLE_LAYOUTS.keys())
def test_samples_of_any_layout_give_the_column_major_results(convert):
    # float32-representable values, so that every layout holds the same numbers.
    x = np.asfortranarray(correlated(300, 3).astype(np.float32).astype(np.float64))
    given = convert(x)
    kept = np.array(given, copy=True)
    expected = run(x, 4)
    got = run(given, 4)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])
    np.testing.assert_array_equal(np.asarray(given), kept)


def test_integer_samples_are_converted():
    x = np.random.default_rng(4).integers(0, 1000, size=(200, 2))
    expected = run(np.asfortranarray(x, dtype=np.float64), 3)
    got = run(x, 3)
    np.testing.assert_array_equal(got[1], expected[1])


# --------------------------------------------------------------------------
# What the outputs hold

def test_one_variable_gets_its_output_points_and_marginal_density():
    x = correlated(400, 5)
    coordinates, joint = run(x[:, :1], 6)
    points = coordinates[0]
    assert np.all(np.diff(points) > 0)
    assert points[0] <= x[:, 0].min()
    assert np.all(joint > 0)
    # The same column in a two-column run keeps its points.
    both_coordinates, _ = run(x, 6)
    np.testing.assert_array_equal(both_coordinates[0], points)


def _edges_from_centres(first_edge, centres):
    edges = [first_edge]
    for c in centres:
        edges.append(2.0 * c - edges[-1])
    return np.array(edges)


def test_two_variables_take_output_points_and_three_take_bin_centres():
    x = correlated(300, 6)
    x3 = np.column_stack([x, x[:, 0] * x[:, 1]])
    k = 5
    alone = [run(x3[:, v:v + 1], k)[0][0] for v in range(3)]
    two, _ = run(x, k)
    three, _ = run(x3, k)
    for v in range(2):
        np.testing.assert_array_equal(two[v], alone[v])
    for v in range(3):
        centres, points = three[v], alone[v]
        assert np.all(np.diff(centres) > 0)
        assert not np.any(np.isin(centres, points))
        # Halfway between edges that run from the first to the last output point.
        edges = _edges_from_centres(points[0], centres)
        assert np.all(np.diff(edges) > 0)
        assert edges[-1] == pytest.approx(points[-1], rel=1e-12, abs=1e-12)


def test_bin_with_four_rows_or_fewer_gives_a_zero_block():
    # 22 rows in K = 5 bins: this fixture puts 5, 5, 3, 7 and 2 rows of
    # variable 0 into its bins. The bins are recovered from the bin centres of a
    # three-column run (first edge = first output point).
    rng = np.random.default_rng(4)
    x = rng.standard_normal((22, 2))
    x[:, 1] += 0.8 * x[:, 0]
    k = 5
    points = run(x[:, :1], k)[0][0]
    centres = run(np.column_stack([x, x[:, 1]]), k)[0][0]
    edges = _edges_from_centres(points[0], centres)
    counts = [int(np.sum((x[:, 0] < edges[b + 1]) & ((x[:, 0] >= edges[b]) if b else True)))
              for b in range(k)]
    assert 5 in counts and min(counts) <= 4, counts
    marginal = run(x[:, :1], k)[1]
    _, joint = run(x, k)
    for b, count in enumerate(counts):
        if count <= 4:
            assert np.all(joint[b] == 0.0), (b, count)
        else:
            assert np.any(joint[b] > 0.0), (b, count)
            # Element (b, i1) is the marginal at point b times the conditional factor.
            assert np.all(joint[b] >= 0.0) and marginal[b] > 0.0


def test_repeated_calls_are_identical():
    x = correlated(300, 7)
    first = run(x, 4)
    second = run(x, 4)
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_array_equal(first[1], second[1])


# --------------------------------------------------------------------------
# Console and errors of a column that cannot be estimated

@pytest.mark.parametrize("column", [0, 1], ids=["first-column", "second-column"])
def test_column_of_equal_values_is_named_and_nothing_is_written(column):
    x = correlated(60, 8)
    x[:, column] = 3.5
    coordinates = np.full(6, SENTINEL)
    joint = np.full(9, SENTINEL)
    with pytest.raises(ValueError, match=rf"samples: column {column} could not be estimated: "):
        _ostrel._getpdf(x, 3, 0, coordinates, joint)
    assert np.all(coordinates == SENTINEL) and np.all(joint == SENTINEL)


def test_column_of_equal_values_prints_its_line():
    result = run_python("""
        import numpy as np, _ostrel
        x = np.random.default_rng(8).standard_normal((60, 2))
        x[:, 1] = 3.5
        try:
            _ostrel._getpdf(x, 3, 0, np.zeros(6), np.zeros(9))
        except ValueError as error:
            print("raised:", error)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "All input data has the same value : 3.5" in lines
    assert any(line.startswith("raised: samples: column 1 could not be estimated") for line in lines)


VERBOSE_SCRIPT = """
    import hashlib, sys, numpy as np, _ostrel
    rng = np.random.default_rng(9)
    x = rng.standard_normal((300, 2))
    # Column 1 is 7 wherever column 0 is below -0.2: the rows of variable 0's
    # lowest bin then all hold 7, that conditional fit prints its line and gives zeros.
    x[:, 1] = np.where(x[:, 0] < -0.2, 7.0, x[:, 1])
    coordinates, joint = np.zeros(6), np.zeros(9)
    _ostrel._getpdf(x, 3, {verbose}, coordinates, joint)
    sys.stdout.flush()
    sys.stderr.write(hashlib.sha256(coordinates.tobytes() + joint.tobytes()).hexdigest())
    sys.stderr.write(" " + repr(joint[:3].tolist()))
"""


def test_verbose_changes_neither_outputs_nor_console():
    quiet = run_python(VERBOSE_SCRIPT.format(verbose=0))
    loud = run_python(VERBOSE_SCRIPT.format(verbose=1))
    assert quiet.returncode == 0 and loud.returncode == 0, quiet.stderr + loud.stderr
    assert quiet.stdout == loud.stdout
    assert quiet.stderr == loud.stderr
    # The run has something to print: the failed conditional fit of bin 0.
    assert "All input data has the same value : 7" in quiet.stdout
    assert quiet.stderr.endswith("[0.0, 0.0, 0.0]")


# --------------------------------------------------------------------------
# Statistical sanity (fixed seeds)

def normal_pdf(x):
    return np.exp(-0.5 * x * x) / np.sqrt(2.0 * np.pi)


def test_standard_normal_sample_recovers_its_density():
    # 20,000 values: a smooth density estimate at this size is off by well under
    # 0.01 where the density exceeds 0.05 (observed: about 0.002). 0.02 leaves
    # room for a different seed, while a density in the wrong units (a factor
    # 2 from the half-width) or at the wrong points is off by 0.1 or more.
    x = np.random.default_rng(20000).standard_normal((20000, 1))
    coordinates, joint = run(x, 50)
    points = coordinates[0]
    true = normal_pdf(points)
    where = true > 0.05
    assert where.sum() > 30
    assert np.max(np.abs(joint - true)[where]) < 0.02


def test_independent_variables_give_the_product_of_their_marginals():
    # Each conditional factor is fitted on about n / K = 500 rows, whose density
    # estimate has a relative error of roughly 5 to 10 % (observed maximum over
    # five seeds: 15 %). 30 % is about three times that, while conditioning on
    # the wrong rows or dropping a factor is off by 100 % or more. Cells whose
    # product is below 0.02 (the far tails) are left out: there the relative
    # error of a few hundred rows is meaningless.
    rng = np.random.default_rng(5000)
    x = np.asfortranarray(np.column_stack([rng.standard_normal(5000), rng.gamma(4.0, 1.0, 5000)]))
    k = 10
    _, joint = run(x, k)
    _, first = run(x[:, :1], k)
    _, second = run(x[:, 1:], k)
    product = np.outer(first, second)
    where = product > 0.02
    assert where.sum() >= 20
    relative = np.abs(joint - product)[where] / product[where]
    assert relative.max() < 0.3
