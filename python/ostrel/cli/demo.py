"""``ostrel demo``: the whole job on the bundled Old Faithful data, with CSV files and plots."""

from __future__ import annotations

import argparse
import os
from typing import Any

import numpy as np

from ..api.fitting import fit
from ..datasets import faithful
from ..grid.estimate import estimate
from ..joint.fitting import fit_joint
from .common import CommandError
from .estimate import MeshEstimate
from .output import core_messages_to_stderr, pyplot, save_plot, write_all
from .tables import write_rows

__all__ = ["add_command", "run"]


def add_command(commands: Any) -> None:
    """Add the subcommand to the subparsers `commands`."""
    demo = commands.add_parser(
        "demo",
        help="estimate densities of the bundled Old Faithful data",
        description=(
            "Fit the density of the Old Faithful eruption times and the joint density of "
            "eruption and waiting times; write CSV files and plots (needs ostrel[plot])."
        ),
    )
    demo.add_argument(
        "--output", metavar="DIR", default="ostrel-demo",
        help="directory for the files, created if needed (default: ostrel-demo)",
    )
    demo.add_argument(
        "--grid", metavar="K", type=int,
        help="grid points of the eruption times' grid estimate (default: 100)",
    )
    demo.add_argument(
        "--resolution", metavar="R", type=int, default=50,
        help="mesh points per variable of the joint density (default: 50)",
    )
    demo.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    # Plots are half of what the demo shows: without matplotlib it stops
    # before computing anything.
    pyplot()
    marginal_grid = 100 if args.grid is None else args.grid
    data = faithful()
    names = ["eruptions", "waiting"]
    labels = {"eruptions": "eruption time (min)", "waiting": "waiting time to next eruption (min)"}
    eruptions = data["eruptions"]
    values = np.column_stack([data[name] for name in names])

    with core_messages_to_stderr():
        density = fit(eruptions)
        marginal = estimate(eruptions, grid=marginal_grid)
        joint = MeshEstimate(fit_joint(names, values), args.resolution)

    def draw_density(figure: Any) -> None:
        ax = density.plot(ax=figure.add_subplot())
        ax.set_xlabel(labels["eruptions"])
        ax.set_title("Old Faithful: density of the eruption times")

    def draw_diagnostics(figure: Any) -> None:
        ax = density.plot_diagnostics(ax=figure.add_subplot())
        ax.set_title(f"Eruption times: {ax.get_title()}")

    def draw_joint(figure: Any) -> None:
        ax = joint.plot(ax=figure.add_subplot())
        ax.set_xlabel(labels["eruptions"])
        ax.set_ylabel(labels["waiting"])
        ax.set_title("Old Faithful: joint density of eruption and waiting times")

    directory = args.output
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as error:
        raise CommandError(f"cannot create {directory}: {error.strerror or error}") from None
    files = [
        ("eruptions_density.csv", lambda h: write_rows(h, ["eruptions"], marginal), "w"),
        ("eruptions_density.png", lambda h: save_plot(h, draw_density), "wb"),
        ("eruptions_diagnostics.png", lambda h: save_plot(h, draw_diagnostics), "wb"),
        ("joint_density.csv", lambda h: write_rows(h, names, joint), "w"),
        ("joint_density.png", lambda h: save_plot(h, draw_joint, size=(7.5, 5.5)), "wb"),
    ]
    outputs = [(os.path.join(directory, name), write, mode) for name, write, mode in files]
    write_all(outputs)

    n = eruptions.size
    print(f"Old Faithful geyser data: {n} eruptions, eruption time and waiting time (minutes)")
    print(f"eruption times: fit of n = {n} values, then estimate with d = 1, K = {marginal_grid}")
    _print_fit("eruptions", density.diagnostics)
    model = joint.density
    factor = model.diagnostics.factors[0]
    print(
        f"joint density: n = {n}, d = 2, series model: {names[1]} given {names[0]} by a factor "
        f"of degree {factor.degree} ({factor.terms} terms) on the {factor.coordinate} "
        f"coordinate, AIC {factor.aic:.1f}; written on a {args.resolution} x "
        f"{args.resolution} mesh"
    )
    for name, fitted in zip(names, model.marginals):
        _print_fit(name, fitted.diagnostics)
    print(f"wrote {len(outputs)} files:")
    for path, _, _ in outputs:
        print(f"  {path}")
    return 0


def _print_fit(name: str, diagnostics: Any) -> None:
    relation = ">" if diagnostics.passed else "not >"
    print(
        f"  {name}: {diagnostics.terms} terms, QZ score {diagnostics.score:.4f} "
        f"{relation} threshold {diagnostics.threshold:.4f}: {diagnostics.outcome}"
    )
