"""Hostile inputs: each gets a clear error or a correct fit, never NaN as success."""

import csv

import numpy as np
import pytest

import _ostrel
import ostrel
from ostrel import Settings, _core
from ostrel.foundation import centring as _centring
from ostrel.cli import main

SENTINEL = -123.5
RNG = np.random.default_rng(20261216)

# Samples whose widened range no fit can represent, whatever their offset.
UNREPRESENTABLE = [
    pytest.param(np.array([0.0, 1.0, 2.0, 3.0, 1e308]), r"DBL_MAX/4.*divide", id="near-max"),
    pytest.param(RNG.normal(size=100) * 4e307, r"DBL_MAX/4.*divide", id="normal-4e307"),
    # Middle values whose mean overflows: no stray warning on the way.
    pytest.param(
        np.array([0.0, 1.6e308, 1.7e308, 1.7e308, 1.75e308, 1.79e308]),
        r"DBL_MAX/4.*divide",
        id="huge-middle",
    ),
    pytest.param(np.arange(5) * 1e-323, r"2\^-970.*multiply", id="subnormal-steps"),
    pytest.param(RNG.normal(size=100) * 1e-309, r"2\^-970.*multiply", id="normal-1e-309"),
]

# Values that differ only far below their magnitude: fitted after subtracting
# 1e15, and read back in their own units.
OFFSET = 1e15
FAR = [
    pytest.param(OFFSET + np.array([0.0, 0.125, 0.25, 0.375, 0.5]), id="five-eighths"),
    pytest.param(OFFSET + np.random.default_rng(4).normal(0.0, 10.0, 200), id="normal-200"),
]


def _getpdf(samples, k=5):
    samples = np.asarray(samples, dtype=np.float64)
    samples = samples[:, None] if samples.ndim == 1 else samples
    coordinates = np.full(samples.shape[1] * k, SENTINEL)
    joint = np.full(k ** samples.shape[1], SENTINEL)
    _ostrel._getpdf(samples, k, 0, coordinates, joint)
    return coordinates, joint


# --------------------------------------------------------------------------
# Ranges a fit cannot represent


@pytest.mark.parametrize("sample, remedy", UNREPRESENTABLE)
@pytest.mark.parametrize(
    "entry, prefix",
    [
        pytest.param(ostrel.fit, r"^sample could not be fitted: its widened range", id="fit"),
        pytest.param(
            lambda s: ostrel.estimate(s, grid=5),
            r"^samples: column 0 could not be estimated: its widened range",
            id="estimate",
        ),
        pytest.param(
            _getpdf, r"^samples: column 0 could not be estimated: its widened range", id="getpdf"
        ),
    ],
)
def test_unrepresentable_ranges_are_refused_by_every_entry(entry, prefix, sample, remedy):
    with pytest.raises(ValueError, match=prefix) as refused:
        entry(sample)
    assert refused.match(remedy)


def test_getpdf_names_the_refused_column_and_writes_nothing():
    good = RNG.normal(size=50)
    samples = np.column_stack([good, good * 1e-300, good])
    coordinates = np.full(15, SENTINEL)
    joint = np.full(125, SENTINEL)
    with pytest.raises(ValueError, match=r"^samples: column 1 .*2\^-970.*multiply"):
        _ostrel._getpdf(samples, 5, 0, coordinates, joint)
    assert np.all(coordinates == SENTINEL) and np.all(joint == SENTINEL)


def test_columns_each_fine_but_too_narrow_together_are_refused():
    # Each column spans about 1e-291, above the floor of 2^-970 for one
    # density; their joint density, about 1e582 per unit, would overflow.
    tiny = RNG.normal(size=200) * 3e-293
    samples = np.column_stack([tiny, tiny[::-1]])
    coordinates = np.full(6, SENTINEL)
    joint = np.full(9, SENTINEL)
    message = r"^samples: the columns could not be estimated together: .* below 2\^-970"
    with pytest.raises(ValueError, match=message):
        _ostrel._getpdf(samples, 3, 0, coordinates, joint)
    assert np.all(coordinates == SENTINEL) and np.all(joint == SENTINEL)
    with pytest.raises(ValueError, match=message):
        ostrel.estimate(samples, grid=3)
    assert np.all(np.isfinite(_getpdf(tiny)[1]))  # each alone is fine


def test_command_line_refuses_values_near_the_largest_double(tmp_path, capsys):
    path = tmp_path / "huge.csv"
    with open(path, "w", newline="") as handle:
        csv.writer(handle).writerows([["x"]] + [[repr(v)] for v in [0.0, 1.0, 2.0, 3.0, 1e308]])
    assert main(["estimate", str(path), "--grid", "5"]) == 2
    captured = capsys.readouterr()
    assert "nan" not in captured.out
    assert "widened range" in captured.err


def test_conditional_cells_that_collapse_give_zero_not_nan():
    # The second column spreads over 1e9 as a whole, but within the lower half
    # of the first column it differs only in its last bits: those cells are
    # fitted centred on 1e15, and their density is 0 at the column's output
    # points, which all lie far outside them.
    rows = 400
    first = np.arange(rows, dtype=np.float64)
    second = np.where(
        first < rows // 2,
        OFFSET + (np.arange(rows) % 5) * 0.125,
        OFFSET + 1e9 * np.random.default_rng(8).normal(size=rows),
    )
    coordinates, joint = _getpdf(np.column_stack([first, second]), k=4)
    assert np.all(np.isfinite(coordinates)) and np.all(np.isfinite(joint))
    assert np.all(joint >= 0)
    assert np.all(np.abs(coordinates[4:] - OFFSET) > 1e7)
    assert np.all(joint.reshape(4, 4)[:2] == 0.0)


# --------------------------------------------------------------------------
# Values far from zero: centred by the package


@pytest.mark.parametrize("x", FAR)
def test_getpdf_answers_values_that_differ_only_in_their_last_digits_as_estimate_does(x):
    # The round offset near the median is 1e15: _getpdf fits the centred
    # values and moves the coordinates back, as estimate and fit do.
    assert _centring.round_offset(x) == OFFSET
    coordinates, joint = _getpdf(x)
    near_coordinates, near_joint = _getpdf(x - OFFSET)
    np.testing.assert_array_equal(coordinates, near_coordinates + OFFSET)
    np.testing.assert_array_equal(joint, near_joint)
    estimated = ostrel.estimate(x, grid=5)
    np.testing.assert_array_equal(estimated.coordinates[0], coordinates)
    np.testing.assert_array_equal(estimated.density, joint)


@pytest.mark.parametrize("x", FAR)
def test_fit_of_far_values_is_the_fit_of_the_centred_values_moved_back(x):
    far = ostrel.fit(x)
    near = ostrel.fit(x - OFFSET)
    lower, upper = near.support
    assert far.support == (lower + OFFSET, upper + OFFSET)
    np.testing.assert_array_equal(far.multipliers, near.multipliers)
    np.testing.assert_array_equal(far.pdf(x), near.pdf(x - OFFSET))
    np.testing.assert_array_equal(far.logpdf(x), near.logpdf(x - OFFSET))
    np.testing.assert_array_equal(far.cdf(x), near.cdf(x - OFFSET))
    q = np.array([0.0, 0.25, 0.5, 0.75, 1.0])
    np.testing.assert_array_equal(far.ppf(q), near.ppf(q) + OFFSET)
    np.testing.assert_array_equal(far.rvs(7, random_state=1), near.rvs(7, random_state=1) + OFFSET)
    np.testing.assert_array_equal(far.sample, np.sort(x))


def test_far_values_get_distinct_quantiles_and_a_rising_cdf():
    # Where the fit used to report cdf 1 at every value and one quantile.
    x = OFFSET + np.array([0.0, 0.125, 0.25, 0.375, 0.5])
    density = ostrel.fit(x)
    assert density.diagnostics.passed
    cdf = density.cdf(x)
    assert np.all(np.diff(cdf) > 0) and 0.0 < cdf[0] and cdf[-1] < 1.0
    lower, upper = density.support
    assert lower < x[0] and x[-1] < upper
    quartiles = density.ppf([0.25, 0.5, 0.75])
    assert np.all(np.diff(quartiles) > 0)
    assert lower < quartiles[0] and quartiles[-1] < upper


@pytest.mark.parametrize("x", FAR)
def test_estimate_of_far_values_keeps_distinct_coordinates_inside_the_support(x):
    joint = ostrel.estimate(x, grid=5)
    near = ostrel.estimate(x - OFFSET, grid=5)
    coordinates = joint.coordinates[0]
    np.testing.assert_array_equal(coordinates, near.coordinates[0] + OFFSET)
    np.testing.assert_array_equal(joint.density, near.density)
    assert np.all(np.diff(coordinates) > 0)
    density = ostrel.fit(x, method="search")  # the estimate's own fit
    lower, upper = density.support
    assert lower <= coordinates[0] and coordinates[-1] <= upper
    points, densities = density.grid(5)
    assert np.all(np.diff(points) > 0) and (points[0], points[-1]) == (lower, upper)
    np.testing.assert_array_equal(densities, density.pdf(points))


def test_shifted_fit_keeps_the_support_rules_when_its_ends_round():
    # At 2**52 doubles are 1 apart, so the ends of a standard normal fit move
    # when the offset is added back; the rules at the ends must still hold.
    sample = RNG.normal(size=300)
    inner = _core.fit(sample, Settings()._parameters())
    shifted = _centring.ShiftedFit(inner, 2.0**52)
    lower, upper = shifted.left_boundary, shifted.right_boundary
    assert lower - 2.0**52 != inner.left_boundary and upper - 2.0**52 != inner.right_boundary
    ends = np.array([lower, upper])
    beyond = np.array([lower - 1.0, upper + 1.0])
    np.testing.assert_array_equal(shifted.cdf(ends), [0.0, 1.0])
    np.testing.assert_array_equal(shifted.cdf(beyond), [0.0, 1.0])
    np.testing.assert_array_equal(shifted.density(beyond), [0.0, 0.0])
    np.testing.assert_array_equal(shifted.log_density(beyond), [-np.inf, -np.inf])
    quantiles = shifted.quantile(np.linspace(0.0, 1.0, 101))
    assert quantiles[0] >= lower and quantiles[-1] <= upper
    assert np.all(np.diff(quantiles) >= 0)
    assert np.isnan(shifted.cdf(np.array([np.nan]))[0])


@pytest.mark.filterwarnings("ignore::ostrel.OstrelWarning")
def test_cdf_is_zero_at_a_lower_end_its_first_plot_points_repeat():
    # Eight ties at the lower end, far from zero: the first grid steps fall
    # below the spacing of doubles there, so several plot points equal it.
    sample = np.array([-2.18543087e307] * 8 + [0.0] * 27 + [1.00376734e291])
    density = ostrel.fit(sample)
    lower, upper = density.support
    assert lower == sample[0]
    np.testing.assert_array_equal(density.cdf([lower - 1e300, lower, upper]), [0.0, 0.0, 1.0])


def test_estimate_centres_only_the_columns_that_need_it():
    near = RNG.normal(size=300)
    data = np.column_stack([near, OFFSET + near[::-1]])
    joint = ostrel.estimate(data, grid=4)
    centred = ostrel.estimate(np.column_stack([near, data[:, 1] - OFFSET]), grid=4)
    np.testing.assert_array_equal(joint.coordinates[0], centred.coordinates[0])
    np.testing.assert_array_equal(joint.coordinates[1], centred.coordinates[1] + OFFSET)
    np.testing.assert_array_equal(joint.density, centred.density)


# --------------------------------------------------------------------------
# Settings that would never end or exhaust memory


@pytest.mark.parametrize(
    "field, core_field, value, message",
    [
        pytest.param("starting_partition", "startingPartition", 1, "at least 2", id="partition-1"),
        pytest.param(
            "max_multipliers", "maxLagrange", 100_000, "between 2 and 1500", id="multipliers-1e5"
        ),
        pytest.param(
            "max_multipliers", "maxLagrange", 2**31 - 1, "between 2 and 1500", id="multipliers-max"
        ),
        pytest.param(
            "attempts_per_step_size",
            "attemptsPerStepSize",
            2**31 - 1,
            "between 1 and 100000",
            id="attempts-max",
        ),
        pytest.param(
            "step_size_divisor", "stepSizeDivisor", 1.0000000001, "1000", id="divisor-near-1"
        ),
        pytest.param(
            "minimum_step_size", "minimumStepSize", 5e-324, "1000", id="minimum-step-subnormal"
        ),
    ],
)
def test_settings_that_would_never_end_are_refused_by_both_layers(
    field, core_field, value, message
):
    with pytest.raises(ValueError, match=message):
        Settings(**{field: value})
    parameters = _core.Parameters()
    setattr(parameters, core_field, value)
    with pytest.raises(ValueError, match=core_field):
        parameters.check()


def test_step_size_rule_admits_exactly_1000_step_sizes():
    # 1 + log(0.1 / m) / log(2) step sizes: 1000 at m = 0.1 / 2**999.
    limit = 0.1 / 2.0**999
    Settings(step_size_divisor=2.0, minimum_step_size=limit * 1.01)
    with pytest.raises(ValueError, match="step sizes per sweep"):
        Settings(step_size_divisor=2.0, minimum_step_size=limit / 2.0)


def test_the_multiplier_ceiling_changes_no_fit_below_it():
    # Basis rows grow with the multipliers in use, so a high ceiling costs
    # nothing and changes no bit of a fit that stays below the default one.
    sample = RNG.gamma(2.0, size=500)
    default = ostrel.fit(sample)
    ceiling = ostrel.fit(sample, Settings(max_multipliers=1500))
    assert default.diagnostics.terms < 200
    np.testing.assert_array_equal(ceiling.multipliers, default.multipliers)
    assert ceiling.diagnostics == default.diagnostics


# --------------------------------------------------------------------------
# Small things


def test_command_line_refuses_a_directory_as_output(tmp_path, capsys):
    path = tmp_path / "data.csv"
    with open(path, "w", newline="") as handle:
        csv.writer(handle).writerows([["x"]] + [[repr(v)] for v in RNG.normal(size=20)])
    assert main(["estimate", str(path), "--grid", "5", "--output", str(tmp_path)]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err == [f"ostrel: error: cannot write {tmp_path}: it is a directory"]


@pytest.mark.parametrize("x", FAR)
def test_a_centred_fit_round_trips_and_has_moments_in_the_values_units(x, tmp_path):
    import copy
    import pickle

    density = ostrel.fit(x)
    path = tmp_path / "far.json"
    density.save(path)
    probabilities = np.linspace(0.0, 1.0, 11)
    for again in (pickle.loads(pickle.dumps(density)), copy.deepcopy(density), ostrel.load(path)):
        np.testing.assert_array_equal(again.ppf(probabilities), density.ppf(probabilities))
        np.testing.assert_array_equal(again.pdf(x), density.pdf(x))
        assert again.support == density.support
    lower, upper = density.support
    assert lower <= density.mean() <= upper
    assert 0.0 < density.std() <= upper - lower


# --------------------------------------------------------------------------
# Subsets of the grid estimation far from zero: every column and every cell
# is centred on its own round offset where only that lets it be fitted


def _grid(columns, k):
    samples = np.asfortranarray(np.column_stack(columns))
    d = samples.shape[1]
    coordinates, joint = _getpdf(samples, k)
    return coordinates.reshape(d, k), joint.reshape((k,) * d)


def _trapezoid_mass(coordinates, joint):
    for axis in reversed(range(joint.ndim)):
        joint = np.trapezoid(joint, coordinates[axis], axis=axis)
    return float(joint)


def _leaning_pair():
    # The column x1 spans enough spacings of doubles at 1e6 to pass as a
    # whole, but the rows of each bin of x0 do not.
    rng = np.random.default_rng(1)
    x0 = rng.standard_normal(2000)
    x1 = 1e6 + 5e-4 * rng.standard_normal(2000) + 2e-3 * x0
    return x0, x1


def test_cells_of_a_column_far_from_zero_are_fitted_as_the_shifted_column_is():
    x0, x1 = _leaning_pair()
    coordinates, joint = _grid([x0, x1], 10)
    shifted_coordinates, shifted = _grid([x0, x1 - 1e6], 10)
    # Every cell got its fit: no line of the joint along x1 is all zero (8 of
    # 10 were, holding 6e-6 of the mass).
    assert not np.any(np.all(joint == 0.0, axis=1))
    np.testing.assert_array_equal(coordinates[0], shifted_coordinates[0])
    np.testing.assert_allclose(coordinates[1], shifted_coordinates[1] + 1e6, rtol=0, atol=1e-8)
    assert np.max(np.abs(joint - shifted)) <= 1e-5 * np.max(shifted)
    mass = _trapezoid_mass(coordinates, joint)
    assert mass == pytest.approx(_trapezoid_mass(shifted_coordinates, shifted), rel=1e-5)
    # The same bits through the package, and nothing to warn about.
    estimated = ostrel.estimate(np.column_stack([x0, x1]), grid=10)
    np.testing.assert_array_equal(estimated.density, joint)
    np.testing.assert_array_equal(np.array(estimated.coordinates), coordinates)


def test_three_columns_at_1e6_and_1e9_match_the_shifted_columns():
    x0, x1 = _leaning_pair()
    # As x1 at 1e6, x2 passes at 1e9 as a whole but not within the cells of
    # (x0, x1), every one of which used to be zero.
    x2 = 1e9 + 0.8 * np.random.default_rng(2).standard_normal(2000) + 0.9 * x0
    coordinates, joint = _grid([x0, x1, x2], 6)
    shifted_coordinates, shifted = _grid([x0, x1 - 1e6, x2 - 1e9], 6)
    # Zero only where the shifted columns give zero: x1 follows x0 closely, so
    # most pairs of their bins hold too few rows.
    np.testing.assert_array_equal(joint == 0.0, shifted == 0.0)
    assert np.count_nonzero(np.any(joint != 0.0, axis=2)) >= 15
    assert np.max(np.abs(joint - shifted)) <= 1e-5 * np.max(shifted)
    np.testing.assert_allclose(coordinates[1], shifted_coordinates[1] + 1e6, rtol=0, atol=1e-8)
    np.testing.assert_allclose(coordinates[2], shifted_coordinates[2] + 1e9, rtol=0, atol=1e-5)


@pytest.mark.parametrize("span", [0.5, 4.0])
def test_timestamps_over_a_few_seconds_are_the_fit_of_the_seconds_moved_back(span):
    start = 1.7e9
    rng = np.random.default_rng(3)
    stamps = start + np.sort(rng.uniform(0.0, span, 1000))
    seconds = stamps - start  # exact differences
    assert _centring.round_offset(stamps) == start
    coordinates, joint = _getpdf(stamps, k=20)
    near_coordinates, near_joint = _getpdf(seconds, k=20)
    np.testing.assert_array_equal(coordinates, near_coordinates + start)
    np.testing.assert_array_equal(joint, near_joint)
    # With a second column, the timestamps' cells and factors too.
    values = np.sin(3.0 * seconds) + 0.1 * rng.standard_normal(1000)
    pair, pair_joint = _grid([values, stamps], 5)
    near_pair, near_pair_joint = _grid([values, seconds], 5)
    np.testing.assert_array_equal(pair[1], near_pair[1] + start)
    np.testing.assert_array_equal(pair_joint, near_pair_joint)


def test_a_cell_of_too_few_rows_warns_in_the_package_and_stays_silent_in_getpdf(capfd):
    # 24 rows: the bins of x for K = 6 hold about four rows each, too few to
    # fit y on.
    x = np.repeat(np.arange(6.0), 4) + np.tile([0.0, 0.1, 0.2, 0.3], 6)
    data = np.column_stack([x, np.random.default_rng(4).normal(size=x.size)])
    with pytest.warns(ostrel.EmptyCellsWarning), pytest.warns(
        ostrel.FitWarning,
        match=r"core reported: Too few data in a cell to fit column 1 \(fewer than 5\), its "
        r"density is set to 0 \(x\d+\)",
    ):
        estimated = ostrel.estimate(data, grid=6)
    assert capfd.readouterr().out == ""
    coordinates, joint = _getpdf(data, k=6)
    # _getpdf keeps its console as it always was: these cells print nothing.
    assert capfd.readouterr().out == ""
    np.testing.assert_array_equal(joint, estimated.density.ravel())
    assert np.any(np.all(joint.reshape(6, 6) == 0.0, axis=1))


def _tiny_where(first, rows):
    # Ordinary values, except far fewer apart than 2^-970 in the given rows.
    values = np.random.default_rng(5).normal(size=first.size)
    values[rows] = 1e-300 * (np.arange(rows.sum()) % 7)
    return values


@pytest.mark.parametrize(
    "make, message",
    [
        pytest.param(
            lambda first: [first, _tiny_where(first, first < 100)],
            r"^samples: column 1 could not be estimated in the cell \(column 0 in bin 0\): "
            r"its widened range .* is narrower than 2\^-970 .*multiply the values by a power",
            id="d2",
        ),
        pytest.param(
            lambda first: [first, first[::-1].copy(), _tiny_where(first, first < 100)],
            r"^samples: column 2 could not be estimated in the cell \(column 0 in bin 0, "
            r"column 1 in bin 3\): its widened range .* is narrower than 2\^-970",
            id="d3",
        ),
    ],
)
def test_a_cell_no_centring_can_represent_is_refused_naming_column_cell_and_reason(make, message):
    first = np.arange(400.0)
    samples = np.asfortranarray(np.column_stack(make(first)))
    d = samples.shape[1]
    coordinates = np.full(d * 4, SENTINEL)
    joint = np.full(4**d, SENTINEL)
    with pytest.raises(ValueError, match=message):
        _ostrel._getpdf(samples, 4, 0, coordinates, joint)
    assert np.all(coordinates == SENTINEL) and np.all(joint == SENTINEL)
    with pytest.raises(ValueError, match=message):
        ostrel.estimate(samples, grid=4)


def test_values_near_the_largest_double_with_a_small_spread_are_centred_too():
    # Beyond DBL_MAX/4 as they stand, within a few spreads of zero once less
    # their round offset: the differences are exact (within a factor of two).
    x = 1.5e308 * (1.0 + 1e-10 * np.random.default_rng(6).standard_normal(300))
    offset = _centring.round_offset(x)
    assert offset is not None and np.array_equal((x - offset) + offset, x)
    coordinates, joint = _getpdf(x)
    near_coordinates, near_joint = _getpdf(x - offset)
    np.testing.assert_array_equal(coordinates, near_coordinates + offset)
    np.testing.assert_array_equal(joint, near_joint)
    assert np.all(np.isfinite(coordinates)) and np.all(joint > 0.0)
