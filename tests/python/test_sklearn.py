"""The scikit-learn estimator: model selection, pipelines, sampling and scikit-learn's own checks."""

import doctest
import inspect
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

# expected_failed_checks of parametrize_with_checks came with 1.6.
pytest.importorskip("sklearn", minversion="1.6")

from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import ostrel  # noqa: E402
from ostrel.datasets import faithful  # noqa: E402
from ostrel.sklearn import DensityEstimator  # noqa: E402

FAITHFUL = pd.DataFrame(faithful())
FOLDS = KFold(5, shuffle=True, random_state=0)


def _weights_supported():
    return "weights" in inspect.signature(ostrel.fit).parameters


# The checks that pass weights fail by design while ostrel.fit takes none.
_WEIGHT_CHECKS = [
    "check_sample_weights_pandas_series",
    "check_sample_weights_not_an_array",
    "check_sample_weights_list",
    "check_all_zero_sample_weights_error",
    "check_sample_weights_shape",
    "check_sample_weights_not_overwritten",
    "check_sample_weight_equivalence_on_dense_data",
]


def _expected_failures(estimator):
    if _weights_supported():
        return {}
    return {name: "this ostrel.fit takes no weights" for name in _WEIGHT_CHECKS}


# One of the checks fits 27 rows of 30 columns, on which the joint model
# rightly warns that it cannot follow every dependence.
@pytest.mark.filterwarnings("ignore::ostrel.FitWarning")
@parametrize_with_checks([DensityEstimator()], expected_failed_checks=_expected_failures)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def test_grid_search_over_method_scores_each_method_by_its_held_out_log_likelihood():
    X = FAITHFUL[["eruptions"]]
    methods = ["direct", "refit", "fast"]
    search = GridSearchCV(DensityEstimator(), {"method": methods}, cv=FOLDS).fit(X)
    values = X.to_numpy()[:, 0]
    expected = [
        np.mean([
            np.sum(ostrel.fit(values[train], method=method).logpdf(values[test]))
            for train, test in FOLDS.split(values)
        ])
        for method in methods
    ]
    np.testing.assert_array_equal(search.cv_results_["mean_test_score"], expected)
    assert search.best_params_ == {"method": methods[int(np.argmax(expected))]}
    assert isinstance(search.best_estimator_.density_, ostrel.Density)
    assert search.best_estimator_.density_.name == "eruptions"


def test_cross_val_score_of_a_joint_density_in_a_pipeline():
    X = FAITHFUL.to_numpy()
    pipeline = make_pipeline(StandardScaler(), DensityEstimator(method="fast"))
    scores = cross_val_score(pipeline, X, cv=FOLDS)
    expected = []
    for train, test in FOLDS.split(X):
        scaler = StandardScaler().fit(X[train])
        joint = ostrel.fit(scaler.transform(X[train]), method="fast")
        expected.append(np.sum(joint.logpdf(scaler.transform(X[test]))))
    np.testing.assert_array_equal(scores, expected)


def test_a_data_frame_names_the_features_and_the_density():
    estimator = DensityEstimator().fit(FAITHFUL)
    assert isinstance(estimator.density_, ostrel.JointDensity)
    assert list(estimator.feature_names_in_) == ["eruptions", "waiting"]
    assert estimator.n_features_in_ == 2
    assert estimator.density_.names == ["eruptions", "waiting"]
    np.testing.assert_array_equal(
        estimator.score_samples(FAITHFUL),
        estimator.density_.logpdf(FAITHFUL.to_numpy()),
    )
    assert estimator.score(FAITHFUL) == float(np.sum(estimator.score_samples(FAITHFUL)))
    # sample_weight=None is the fit without weights.
    again = DensityEstimator().fit(FAITHFUL, sample_weight=None)
    np.testing.assert_array_equal(again.score_samples(FAITHFUL), estimator.score_samples(FAITHFUL))


@pytest.mark.parametrize("columns", [["eruptions"], ["eruptions", "waiting"]])
def test_sample_has_the_shape_of_x_and_an_int_seed_draws_as_rvs_does(columns):
    X = FAITHFUL[columns].to_numpy()
    estimator = DensityEstimator().fit(X)
    draws = estimator.sample(4, random_state=7)
    assert draws.shape == (4, len(columns))
    np.testing.assert_array_equal(
        draws.reshape(-1), np.reshape(estimator.density_.rvs(4, random_state=7), -1)
    )
    legacy = estimator.sample(4, random_state=np.random.RandomState(3))
    np.testing.assert_array_equal(legacy, estimator.sample(4, random_state=np.random.RandomState(3)))


@pytest.mark.parametrize(
    "call",
    [
        lambda estimator: estimator.score_samples(FAITHFUL),
        lambda estimator: estimator.score(FAITHFUL),
        lambda estimator: estimator.sample(2),
    ],
    ids=["score_samples", "score", "sample"],
)
def test_an_unfitted_estimator_raises_not_fitted_error(call):
    with pytest.raises(NotFittedError):
        call(DensityEstimator())


@pytest.mark.parametrize(
    ("params", "X", "error", "match"),
    [
        ({}, np.arange(8.0).reshape(4, 2), ValueError, "minimum of 5 is required"),
        ({"method": "nearest"}, FAITHFUL, ValueError, "method"),
        ({"bounds": (0, None)}, FAITHFUL, ValueError, "bounds apply to one variable only"),
    ],
    ids=["four rows", "unknown method", "bounds of two variables"],
)
def test_bad_data_or_parameters_are_refused_when_fitting(params, X, error, match):
    estimator = DensityEstimator(**params)
    with pytest.raises(error, match=match):
        estimator.fit(X)


def test_import_ostrel_leaves_scikit_learn_alone_and_a_missing_one_names_the_extra():
    script = (
        "import sys\n"
        "import ostrel\n"
        "assert 'sklearn' not in sys.modules\n"
        "sys.modules['sklearn'] = None\n"
        "try:\n"
        "    import ostrel.sklearn\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "requires scikit-learn: pip install 'ostrel[sklearn]'" in result.stdout


def test_docstring_example_runs():
    import ostrel.sklearn

    result = doctest.testmod(ostrel.sklearn, raise_on_error=False, verbose=False)
    assert result.attempted > 0
    assert result.failed == 0
