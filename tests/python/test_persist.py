"""Pickling, copying, saving and loading densities: exact round trips, damaged files refused."""

import copy
import json
import pickle

import numpy as np
import pytest

import ostrel
from ostrel import Settings

POINTS = np.linspace(-1.0, 12.0, 97)
PROBABILITIES = np.linspace(0.0, 1.0, 41)


@pytest.fixture(scope="module")
def density():
    # A search fit, whose file holds its plot intervals too.
    pd = pytest.importorskip("pandas")
    sample = np.random.default_rng(8).gamma(2.0, 1.5, 400)
    return ostrel.fit(pd.Series(sample, name="rain"), Settings(minimum_confidence=60.0),
                      method="search", bounds=(0.0, None))


@pytest.fixture(scope="module", params=["refit", "fast-warped"])
def likelihood_density(request):
    # Likelihood fits: the series alone, and on the warped axis of heavy tails.
    rng = np.random.default_rng(12)
    if request.param == "refit":
        return ostrel.fit(rng.gamma(2.0, 1.5, 400), bounds=(0.0, None))
    density = ostrel.fit(rng.standard_cauchy(500), method="fast")
    assert density.diagnostics.warped
    return density


@pytest.fixture(scope="module", params=[2, 3], ids=["d2", "d3"])
def grid(request):
    data = np.random.default_rng(9).normal(size=(200, request.param))
    return ostrel.estimate(data, grid=4)


def _save_load(obj, tmp_path):
    path = tmp_path / "saved.json"
    obj.save(path)
    return ostrel.load(path)


ROUND_TRIPS = {
    "pickle": lambda obj, tmp_path: pickle.loads(pickle.dumps(obj)),
    "deepcopy": lambda obj, tmp_path: copy.deepcopy(obj),
    "save-load": _save_load,
}


@pytest.mark.parametrize("trip", list(ROUND_TRIPS))
def test_density_round_trips_bit_for_bit(density, trip, tmp_path):
    again = ROUND_TRIPS[trip](density, tmp_path)
    assert type(again) is ostrel.Density
    for method in ("pdf", "logpdf", "cdf", "sf"):
        assert np.array_equal(getattr(again, method)(POINTS), getattr(density, method)(POINTS))
    assert np.array_equal(again.ppf(PROBABILITIES), density.ppf(PROBABILITIES))
    assert np.array_equal(again.rvs(50, random_state=3), density.rvs(50, random_state=3))
    assert np.array_equal(again.multipliers, density.multipliers)
    assert np.array_equal(again.sample, density.sample) and not again.sample.flags.writeable
    assert (again.support, again.diagnostics, again.settings) == (
        density.support, density.diagnostics, density.settings)
    assert (again.name, again.bounds) == ("rain", (0.0, None))
    assert again.mean() == density.mean() and again.entropy() == density.entropy()


@pytest.mark.parametrize("trip", list(ROUND_TRIPS))
def test_likelihood_fits_round_trip_bit_for_bit(likelihood_density, trip, tmp_path):
    density = likelihood_density
    again = ROUND_TRIPS[trip](density, tmp_path)
    lower, upper = density.support
    points = np.linspace(lower, upper, 41)
    for method in ("pdf", "logpdf", "cdf"):
        assert np.array_equal(getattr(again, method)(points), getattr(density, method)(points))
    assert np.array_equal(again.ppf(PROBABILITIES), density.ppf(PROBABILITIES))
    assert np.array_equal(again.multipliers, density.multipliers)
    assert (again.support, again.diagnostics) == (density.support, density.diagnostics)


@pytest.mark.parametrize("trip", list(ROUND_TRIPS))
def test_grid_estimate_round_trips_bit_for_bit(grid, trip, tmp_path):
    again = ROUND_TRIPS[trip](grid, tmp_path)
    assert type(again) is type(grid)
    assert np.array_equal(again.density, grid.density)
    assert all(np.array_equal(a, b) for a, b in zip(again.coordinates, grid.coordinates))
    if grid.bin_centres is None:
        assert again.bin_centres is None
    else:
        assert all(np.array_equal(a, b) for a, b in zip(again.bin_centres, grid.bin_centres))
    assert np.array_equal(again.data, grid.data) and not again.data.flags.writeable
    assert (again.names, again.settings) == (grid.names, grid.settings)


def test_saved_file_is_documented_json_with_exact_numbers(density, tmp_path):
    path = tmp_path / "d.json"
    density.save(path)
    document = json.loads(path.read_text(encoding="utf-8"))
    assert (document["format"], document["version"], document["kind"]) == ("ostrel", 1, "Density")
    assert document["ostrel_version"] == ostrel.__version__
    fit = document["content"]["fit"]
    assert float.fromhex(fit["right_boundary"]) == density.support[1]
    assert fit["left_boundary"] == "0x0.0p+0"
    assert [float.fromhex(v) for v in fit["multipliers"]] == list(density.multipliers)
    # Saving what was loaded writes the same bytes.
    again = tmp_path / "again.json"
    ostrel.load(path).save(again)
    assert again.read_bytes() == path.read_bytes()


def _edit(document, change):
    edited = copy.deepcopy(document)
    change(edited)
    return json.dumps(edited)


def _set(path, value):
    def change(document):
        target = document
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value

    return change


def _delete(path):
    def change(document):
        target = document
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]

    return change


DAMAGES = [
    ("truncated", lambda d, text: text[: len(text) // 2], "not JSON"),
    ("not-json", lambda d, text: "rain,1\n", "not JSON"),
    ("foreign-json", lambda d, text: '{"a": 1}', "not an ostrel save file"),
    ("newer-version", lambda d, text: _edit(d, _set(["version"], 2)), "newer ostrel"),
    ("unknown-kind", lambda d, text: _edit(d, _set(["kind"], "Histogram")), "'kind'"),
    ("extra-header", lambda d, text: _edit(d, _set(["extra"], 1)), "unknown entries extra"),
    ("missing-sample", lambda d, text: _edit(d, _delete(["content", "sample"])), "lacks sample"),
    ("sample-unordered", lambda d, text: _edit(d, lambda e: e["content"]["sample"].reverse()),
     "'sample' must be in ascending order"),
    ("sample-short", lambda d, text: _edit(d, _set(["content", "sample"], ["0x1p+0"] * 3)),
     "at least 5"),
    ("nan-in-sample", lambda d, text: _edit(d, _set(["content", "sample", 0], "nan")),
     "must be finite"),
    ("decimal-number", lambda d, text: _edit(d, _set(["content", "fit", "threshold"], -0.5)),
     "hexadecimal"),
    ("garbled-number", lambda d, text: _edit(d, _set(["content", "fit", "multipliers", 0], "0xzz")),
     "not a number"),
    ("steps-cut", lambda d, text: _edit(d, lambda e: e["content"]["fit"]["plot_steps"].pop()),
     "plotSteps must add up"),
    ("boundaries-swapped", lambda d, text: _edit(
        d, _set(["content", "fit", "left_boundary"], "0x1.0p+10")), "ascending"),
    ("missing-fit-field", lambda d, text: _edit(d, _delete(["content", "fit", "outcome"])),
     "outcome is missing"),
    ("unknown-outcome", lambda d, text: _edit(d, _set(["content", "fit", "outcome"], "great")),
     "not known"),
    ("count-mismatch", lambda d, text: _edit(d, _set(["content", "fit", "values_kept"], 7)),
     "counts 7 values"),
    ("bad-setting", lambda d, text: _edit(
        d, _set(["content", "settings", "minimum_confidence"], (150.0).hex())),
     "minimum_confidence must be"),
    ("bool-count", lambda d, text: _edit(
        d, _set(["content", "settings", "max_multipliers"], True)), "must be an integer"),
    ("bounds-cut-support", lambda d, text: _edit(
        d, _set(["content", "bounds", 0], (1.0).hex())), "do not contain the support"),
]


@pytest.mark.parametrize("damage", [d[1:] for d in DAMAGES], ids=[d[0] for d in DAMAGES])
def test_damaged_or_foreign_files_are_refused(density, tmp_path, damage):
    damaged, message = damage
    path = tmp_path / "d.json"
    density.save(path)
    text = path.read_text(encoding="utf-8")
    path.write_text(damaged(json.loads(text), text), encoding="utf-8")
    with pytest.raises(ValueError, match=message):
        ostrel.load(path)


def test_grid_file_checks_shapes(grid, tmp_path):
    path = tmp_path / "g.json"
    grid.save(path)
    document = json.loads(path.read_text(encoding="utf-8"))
    assert document["kind"] == "GridEstimate"
    document["content"]["density"].pop()
    path.write_text(json.dumps(document), encoding="utf-8")
    cells = grid.density.size
    with pytest.raises(ValueError, match=f"'density' must hold {cells} numbers, got {cells - 1}"):
        ostrel.load(path)


def test_a_failed_save_leaves_no_file(density, tmp_path):
    with pytest.raises(OSError):
        density.save(tmp_path / "missing-directory" / "d.json")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("symmetric", [False, True], ids=["ordered", "symmetric"])
def test_joint_model_saves_and_loads_bit_for_bit(symmetric, tmp_path):
    rng = np.random.default_rng(10)
    x = rng.normal(size=300)
    model = ostrel.fit(np.column_stack([x, 0.6 * x + rng.normal(size=300)]), symmetric=symmetric)
    again = _save_load(model, tmp_path)
    assert type(again) is ostrel.JointDensity
    points = np.column_stack([np.linspace(-2, 2, 9), np.linspace(-1.5, 2.5, 9)])
    assert np.array_equal(again.pdf(points), model.pdf(points))
    assert np.array_equal(again.rvs(20, random_state=4), model.rvs(20, random_state=4))
    assert (again.names, again.bins, again.symmetric, again.method, again.settings) == (
        model.names, model.bins, model.symmetric, model.method, model.settings)


def test_a_damaged_joint_model_file_is_refused(tmp_path):
    data = np.random.default_rng(11).normal(size=(60, 2))
    path = tmp_path / "m.json"
    ostrel.fit(data).save(path)
    document = json.loads(path.read_text(encoding="utf-8"))
    document["content"]["data"][3].pop()
    path.write_text(json.dumps(document), encoding="utf-8")
    with pytest.raises(ValueError, match=r"field 'data\[3\]' must hold 2 numbers, got 1"):
        ostrel.load(path)
