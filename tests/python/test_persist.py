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


@pytest.fixture(scope="module", params=["direct-warped", "refit", "fast-warped"])
def likelihood_density(request):
    # Likelihood fits: the series alone, and on the warped axis of heavy tails.
    rng = np.random.default_rng(12)
    if request.param == "refit":
        return ostrel.fit(rng.gamma(2.0, 1.5, 400), bounds=(0.0, None), method="refit")
    if request.param == "direct-warped":
        density = ostrel.fit(rng.standard_t(2, 3000))
        assert density.diagnostics.warped and density.diagnostics.method == "direct"
        return density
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
    assert (document["format"], document["version"], document["kind"]) == ("ostrel", 3, "Density")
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
    ("newer-version", lambda d, text: _edit(d, _set(["version"], 6)), "newer ostrel"),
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


# Small samples, so that some cells fall back to coarser fits and the stored
# cell tables are not all alike.
JOINT_MODELS = {
    "d2": lambda x, rng: ostrel.fit(
        np.column_stack([x, 0.6 * x + rng.normal(size=x.size)]), bins=35, model="binned"),
    "d3": lambda x, rng: ostrel.fit(
        np.column_stack([x, 0.6 * x + rng.normal(size=x.size), rng.gamma(2.0, 1.0, x.size)]),
        bins=4, model="binned"),
    "symmetric": lambda x, rng: ostrel.fit(
        np.column_stack([x, 0.6 * x + rng.normal(size=x.size)]), bins=35, symmetric=True, model="binned"),
}


@pytest.fixture(scope="module", params=list(JOINT_MODELS))
def joint(request):
    rng = np.random.default_rng(10)
    return JOINT_MODELS[request.param](rng.normal(size=200), rng)


@pytest.fixture
def no_fitting(monkeypatch):
    # Every way a joint model gets fitted fails the test from here on.
    from ostrel import _core
    from ostrel.joint import fitting as _fitting

    def refuse(*args, **kwargs):
        raise AssertionError("a fit ran while loading")

    class Unfittable(_core.JointModel):
        def __init__(self, *args, **kwargs):
            refuse()

    monkeypatch.setattr(_fitting, "_fit_models", refuse)
    monkeypatch.setattr(_core, "JointModel", Unfittable)
    monkeypatch.setattr(_core, "fit_outcome", refuse)


@pytest.mark.parametrize("trip", list(ROUND_TRIPS))
def test_joint_model_round_trips_bit_for_bit_without_fitting(joint, no_fitting, trip, tmp_path):
    again = ROUND_TRIPS[trip](joint, tmp_path)
    assert type(again) is ostrel.JointDensity
    d = joint.dims
    points = np.random.default_rng(1).normal(size=(40, d)) * 1.5
    assert np.array_equal(again.pdf(points), joint.pdf(points))
    assert np.array_equal(again.logpdf(points), joint.logpdf(points))
    assert np.array_equal(again.rvs(25, random_state=4), joint.rvs(25, random_state=4))
    axes, values = joint.evaluate(6)
    again_axes, again_values = again.evaluate(6)
    assert np.array_equal(again_values, values)
    assert all(np.array_equal(a, b) for a, b in zip(again_axes, axes))
    assert again.diagnostics == joint.diagnostics and joint.diagnostics.fell_back > 0
    assert all(np.array_equal(a, b) for a, b in zip(again.bin_edges, joint.bin_edges))
    assert np.array_equal(again.data, joint.data) and not again.data.flags.writeable
    assert (again.names, again.bins, again.symmetric, again.method, again.settings) == (
        joint.names, joint.bins, joint.symmetric, joint.method, joint.settings)
    for mine, theirs in zip(again.marginals, joint.marginals):
        assert np.array_equal(mine.pdf(POINTS), theirs.pdf(POINTS))
    if not joint.symmetric:
        given = points[0, :-1]
        y = np.linspace(-3.0, 3.0, 13)
        ours, theirs = again.conditional(given), joint.conditional(given)
        assert np.array_equal(ours.weights, theirs.weights)
        assert np.array_equal(ours.pdf(y), theirs.pdf(y))
        assert np.array_equal(ours.rvs(5, random_state=2), theirs.rvs(5, random_state=2))


def test_saved_joint_model_resaves_to_the_same_bytes(joint, tmp_path):
    path, again = tmp_path / "m.json", tmp_path / "again.json"
    joint.save(path)
    ostrel.load(path).save(again)
    assert again.read_bytes() == path.read_bytes()


@pytest.mark.parametrize("version", [1, 2])
def test_older_joint_model_files_still_load(joint, tmp_path, version):
    # Files before version 3 hold binned models only and do not say so;
    # those of version 1 hold only observations and settings, and are fitted
    # again.
    path = tmp_path / "old.json"
    joint.save(path)
    document = json.loads(path.read_text(encoding="utf-8"))
    document["version"] = version
    del document["content"]["model"]
    if version == 1:
        del document["content"]["models"]
    path.write_text(json.dumps(document), encoding="utf-8")
    again = ostrel.load(path)
    assert again.model == "binned"
    points = joint.rvs(15, random_state=6)
    assert np.array_equal(again.pdf(points), joint.pdf(points))


def _models(change):
    return lambda document: change(document["content"]["models"][0])


JOINT_DAMAGES = [
    ("data-row-cut", lambda d: d["content"]["data"][3].pop(),
     r"field 'data\[3\]' must hold 2 numbers, got 1"),
    ("models-missing", lambda d: d["content"].pop("models"), "lacks models"),
    ("models-extra", lambda d: d["content"]["models"].append(d["content"]["models"][0]),
     "must hold 1 fitted order"),
    ("fit-dropped", _models(lambda m: m["fits"].pop()), "every fit needs"),
    ("fit-field-damaged", _models(lambda m: m["fits"][1]["multipliers"].clear()),
     r"models\[0\]\.fits\[1\]"),
    ("cell-fit-out-of-range", _models(lambda m: m["cell_fit"][0].__setitem__(0, 999)),
     "impossible fit"),
    ("cell-fit-of-other-variable", _models(lambda m: m["cell_fit"][0].__setitem__(0, 0)),
     "impossible fit"),
    ("cell-table-short", _models(lambda m: m["cell_level"][0].pop()), "needs 5 cells"),
    ("cell-status-unknown", _models(lambda m: m["cell_status"][0].__setitem__(0, "great")),
     "not a cell status"),
    ("cell-rows-negative", _models(lambda m: m["cell_rows"][0].__setitem__(0, -1)),
     "must lie in"),
    ("edges-cut", _models(lambda m: m["bin_edges"][1].pop()), "must hold 6 numbers"),
    ("edges-unordered", _models(lambda m: m["bin_edges"][0].reverse()), "ascending"),
    ("fit-cell-out-of-range", _models(lambda m: m["fit_cell"].__setitem__(-1, 5)),
     "impossible variable"),
    ("bins-disagree", lambda d: d["content"].__setitem__("bins", 4), "must hold 5 numbers"),
]


@pytest.mark.parametrize(
    "damage", [d[1:] for d in JOINT_DAMAGES], ids=[d[0] for d in JOINT_DAMAGES]
)
def test_a_damaged_joint_model_file_is_refused(tmp_path, damage):
    change, message = damage
    data = np.random.default_rng(11).normal(size=(60, 2))
    path = tmp_path / "m.json"
    model = ostrel.fit(data, bins=5, model="binned")
    assert model.diagnostics.fell_back < 5
    model.save(path)
    document = json.loads(path.read_text(encoding="utf-8"))
    change(document)
    path.write_text(json.dumps(document), encoding="utf-8")
    with pytest.raises(ValueError, match=message):
        ostrel.load(path)


# -- saved without the observations ---------------------------------------------


def _outlying_density():
    # A search fit whose fence drops a value: its diagnostics name the
    # dropped range, which the file must keep without the sample.
    sample = np.append(np.random.default_rng(14).normal(size=300), 40.0)
    with pytest.warns(ostrel.FitWarning, match="dropped 1"):
        return ostrel.fit(sample, method="search")


WITHOUT_DATA = {
    "density-bounded": lambda: ostrel.fit(
        np.random.default_rng(8).gamma(2.0, 1.5, 400), bounds=(0.0, None)),
    "density-dropped": _outlying_density,
    "series": lambda: ostrel.fit(np.random.default_rng(5).normal(size=(300, 3)).cumsum(axis=1)),
    "binned": lambda: ostrel.fit(np.random.default_rng(6).normal(size=(300, 2)), model="binned",
                                 bins=4),
    "grid": lambda: ostrel.estimate(np.random.default_rng(7).normal(size=(200, 2)), grid=4),
    "density-weighted": lambda: ostrel.fit(
        np.random.default_rng(9).normal(size=400), weights=np.linspace(0.1, 2.0, 400)),
    "series-weighted": lambda: ostrel.fit(
        np.random.default_rng(10).normal(size=(300, 2)).cumsum(axis=1),
        weights=np.linspace(0.1, 2.0, 300)),
}


@pytest.mark.parametrize("name", ["density-weighted", "series-weighted"])
def test_a_weighted_fit_saved_without_its_data_keeps_its_effective_size(name, tmp_path):
    kept = WITHOUT_DATA[name]()
    path = tmp_path / "lean.json"
    kept.save(path, include_data=False)
    lean = ostrel.load(path)
    densities = [(kept, lean)] if isinstance(kept, ostrel.Density) else list(
        zip(kept.marginals, lean.marginals))
    for weighted, loaded in densities:
        assert weighted.effective_size < 0.9 * weighted.diagnostics.values_kept
        assert loaded.effective_size == weighted.effective_size
    # The weights are per row, so they went with the rows.
    for model in [lean] + [loaded for _, loaded in densities]:
        with pytest.raises(ValueError, match="include_data=False, so each row's weight is not"):
            model.weights


def _same_numbers(kept, lean):
    """What both give, bit for bit: evaluation, draws, mesh, diagnostics, summary."""
    if isinstance(kept, ostrel.GridEstimate):
        assert np.array_equal(lean.density, kept.density)
        assert np.array_equal(lean.to_rows(), kept.to_rows())
        return
    rng = np.random.default_rng(1)
    if isinstance(kept, ostrel.Density):
        points = np.linspace(*kept.support, 41)
        assert np.array_equal(lean.cdf(points), kept.cdf(points))
        assert np.array_equal(lean.ppf(PROBABILITIES), kept.ppf(PROBABILITIES))
        assert lean.mean() == kept.mean()
    else:
        points = rng.normal(size=(30, kept.dims))
        axes, values = kept.evaluate(5)
        lean_axes, lean_values = lean.evaluate(5)
        assert np.array_equal(lean_values, values)
        assert all(np.array_equal(a, b) for a, b in zip(lean_axes, axes))
        given = points[0, :-1]
        assert np.array_equal(lean.conditional(given).pdf(points[:, -1]),
                              kept.conditional(given).pdf(points[:, -1]))
        assert [m.diagnostics for m in lean.marginals] == [m.diagnostics for m in kept.marginals]
    assert np.array_equal(lean.pdf(points), kept.pdf(points))
    assert np.array_equal(lean.logpdf(points), kept.logpdf(points))
    assert np.array_equal(lean.rvs(20, random_state=3), kept.rvs(20, random_state=3))
    assert repr(lean) == repr(kept)


@pytest.mark.parametrize("make", list(WITHOUT_DATA.values()), ids=list(WITHOUT_DATA))
def test_a_model_saved_without_its_data_gives_the_same_numbers(make, tmp_path):
    kept = make()
    full, lean_path = tmp_path / "full.json", tmp_path / "lean.json"
    kept.save(full)
    kept.save(lean_path, include_data=False)
    document = json.loads(lean_path.read_text(encoding="utf-8"))
    observations = "sample" if isinstance(kept, ostrel.Density) else "data"
    # A series model's factors carry their fit reports, which need version 5.
    series = getattr(kept, "model", None) == "series"
    assert document["version"] == (5 if series else 4)
    assert document["content"][observations] is None
    assert json.loads(full.read_text(encoding="utf-8"))["version"] == (5 if series else 3)
    assert lean_path.stat().st_size < full.stat().st_size
    lean = ostrel.load(lean_path)
    assert not lean.has_data and kept.has_data
    _same_numbers(kept, lean)
    if not isinstance(kept, ostrel.GridEstimate):
        # As a file with the data keeps them (a loaded series model keeps no AICs).
        assert lean.diagnostics == ostrel.load(full).diagnostics
    for copied in (pickle.loads(pickle.dumps(lean)), copy.deepcopy(lean)):
        _same_numbers(kept, copied)
    # Saved again, with or without asking for data, it writes the same bytes.
    again = tmp_path / "again.json"
    lean.save(again, include_data=True)
    assert again.read_bytes() == lean_path.read_bytes()
    with pytest.raises(ValueError, match=r"saved with include_data=False, so its (sample|data) "):
        getattr(lean, observations)
    with pytest.raises(TypeError, match="include_data must be True or False"):
        kept.save(again, include_data="no")


@pytest.mark.parametrize(
    "make, draw",
    [
        pytest.param(WITHOUT_DATA["density-bounded"], lambda m, ax: m.plot(ax=ax), id="density"),
        pytest.param(WITHOUT_DATA["density-bounded"], lambda m, ax: m.plot_diagnostics(ax=ax),
                     id="diagnostics"),
        pytest.param(WITHOUT_DATA["binned"], lambda m, ax: m.plot(ax=ax), id="joint"),
        pytest.param(WITHOUT_DATA["series"], lambda m, ax: m.plot(), id="corner"),
        pytest.param(WITHOUT_DATA["grid"], lambda m, ax: m.plot(ax=ax), id="grid"),
    ],
)
def test_plots_of_a_model_without_data_say_so_or_draw_the_model_alone(make, draw, tmp_path):
    plt = pytest.importorskip("matplotlib.pyplot")
    path = tmp_path / "lean.json"
    make().save(path, include_data=False)
    lean = ostrel.load(path)
    fig, ax = plt.subplots()
    try:
        with pytest.raises(ValueError, match="include_data=False"):
            draw(lean, ax)
        if isinstance(lean, ostrel.Density):
            lean.plot(ax=ax, hist=False)
        elif not hasattr(lean, "plot_diagnostics"):
            lean.plot(ax=None if lean.names[2:] else ax, points=False)
    finally:
        plt.close("all")


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda c: c["summary"].update(rows=7), "counts 301 values, but the sample holds 7"),
        (lambda c: c["summary"].update(lowest=c["summary"]["highest"][:0]),
         "'summary.lowest' must hold 1 numbers"),
        (lambda c: c["summary"]["dropped_ranges"].__setitem__(0, ["0x1.0p+10", "0x1.0p+11"]),
         "summary.dropped_ranges\\[0\\]' must be ascending and within"),
        (lambda c: c.pop("summary"), "lacks summary"),
        (lambda c: c["summary"].update(effective_size=["-0x1.0p+0"]),
         "'summary.effective_size' must hold positive numbers"),
        (lambda c: c["summary"].update(effective_size=[]),
         "'summary.effective_size' must hold 1 numbers"),
    ],
    ids=["rows", "lowest", "dropped-range", "no-summary", "effective-size", "effective-sizes"],
)
def test_a_damaged_summary_is_refused(edit, message, tmp_path):
    path = tmp_path / "lean.json"
    _outlying_density().save(path, include_data=False)
    document = json.loads(path.read_text(encoding="utf-8"))
    edit(document["content"])
    path.write_text(json.dumps(document), encoding="utf-8")
    with pytest.raises(ValueError, match=message):
        ostrel.load(path)


def test_a_version_3_file_may_not_leave_its_data_out(density, tmp_path):
    path = tmp_path / "lean.json"
    density.save(path, include_data=False)
    document = json.loads(path.read_text(encoding="utf-8"))
    document["version"] = 3
    path.write_text(json.dumps(document), encoding="utf-8")
    with pytest.raises(ValueError, match="unknown entries summary"):
        ostrel.load(path)
