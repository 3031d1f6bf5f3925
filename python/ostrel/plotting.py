"""Plots of fitted densities and joint densities, drawn with matplotlib.

matplotlib is optional: it is imported when a plot is drawn, through
``ostrel.foundation.optional.require``, so a missing installation is reported with the
extra that provides it. Every function draws into the Axes it is given, or into
the current Axes of pyplot (a new figure for the marginals of three or more
variables), and returns what it drew into.

The functions read a model only through its public methods and import none of
the model classes, so each class can hand itself to them to draw itself.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from .foundation.optional import require
from .foundation.savefile import without_data

__all__ = ["plot_density", "plot_diagnostics", "plot_joint", "plot_model"]

# Points at which a fitted density curve is drawn across its support: enough
# for a smooth line through the narrow peaks of a multimodal fit.
_CURVE_POINTS = 400

# Two-sided 95 % quantile of the standard normal distribution.
_Z_95 = 1.959963984540054


def _pyplot() -> Any:
    return require("matplotlib.pyplot", "plot")


def _target_axes(ax: Any) -> Any:
    # Imported even when an Axes is given, so that a missing matplotlib is
    # reported with its install hint whatever the call looks like.
    plt = _pyplot()
    return plt.gca() if ax is None else ax


def _density_label(name: str | None) -> str:
    # A density is a probability per unit of its variable; naming the
    # variable says which unit.
    return "density" if not name else f"density (per unit of {name})"


def plot_density(
    density: Any,
    ax: Any = None,
    *,
    bins: Any = None,
    hist: bool = True,
    view: Any = "central",
    hist_kwargs: dict[str, Any] | None = None,
    **kwargs: Any,
) -> Any:
    """Draw the histogram of a sample with its fitted density on top.

    Parameters
    ----------
    density : ostrel.Density
        A fitted density; its ``sample``, ``support``, ``pdf``, ``ppf`` and
        ``name`` are used. A named density labels the x-axis with its name
        and the y-axis as density per unit of it.
    ax : matplotlib.axes.Axes, optional
        Where to draw. Default: the current Axes of pyplot.
    bins : int, sequence or str, optional
        Bins of the histogram, as for ``Axes.hist`` (``"auto"``, ``"fd"``,
        a count, edges). By default their width is the one that minimises
        the histogram's mean integrated squared error for the fitted density
        f, ``(6 / (n * integral of f'(x)**2))**(1/3)`` (Scott, 1979): narrow
        where the density has narrow features, between 5 and 200 bins over
        the view.
    hist : bool, default True
        Draw the histogram; False draws the density alone (as a density
        saved with ``include_data=False`` must be drawn).
    view : "central", "support" or (float, float), default "central"
        The x-range drawn. ``"central"``: from the 0.001 to the 0.999
        quantile, reaching to an end of the support when it is close (within
        5 % of that range), so that a heavy tail does not squeeze the body of
        the density into a spike; values beyond are left out of the
        histogram, and its heights stay fractions of the whole sample.
        ``"support"``: the whole support. A pair: that interval.
    hist_kwargs : dict, optional
        Further arguments of ``Axes.hist`` (``color``, ``alpha``, ...).
    **kwargs
        Arguments of ``Axes.plot`` for the density curve (``color``,
        ``label``, ``linewidth``, ``linestyle``, ...).

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn into.

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    ValueError
        If `view` is none of these, or ``hist=True`` for a density saved
        without its sample.
    """
    ax = _target_axes(ax)
    low, high = _view(density, view)
    if hist:
        if not getattr(density, "has_data", True):
            raise ValueError(without_data("density", "its sample") + "; plot(hist=False) "
                             "draws the density alone")
        _histogram(ax, density, low, high, bins, hist_kwargs)
    x = _curve_points(density, low, high)
    curve_options = {"color": "C0", "linewidth": 2.0, "label": "fitted density"}
    curve_options.update(kwargs)
    ax.plot(x, density.pdf(x), **curve_options)
    ax.set_xlim(low, high)
    name = getattr(density, "name", None)
    if name:
        ax.set_xlabel(name)
    ax.set_ylabel(_density_label(name))
    ax.legend()
    return ax


# The quantiles of the central view, and how close to an end of the support
# (as a share of the view's width) it reaches out to that end.
_CENTRAL = (0.001, 0.999)
_REACH = 0.05

# The default histogram's bins over the view, at least and at most.
_BINS = (5, 200)


def _view(density: Any, view: Any) -> tuple[float, float]:
    lower, upper = density.support
    if isinstance(view, str):
        if view == "support":
            return float(lower), float(upper)
        if view == "central":
            low, high = (float(q) for q in density.ppf(np.array(_CENTRAL)))
            width = high - low
            if low - lower <= _REACH * width:
                low = float(lower)
            if upper - high <= _REACH * width:
                high = float(upper)
            return low, high
    elif (
        isinstance(view, (tuple, list)) and len(view) == 2
        and all(isinstance(v, (int, float, np.integer, np.floating)) for v in view)
        and np.isfinite(view).all() and view[0] < view[1]
    ):
        return float(view[0]), float(view[1])
    raise ValueError(
        f"view must be 'central', 'support' or an ascending pair of finite numbers, got {view!r}"
    )


def _curve_points(density: Any, low: float, high: float) -> np.ndarray:
    # Evenly spaced points, and as many at the fit's quantiles: those crowd
    # into a narrow peak that the even ones would step over.
    even = np.linspace(low, high, _CURVE_POINTS)
    quantiles = np.asarray(density.ppf(np.linspace(0.0, 1.0, _CURVE_POINTS + 2)[1:-1]))
    inside = quantiles[(quantiles > low) & (quantiles < high)]
    return np.unique(np.concatenate([even, inside]))


def _scott_bins(density: Any, low: float, high: float, n: float) -> int:
    # h = (6 / (n R(f')))**(1/3) minimises the histogram's asymptotic mean
    # integrated squared error; R(f') is read off the fitted density.
    x = np.linspace(low, high, 2001)
    slope = np.gradient(np.asarray(density.pdf(x), dtype=float), x)
    roughness = float(np.sum(0.5 * (slope[1:] ** 2 + slope[:-1] ** 2) * np.diff(x)))
    if not np.isfinite(roughness) or roughness <= 0.0:
        return _BINS[0]
    width = (6.0 / (n * roughness)) ** (1.0 / 3.0)
    return int(np.clip(np.ceil((high - low) / width), *_BINS))


def _histogram(
    ax: Any, density: Any, low: float, high: float, bins: Any,
    hist_kwargs: dict[str, Any] | None,
) -> None:
    sample = np.asarray(density.sample, dtype=float)
    inside = (sample >= low) & (sample <= high)
    shown = sample[inside]
    # A weighted sample's bars are shares of its weight, in the order of
    # density.sample; its effective size sets the bin width.
    weights = getattr(density, "weights", None)
    if weights is None:
        total, shown_weights, size = float(sample.size), None, float(sample.size)
    else:
        weights = np.asarray(weights, dtype=float)
        total, shown_weights = float(weights.sum()), weights[inside]
        size = float(getattr(density, "effective_size", sample.size))
    if bins is None:
        bins = _scott_bins(density, low, high, size)
    edges = np.histogram_bin_edges(shown, bins=bins, range=(low, high))
    counts, edges = np.histogram(shown, bins=edges, weights=shown_weights)
    # Heights are fractions of the whole sample per unit, so that the bars
    # and the density agree even when the view leaves out some values.
    heights = counts / (total * np.diff(edges))
    beyond = sample.size - shown.size
    label = "sample" if beyond == 0 else f"sample ({beyond} of {sample.size} beyond the view)"
    hist_options = {"color": "0.8", "edgecolor": "0.55", "label": label}
    hist_options.update(hist_kwargs or {})
    ax.hist(edges[:-1], bins=edges, weights=heights, **hist_options)


def plot_diagnostics(density: Any, ax: Any = None, **kwargs: Any) -> Any:
    """Draw how far the fitted CDF is from uniform order statistics.

    For the sorted sample x_(1) <= ... <= x_(n), a correct density F makes
    F(x_(k)) behave like the k-th of n sorted uniform numbers, whose mean is
    p_k = k / (n + 1) and whose variance is p_k (1 - p_k) / (n + 2). The plot
    shows the scaled residuals (F(x_(k)) - p_k) * sqrt(n + 2) against p_k,
    with the band +-1.96 sqrt(p (1 - p)) that each residual of a correct
    density stays within with probability of about 95 %. For a weighted fit,
    n is the effective size and p_k the mean position of the k-th value's
    weight, as the QZ score reads them (see the README's "Weights").

    Parameters
    ----------
    density : ostrel.Density
        A fitted density; its ``sample``, ``cdf`` and ``diagnostics`` are used.
    ax : matplotlib.axes.Axes, optional
        Where to draw. Default: the current Axes of pyplot.
    **kwargs
        Arguments of ``Axes.plot`` for the residual points (``color``,
        ``markersize``, ``label``, ...).

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn into.

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    """
    ax = _target_axes(ax)
    weights = getattr(density, "weights", None)
    if weights is None:
        sample = np.sort(np.asarray(density.sample, dtype=float))
        n = sample.size
        expected = np.arange(1, n + 1) / (n + 1)
    else:
        # Both sorted in step by the density; weights scaled to sum to n_eff.
        sample = np.asarray(density.sample, dtype=float)
        units = weights * (weights.sum() / (weights * weights).sum())
        n = float(units.sum())
        expected = (np.cumsum(units) - units + (units + 1.0) / 2.0) / (n + 1.0)
    residuals = (np.asarray(density.cdf(sample)) - expected) * np.sqrt(n + 2)

    p = np.linspace(0.0, 1.0, 201)
    band = _Z_95 * np.sqrt(p * (1.0 - p))
    ax.fill_between(p, -band, band, color="C0", alpha=0.15, label="95 % band of a correct density")
    ax.axhline(0.0, color="0.4", linewidth=0.8)
    point_options = {"color": "C3", "markersize": 3, "label": "sample"}
    point_options.update(kwargs)
    ax.plot(expected, residuals, ".", **point_options)
    diagnostics = density.diagnostics
    ax.set_title(
        f"QZ score {diagnostics.score:.4g} (threshold {diagnostics.threshold:.4g}): "
        f"{diagnostics.outcome}"
    )
    ax.set_xlim(0.0, 1.0)
    ax.set_xlabel("expected probability k/(n+1)")
    ax.set_ylabel("scaled residual (F(x$_{(k)}$) - k/(n+1)) $\\sqrt{n+2}$")
    ax.legend(loc="upper right")
    return ax


def plot_joint(joint: Any, ax: Any = None, *, points: bool = True, **kwargs: Any) -> Any:
    """Draw a joint density estimated on a grid.

    One variable: the histogram and density of its marginal, as
    `plot_density`. Two variables: filled contours of the joint density on
    its grid, with the observations on top. Three or more: the marginal of
    each variable, side by side.

    Parameters
    ----------
    joint : ostrel.GridEstimate
        The estimate; its ``names``, ``coordinates``, ``density``, ``data``
        and ``marginals`` are used.
    ax : matplotlib.axes.Axes or sequence of Axes, optional
        Where to draw: one Axes for one or two variables, one Axes per
        variable for three or more. Default: the current Axes of pyplot, or
        a new figure with one Axes per variable for three or more.
    points : bool, default True
        Two variables: draw the observations on top.
    **kwargs
        Passed to matplotlib: for two variables to ``Axes.contourf``
        (``cmap``, ``levels``, ``alpha``, ...), otherwise as to
        `plot_density`.

    Returns
    -------
    matplotlib.axes.Axes or numpy.ndarray of Axes
        The Axes drawn into; an array of them for three or more variables.

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    ValueError
        If three or more variables are given fewer or more Axes than
        variables, or the plot needs observations the estimate was saved
        without.
    """
    names = list(joint.names)
    if len(names) == 1:
        ax = plot_density(joint.marginals[0], ax, **kwargs)
        ax.set_xlabel(names[0])
        ax.set_ylabel(_density_label(names[0]))
        return ax
    if len(names) == 2:
        return _plot_joint_2d(joint, names, ax, points, **kwargs)
    return _plot_marginals(joint, names, ax, **kwargs)


def _plot_joint_2d(joint: Any, names: list[str], ax: Any, points: bool, **kwargs: Any) -> Any:
    ax = _target_axes(ax)
    data = _points_to_draw(joint, points, "estimate")
    x, y = (np.asarray(c, dtype=float) for c in joint.coordinates)
    label = f"density (per unit of {names[0]} per unit of {names[1]})"
    _contours(ax, x, y, np.asarray(joint.density, dtype=float), data, label=label, **kwargs)
    ax.set_xlabel(names[0])
    ax.set_ylabel(names[1])
    return ax


def _points_to_draw(model: Any, points: bool, what: str) -> np.ndarray | None:
    """The observations to draw, None for ``points=False``; a clear error when left out."""
    if not isinstance(points, (bool, np.bool_)):
        raise TypeError(f"points must be True or False, got {type(points).__name__} {points!r}")
    if not points:
        return None
    if not getattr(model, "has_data", True):
        raise ValueError(without_data(what, "its data") + "; plot(points=False) draws the "
                         "density alone")
    return np.asarray(model.data, dtype=float)


def _plot_marginals(joint: Any, names: list[str], ax: Any, **kwargs: Any) -> np.ndarray:
    plt = _pyplot()
    count = len(names)
    if ax is None:
        _, axes = plt.subplots(1, count, figsize=(4.0 * count, 3.5), squeeze=False,
                               layout="constrained")
    else:
        axes = np.asarray(ax, dtype=object)
        if axes.size != count:
            raise ValueError(f"a joint density of {count} variables needs {count} Axes, "
                             f"got {axes.size}")
    axes = axes.ravel()
    for marginal, name, target in zip(joint.marginals, names, axes):
        plot_density(marginal, target, **kwargs)
        target.set_xlabel(name)
        target.set_ylabel(_density_label(name))
    return axes


def plot_model(
    model: Any, ax: Any = None, resolution: int | None = None, *, points: bool = True,
    **kwargs: Any,
) -> Any:
    """Draw a continuous joint density (``ostrel.JointDensity``).

    Two variables: filled contours of the density on the regular mesh of
    ``model.evaluate(resolution)``, with the observations on top. Three or
    more: a corner plot. Below the diagonal, panel (i, j) shows the model's
    marginal density of variables j and i, integrated numerically (trapezoid
    rule) over the other variables on the same mesh, with the observations
    on top; on the diagonal, each variable's own fitted density with its
    histogram; the panels above the diagonal are left empty. The panels of
    a column share the variable's range, those of a row below the diagonal
    theirs, and only the outer panels carry tick labels and names.

    Parameters
    ----------
    model : ostrel.JointDensity
    ax : matplotlib.axes.Axes or (d, d) array of Axes, optional
        Where to draw. Default: the current Axes for two variables, a new
        figure of d x d Axes for more.
    resolution : int, optional
        Mesh points per variable, as for ``JointDensity.evaluate``.
    points : bool, default True
        Draw the observations (and the histograms of the diagonal).
    **kwargs
        Passed to ``Axes.contourf`` (``cmap``, ``levels``, ``alpha``, ...).

    Returns
    -------
    matplotlib.axes.Axes or numpy.ndarray of Axes
        The Axes drawn into; the (d, d) array of them for three or more
        variables.

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    ValueError
        If three or more variables are given other than d x d Axes, or
        ``points=True`` for a model saved without its observations.
    """
    plt = _pyplot()  # a missing matplotlib is reported before the mesh is computed
    names = list(model.names)
    count = len(names)
    data = _points_to_draw(model, points, "model")
    if count > 2 and ax is not None:
        grid = np.asarray(ax, dtype=object)
        if grid.shape != (count, count):
            raise ValueError(
                f"a corner plot of {count} variables needs a ({count}, {count}) array of Axes, "
                f"got shape {grid.shape}"
            )
    axes_values, values = model.evaluate(resolution)
    if count == 2:
        ax = _target_axes(ax)
        _contours(ax, axes_values[0], axes_values[1], values, data, **kwargs)
        ax.set_xlabel(names[0])
        ax.set_ylabel(names[1])
        return ax

    if ax is None:
        _, grid = plt.subplots(count, count, figsize=(2.6 * count, 2.4 * count), squeeze=False,
                               layout="constrained")
    weights = [_trapezoid_weights(axis) for axis in axes_values]
    for row in range(count):
        for column in range(count):
            target = grid[row, column]
            if column > row:
                target.set_axis_off()
                continue
            if column == row:
                low, high = float(axes_values[row][0]), float(axes_values[row][-1])
                plot_density(model.marginals[row], target, hist=data is not None,
                             view=(low, high))
                legend = target.get_legend()
                if legend is not None:
                    legend.remove()
                # The density's own scale would sit among the other panels'
                # coordinates: the diagonal shows its shape only.
                target.set_ylabel("")
                target.set_yticks([])
            else:
                pair = _pairwise(values, weights, column, row)
                shown = None if data is None else data[:, [column, row]]
                _contours(target, axes_values[column], axes_values[row], pair, shown,
                          colorbar=False, **kwargs)
                target.set_ylim(axes_values[row][0], axes_values[row][-1])
                if column > 0:
                    target.tick_params(labelleft=False)
            target.set_xlim(axes_values[column][0], axes_values[column][-1])
            target.set_xlabel(names[column] if row == count - 1 else "")
            if row < count - 1:
                target.tick_params(labelbottom=False)
            if column == 0 and row > 0:
                target.set_ylabel(names[row])
    return grid


def _contours(
    ax: Any, x: np.ndarray, y: np.ndarray, values: np.ndarray, data: np.ndarray | None,
    colorbar: bool = True, label: str = "density", **kwargs: Any,
) -> None:
    # values[i, j] belongs to (x[i], y[j]); contourf wants rows along y.
    options = {"levels": 12, "cmap": "viridis"}
    options.update(kwargs)
    filled = ax.contourf(x, y, np.asarray(values).T, **options)
    if colorbar:
        # Drawn again on the same Axes, the plot reuses its colorbar rather
        # than squeezing in a second one.
        existing = getattr(ax, "_ostrel_colorbar", None)
        if existing is not None and existing.ax.figure is ax.figure:
            existing.update_normal(filled)
            existing.set_label(label)
        else:
            ax._ostrel_colorbar = ax.figure.colorbar(filled, ax=ax, label=label)
    if data is None:
        return
    px, py = data[:, 0], data[:, 1]
    # Many observations would hide the contours under full-size markers.
    crowded = len(px) > 500
    ax.scatter(px, py, s=2 if crowded else 5, color="white", edgecolors="black",
               linewidths=0.2 if crowded else 0.3, alpha=0.5 if crowded else 0.8, label="sample")


def _trapezoid_weights(axis: np.ndarray) -> np.ndarray:
    step = float(axis[1] - axis[0])
    weights = np.full(axis.size, step)
    weights[[0, -1]] = 0.5 * step
    return weights


def _pairwise(values: np.ndarray, weights: list[np.ndarray], first: int, second: int) -> np.ndarray:
    """The mesh values integrated over every axis but `first` and `second` (first < second)."""
    result = values
    for axis in reversed(range(values.ndim)):
        if axis not in (first, second):
            result = np.tensordot(result, weights[axis], axes=([axis], [0]))
    return result
