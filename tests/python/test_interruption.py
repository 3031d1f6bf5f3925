"""Ctrl-C stops every long computation promptly and leaves its outputs alone.

Each run below would take from half a minute to hours; a real SIGINT is sent
to this process shortly after it starts, by a separate process, since
``_getpdf`` keeps the interpreter lock and no Python thread could run then.
"""

import contextlib
import os
import signal
import subprocess
import time

import numpy as np
import pytest

import _ostrel
import ostrel
from ostrel import Settings

DELAY = 0.5  # seconds from the start of a run to the signal
PROMPT = 1.5  # seconds within which the KeyboardInterrupt must arrive after it

SENTINEL = -7.25

# Hard to pass and a long first sweep: about 1.4 million trials before the
# search may even add a multiplier, hours of work.
ENDLESS = Settings(minimum_confidence=99.9, attempts_per_step_size=100_000)


@contextlib.contextmanager
def sigint_after(seconds):
    """Send SIGINT to this process `seconds` after entering; yields the start time."""
    # A process started in the background may inherit SIGINT ignored.
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    killer = subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])
    start = time.monotonic()
    try:
        yield start
    finally:
        if killer.poll() is None:
            killer.kill()
        killer.wait()
        signal.signal(signal.SIGINT, handler)


def _interrupted(run):
    """Seconds between the signal and the KeyboardInterrupt that `run` raises."""
    with sigint_after(DELAY) as start:
        with pytest.raises(KeyboardInterrupt):
            run()
        return time.monotonic() - start - DELAY


@pytest.fixture(scope="module")
def bimodal():
    rng = np.random.default_rng(11)
    return np.concatenate([rng.normal(-3.0, 1.0, 600), rng.normal(4.0, 0.5, 400)])


@pytest.mark.parametrize("columns", [1, 2], ids=["one-column", "two-columns-on-threads"])
def test_getpdf_stops_within_a_long_fit_and_writes_nothing(columns):
    # One fit of a million lognormal values takes several seconds; two
    # columns are fitted on worker threads, which the calling thread stops.
    samples = np.random.default_rng(5).lognormal(size=(1_000_000, columns))
    coordinates = np.full(5 * columns + 1, SENTINEL)
    joint = np.full(5**columns + 1, SENTINEL)
    late = _interrupted(
        lambda: _ostrel._getpdf(samples, 5, 0, coordinates[:-1], joint[:-1])
    )
    assert late < PROMPT
    assert np.all(coordinates == SENTINEL) and np.all(joint == SENTINEL)


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda data: ostrel.fit(data, ENDLESS, method="refit"), id="fit"),
        # One marginal pass, so only polling inside the pass can stop it.
        pytest.param(lambda data: ostrel.estimate(data, grid=5, settings=ENDLESS), id="estimate"),
        pytest.param(
            lambda data: ostrel.estimate(
                np.column_stack([data, data[::-1]]), grid=4, settings=ENDLESS
            ),
            id="estimate-2d",
        ),
    ],
)
def test_package_runs_stop_promptly(bimodal, run):
    assert _interrupted(lambda: run(bimodal)) < PROMPT


def test_interrupted_run_leaves_the_next_identical(bimodal):
    # Polling reads a clock and never the arithmetic: an interruption leaves
    # nothing behind that could change a later fit.
    before = ostrel.fit(bimodal)
    _interrupted(lambda: ostrel.fit(bimodal, ENDLESS, method="refit"))
    after = ostrel.fit(bimodal)
    np.testing.assert_array_equal(before.multipliers, after.multipliers)
    assert before.diagnostics == after.diagnostics
