"""Weighted samples: what a weight means to each likelihood method, and the checks on weights."""

import pickle
import warnings

import numpy as np
import pytest

import ostrel
from ostrel.cli import main

LIKELIHOOD_METHODS = ["direct", "refit", "fast"]
GRID = np.linspace(-3.0, 3.0, 61)


def same_bits(a, b):
    return (
        np.array_equal(a.multipliers, b.multipliers)
        and np.array_equal(a.pdf(GRID), b.pdf(GRID))
        and a.support == b.support
        and a.diagnostics.score == b.diagnostics.score
    )


def quiet_fit(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ostrel.FitWarning)
        return ostrel.fit(*args, **kwargs)


@pytest.fixture(scope="module")
def sample():
    rng = np.random.default_rng(7)
    return rng.normal(size=1000), rng.random(1000) + 0.05


@pytest.mark.parametrize("method", LIKELIHOOD_METHODS)
def test_zero_weights_are_the_rows_left_out(sample, method):
    x, w = sample
    w = w.copy()
    w[::7] = 0.0
    kept = w > 0
    weighted = quiet_fit(x, weights=w, method=method)
    dropped = quiet_fit(x[kept], weights=w[kept], method=method)
    assert same_bits(weighted, dropped)
    assert weighted.sample.size == kept.sum()


@pytest.mark.parametrize("method", LIKELIHOOD_METHODS)
@pytest.mark.parametrize("factor", [2.0**-20, 8.0, 3.0, 1e6])
def test_scaled_weights_give_the_same_bits(sample, method, factor):
    x, w = sample
    assert same_bits(
        quiet_fit(x, weights=w, method=method), quiet_fit(x, weights=w * factor, method=method)
    )


@pytest.mark.parametrize("method", LIKELIHOOD_METHODS)
def test_equal_weights_are_no_weights(sample, method):
    x, _ = sample
    assert same_bits(quiet_fit(x, method=method), quiet_fit(x, weights=np.full(x.size, 0.3),
                                                           method=method))


@pytest.mark.parametrize("method", LIKELIHOOD_METHODS)
def test_row_order_changes_nothing(sample, method):
    x, w = sample
    order = np.random.default_rng(1).permutation(x.size)
    assert same_bits(
        quiet_fit(x, weights=w, method=method), quiet_fit(x[order], weights=w[order], method=method)
    )


@pytest.mark.parametrize("method", LIKELIHOOD_METHODS)
def test_integer_weights_fit_as_repeated_rows(method):
    # Repeated rows are ties the fit sees as more values; the weights count
    # each row by Kish's effective size instead, so the fits agree to within
    # the resolution of a sample of this size, not bit for bit.
    rng = np.random.default_rng(5)
    x = rng.normal(size=1000)
    repeats = rng.integers(1, 5, size=x.size)
    weighted = quiet_fit(x, weights=repeats, method=method)
    repeated = quiet_fit(np.repeat(x, repeats), method=method)
    assert np.max(np.abs(weighted.cdf(GRID) - repeated.cdf(GRID))) < 0.02
    assert weighted.effective_size == pytest.approx(
        repeats.sum() ** 2 / (repeats**2).sum(), rel=1e-12
    )


@pytest.mark.parametrize("method", LIKELIHOOD_METHODS)
def test_importance_weights_recover_the_target(method):
    # Uniform draws weighted by a two-component normal mixture's density.
    rng = np.random.default_rng(11)
    x = rng.uniform(-6.0, 6.0, size=4000)

    def target(t):
        return 0.6 * np.exp(-0.5 * ((t + 1.5) / 0.6) ** 2) / (0.6 * np.sqrt(2 * np.pi)) + (
            0.4 * np.exp(-0.5 * (t - 2.0) ** 2) / np.sqrt(2 * np.pi)
        )

    density = quiet_fit(x, weights=target(x), method=method)
    grid = np.linspace(-5.0, 5.0, 401)
    assert np.trapezoid(np.abs(density.pdf(grid) - target(grid)), grid) < 0.12
    # Unweighted, the same values give the uniform density, far from it.
    assert np.trapezoid(np.abs(quiet_fit(x, method=method).pdf(grid) - target(grid)), grid) > 0.6
    assert density.diagnostics.passed


def test_a_small_effective_size_takes_the_small_sample_mixture():
    # 2000 values, but one in ten carries almost all the weight.
    rng = np.random.default_rng(3)
    x = rng.normal(size=2000)
    w = np.where(np.arange(x.size) % 10 == 0, 1.0, 1e-6)
    density = quiet_fit(x, weights=w)
    assert density.effective_size < 300
    assert len(density._fitted.__getstate__()["mixture_weights"]) > 1


@pytest.mark.parametrize(
    "weights, error, words",
    [
        (np.ones(99), ValueError, "one weight per row"),
        (np.ones((100, 1)), ValueError, "one-dimensional"),
        (np.r_[np.ones(99), np.nan], ValueError, "finite, found nan at index 99"),
        (np.r_[np.inf, np.ones(99)], ValueError, "finite"),
        (np.r_[np.ones(99), -1.0], ValueError, "negative, found -1.0 at index 99"),
        (np.zeros(100), ValueError, "all zero"),
        (np.r_[np.ones(4), np.zeros(96)], ValueError, "positive weight"),
        ([True] * 100, TypeError, "weights"),
        (["1"] * 100, TypeError, "weights"),
        (np.ones(100) * 1j, TypeError, "weights"),
    ],
)
def test_bad_weights_are_refused(weights, error, words):
    x = np.random.default_rng(2).normal(size=100)
    with pytest.raises(error, match="weight") as caught:
        ostrel.fit(x, weights=weights)
    assert words in str(caught.value)


def test_the_search_refuses_weights():
    with pytest.raises(ValueError, match="unweighted estimate"):
        ostrel.fit(np.arange(10.0), weights=np.ones(10), method="search")


def test_the_binned_model_refuses_weights():
    data = np.random.default_rng(4).normal(size=(100, 2))
    with pytest.raises(ValueError, match="weights apply to model='series' only"):
        ostrel.fit(data, weights=np.ones(100), model="binned")
    with pytest.raises(ValueError, match="unweighted estimate"):
        ostrel.fit(data, weights=np.ones(100), method="search")


@pytest.fixture(scope="module")
def pairs():
    # Independent draws weighted towards a correlated normal: the proposal
    # has no dependence, the weighted rows have correlation 0.8.
    rng = np.random.default_rng(8)
    proposal = rng.normal(size=(3000, 2)) * 1.5
    rho = 0.8
    a, b = proposal[:, 0], proposal[:, 1]
    target = np.exp(-(a * a - 2 * rho * a * b + b * b) / (2 * (1 - rho * rho)))
    own = np.exp(-(a * a + b * b) / (2 * 1.5**2))
    return proposal, target / own


def correlated_pdf(points, rho=0.8):
    a, b = points[:, 0], points[:, 1]
    return np.exp(-(a * a - 2 * rho * a * b + b * b) / (2 * (1 - rho * rho))) / (
        2 * np.pi * np.sqrt(1 - rho * rho)
    )


def test_a_weighted_joint_model_recovers_the_dependence(pairs):
    data, w = pairs
    joint = quiet_fit(data, weights=w)
    points = np.array([[0.0, 0.0], [1.0, 1.0], [1.0, -1.0], [-1.0, -1.0], [0.5, 0.0]])
    truth = correlated_pdf(points)
    assert np.max(np.abs(joint.pdf(points) - truth) / truth) < 0.15
    assert joint.weights.shape == (data.shape[0],)
    assert all(m.weights is not None for m in joint.marginals)
    # Unweighted, the same rows are independent: far off.
    unweighted = quiet_fit(data).pdf(points)
    assert abs(unweighted[0] - truth[0]) / truth[0] > 0.5


def test_joint_weights_zero_equal_and_kept(pairs, tmp_path):
    data, w = pairs
    points = data[:50]
    w = w.copy()
    w[::5] = 0.0
    kept = w > 0
    weighted = quiet_fit(data, weights=w)
    assert np.array_equal(weighted.pdf(points), quiet_fit(data[kept], weights=w[kept]).pdf(points))
    assert weighted.data.shape[0] == kept.sum()
    assert np.array_equal(
        quiet_fit(data, weights=np.full(data.shape[0], 0.3)).pdf(points), quiet_fit(data).pdf(points)
    )
    path = tmp_path / "joint.json"
    weighted.save(path)
    for copy in (pickle.loads(pickle.dumps(weighted)), ostrel.load(path)):
        assert np.array_equal(copy.weights, weighted.weights)
        assert np.array_equal(copy.pdf(points), weighted.pdf(points))
    unweighted = quiet_fit(data)
    unweighted.save(path)
    assert ostrel.load(path).weights is None
    assert pickle.loads(pickle.dumps(unweighted)).weights is None


def test_weights_are_kept_in_pickles_and_save_files(sample, tmp_path):
    x, w = sample
    density = quiet_fit(x, weights=w)
    order = np.lexsort((w, x))
    assert np.array_equal(density.sample, x[order])
    assert np.array_equal(density.weights, w[order])
    path = tmp_path / "weighted.json"
    density.save(path)
    for copy in (pickle.loads(pickle.dumps(density)), ostrel.load(path)):
        assert np.array_equal(copy.weights, density.weights)
        assert copy.effective_size == density.effective_size
        assert np.array_equal(copy.pdf(GRID), density.pdf(GRID))
    unweighted = quiet_fit(x)
    unweighted.save(path)
    assert '"weights"' not in path.read_text()
    assert ostrel.load(path).weights is None


def test_fit_many_takes_a_weight_column(sample):
    pd = pytest.importorskip("pandas")
    x, w = sample
    frame = pd.DataFrame({"a": x, "b": np.exp(x), "g": np.arange(x.size) % 2, "w": w})
    fits = ostrel.fit_many(frame.drop(columns="g"), weights="w")
    assert list(fits) == ["a", "b"]
    assert same_bits(fits["a"], quiet_fit(x, weights=w))
    grouped = ostrel.fit_many(frame.drop(columns="b"), by="g", weights="w")
    odd = frame["g"] == 1
    assert same_bits(grouped[("a", 1)], quiet_fit(x[odd], weights=w[odd]))
    with pytest.raises(ValueError, match="weights='v' is not a column"):
        ostrel.fit_many(frame, weights="v")


def test_command_line_weights(sample, tmp_path, capsys):
    x, w = sample
    source = tmp_path / "weighted.csv"
    source.write_text(
        "x,w\n" + "".join(f"{float(a)!r},{float(b)!r}\n" for a, b in zip(x, w))
    )
    assert main(["fit", str(source), "--weights", "w", "--grid", "5"]) == 0
    output = capsys.readouterr()
    lines = output.out.strip().splitlines()
    density = quiet_fit(x, weights=w)
    lower, upper = density.support
    assert lines[0] == "x,pdf,cdf"
    assert float(lines[1].split(",")[1]) == float(density.pdf(lower))
    assert "effective size" in output.err
    assert main(["fit", str(source), "--weights", "v"]) != 0


def test_command_line_estimate_weights(pairs, tmp_path, capsys):
    data, w = pairs
    source = tmp_path / "pairs.csv"
    source.write_text(
        "a,b,w\n" + "".join(f"{float(x)!r},{float(y)!r},{float(v)!r}\n" for (x, y), v in
                           zip(data, w))
    )
    assert main(["estimate", str(source), "--weights", "w", "--resolution", "3"]) == 0
    lines = capsys.readouterr().out.strip().splitlines()
    assert lines[0] == "a,b,density"
    joint = quiet_fit(data, weights=w)
    axes, values = joint.evaluate(3)
    assert [float(v) for v in lines[1].split(",")] == [axes[0][0], axes[1][0], values[0, 0]]
    assert main(["estimate", str(source), "--weights", "w", "--grid", "4"]) != 0
    assert "not to --grid" in capsys.readouterr().err


def test_plots_read_the_weights(sample):
    plt = pytest.importorskip("matplotlib.pyplot")
    from ostrel.plotting import plot_density, plot_diagnostics

    x, w = sample
    plain, equal = quiet_fit(x), quiet_fit(x, weights=np.full(x.size, 4.0))
    drawn = []
    for density in (plain, equal):
        _, ax = plt.subplots()
        plot_diagnostics(density, ax)
        drawn.append(next(line for line in ax.get_lines() if line.get_label() == "sample"))
    # Equal weights put every point where the unweighted plot does.
    np.testing.assert_array_equal(drawn[0].get_xdata(), drawn[1].get_xdata())
    np.testing.assert_array_equal(drawn[0].get_ydata(), drawn[1].get_ydata())

    # Only the upper half of the values carries weight in the histogram's bars.
    halves = np.where(x > 0, 1.0, 1e-9)
    _, ax = plt.subplots()
    plot_density(quiet_fit(x, weights=halves), ax, bins=np.array([-5.0, 0.0, 5.0]))
    low, high = (bar.get_height() for bar in ax.patches)
    assert low < 1e-6 < high
    plt.close("all")


def test_weighted_fits_are_the_same_on_any_workers_or_executor(pairs):
    from concurrent.futures import ThreadPoolExecutor

    data, w = pairs
    points = data[:50]
    local = quiet_fit(data, weights=w, workers=1).pdf(points)
    with ThreadPoolExecutor(2) as pool:
        assert np.array_equal(quiet_fit(data, weights=w, executor=pool).pdf(points), local)
    assert np.array_equal(quiet_fit(data, weights=w, workers=3).pdf(points), local)
