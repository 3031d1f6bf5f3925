import subprocess
import sys
import types

import numpy as np
import pytest

import _ostrel
import ostrel
from ostrel import EmptyCellsWarning, GridEstimate, Settings
from ostrel.foundation.optional import require


@pytest.fixture(scope="module")
def pair():
    """600 observations of two dependent variables."""
    rng = np.random.default_rng(8)
    x = rng.normal(size=600)
    y = 0.8 * x + rng.gamma(2.0, 0.5, size=600)
    return np.column_stack([x, y])


def getpdf(matrix, K):
    d = matrix.shape[1]
    coordinates = np.zeros(d * K)
    density = np.zeros(K**d)
    _ostrel._getpdf(matrix, K, 0, coordinates, density)
    return coordinates.reshape(d, K), density


def passes(d, K):
    return d + sum(K**k for k in range(1, d))


# -- agreement with the reference entry point ------------------------------


@pytest.mark.parametrize("K", [3, 12])
def test_two_variables_equal_getpdf_bit_for_bit(pair, K):
    coordinates, density = getpdf(pair, K)
    joint = ostrel.estimate(pair, grid=K)
    assert joint.density.shape == (K, K)
    assert np.array_equal(joint.density, density.reshape(K, K))
    assert len(joint.coordinates) == 2
    assert all(np.array_equal(joint.coordinates[v], coordinates[v]) for v in range(2))


def test_one_variable_is_its_marginal_grid(pair):
    K = 9
    joint = ostrel.estimate(pair[:, 1], grid=K)
    marginal = ostrel.fit(pair[:, 1], method="search")
    assert joint.names == ["x0"]
    assert joint.density.shape == (K,)
    assert np.array_equal(joint.density, marginal.pdf(joint.coordinates[0]))
    assert np.array_equal(joint.density, getpdf(pair[:, 1:], K)[1])


def test_marginals_are_the_fits_inside_the_estimate(pair):
    K = 6
    joint = ostrel.estimate(pair, grid=K)
    assert [m.sample.size for m in joint.marginals] == [600, 600]
    for v, marginal in enumerate(joint.marginals):
        assert np.array_equal(marginal.sample, np.sort(pair[:, v]))
        # With two variables the coordinates are those of the marginal fit.
        assert np.array_equal(getpdf(pair[:, v : v + 1], K)[0].ravel(), joint.coordinates[v])


def test_three_variables_pair_each_value_with_the_point_it_was_computed_at():
    rng = np.random.default_rng(4)
    data = rng.normal(size=(400, 3))
    K = 4
    joint = ostrel.estimate(data, grid=K)
    coordinates, density = getpdf(data, K)
    assert joint.density.shape == (K, K, K)
    assert np.array_equal(joint.density, density.reshape(K, K, K))
    for v in range(3):
        # _getpdf reports bin centres, strictly inside the marginal's support;
        # the values belong to the output points, which span it.
        lower, upper = joint.marginals[v].support
        assert np.array_equal(joint.bin_centres[v], coordinates[v])
        assert lower < joint.bin_centres[v][0] and joint.bin_centres[v][-1] < upper
        # The one-variable estimate makes the same marginal fit and reports its
        # output points.
        assert np.array_equal(joint.coordinates[v], getpdf(data[:, v : v + 1], K)[0].ravel())
        # They run from the lower end of the support to the last plot point,
        # beyond the outer bin centres.
        points = joint.coordinates[v]
        assert points[0] == lower and joint.bin_centres[v][-1] < points[-1] < upper
    assert joint.bin_centres is not None
    assert ostrel.estimate(data[:, :2], grid=K).bin_centres is None


# -- input forms ----------------------------------------------------------------


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda m: m.tolist(), id="nested-list"),
        pytest.param(np.asfortranarray, id="fortran-order"),
        pytest.param(lambda m: np.hstack([m, m])[:, ::2], id="strided-view"),
        pytest.param(lambda m: m.astype(np.float32), id="float32"),
    ],
)
def test_array_likes_give_the_same_result(pair, convert):
    K = 5
    given = convert(pair)
    joint = ostrel.estimate(given, grid=K)
    assert joint.names == ["x0", "x1"]
    assert np.array_equal(joint.density, getpdf(np.asarray(given, dtype=float), K)[1].reshape(K, K))


def test_integer_data_is_accepted(pair):
    integers = np.round(pair * 100).astype(np.int32)
    joint = ostrel.estimate(integers, grid=4)
    assert np.array_equal(joint.density, ostrel.estimate(integers.astype(float), grid=4).density)


def test_dataframe_column_names_are_kept(pair):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"waiting": pair[:, 0], 7: pair[:, 1]})
    joint = ostrel.estimate(frame, grid=4)
    assert joint.names == ["waiting", "7"]
    assert np.array_equal(joint.density, ostrel.estimate(pair, grid=4).density)
    assert "names=['waiting', '7']" in repr(joint)


def test_the_result_keeps_its_own_copy_of_the_data(pair):
    data = pair.copy()
    joint = ostrel.estimate(data, grid=4)
    data[:] = 0.0
    assert np.array_equal(joint.data, pair)
    with pytest.raises(ValueError, match="read-only"):
        joint.data[0, 0] = 1.0


def test_settings_reach_every_fit(pair):
    K = 5
    settings = Settings(max_multipliers=2, minimum_confidence=50.0)
    joint = ostrel.estimate(pair, grid=K, settings=settings)
    assert joint.settings is settings
    with pytest.warns(ostrel.FitWarning, match="did not pass"):
        assert all(m.settings is settings for m in joint.marginals)
    # The second variable is skewed: with at most two multipliers its
    # quantiles move away from the default fit's.
    second = ostrel.estimate(pair[:, 1], grid=K, settings=settings)
    assert np.array_equal(joint.coordinates[1], second.coordinates[0])
    assert not np.array_equal(joint.coordinates[1], ostrel.estimate(pair, grid=K).coordinates[1])


def test_to_rows_lists_every_cell_last_variable_fastest(pair):
    K = 4
    joint = ostrel.estimate(pair, grid=K)
    rows = joint.to_rows()
    assert rows.shape == (K * K, 3)
    x, y = joint.coordinates
    expected = [[x[i], y[j], joint.density[i, j]] for i in range(K) for j in range(K)]
    assert np.array_equal(rows, expected)


# -- progress ---------------------------------------------------------------------


@pytest.mark.parametrize("d", [1, 2, 3])
def test_progress_callable_counts_every_pass(d):
    K = 3
    data = np.random.default_rng(d).normal(size=(200, d))
    calls = []
    ostrel.estimate(data, grid=K, progress=lambda done, total: calls.append((done, total)))
    total = passes(d, K)
    assert calls == [(done, total) for done in range(1, total + 1)]


def test_an_exception_in_the_progress_callable_stops_the_run(pair):
    calls = []

    def stop_at_three(done, total):
        calls.append(done)
        if done == 3:
            raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        ostrel.estimate(pair, grid=10, progress=stop_at_three)
    assert calls == [1, 2, 3]


def test_progress_true_draws_a_tqdm_bar_on_stderr(pair, capsys):
    pytest.importorskip("tqdm")
    K = 4
    ostrel.estimate(pair, grid=K, progress=True)
    captured = capsys.readouterr()
    total = passes(2, K)
    assert captured.out == ""
    assert "ostrel.estimate" in captured.err
    assert f"{total}/{total}" in captured.err


def test_progress_true_without_tqdm_names_the_extra(pair, monkeypatch):
    # None in sys.modules makes "import tqdm" fail as if it were not installed.
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with pytest.raises(ImportError, match=r"requires tqdm: pip install 'ostrel\[progress\]'"):
        ostrel.estimate(pair, grid=4, progress=True)


def test_require_returns_the_module_or_names_the_distribution(monkeypatch):
    assert require("math", "unused") is sys.modules["math"]
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r"requires matplotlib: pip install 'ostrel\[plot\]'"):
        require("matplotlib.pyplot", "plot")


# -- bad input ----------------------------------------------------------------------

GOOD = np.random.default_rng(0).normal(size=(50, 2))


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        pytest.param(
            {"data": np.zeros((20, 2, 2))},
            ValueError,
            r"data must be one-dimensional \(n,\) or two-dimensional",
            id="three-dimensional",
        ),
        pytest.param(
            {"data": 4.0},
            ValueError,
            r"data must be one-dimensional .* got shape \(\)",
            id="scalar",
        ),
        pytest.param(
            {"data": GOOD[:4]},
            ValueError,
            r"data must have at least 5 rows",
            id="four-rows",
        ),
        pytest.param(
            {"data": np.zeros((50, 0))},
            ValueError,
            r"data must have at least one column",
            id="no-columns",
        ),
        pytest.param(
            {"data": np.where(np.arange(100).reshape(50, 2) == 77, np.nan, GOOD)},
            ValueError,
            r"data column 'x1' must be finite, found nan at index 38",
            id="nan",
        ),
        pytest.param(
            {"data": np.column_stack([GOOD[:, 0], np.ones(50)])},
            ValueError,
            r"data column 'x1' cannot be fitted: all 50 values are equal",
            id="constant-column",
        ),
        pytest.param(
            {"data": [["a", "b"]] * 10},
            TypeError,
            r"data must hold real numbers",
            id="strings",
        ),
        pytest.param(
            {"data": GOOD, "grid": 1},
            ValueError,
            r"grid must be at least 2, got 1",
            id="grid-1",
        ),
        pytest.param(
            {"data": GOOD, "grid": 2.0},
            TypeError,
            r"grid must be an int",
            id="grid-float",
        ),
        pytest.param(
            {"data": GOOD, "grid": 50_000},
            ValueError,
            r"grid=50000 with 2 variables gives 50000\*\*2 grid cells",
            id="grid-too-large",
        ),
        pytest.param(
            {"data": GOOD, "settings": "fast"},
            TypeError,
            r"settings must be an ostrel.Settings",
            id="settings-str",
        ),
        pytest.param(
            {"data": GOOD, "progress": "yes"},
            TypeError,
            r"progress must be a bool or a callable",
            id="progress-str",
        ),
    ],
)
def test_estimate_refuses_bad_input(capfd, arguments, error, message):
    calls = []
    progress = arguments.pop("progress", lambda done, total: calls.append(done))
    with pytest.raises(error, match=message):
        ostrel.estimate(progress=progress, **arguments)
    # Refused before any pass ran.
    assert calls == []
    assert capfd.readouterr().out == ""


def test_a_dataframe_with_text_is_refused():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"a": np.arange(10.0), "b": list("abcdefghij")})
    with pytest.raises(TypeError, match="data column 'b' must hold real numbers, got strings"):
        ostrel.estimate(frame, grid=3)


# -- package surface -------------------------------------------------------------------


def test_plot_hands_the_joint_density_to_the_plot_module(pair, monkeypatch):
    joint = ostrel.estimate(pair, grid=3)
    calls = []
    fake = types.ModuleType("ostrel.plotting")
    fake.plot_joint = lambda j, ax=None, **options: calls.append((j, ax, options)) or "axes"
    monkeypatch.setitem(sys.modules, "ostrel.plotting", fake)
    assert joint.plot(ax="given") == "axes"
    assert calls == [(joint, "given", {"points": True})]
    assert isinstance(joint, GridEstimate)
    assert joint.grid == 3
    assert repr(joint) == "GridEstimate(names=['x0', 'x1'], grid=3, observations=600)"


def test_importing_ostrel_leaves_optional_dependencies_unloaded():
    code = (
        "import sys, ostrel\n"
        "print(sorted(m for m in ('pandas', 'matplotlib', 'tqdm', 'scipy') if m in sys.modules))\n"
        "print(ostrel.__version__, sorted(ostrel.__all__))\n"
        "print(ostrel.datasets.__name__)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    loaded, surface, datasets = result.stdout.splitlines()
    assert loaded == "[]"
    assert surface == (
        f"{ostrel.__version__} ['CellFit', 'ConditionalDensity', 'Density', 'EmptyCellsWarning', "
        "'FitDiagnostics', 'FitFailure', 'FitWarning', 'GridEstimate', 'JointDensity', 'JointDiagnostics', "
        "'OstrelWarning', 'Settings', '__version__', 'datasets', 'estimate', 'fit', 'fit_many', 'load']"
    )
    assert datasets == "ostrel.datasets"
