import dataclasses
import math

import numpy as np
import pytest

import ostrel
from ostrel import Settings, _core

# Python field -> field of the core's record, with a value unlike the default.
FIELDS = [
    ("minimum_confidence", "minimumConfidence", 85.0),
    ("starting_partition", "startingPartition", 300),
    ("max_multipliers", "maxLagrange", 40),
    ("initial_multipliers", "initialLagrange", 3),
    ("max_stagnant_additions", "maxStagnantAdditions", 2),
    ("outlier_factor", "outlierFactor", 3.5),
    ("improvement_tolerance", "relativeImprovementTolerance", 0.25),
    ("initial_step_size", "initialStepSize", 0.2),
    ("minimum_step_size", "minimumStepSize", 0.01),
    ("step_size_divisor", "stepSizeDivisor", 2.0),
    ("attempts_per_step_size", "attemptsPerStepSize", 30),
]
FIELD_IDS = [name for name, _, _ in FIELDS]


@pytest.fixture(scope="module")
def bimodal():
    rng = np.random.default_rng(3)
    return np.concatenate([rng.normal(-2.0, 0.5, 400), rng.normal(2.0, 1.0, 600)])


@pytest.mark.parametrize(("name", "core_name", "_"), FIELDS, ids=FIELD_IDS)
def test_defaults_equal_the_core_defaults(name, core_name, _):
    value = getattr(Settings(), name)
    assert value == getattr(_core.Parameters(), core_name)
    assert type(value) is type(getattr(_core.Parameters(), core_name))


def test_step_size_divisor_default_is_exactly_sqrt_2():
    assert Settings().step_size_divisor == math.sqrt(2) == 1.4142135623730951


def test_every_field_is_handed_to_the_core_under_its_own_name():
    settings = Settings(**{name: value for name, _, value in FIELDS})
    parameters = settings._parameters()
    assert {core: getattr(parameters, core) for _, core, _ in FIELDS} == {
        core: value for _, core, value in FIELDS
    }


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        pytest.param({"minimum_confidence": 0.0}, "minimum_confidence must be", id="confidence-0"),
        pytest.param(
            {"minimum_confidence": 100.0},
            "minimum_confidence must be",
            id="confidence-100",
        ),
        pytest.param(
            {"minimum_confidence": math.nan},
            "minimum_confidence must be",
            id="confidence-nan",
        ),
        pytest.param(
            {"starting_partition": 0},
            "starting_partition must be at least 2",
            id="partition-0",
        ),
        pytest.param(
            {"starting_partition": 2**31},
            "starting_partition must be at most",
            id="partition-int32",
        ),
        pytest.param(
            {"max_multipliers": 1},
            "max_multipliers must be between 2 and 1500",
            id="max-multipliers-1",
        ),
        pytest.param(
            {"initial_multipliers": 0},
            "initial_multipliers must be between 1",
            id="initial-0",
        ),
        pytest.param(
            {"initial_multipliers": 5, "max_multipliers": 4},
            r"initial_multipliers must be between 1 and max_multipliers \(4\), got 5",
            id="initial-above-max",
        ),
        pytest.param(
            {"max_stagnant_additions": -1},
            "max_stagnant_additions must be at least 0",
            id="stagnant-negative",
        ),
        pytest.param({"outlier_factor": 0.0}, "outlier_factor must be positive", id="outlier-0"),
        pytest.param(
            {"outlier_factor": math.inf},
            "outlier_factor must be positive and finite",
            id="outlier-inf",
        ),
        pytest.param(
            {"improvement_tolerance": -0.1},
            "improvement_tolerance must be non-negative",
            id="tolerance-negative",
        ),
        pytest.param(
            {"improvement_tolerance": math.nan},
            "improvement_tolerance must be",
            id="tolerance-nan",
        ),
        pytest.param({"initial_step_size": 0.0}, "initial_step_size must be positive", id="step-0"),
        pytest.param(
            {"initial_step_size": math.inf},
            "initial_step_size must be positive and finite",
            id="step-inf",
        ),
        pytest.param(
            {"minimum_step_size": 0.0},
            "minimum_step_size must be positive",
            id="min-step-0",
        ),
        pytest.param(
            {"minimum_step_size": 0.1},
            r"minimum_step_size must be positive and below initial_step_size \(0.1\), got 0.1",
            id="min-step-equal-initial",
        ),
        pytest.param(
            {"step_size_divisor": 1.0},
            "step_size_divisor must be greater than 1",
            id="divisor-1",
        ),
        pytest.param(
            {"step_size_divisor": math.inf},
            "step_size_divisor must be greater than 1 and finite",
            id="divisor-inf",
        ),
        pytest.param(
            {"attempts_per_step_size": 0},
            "attempts_per_step_size must be between 1 and 100000",
            id="attempts-0",
        ),
    ],
)
def test_values_out_of_range_are_refused(arguments, message):
    with pytest.raises(ValueError, match=message):
        Settings(**arguments)


@pytest.mark.parametrize(
    ("name", "value", "expected"),
    [
        pytest.param("starting_partition", 10.0, "an int", id="int-given-float"),
        pytest.param("max_multipliers", True, "an int", id="int-given-bool"),
        pytest.param("attempts_per_step_size", "100", "an int", id="int-given-str"),
        pytest.param("minimum_confidence", "70", "a real number", id="float-given-str"),
        pytest.param("outlier_factor", None, "a real number", id="float-given-none"),
        pytest.param("initial_step_size", False, "a real number", id="float-given-bool"),
        pytest.param("improvement_tolerance", 1j, "a real number", id="float-given-complex"),
    ],
)
def test_values_of_the_wrong_type_are_refused(name, value, expected):
    with pytest.raises(TypeError, match=f"{name} must be {expected}"):
        Settings(**{name: value})


def test_numpy_and_int_values_are_stored_as_plain_numbers():
    settings = Settings(
        minimum_confidence=80, starting_partition=np.int64(500), outlier_factor=np.float32(3.5)
    )
    plain = Settings(minimum_confidence=80.0, starting_partition=500, outlier_factor=3.5)
    assert type(settings.minimum_confidence) is float
    assert type(settings.starting_partition) is int
    assert type(settings.outlier_factor) is float
    assert settings == plain
    assert hash(settings) == hash(plain)


def test_settings_are_frozen_keyword_only_and_revalidated_on_replace():
    settings = Settings()
    with pytest.raises(dataclasses.FrozenInstanceError):
        settings.max_multipliers = 3
    with pytest.raises(TypeError):
        Settings(70.0)
    assert dataclasses.replace(settings, max_multipliers=3).max_multipliers == 3
    with pytest.raises(ValueError, match="max_multipliers"):
        dataclasses.replace(settings, max_multipliers=1)


def test_max_multipliers_caps_the_fit(bimodal):
    # Two well separated modes need far more than two Chebyshev terms.
    assert ostrel.fit(bimodal).diagnostics.terms > 2
    with pytest.warns(ostrel.FitWarning, match="multiplier limit"):
        capped = ostrel.fit(bimodal, Settings(max_multipliers=2))
    assert len(capped.multipliers) <= 2
    assert capped.diagnostics.outcome == "multiplier limit"


@pytest.mark.parametrize(
    ("confidence", "threshold"),
    [
        # Scores of the QZ reference distribution at cumulative probability
        # 0.70 and 0.50, interpolated between its neighbouring rows.
        pytest.param(70.0, -0.5463, id="default-70"),
        pytest.param(50.0, -0.7755, id="50"),
    ],
)
def test_minimum_confidence_sets_the_threshold(bimodal, confidence, threshold):
    density = ostrel.fit(bimodal, Settings(minimum_confidence=confidence), method="refit")
    assert density.diagnostics.threshold == pytest.approx(threshold, abs=2e-4)


def test_outlier_factor_moves_the_fence(bimodal):
    assert ostrel.fit(bimodal).diagnostics.values_dropped == 0
    with pytest.warns(ostrel.FitWarning, match="outlier fence dropped"):
        # The direct fit's fence stands at three times outlier_factor.
        narrow = ostrel.fit(bimodal, Settings(outlier_factor=0.1))
    assert narrow.diagnostics.values_dropped > 0
    assert narrow.diagnostics.values_kept + narrow.diagnostics.values_dropped == bimodal.size
    lower, upper = narrow.support
    assert lower > bimodal.min() or upper < bimodal.max()
