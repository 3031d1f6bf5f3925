"""Shared test setup: plots render off-screen and never outlive their test."""

import matplotlib
import pytest

# Chosen before pyplot is imported anywhere, so no test needs a display.
matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402


@pytest.fixture(autouse=True)
def _close_figures():
    # Open figures accumulate across tests and matplotlib warns after 20.
    yield
    plt.close("all")
