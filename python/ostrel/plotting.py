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
    bins: Any = "auto",
    hist_kwargs: dict[str, Any] | None = None,
    **kwargs: Any,
) -> Any:
    """Draw the histogram of a sample with its fitted density on top.

    Parameters
    ----------
    density : ostrel.Density
        A fitted density; its ``sample``, ``support``, ``pdf`` and ``name``
        are used. A named density labels the x-axis with its name and the
        y-axis as density per unit of it.
    ax : matplotlib.axes.Axes, optional
        Where to draw. Default: the current Axes of pyplot.
    bins : int, sequence or str, default "auto"
        Bins of the histogram, as for ``Axes.hist``.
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
    """
    ax = _target_axes(ax)
    sample = np.asarray(density.sample, dtype=float)
    hist_options = {"color": "0.8", "edgecolor": "0.55", "label": "sample"}
    hist_options.update(hist_kwargs or {})
    ax.hist(sample, bins=bins, density=True, weights=getattr(density, "weights", None),
            **hist_options)
    low, high = density.support
    x = np.linspace(low, high, _CURVE_POINTS)
    curve_options = {"color": "C0", "linewidth": 2.0, "label": "fitted density"}
    curve_options.update(kwargs)
    ax.plot(x, density.pdf(x), **curve_options)
    name = getattr(density, "name", None)
    if name:
        ax.set_xlabel(name)
    ax.set_ylabel(_density_label(name))
    ax.legend()
    return ax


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


def plot_joint(joint: Any, ax: Any = None, **kwargs: Any) -> Any:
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
        If three or more variables are given fewer or more Axes than variables.
    """
    names = list(joint.names)
    if len(names) == 1:
        ax = plot_density(joint.marginals[0], ax, **kwargs)
        ax.set_xlabel(names[0])
        ax.set_ylabel(_density_label(names[0]))
        return ax
    if len(names) == 2:
        return _plot_joint_2d(joint, names, ax, **kwargs)
    return _plot_marginals(joint, names, ax, **kwargs)


def _plot_joint_2d(joint: Any, names: list[str], ax: Any, **kwargs: Any) -> Any:
    ax = _target_axes(ax)
    x, y = (np.asarray(c, dtype=float) for c in joint.coordinates)
    # density[i0, i1] belongs to (x[i0], y[i1]); contourf wants rows along y.
    z = np.asarray(joint.density, dtype=float).T
    options = {"levels": 12, "cmap": "viridis"}
    options.update(kwargs)
    filled = ax.contourf(x, y, z, **options)
    label = f"density (per unit of {names[0]} per unit of {names[1]})"
    # Drawn again on the same Axes, the plot reuses its colorbar rather than
    # squeezing in a second one.
    colorbar = getattr(ax, "_ostrel_colorbar", None)
    if colorbar is not None and colorbar.ax.figure is ax.figure:
        colorbar.update_normal(filled)
        colorbar.set_label(label)
    else:
        ax._ostrel_colorbar = ax.figure.colorbar(filled, ax=ax, label=label)
    data = np.asarray(joint.data, dtype=float)
    ax.scatter(
        data[:, 0], data[:, 1], s=6, color="white", edgecolors="black", linewidths=0.3,
        alpha=0.8, label="sample",
    )
    ax.set_xlabel(names[0])
    ax.set_ylabel(names[1])
    return ax


def _plot_marginals(joint: Any, names: list[str], ax: Any, **kwargs: Any) -> np.ndarray:
    plt = _pyplot()
    count = len(names)
    if ax is None:
        _, axes = plt.subplots(1, count, figsize=(4.0 * count, 3.5), squeeze=False)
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


def plot_model(model: Any, ax: Any = None, resolution: int | None = None) -> Any:
    """Draw a continuous joint density (``ostrel.JointDensity``).

    Two variables: filled contours of the density on the regular mesh of
    ``model.evaluate(resolution)``, with the observations on top. Three or
    more: a corner plot. Below the diagonal, panel (i, j) shows the model's
    marginal density of variables j and i, integrated numerically (trapezoid
    rule) over the other variables on the same mesh, with the observations
    on top; on the diagonal, each variable's own fitted density with its
    histogram; the panels above the diagonal are left empty.

    Parameters
    ----------
    model : ostrel.JointDensity
    ax : matplotlib.axes.Axes or (d, d) array of Axes, optional
        Where to draw. Default: the current Axes for two variables, a new
        figure of d x d Axes for more.
    resolution : int, optional
        Mesh points per variable, as for ``JointDensity.evaluate``.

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
        If three or more variables are given other than d x d Axes.
    """
    plt = _pyplot()  # a missing matplotlib is reported before the mesh is computed
    names = list(model.names)
    count = len(names)
    axes_values, values = model.evaluate(resolution)
    data = np.asarray(model.data, dtype=float)
    if count == 2:
        ax = _target_axes(ax)
        _contours(ax, axes_values[0], axes_values[1], values, data[:, 0], data[:, 1])
        ax.set_xlabel(names[0])
        ax.set_ylabel(names[1])
        return ax

    if ax is None:
        _, grid = plt.subplots(count, count, figsize=(2.6 * count, 2.4 * count), squeeze=False)
    else:
        grid = np.asarray(ax, dtype=object)
        if grid.shape != (count, count):
            raise ValueError(
                f"a corner plot of {count} variables needs a ({count}, {count}) array of Axes, "
                f"got shape {grid.shape}"
            )
    weights = [_trapezoid_weights(axis) for axis in axes_values]
    for row in range(count):
        for column in range(count):
            target = grid[row, column]
            if column > row:
                target.set_axis_off()
                continue
            if column == row:
                plot_density(model.marginals[row], target)
                legend = target.get_legend()
                if legend is not None:
                    legend.remove()
            else:
                pair = _pairwise(values, weights, column, row)
                _contours(
                    target, axes_values[column], axes_values[row], pair,
                    data[:, column], data[:, row], colorbar=False,
                )
            if row == count - 1:
                target.set_xlabel(names[column])
            if column == 0 and row > 0:
                target.set_ylabel(names[row])
    return grid


def _contours(
    ax: Any, x: np.ndarray, y: np.ndarray, values: np.ndarray, px: np.ndarray, py: np.ndarray,
    colorbar: bool = True,
) -> None:
    # values[i, j] belongs to (x[i], y[j]); contourf wants rows along y.
    filled = ax.contourf(x, y, np.asarray(values).T, levels=12, cmap="viridis")
    if colorbar:
        ax.figure.colorbar(filled, ax=ax, label="density")
    # Many observations would hide the contours under full-size markers.
    crowded = len(px) > 500
    ax.scatter(px, py, s=2 if crowded else 5, color="white", edgecolors="black",
               linewidths=0.2 if crowded else 0.3, alpha=0.5 if crowded else 0.8)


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
