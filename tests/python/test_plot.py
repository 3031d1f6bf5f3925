"""Plots of densities: what they draw, where, and without matplotlib."""

import sys
from types import SimpleNamespace

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.collections import PathCollection, PolyCollection
from matplotlib.contour import ContourSet

import ostrel
from ostrel.plotting import _pairwise, _trapezoid_weights, plot_density, plot_diagnostics, plot_joint


@pytest.fixture(scope="module")
def density():
    rng = np.random.default_rng(7)
    return ostrel.fit(np.concatenate([rng.normal(-2.0, 0.5, 40), rng.normal(2.0, 0.7, 40)]))


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(11)
    x = rng.normal(size=60)
    return pd.DataFrame(
        {"speed": x, "load": 0.8 * x + 0.6 * rng.normal(size=60), "heat": rng.gamma(3.0, size=60)}
    )


@pytest.fixture(scope="module")
def joint2(table):
    return ostrel.estimate(table[["speed", "load"]], grid=3)


def test_density_plot_is_normalised_histogram_under_fitted_pdf(density):
    _, ax = plt.subplots()
    assert plot_density(density, ax) is ax

    area = sum(bar.get_height() * bar.get_width() for bar in ax.patches)
    assert area == pytest.approx(1.0)
    (curve,) = ax.get_lines()
    x, y = curve.get_data()
    # The sample's ends are within 5 % of the central view from the support's ends.
    assert (x[0], x[-1]) == density.support == ax.get_xlim()
    np.testing.assert_array_equal(y, density.pdf(x))
    assert [text.get_text() for text in ax.get_legend().get_texts()] == ["sample", "fitted density"]


def test_diagnostics_plot_scales_residuals_of_order_statistics():
    # With the uniform CDF and a sample shifted by delta from k/(n+1), every
    # residual is delta * sqrt(n + 2).
    n, delta = 19, 0.01
    expected = np.arange(1, n + 1) / (n + 1)
    stand_in = SimpleNamespace(
        sample=expected + delta,
        cdf=lambda x: np.clip(x, 0.0, 1.0),
        diagnostics=SimpleNamespace(score=-0.1, threshold=-0.5, outcome="passed"),
    )
    _, ax = plt.subplots()
    assert plot_diagnostics(stand_in, ax) is ax

    points = next(line for line in ax.get_lines() if line.get_label() == "sample")
    x, y = points.get_data()
    np.testing.assert_allclose(x, expected)
    np.testing.assert_allclose(y, delta * np.sqrt(n + 2))
    (band,) = (c for c in ax.collections if isinstance(c, PolyCollection))
    assert "95" in band.get_label()
    upper = band.get_paths()[0].vertices[:, 1].max()
    assert upper == pytest.approx(1.96 * 0.5, rel=1e-3)  # sqrt(p (1 - p)) peaks at p = 1/2
    assert "passed" in ax.get_title()


def test_diagnostics_of_a_passed_fit_stay_inside_the_band(density):
    _, ax = plt.subplots()
    plot_diagnostics(density, ax)
    x, y = next(line for line in ax.get_lines() if line.get_label() == "sample").get_data()
    assert len(x) == density.sample.size
    # The fit passed its test, so its residuals sit well inside the pointwise band.
    assert np.mean(np.abs(y) <= 1.96 * np.sqrt(x * (1.0 - x))) > 0.9


def test_joint_plot_of_one_variable_is_its_marginal(table):
    joint = ostrel.estimate(table["heat"].to_numpy(), grid=10)
    _, ax = plt.subplots()
    assert plot_joint(joint, ax) is ax
    assert ax.patches and ax.get_xlabel() == "x0"
    np.testing.assert_array_equal(
        ax.get_lines()[0].get_ydata(), joint.marginals[0].pdf(ax.get_lines()[0].get_xdata())
    )


def test_joint_plot_of_two_variables_shows_contours_and_observations(joint2):
    _, ax = plt.subplots()
    assert plot_joint(joint2, ax) is ax
    assert any(isinstance(c, ContourSet) for c in ax.collections)
    (points,) = (c for c in ax.collections if isinstance(c, PathCollection))
    np.testing.assert_array_equal(points.get_offsets(), joint2.data)
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("speed", "load")


def test_joint_plot_puts_the_first_variable_on_the_x_axis():
    # density[i0, i1] belongs to (x[i0], y[i1]); a missing transpose would move
    # the peak from (x[2], y[7]) to (x[7], y[2]), with no error since the grid is square.
    x, y = np.linspace(0.0, 1.0, 10), np.linspace(10.0, 20.0, 10)
    bump = np.exp(-0.5 * (np.arange(10) - 2.0) ** 2)
    other = np.exp(-0.5 * (np.arange(10) - 7.0) ** 2)
    stand_in = SimpleNamespace(
        names=["x", "y"], coordinates=[x, y], density=np.outer(bump, other),
        data=np.array([[0.2, 17.0]]),
    )
    _, ax = plt.subplots()
    plot_joint(stand_in, ax)
    (contours,) = (c for c in ax.collections if isinstance(c, ContourSet))
    peak = next(path for path in reversed(contours.get_paths()) if len(path.vertices))
    centre_x, centre_y = peak.vertices.mean(axis=0)
    assert centre_x == pytest.approx(x[2], abs=0.1)
    assert centre_y == pytest.approx(y[7], abs=1.0)


def test_joint_plot_of_three_variables_draws_each_marginal(table):
    joint = ostrel.estimate(table, grid=2)
    axes = plot_joint(joint)
    assert isinstance(axes, np.ndarray) and axes.shape == (3,)
    assert [ax.get_xlabel() for ax in axes] == ["speed", "load", "heat"]
    assert all(ax.patches and ax.get_lines() for ax in axes)

    _, two = plt.subplots(1, 2)
    with pytest.raises(ValueError, match="3 variables needs 3 Axes, got 2"):
        plot_joint(joint, two)


@pytest.mark.parametrize(
    "draw",
    [
        pytest.param(lambda d, j: plot_density(d), id="plot_density"),
        pytest.param(lambda d, j: plot_diagnostics(d), id="plot_diagnostics"),
        pytest.param(lambda d, j: plot_joint(j), id="plot_joint"),
        pytest.param(lambda d, j: d.plot(), id="Density.plot"),
        pytest.param(lambda d, j: j.plot(), id="GridEstimate.plot"),
    ],
)
def test_plots_draw_into_the_current_axes(draw, density, joint2):
    current = plt.figure().gca()
    assert draw(density, joint2) is current
    assert current.get_children()


@pytest.mark.parametrize(
    "draw",
    [
        pytest.param(lambda d, j, ax: plot_density(d, ax), id="plot_density"),
        pytest.param(lambda d, j, ax: plot_diagnostics(d, ax), id="plot_diagnostics"),
        pytest.param(lambda d, j, ax: plot_joint(j, ax), id="plot_joint"),
        pytest.param(lambda d, j, ax: d.plot(), id="Density.plot"),
    ],
)
def test_plotting_without_matplotlib_names_the_extra(draw, density, joint2, monkeypatch):
    _, ax = plt.subplots()
    # None in sys.modules makes "import matplotlib.pyplot" fail as if it were absent.
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r"requires matplotlib: pip install 'ostrel\[plot\]'"):
        draw(density, joint2, ax)


# -- the continuous model -------------------------------------------------------------


@pytest.fixture(scope="module")
def model2(table):
    return ostrel.fit(table[["speed", "load"]])


def test_model_plot_of_two_variables_contours_its_mesh_under_the_data(model2):
    _, ax = plt.subplots()
    assert model2.plot(ax=ax, resolution=15) is ax
    (contours,) = (c for c in ax.collections if isinstance(c, ContourSet))
    _, values = model2.evaluate(15)
    assert contours.levels[0] <= values.min() and values.max() <= contours.levels[-1]
    (points,) = (c for c in ax.collections if isinstance(c, PathCollection))
    np.testing.assert_array_equal(points.get_offsets(), model2.data)
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("speed", "load")


def test_corner_plot_shows_pairwise_marginals_and_each_variables_fit(table):
    model = ostrel.fit(table)
    grid = model.plot(resolution=8)
    assert grid.shape == (3, 3)
    data = model.data
    for row in range(3):
        for column in range(3):
            ax = grid[row, column]
            if column > row:
                assert not ax.axison
            elif column == row:
                (curve,) = ax.get_lines()
                x, y = curve.get_data()
                np.testing.assert_array_equal(y, model.marginals[row].pdf(x))
            else:
                assert any(isinstance(c, ContourSet) for c in ax.collections)
                (points,) = (c for c in ax.collections if isinstance(c, PathCollection))
                np.testing.assert_array_equal(points.get_offsets(), data[:, [column, row]])
    assert [ax.get_xlabel() for ax in grid[2]] == ["speed", "load", "heat"]
    assert [grid[r, 0].get_ylabel() for r in (1, 2)] == ["load", "heat"]

    _, wrong = plt.subplots(1, 3)
    with pytest.raises(ValueError, match=r"needs a \(3, 3\) array of Axes, got shape \(3,\)"):
        model.plot(ax=wrong)


def test_pairwise_marginals_integrate_the_other_variables_out():
    # A product f(x) g(y) h(z) on the mesh: integrating y out leaves
    # f(x) h(z) times the trapezoid integral of g.
    axes = [np.linspace(0.0, 1.0, 5), np.linspace(-1.0, 2.0, 7), np.linspace(3.0, 4.0, 4)]
    f, g, h = axes[0] ** 2 + 1.0, np.exp(-axes[1]), axes[2]
    values = np.einsum("i,j,k->ijk", f, g, h)
    weights = [_trapezoid_weights(axis) for axis in axes]
    integral_g = 0.5 * 0.5 * np.sum((g[1:] + g[:-1]))
    np.testing.assert_allclose(_pairwise(values, weights, 0, 2), np.outer(f, h) * integral_g)
    np.testing.assert_allclose(
        _pairwise(values, weights, 1, 2), np.outer(g, h) * np.sum(weights[0] * f)
    )


def test_model_plot_without_matplotlib_names_the_extra(model2, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r"requires matplotlib: pip install 'ostrel\[plot\]'"):
        model2.plot()


def test_styling_reaches_matplotlib_and_names_label_the_axes(table):
    density = ostrel.fit(table["heat"])
    _, ax = plt.subplots()
    density.plot(ax=ax, color="red", label="heat fit", linestyle="--", bins=7,
                 hist_kwargs={"alpha": 0.3})
    (curve,) = ax.get_lines()
    assert (curve.get_color(), curve.get_label(), curve.get_linestyle()) == ("red", "heat fit", "--")
    assert len(ax.patches) == 7 and ax.patches[0].get_alpha() == 0.3
    assert ax.get_xlabel() == "heat"
    assert ax.get_ylabel() == "density (per unit of heat)"
    _, ax = plt.subplots()
    density.plot_diagnostics(ax=ax, color="green")
    assert ax.get_lines()[-1].get_color() == "green"


def test_drawing_the_joint_plot_twice_keeps_one_colorbar(joint2):
    figure, ax = plt.subplots()
    joint2.plot(ax=ax)
    joint2.plot(ax=ax, cmap="magma", levels=5)
    assert len(figure.axes) == 2  # the plot and one colorbar
    colorbar_axes = figure.axes[1]
    assert colorbar_axes.get_ylabel() == "density (per unit of speed per unit of load)"
    contours = [c for c in ax.collections if isinstance(c, ContourSet)] or [
        c for c in ax.get_children() if isinstance(c, ContourSet)]
    assert contours[-1].get_cmap().name == "magma"


# -- what a plot shows by default, and the options of the plots ---------------


def _heavy():
    return ostrel.fit(np.random.default_rng(3).standard_t(2, size=3000) * 3.0 + 20.0)


def test_a_heavy_tailed_density_is_drawn_over_its_central_quantiles():
    density = _heavy()
    assert density.diagnostics.warped
    _, (central, full) = plt.subplots(1, 2)
    density.plot(ax=central)
    density.plot(ax=full, view="support")
    low, high = density.ppf([0.001, 0.999])
    assert central.get_xlim() == (low, high)
    assert full.get_xlim() == density.support
    sample = density.sample
    beyond = int(np.count_nonzero((sample < low) | (sample > high)))
    assert central.get_legend().get_texts()[0].get_text() == (
        f"sample ({beyond} of 3000 beyond the view)")
    # The bars are shares of the whole sample, so they sum to the share shown.
    area = sum(bar.get_height() * bar.get_width() for bar in central.patches)
    assert area == pytest.approx(1.0 - beyond / 3000)
    # The curve reaches the top of the peak on the whole support too.
    peak = density.pdf(np.linspace(19.0, 21.0, 2001)).max()
    for ax in (central, full):
        assert ax.get_lines()[0].get_ydata().max() == pytest.approx(peak, rel=1e-3)
    plt.close("all")


def test_the_default_bins_are_scotts_width_for_the_fitted_density():
    # For a normal density the width is (24 sqrt(pi) / n)**(1/3) sigma.
    sample = np.random.default_rng(2).normal(size=2000)
    density = ostrel.fit(sample)
    _, ax = plt.subplots()
    density.plot(ax=ax)
    widths = {round(bar.get_width(), 12) for bar in ax.patches}
    assert len(widths) == 1
    assert widths.pop() == pytest.approx((24.0 * np.sqrt(np.pi) / 2000) ** (1 / 3), rel=0.08)
    faithful = ostrel.fit(ostrel.datasets.faithful()["eruptions"])
    _, ax = plt.subplots()
    faithful.plot(ax=ax)
    assert len(ax.patches) > 15  # numpy's "auto" gives 10 bins for these 272 values
    plt.close("all")


@pytest.mark.parametrize("view", ["middle", (3.0, 1.0), (0.0, np.inf), None])
def test_a_view_must_be_named_or_an_ascending_pair(density, view):
    _, ax = plt.subplots()
    with pytest.raises(ValueError, match="view must be 'central', 'support' or an ascending pair"):
        density.plot(ax=ax, view=view)
    plt.close("all")


def _is_corner(plot):
    return isinstance(plot, np.ndarray)


PLOTS = {
    "model": lambda t, **kw: ostrel.fit(t[["speed", "load"]]).plot(ax=plt.subplots()[1], **kw),
    "corner": lambda t, **kw: ostrel.fit(t).plot(resolution=8, **kw),
    "grid": lambda t, **kw: ostrel.estimate(t[["speed", "load"]], grid=3).plot(
        ax=plt.subplots()[1], **kw),
}


@pytest.mark.parametrize("draw", list(PLOTS.values()), ids=list(PLOTS))
def test_contour_options_reach_matplotlib_and_points_can_be_left_out(table, draw):
    for points in (True, False):
        drawn = draw(table, cmap="magma", levels=[0.0, 0.01, 0.05, 0.2, 5.0], points=points)
        panels = drawn.ravel() if _is_corner(drawn) else [drawn]
        contours = [c for ax in panels for c in ax.collections if isinstance(c, ContourSet)]
        assert contours and all(c.get_cmap().name == "magma" for c in contours)
        assert all(list(c.levels) == [0.0, 0.01, 0.05, 0.2, 5.0] for c in contours)
        scattered = [c for ax in panels for c in ax.collections if isinstance(c, PathCollection)]
        assert bool(scattered) is points
        if _is_corner(drawn):
            histograms = [ax.patches for ax in np.diag(drawn)]
            assert all(bool(bars) is points for bars in histograms)
        plt.close("all")
    with pytest.raises(TypeError, match="points must be True or False"):
        draw(table, points="no")
    plt.close("all")


def test_the_mesh_holds_the_fitted_mass_beyond_the_data(table):
    model = ostrel.fit(table[["speed", "load"]])
    axes, values = model.evaluate(60)
    step = [axis[1] - axis[0] for axis in axes]
    mass = values.sum() * step[0] * step[1]
    assert mass == pytest.approx(1.0, abs=0.01)
    box = [(axis >= column.min()) & (axis <= column.max())
           for axis, column in zip(axes, table[["speed", "load"]].to_numpy().T)]
    assert box[0].sum() < 60 and box[1].sum() < 60


def test_corner_plot_labels_do_not_overlap(table):
    grid = ostrel.fit(table).plot(resolution=8)
    figure = grid[0, 0].figure
    figure.canvas.draw()
    renderer = figure.canvas.get_renderer()
    boxes = []
    for index, ax in enumerate(grid.ravel()):
        if not ax.axison:
            continue
        # Tick labels beyond the axis limits are not drawn.
        (x0, x1), (y0, y1) = sorted(ax.get_xlim()), sorted(ax.get_ylim())
        texts = [ax.xaxis.label, ax.yaxis.label]
        texts += [t for t in ax.get_xticklabels() if x0 <= t.get_position()[0] <= x1]
        texts += [t for t in ax.get_yticklabels() if y0 <= t.get_position()[1] <= y1]
        boxes += [(index, t.get_window_extent(renderer)) for t in texts
                  if t.get_visible() and t.get_text()]
        panel = ax.get_window_extent(renderer)
        boxes.append((index, panel))
    for i, (owner, box) in enumerate(boxes):
        for other, second in boxes[i + 1:]:
            if owner != other:
                assert not box.overlaps(second), (owner, other)
    # A column shares its variable's range.
    assert grid[0, 0].get_xlim() == grid[2, 0].get_xlim()
    plt.close("all")
