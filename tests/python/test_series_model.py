"""The series joint model, ostrel.fit's default for several columns: margins times series factors."""

import pickle
import warnings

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
    return ostrel.fit(pair)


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
    factor = model.diagnostics.factors[0]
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
    assert [f.degree for f in one.diagnostics.factors] == [f.degree for f in two.diagnostics.factors]
    assert one.diagnostics.factors[0].degree >= 2  # the banana bends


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
    # How each factor's fit went travels too, not only what it found.
    assert again.diagnostics == fitted.diagnostics
    assert np.isfinite(again.diagnostics.factors[0].aic)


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


def test_series_is_the_default_and_says_so(model):
    assert isinstance(model, ostrel.JointDensity) and model.model == "series"
    assert model.bins is None and model.symmetric is False
    assert model.diagnostics.passed
    assert repr(model) == "JointDensity(names=['x0', 'x1'], model='series', observations=2000, degrees=[2])"
    with pytest.raises(AttributeError, match="model='binned'"):
        model.bin_edges


def _simpson_box(fitted, upper, points):
    # The integral of the density over [lower support, upper] by Simpson's
    # rule on a fine mesh: slow, independent of the model's own quadrature.
    from scipy import integrate

    axes = [np.linspace(low, high, points) for (low, _), high in zip(fitted.support, upper)]
    values = fitted.pdf(np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1))
    for axis in reversed(axes):
        values = integrate.simpson(values, x=axis, axis=-1)
    return float(values)


def test_the_joint_distribution_function_integrates_the_density(model, banana):
    corner = [0.3, -0.2]
    assert model.cdf(corner) == pytest.approx(_simpson_box(model, corner, 2001), abs=1e-6)
    # A variable at or beyond the end of its support integrates out exactly.
    assert model.cdf([0.3, np.inf]) == model.marginals[0].cdf(0.3)
    assert model.cdf([[np.inf, np.inf], [-np.inf, 0.0]]).tolist() == [1.0, 0.0]
    assert np.isnan(model.cdf([np.nan, 0.0]))
    three = ostrel.fit(banana[:600])
    corner = [0.5, 0.4, 0.6]
    assert three.cdf(corner) == pytest.approx(_simpson_box(three, corner, 161), abs=1e-5)
    assert three.cdf([0.5, np.inf, np.inf]) == three.marginals[0].cdf(0.5)


def test_the_joint_distribution_function_is_refused_where_it_is_not_computed(pair):
    binned = ostrel.fit(pair[:300], model="binned")
    with pytest.raises(ValueError, match="model='series' with two or three"):
        binned.cdf([0.0, 0.0])
    rng = np.random.default_rng(3)
    four = ostrel.fit(rng.normal(size=(300, 4)))
    with pytest.raises(ValueError, match="two or three variables"):
        four.cdf([0.0] * 4)


def test_a_saved_model_loads_to_the_same_numbers_without_fitting(banana, tmp_path, monkeypatch):
    fitted = ostrel.fit(banana + np.array([0.0, 0.0, 1e9]))
    path = tmp_path / "joint.json"
    fitted.save(path)
    from ostrel.joint import fitting

    def refuse(*args, **kwargs):
        raise AssertionError("a fit ran while loading")

    monkeypatch.setattr(fitting, "_fit_series", refuse)
    monkeypatch.setattr(fitting, "fit_values", refuse)
    again = ostrel.load(path)
    assert type(again) is ostrel.JointDensity and again.model == "series"
    points = banana[:20] + np.array([0.1, 0.1, 1e9])
    assert np.array_equal(again.logpdf(points), fitted.logpdf(points))
    assert np.array_equal(again.rvs(4, random_state=2), fitted.rvs(4, random_state=2))
    assert again.diagnostics == fitted.diagnostics
    assert np.array_equal(again.data, fitted.data)


def test_a_series_file_from_before_the_fit_reports_loads_with_them_unknown(banana, tmp_path):
    import json

    fitted = ostrel.fit(banana[:300])
    path = tmp_path / "joint.json"
    fitted.save(path)
    document = json.loads(path.read_text())
    assert document["version"] == 5
    document["version"] = 3
    for factor in document["content"]["factors"]:
        del factor["fit"]
    path.write_text(json.dumps(document))
    again = ostrel.load(path)
    points = banana[:20] + 0.1
    assert np.array_equal(again.logpdf(points), fitted.logpdf(points))
    factor = again.diagnostics.factors[0]
    assert np.isnan(factor.aic) and factor.candidate_aic == {}
    assert factor.degree == fitted.diagnostics.factors[0].degree


@pytest.mark.parametrize(
    "edit, field",
    [
        (lambda c: c.pop("factors"), "factors"),
        (lambda c: c["factors"][0].update(kind="cubic"), "kind"),
        (lambda c: c["factors"][1].update(theta=c["factors"][1]["theta"][:-1]), "factors"),
        (lambda c: c["factors"][0].update(rule_nodes=0), "rule_nodes"),
        (lambda c: c.update(margins=c["margins"][:2]), "margins"),
        (lambda c: c.update(model="kernel"), "model"),
        (lambda c: c["factors"][0]["fit"].pop("aic"), r"'factors\[0\]\.fit' lacks aic"),
        (lambda c: c["factors"][1]["fit"].update(newton_steps=-1), "newton_steps"),
        (lambda c: c["factors"][0]["fit"]["candidate_aic"].update(cubic="0x1p+0"),
         "candidate_aic"),
        # Some factors with reports and some without: the reports are unknown.
        (lambda c: c["factors"][1].pop("fit"), r"'factors\[0\]' holds unknown entries fit"),
    ],
)
def test_a_damaged_series_file_names_its_field(banana, tmp_path, edit, field):
    import json

    path = tmp_path / "joint.json"
    ostrel.fit(banana[:300]).save(path)
    document = json.loads(path.read_text())
    edit(document["content"])
    path.write_text(json.dumps(document))
    with pytest.raises(ValueError, match=field):
        ostrel.load(path)


def test_a_dependence_too_sharp_for_the_factors_is_not_passed_off_as_independence():
    rng = np.random.default_rng(6)
    x = rng.normal(size=1000)
    with pytest.warns(ostrel.FitWarning, match=r"could not follow the dependence of 'x1' on 'x0'"):
        sharp = ostrel.fit(np.column_stack([x, x + 0.01 * rng.normal(size=1000)]))
    assert sharp.diagnostics.factors[0].degree < 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        independent = ostrel.fit(np.column_stack([x, rng.normal(size=1000)]))
    assert independent.diagnostics.factors[0].degree == 0
