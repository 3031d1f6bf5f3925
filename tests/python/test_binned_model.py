"""The binned joint model: ostrel.fit of two or more columns with model="binned"."""

import concurrent.futures
import doctest
import hashlib
import pickle
import sys

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ostrel
from ostrel import ConditionalDensity, Density, EmptyCellsWarning, JointDensity
from ostrel.datasets import faithful


def correlated(n, rho=0.8, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return np.column_stack([x, rho * x + np.sqrt(1.0 - rho**2) * rng.normal(size=n)])


@pytest.fixture(scope="module")
def pair():
    return correlated(1000)


@pytest.fixture(scope="module")
def model(pair):
    return ostrel.fit(pair, model="binned")


def simpson(low, high, count):
    x = np.linspace(low, high, count)
    w = np.full(count, 2.0)
    w[1::2] = 4.0
    w[[0, -1]] = 1.0
    return x, w * (x[1] - x[0]) / 3.0


# -- what fit returns ------------------------------------------------------------


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda c: c, id="array"),
        pytest.param(lambda c: pd.Series(c), id="series"),
        pytest.param(lambda c: c[:, None], id="one-column-array"),
        pytest.param(lambda c: pd.DataFrame({"a": c}), id="one-column-frame"),
    ],
)
def test_one_variable_gives_the_density_of_its_column(pair, convert):
    density = ostrel.fit(convert(pair[:, 1]))
    assert isinstance(density, Density)
    assert np.array_equal(density.multipliers, ostrel.fit(pair[:, 1]).multipliers)


def test_two_columns_give_the_model_with_its_marginal_fits(pair, model):
    assert isinstance(model, JointDensity)
    assert model.names == ["x0", "x1"] and model.dims == 2
    assert model.bins == 10  # round(1000 ** (1/3))
    for v in range(2):
        assert np.array_equal(model.marginals[v].multipliers, ostrel.fit(pair[:, v]).multipliers)
    assert repr(model) == "JointDensity(names=['x0', 'x1'], model='binned', bins=10, observations=1000)"


def test_a_dataframe_keeps_its_names_and_points_are_read_by_name(pair, model):
    frame = pd.DataFrame({"waiting": pair[:, 0], "eruptions": pair[:, 1]})
    named = ostrel.fit(frame, model="binned")
    assert named.names == ["waiting", "eruptions"]
    points = pd.DataFrame({"eruptions": [0.5, -1.0], "other": ["a", "b"], "waiting": [0.2, -1.1]})
    assert np.array_equal(named.pdf(points), model.pdf([[0.2, 0.5], [-1.1, -1.0]]))


def test_the_cells_are_the_grid_estimations_cells(pair):
    # The grid's row b is f_0 at its point b times the fit of bin b's rows at
    # the second variable's points; the model fits the same rows.
    K = 6
    grid = ostrel.estimate(pair, grid=K)
    joint = ostrel.fit(pair, bins=K, method="search", model="binned")
    x, y = grid.coordinates
    for b in range(K):
        centre = joint.marginals[0].ppf((b + 0.5) / K)
        given = joint.conditional([centre])
        cell = given.components[int(np.argmax(given.weights))]
        assert given.weights.max() > 1.0 - 1e-9
        expected = joint.marginals[0].pdf(x[b]) * cell.pdf(y)
        np.testing.assert_allclose(grid.density[b], expected, rtol=1e-12, atol=0.0)


@pytest.mark.parametrize("d, n, bins", [(2, 1000, 10), (2, 20, 3), (3, 625, 5), (4, 3125, 5)])
def test_default_bins_follow_the_number_of_rows(d, n, bins):
    from ostrel.joint.fitting import default_bins

    assert default_bins(n, d) == bins


# -- evaluation ---------------------------------------------------------------------


def test_pdf_is_the_first_marginal_times_the_conditional(model):
    # The chain rule is exact in the model: f(x, y) = f_0(x) f(y | x).
    for x in (-1.7, 0.0, 0.4, 2.2):
        y = np.linspace(-3.0, 3.0, 7)
        conditional = model.conditional([x])
        expected = model.marginals[0].pdf(x) * conditional.pdf(y)
        points = np.column_stack([np.full(7, x), y])
        np.testing.assert_allclose(model.pdf(points), expected, rtol=1e-13)


def test_pdf_and_logpdf_take_one_point_or_any_stack_of_points(model):
    grid = np.stack(np.meshgrid([-1.0, 0.0, 1.0], [0.5, 1.5], indexing="ij"), axis=-1)
    values = model.pdf(grid)
    assert values.shape == (3, 2)
    assert model.pdf(grid[1, 0]) == values[1, 0] and isinstance(model.pdf([0.0, 0.5]), float)
    np.testing.assert_allclose(model.logpdf(grid), np.log(values), rtol=1e-12)
    assert model.pdf([50.0, 0.0]) == 0.0 and model.logpdf([50.0, 0.0]) == -np.inf
    assert np.isnan(model.pdf([np.nan, 0.0]))


def test_evaluate_gives_the_density_on_a_mesh_over_the_data_and_the_fitted_mass(pair, model):
    axes, values = model.evaluate(7)
    assert values.shape == (7, 7)
    for v in range(2):
        margin = model.marginals[v]
        assert (axes[v][0], axes[v][-1]) == (min(pair[:, v].min(), margin.ppf(0.001)),
                                             max(pair[:, v].max(), margin.ppf(0.999)))
    assert values[3, 5] == model.pdf([axes[0][3], axes[1][5]])
    assert model.evaluate()[1].shape == (50, 50)


def test_the_model_integrates_to_one_and_its_second_marginal_is_close_to_the_fit(model):
    (x, wx), (y, wy) = (simpson(low, high, 601) for low, high in model.support)
    values = model.pdf(np.stack(np.meshgrid(x, y, indexing="ij"), axis=-1))
    assert wx @ values @ wy == pytest.approx(1.0, abs=1e-3)
    # Integrated over the first variable, the model gives a density of the
    # second that differs from its own fit only by the smoothing of the cells.
    second = wx @ values
    assert np.sum(wy * np.abs(second - model.marginals[1].pdf(y))) < 0.05


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(np.column_stack([faithful()["eruptions"], faithful()["waiting"]]),
                     id="geyser"),
        pytest.param(np.random.default_rng(0).normal(size=(20, 2)), id="twenty-rows"),
    ],
)
def test_the_density_is_positive_wherever_data_lie(data):
    model = ostrel.fit(data, model="binned")
    assert np.all(model.pdf(data) > 0.0)


def test_small_samples_fall_back_to_coarser_fits_and_say_so():
    data = np.random.default_rng(0).normal(size=(20, 2))
    model = ostrel.fit(data, bins=6, model="binned")
    summary = model.diagnostics
    assert summary.cells == 6 and summary.fell_back > 0
    assert summary.fell_back_reasons == {"too few rows": summary.fell_back}
    assert len(summary.fits) == 2 + 6 - summary.fell_back
    assert [fit.bins for fit in summary.fits[:2]] == [(), ()]
    assert sum(fit.rows for fit in summary.fits[2:]) <= 20
    assert all(fit.rows >= 5 for fit in summary.fits)
    assert np.all(model.pdf(data) > 0.0)


def test_three_variables_integrate_to_one():
    rng = np.random.default_rng(3)
    x = rng.normal(size=600)
    y = 0.6 * x + 0.8 * rng.normal(size=600)
    data = np.column_stack([x, y, rng.gamma(3.0, size=600) + 0.5 * y])
    model = ostrel.fit(data, model="binned")
    assert model.bins == 5  # round(600 ** (1/4))
    axes = [simpson(low, high, 101) for low, high in model.support]
    mesh = np.stack(np.meshgrid(*(a[0] for a in axes), indexing="ij"), axis=-1)
    weights = np.einsum("i,j,k->ijk", *(a[1] for a in axes))
    # The default fits are normalised by accurate quadrature and the mixing
    # loses nothing, so what is left is the mesh rule's own error (the cells'
    # small-sample fits have 30 terms, which 101 points per axis resolve to
    # about 1e-3).
    assert np.sum(weights * model.pdf(mesh)) == pytest.approx(1.0, abs=2e-3)
    assert model.diagnostics.cells == 5 + 25


# -- conditional distributions and draws ----------------------------------------------


def test_conditional_is_a_distribution_whose_quantiles_invert_its_cdf(model):
    conditional = model.conditional([0.9])
    assert isinstance(conditional, ConditionalDensity)
    assert conditional.weights.sum() == pytest.approx(1.0, abs=1e-15)
    low, high = conditional.support
    y, w = simpson(low, high, 4001)
    assert w @ conditional.pdf(y) == pytest.approx(1.0, abs=1e-3)
    q = np.array([0.001, 0.1, 0.5, 0.77, 0.999])
    np.testing.assert_allclose(conditional.cdf(conditional.ppf(q)), q, atol=1e-12)
    assert conditional.ppf(0.0) == low
    # Its median follows the data's near x = 0.9.
    x, y = model.data.T
    nearby = np.median(y[np.abs(x - 0.9) < 0.15])
    assert np.median(conditional.rvs(4000, random_state=2)) == pytest.approx(nearby, abs=0.08)
    assert stats.kstest(conditional.rvs(2000, random_state=5), conditional.cdf).pvalue > 0.01


def test_rvs_reproduce_the_data_distribution():
    data = correlated(2000, rho=0.8, seed=11)
    model = ostrel.fit(data, model="binned")
    draws = model.rvs(2000, random_state=4)
    assert draws.shape == (2000, 2)
    for v in range(2):
        assert stats.ks_2samp(draws[:, v], data[:, v]).pvalue > 0.01
    # Two independent samples of 2000: their rank correlations differ by
    # about sqrt(2) 1.06 (1 - rho^2) / sqrt(n) = 0.012 in standard deviation.
    # (Pearson's correlation of the model is lower by about 0.04: beyond the
    # outer bin centres the conditional no longer follows x.)
    r_draws = stats.spearmanr(draws).statistic
    r_data = stats.spearmanr(data).statistic
    assert abs(r_draws - r_data) < 3 * np.sqrt(2.0) * 1.06 * (1 - r_data**2) / np.sqrt(2000)


def test_rvs_are_fixed_by_the_seed_and_shaped_by_size(model):
    one = model.rvs(random_state=3)
    assert one.shape == (2,)
    block = model.rvs((2, 3), random_state=3)
    assert block.shape == (2, 3, 2)
    assert np.array_equal(block[0, 0], one)
    assert np.array_equal(model.rvs(5, random_state=7), model.rvs(5, random_state=7))
    assert model.rvs(0).shape == (0, 2)


# -- symmetric, progress, pickling -------------------------------------------------------


def test_symmetric_averages_both_variable_orders(pair, model):
    symmetric = ostrel.fit(pair, symmetric=True, model="binned")
    swapped = ostrel.fit(pair[:, ::-1], model="binned")
    points = np.array([[0.0, 0.0], [1.0, 0.5], [-2.0, -1.0]])
    expected = 0.5 * (model.pdf(points) + swapped.pdf(points[:, ::-1]))
    np.testing.assert_allclose(symmetric.pdf(points), expected, rtol=1e-14)
    np.testing.assert_allclose(symmetric.logpdf(points), np.log(expected), rtol=1e-12)
    assert symmetric.rvs(10, random_state=1).shape == (10, 2)
    assert len(symmetric.diagnostics.fits) == 2 * len(model.diagnostics.fits)
    with pytest.raises(ValueError, match="symmetric=True"):
        symmetric.conditional([0.0])


def test_progress_reports_every_fit(pair):
    calls = []
    ostrel.fit(pair[:300], progress=lambda done, total: calls.append((done, total)), model="binned")
    # 2 marginals and round(300 ** (1/3)) = 7 cells, none of which falls back.
    assert calls == [(done, 9) for done in range(1, 10)]


def test_progress_counts_coarser_fits_and_can_stop_the_fitting():
    # 60 rows in 4 x 4 cells: most cells of the third variable fall back to a
    # fit of their rows without the second variable's bin, made on the way.
    data = np.random.default_rng(2).normal(size=(60, 3))
    calls = []
    model = ostrel.fit(data, bins=4, progress=lambda done, total: calls.append((done, total)), model="binned")
    done, totals = zip(*calls)
    assert list(done) == list(range(1, len(calls) + 1)) and totals[-1] == done[-1]
    assert list(totals) == sorted(totals) and totals[0] == 3 + 4 + 16 < totals[-1]
    assert any(len(fit.bins) == 1 and fit.variable == 2 for fit in model.diagnostics.fits)

    def stop_at_three(done, total):
        calls.append(done)
        if done == 3:
            raise KeyError("stop")

    calls.clear()
    with pytest.raises(KeyError, match="stop"):
        ostrel.fit(data, progress=stop_at_three, model="binned")
    assert calls == [1, 2, 3]


def test_progress_true_draws_a_bar(pair, capsys):
    pytest.importorskip("tqdm")
    ostrel.fit(pair[:300], progress=True, model="binned")
    assert "9/9" in capsys.readouterr().err


def test_a_pickled_model_is_the_same_model(model):
    restored = pickle.loads(pickle.dumps(model))
    points = model.rvs(20, random_state=0)
    assert np.array_equal(restored.pdf(points), model.pdf(points))
    assert restored.names == model.names and restored.bins == model.bins


# -- the grid estimate warns where the model does not -------------------------------------


@pytest.mark.parametrize(
    "data, grid",
    [
        pytest.param(pd.DataFrame(faithful()), 100, id="geyser"),
        pytest.param(np.random.default_rng(0).normal(size=(20, 2)), 30, id="twenty-rows"),
    ],
)
def test_a_grid_with_empty_cells_warns_and_suggests_fit(data, grid):
    expected = r"conditional cells .* came back empty.*ostrel\.fit"
    with pytest.warns(EmptyCellsWarning, match=expected) as caught, pytest.warns(
        ostrel.FitWarning, match=r"Too few data in a cell to fit column 1"
    ):
        estimate = ostrel.estimate(data, grid=grid)
    # With two variables an empty cell is a row of zeros of the grid.
    empty = int(str(caught[0].message).split()[0])
    assert empty == np.count_nonzero(np.all(estimate.density == 0.0, axis=1))


# -- bad input ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda d: ostrel.fit(d, bins=0, model="binned"), ValueError, "bins must be at least 1",
                     id="bins-zero"),
        pytest.param(lambda d: ostrel.fit(d, bins=2.5, model="binned"), TypeError, "bins must be an int",
                     id="bins-float"),
        pytest.param(lambda d: ostrel.fit(d[:, 0], bins=3, model="binned"), ValueError,
                     "two or more variables", id="bins-for-one-variable"),
        pytest.param(lambda d: ostrel.fit(np.column_stack([d, d[:, 0]]), symmetric=True, model="binned"),
                     ValueError, "exactly two variables", id="symmetric-three"),
        pytest.param(lambda d: ostrel.fit(d, method="best", model="binned"), ValueError, "method must be one of",
                     id="unknown-method"),
        pytest.param(lambda d: ostrel.fit(d, progress="yes", model="binned"), TypeError, "progress must be",
                     id="progress-text"),
        pytest.param(lambda d: ostrel.fit(d[:4], model="binned"), ValueError, "at least 5 rows",
                     id="four-rows"),
        pytest.param(lambda d: ostrel.fit(np.column_stack([d[:, 0], np.ones(len(d))]), model="binned"),
                     ValueError, "data column 'x1' cannot be fitted: all", id="constant-column"),
        pytest.param(lambda d: ostrel.fit(np.where(d > 2, np.inf, d), model="binned"), ValueError,
                     "must be finite", id="infinite-value"),
    ],
)
def test_fit_refuses_bad_input_before_fitting(pair, call, error, message, capfd):
    with pytest.raises(error, match=message):
        call(pair)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda m: m.pdf([1.0, 2.0, 3.0]), ValueError, r"shape \(d,\) or \(\.\.\., d\)",
                     id="pdf-three-coordinates"),
        pytest.param(lambda m: m.pdf(pd.DataFrame({"x0": [1.0]})), ValueError,
                     r"lacks the column\(s\) \['x1'\]", id="pdf-missing-column"),
        pytest.param(lambda m: m.conditional([1.0, 2.0]), ValueError, "must hold 1 value",
                     id="conditional-two-values"),
        pytest.param(lambda m: m.conditional([np.nan]), ValueError, "must be finite",
                     id="conditional-nan"),
        pytest.param(lambda m: m.conditional([0.0]).ppf(1.5), ValueError, r"q must lie in \[0, 1\]",
                     id="ppf-outside"),
        pytest.param(lambda m: m.evaluate(1), ValueError, "resolution must be at least 2",
                     id="resolution-one"),
        pytest.param(lambda m: m.evaluate(10**4), ValueError, "mesh points", id="mesh-too-large"),
        pytest.param(lambda m: m.rvs(-1), ValueError, "size must not be negative", id="size-negative"),
    ],
)
def test_methods_refuse_bad_arguments(model, call, error, message):
    with pytest.raises(error, match=message):
        call(model)


def test_docstring_examples_run():
    result = doctest.testmod(sys.modules["ostrel.joint.model"], raise_on_error=False, verbose=False)
    assert result.attempted > 0 and result.failed == 0


# -- columns far from zero next to the spread of their rows in a cell ---------------------

# Pinned before cells were centred: what was answered then keeps every bit.
# The methods are named: the default's fits are not pinned.
ORDINARY_DIGESTS = {
    "pair-search": "a575e68cc72045ba98fe52ee6e16b227064f5c40d036c86dcba61de4eff0d01d",
    "pair-refit": "f16893ebf852daa4a82c28e86843f436099aa6cdfa44a6786a3a5fb07b0095e5",
    "pair-symmetric": "79e8415ab95ed9264757fa70ef88996cb6bae6de4f81bd4341b187a487c4487a",
    "triple-search": "eb57742bd6a4298e041946f23ea8702682380f1d422def8790abb32c11760651",
    "far-ordinary": "8c370495331caf5b9fd2d04f47e2a86144fc47a5e3956f07e21ad62128dc993f",
}


def ordinary_case(name):
    rng = np.random.default_rng(7)
    x = rng.normal(size=600)
    pair = np.column_stack([x, 0.6 * x + 0.8 * rng.normal(size=600)])
    triple = np.column_stack([pair, np.exp(0.5 * rng.normal(size=600)) + pair[:, 0]])
    far = np.column_stack([x, 1e3 + 0.1 * x + rng.normal(size=600)])
    return {
        "pair-search": (pair, {"method": "search"}),
        "pair-refit": (pair, {"method": "refit"}),
        "pair-symmetric": (pair, {"symmetric": True, "method": "search"}),
        "triple-search": (triple, {"bins": 4, "method": "search"}),
        "far-ordinary": (far, {"method": "fast"}),
    }[name]


@pytest.mark.parametrize("name", sorted(ORDINARY_DIGESTS))
def test_ordinary_fits_keep_their_bits(name):
    data, options = ordinary_case(name)
    fitted = ostrel.fit(data, model="binned", **options)
    rng = np.random.default_rng(3)
    points = data[rng.choice(len(data), 50)] + 0.1 * rng.normal(size=(50, data.shape[1]))
    digest = hashlib.sha256()
    for values in (fitted.pdf(points), fitted.logpdf(points), fitted.rvs(size=40, random_state=5)):
        digest.update(np.ascontiguousarray(values, dtype=np.float64).tobytes())
    assert digest.hexdigest() == ORDINARY_DIGESTS[name]
    assert not np.any(fitted._fitted.models[0].fit_offset)


def far_columns(d, seed=1, n=2000):
    # Each later column follows the first closely: within a cell of the first
    # its rows span fewer than 2^26 spacings of doubles at their magnitude.
    rng = np.random.default_rng(seed)
    x0 = rng.standard_normal(n)
    columns = [x0, 1e6 + 5e-4 * rng.standard_normal(n) + 2e-3 * x0]
    if d == 3:
        columns.append(1e9 + 0.5 * rng.standard_normal(n) + 3.0 * x0)
    shift = np.array([0.0, 1e6, 1e9][:d])
    data = np.column_stack(columns)
    return data, data - shift, shift


@pytest.mark.parametrize("d", [2, 3], ids=["two-columns", "three-columns"])
@pytest.mark.parametrize("model_kind", ["binned", "series"])
def test_far_columns_give_the_density_of_shifted_copies(d, model_kind):
    data, shifted, shift = far_columns(d)
    far = ostrel.fit(data, model=model_kind)
    near = ostrel.fit(shifted, model=model_kind)
    points = data[::7]
    assert np.allclose(far.pdf(points), near.pdf(points - shift), rtol=1e-6, atol=0.0)
    assert np.all(np.isfinite(far.logpdf(data)))
    if model_kind == "binned":
        # Every cell has a fit of its own, as the shifted copy's cells do.
        assert far.diagnostics.fell_back_reasons == near.diagnostics.fell_back_reasons
        assert np.any(far._fitted.models[0].fit_offset)


def test_centred_cells_read_in_the_columns_units():
    data, shifted, shift = far_columns(2)
    far = ostrel.fit(data, model="binned")
    near = ostrel.fit(shifted, model="binned")
    given = np.array([0.3])
    assert np.allclose(far.conditional(given).ppf([0.1, 0.5, 0.9]) - shift[1],
                       near.conditional(given).ppf([0.1, 0.5, 0.9]), rtol=0.0, atol=1e-9)
    low, high = far.conditional(given).support
    assert low < np.median(data[:, 1]) < high
    for component in far.conditional(given).components:
        assert component.support[0] > 1e6 - 1.0
    draws = far.rvs(size=500, random_state=0)
    assert abs(np.median(draws[:, 1]) - np.median(data[:, 1])) < 1e-3
    fits = far.diagnostics.fits
    assert all(fit.support[0] > 1e6 - 1.0 for fit in fits if fit.variable == 1)


@pytest.mark.parametrize("symmetric", [False, True], ids=["one-order", "symmetric"])
def test_centred_cells_survive_pickles_and_save_files(symmetric, tmp_path):
    data, _, _ = far_columns(2)
    model = ostrel.fit(data, model="binned", symmetric=symmetric)
    path = tmp_path / "far.json"
    model.save(path)
    points = model.rvs(50, random_state=1)
    for restored in (pickle.loads(pickle.dumps(model)), ostrel.load(path)):
        assert np.array_equal(restored.pdf(points), model.pdf(points))
        assert np.array_equal(restored.rvs(20, random_state=2), model.rvs(20, random_state=2))
    again = tmp_path / "again.json"
    ostrel.load(path).save(again)
    assert again.read_bytes() == path.read_bytes()


def test_a_file_without_offsets_loads_with_none(model, tmp_path):
    path = tmp_path / "ordinary.json"
    model.save(path)
    assert "fit_offset" not in path.read_text()
    points = model.rvs(20, random_state=0)
    assert np.array_equal(ostrel.load(path).pdf(points), model.pdf(points))


def test_cells_that_no_offset_can_cure_are_named_in_a_warning():
    # Rows within the middle cells span less than 2^-970: no shift changes that.
    rng = np.random.default_rng(2)
    x0 = rng.standard_normal(2000)
    data = pd.DataFrame({"a": x0, "b": 3e-292 * x0 + 1e-300 * rng.standard_normal(2000)})
    expected = (r"column 'b' could not be fitted in 9 cells, even centred on a round offset: "
                r"\(column 'a' in bin 2\); \(column 'a' in bin 3\);.* and 4 more")
    with pytest.warns(ostrel.FitWarning, match=expected):
        fitted = ostrel.fit(data, model="binned")
    assert fitted.diagnostics.fell_back_reasons == {"refused": 9}
    assert np.all(np.isfinite(fitted.logpdf(data.to_numpy())))


def test_centred_cells_are_the_same_on_an_executor():
    data, _, _ = far_columns(2)
    points = data[::11]
    serial = ostrel.fit(data, model="binned", workers=1)
    with concurrent.futures.ThreadPoolExecutor(2) as executor:
        distributed = ostrel.fit(data, model="binned", executor=executor)
    assert np.array_equal(distributed.pdf(points), serial.pdf(points))
    assert np.array_equal(distributed._fitted.models[0].fit_offset,
                          serial._fitted.models[0].fit_offset)
