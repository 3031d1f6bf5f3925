"""The series joint model: margins times conditional series factors."""

import pickle

import numpy as np
import pytest

import ostrel
from ostrel.univariate.distribution import gauss_legendre


@pytest.fixture(scope="module")
def pair():
    rng = np.random.default_rng(21)
    x = rng.normal(size=2000)
    return np.column_stack([x, 0.8 * x + 0.6 * rng.normal(size=2000)])


@pytest.fixture(scope="module")
def banana():
    rng = np.random.default_rng(22)
    x = rng.normal(size=1500)
    y = 0.5 * x**2 + 0.5 * rng.normal(size=1500)
    return np.column_stack([x, y, y + rng.normal(size=1500)])


@pytest.fixture(scope="module")
def model(pair):
    return ostrel.fit(pair, model="series")


def test_the_first_marginal_is_the_first_variables_own_fit(model):
    # Integrating x1 out by a fine rule on x1's own panels gives f_0 itself:
    # the factor integrates to one at every x0.
    second = model.marginals[1]
    nodes, weights = gauss_legendre(second._panel_edges(), 8)
    for x0 in (-2.7, -0.4, 0.0, 1.3, 3.1):
        points = np.column_stack([np.full(nodes.size, x0), nodes])
        integral = float(np.sum(weights * model.pdf(points)))
        assert integral == pytest.approx(model.marginals[0].pdf(x0), rel=1e-6)


def test_the_dependence_is_found_and_the_density_is_close_to_the_truth(model):
    factor = model.diagnostics[0]
    assert factor.degree >= 2 and factor.aic < -1000
    assert factor.coordinate in factor.candidate_aic
    # Correlated normals, rho = 0.8: the density at the centre is
    # 1 / (2 pi 0.6).
    assert model.pdf([0.0, 0.0]) == pytest.approx(1.0 / (2.0 * np.pi * 0.6), rel=0.05)
    assert model.logpdf([[0.0, 0.0]])[0] == pytest.approx(np.log(model.pdf([0.0, 0.0])))


def test_draws_follow_the_margins(model):
    draws = model.rvs(3000, random_state=4)
    assert draws.shape == (3000, 2)
    for v in range(2):
        values = np.sort(draws[:, v])
        cdf = model.marginals[v].cdf(values)
        steps = np.arange(1, values.size + 1) / values.size
        distance = max(np.max(np.abs(cdf - steps)), np.max(np.abs(cdf - steps + 1 / values.size)))
        assert distance < 1.63 / np.sqrt(values.size)  # Kolmogorov-Smirnov at 1 %
    assert np.corrcoef(draws.T)[0, 1] == pytest.approx(0.8, abs=0.04)
    assert np.array_equal(model.rvs(5, random_state=9), model.rvs(5, random_state=9))


def test_three_variables_fit_on_any_number_of_workers_to_the_same_bits(banana):
    one = ostrel.fit(banana, model="series", workers=1)
    two = ostrel.fit(banana, model="series", workers=2)
    points = np.random.default_rng(1).normal(size=(50, 3))
    assert np.array_equal(one.logpdf(points), two.logpdf(points))
    assert [f.degree for f in one.diagnostics] == [f.degree for f in two.diagnostics]
    assert one.diagnostics[0].degree >= 2  # the banana bends


def test_a_pickled_model_gives_the_same_numbers_without_fitting(banana, monkeypatch):
    fitted = ostrel.fit(banana, model="series")
    travelled = pickle.dumps(fitted)
    from ostrel.joint import fitting

    def refuse(*args, **kwargs):
        raise AssertionError("a fit ran while unpickling")

    monkeypatch.setattr(fitting, "_fit_series", refuse)
    monkeypatch.setattr(fitting, "fit_values", refuse)
    again = pickle.loads(travelled)
    points = banana[:20] + 0.1
    assert np.array_equal(again.pdf(points), fitted.pdf(points))
    assert np.array_equal(again.rvs(4, random_state=2), fitted.rvs(4, random_state=2))
    assert [f.degree for f in again.diagnostics] == [f.degree for f in fitted.diagnostics]


def test_a_column_far_from_zero_is_fitted_centred_and_read_in_its_units(pair):
    shifted = pair + np.array([0.0, 1e9])
    far = ostrel.fit(shifted, model="series")
    near = ostrel.fit(pair, model="series")
    assert far.marginals[1].support[0] > 1e9 - 10
    draws = far.rvs(200, random_state=3)
    assert np.all(draws[:, 1] > 1e9 - 10)
    assert far.pdf([0.0, 1e9]) == pytest.approx(near.pdf([0.0, 0.0]), rel=1e-3)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"model": "series", "bins": 5}, ValueError, "model='binned' only"),
        ({"model": "series", "symmetric": True}, ValueError, "model='binned' only"),
        ({"model": "kernel"}, ValueError, "model must be one of"),
        ({"model": 2}, TypeError, "model must be a str"),
    ],
)
def test_bad_model_arguments_are_refused(pair, kwargs, error, message):
    with pytest.raises(error, match=message):
        ostrel.fit(pair, **kwargs)


@pytest.mark.parametrize("which", ["pair", "banana"])
def test_the_conditional_of_the_last_variable_integrates_to_one_and_inverts(which, request):
    data = request.getfixturevalue(which)
    fitted = ostrel.fit(data, model="series")
    given = fitted.conditional(np.median(data[:, :-1], axis=0) + 0.3)
    nodes, weights = gauss_legendre(fitted.marginals[-1]._panel_edges(), 8)
    assert float(np.sum(weights * given.pdf(nodes))) == pytest.approx(1.0, abs=1e-6)
    q = np.array([1e-9, 0.01, 0.25, 0.5, 0.75, 0.99, 1.0 - 1e-9])
    assert np.allclose(given.cdf(given.ppf(q)), q, rtol=0, atol=1e-9)
    assert given.ppf(0.0) == fitted.marginals[-1].support[0]
    assert given.cdf(fitted.marginals[-1].support[1]) == 1.0
    low, high = given.interval(0.9)
    assert low < given.median() < high and given.std() > 0


def test_the_conditional_of_correlated_normals_has_the_right_moments(model):
    # x1 | x0 = 1 is normal with mean 0.8 and standard deviation 0.6.
    given = model.conditional([1.0])
    assert given.mean() == pytest.approx(0.8, abs=0.05)
    assert given.std() == pytest.approx(0.6, abs=0.05)
    draws = given.rvs(2000, random_state=1)
    assert draws.mean() == pytest.approx(given.mean(), abs=0.05)
    with pytest.raises(ValueError, match="values must hold 1 value"):
        model.conditional([1.0, 2.0])


def test_with_two_variables_the_first_is_conditioned_on_the_second_too(model):
    # x0 | x1 = 1 is normal with mean 0.8 and standard deviation 0.6 as well.
    given = model.conditional([1.0], of="x0")
    assert given is not None and given.given.tolist() == [1.0]
    nodes, weights = gauss_legendre(model.marginals[0]._panel_edges(), 8)
    assert float(np.sum(weights * given.pdf(nodes))) == pytest.approx(1.0, abs=1e-9)
    assert given.mean() == pytest.approx(0.8, abs=0.05)
    assert given.std() == pytest.approx(0.6, abs=0.05)
    q = np.array([0.05, 0.5, 0.95])
    assert np.allclose(given.cdf(given.ppf(q)), q, atol=1e-9)
    assert given.logpdf(0.5) == pytest.approx(np.log(given.pdf(0.5)))
    assert model.conditional([1.0], of=1).mean() == model.conditional([1.0]).mean()
    with pytest.raises(ValueError, match="not a variable"):
        model.conditional([1.0], of="z")
