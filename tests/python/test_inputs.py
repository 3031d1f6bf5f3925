"""Arrays, lists, Series and DataFrames are accepted and refused alike."""

import datetime

import numpy as np
import pytest

import ostrel

pd = pytest.importorskip("pandas")

VALUES = np.random.default_rng(12).normal(size=60)

REFUSED = {
    "booleans": (lambda: np.arange(60) % 2 == 0, "booleans"),
    "datetimes": (lambda: np.datetime64("2024-01-01") + np.arange(60), "datetimes"),
    "timedeltas": (lambda: np.arange(60).astype("timedelta64[s]"), "timedeltas"),
    "complex": (lambda: VALUES + 1j, "complex numbers"),
    "strings": (lambda: np.array([f"{v:.3f}" for v in VALUES]), "strings"),
    "object-strings": (lambda: np.array(list(VALUES[:59]) + ["7"], dtype=object), "strings"),
    "object-dates": (lambda: np.array([datetime.date(2024, 1, 1 + i % 28) for i in range(60)],
                                      dtype=object), "date values"),
}

CONTAINERS = {
    "array": lambda values: values,
    "list": lambda values: list(values),
    "series": lambda values: pd.Series(values, name="when"),
}


@pytest.mark.parametrize("container", list(CONTAINERS))
@pytest.mark.parametrize("kind", list(REFUSED))
def test_fit_refuses_values_that_are_not_real_numbers(kind, container):
    make, holds = REFUSED[kind]
    data = CONTAINERS[container](make())
    named = "sample 'when'" if container == "series" else "sample"
    with pytest.raises(TypeError, match=f"{named} must hold real numbers, got {holds}"):
        ostrel.fit(data)


@pytest.mark.parametrize("kind", list(REFUSED) + ["category", "nullable-boolean"])
def test_estimate_names_the_refused_dataframe_column(kind):
    if kind == "category":
        column, holds = pd.Categorical(["a", "b", "c"] * 20), "categories"
    elif kind == "nullable-boolean":
        column, holds = pd.array([True, False] * 30, dtype="boolean"), "booleans"
    else:
        make, holds = REFUSED[kind]
        column = make()
    frame = pd.DataFrame({"x": VALUES, "when": column})
    with pytest.raises(TypeError, match=f"data column 'when' must hold real numbers, got {holds}"):
        ostrel.estimate(frame, grid=3)


def test_numeric_containers_give_the_same_fit():
    reference = ostrel.fit(VALUES)
    frame = pd.DataFrame({"x": VALUES})
    for data in (
        list(VALUES),
        np.array(list(VALUES), dtype=object),
        pd.Series(VALUES, name="x"),
        pd.Series(VALUES).astype("Float64"),
        frame["x"],
    ):
        again = ostrel.fit(data)
        assert np.array_equal(again.multipliers, reference.multipliers)
    assert ostrel.fit(frame["x"]).name == "x" and reference.name is None
    integers = np.round(VALUES * 100).astype(np.int64)
    assert np.array_equal(ostrel.fit(pd.Series(integers).astype("Int64")).multipliers,
                          ostrel.fit(integers.astype(float)).multipliers)


def test_missing_values_are_reported_as_not_finite():
    series = pd.Series(VALUES).astype("Float64")
    series[7] = pd.NA
    with pytest.raises(ValueError, match="sample must be finite, found nan at index 7"):
        ostrel.fit(series)


@pytest.mark.parametrize(
    "make, names",
    [
        pytest.param(lambda s: ostrel.estimate(s, grid=4).names, ["eruptions"], id="estimate"),
        pytest.param(lambda s: [m.name for m in ostrel.estimate(s, grid=4).marginals],
                     ["eruptions"], id="estimate-marginal"),
        pytest.param(lambda s: [ostrel.fit(s).name], ["eruptions"], id="fit"),
        pytest.param(lambda s: [ostrel.fit(s, method="search").name], ["eruptions"],
                     id="fit-search"),
        pytest.param(lambda s: ostrel.estimate(s.rename(None), grid=4).names, ["x0"],
                     id="unnamed"),
        pytest.param(lambda s: [m.name for m in ostrel.fit(
            pd.DataFrame({"a": s, "b": s + s.to_numpy()[::-1]}), model="binned", bins=2
        ).marginals], ["a", "b"], id="binned-marginals"),
    ],
)
def test_a_named_series_keeps_its_name(make, names):
    sample = pd.Series(np.random.default_rng(4).normal(size=200), name="eruptions")
    assert make(sample) == names
