"""Known joint densities for ``bench_joint.py``: a sampler and the exact density of each.

Every shape is a pair ``(sample, pdf)``: ``sample(n, rng)`` draws an (n, d) array and
``pdf(points)`` gives the exact density at (m, d) points, in closed form or as an exact
Gaussian mixture, so that the L1 distance of an estimate to it is known.

``SHAPES_2D`` holds the two-variable shapes, ``SHAPES_3D`` the three-variable ones.
``SHAPES_HIGH`` holds chains in four to six variables as pairs ``(sample, logpdf)``:
there the L1 is a Monte Carlo mean of a density ratio, which the log-density gives
without underflow.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

import numpy as np

Sampler = Callable[[int, np.random.Generator], np.ndarray]
Pdf = Callable[[np.ndarray], np.ndarray]
Shape = tuple[Sampler, Pdf]
LogShape = tuple[Sampler, Pdf]    # a sampler and the exact log-density


# -- building blocks -------------------------------------------------------------------


def normal_pdf(points: np.ndarray, mean, cov) -> np.ndarray:
    """Density of the d-variate normal N(mean, cov) at (m, d) points."""
    mean, cov = np.asarray(mean, float), np.asarray(cov, float)
    centred = points - mean
    quad = np.einsum("...i,ij,...j->...", centred, np.linalg.inv(cov), centred)
    return np.exp(-0.5 * quad) / np.sqrt((2.0 * np.pi) ** mean.size * np.linalg.det(cov))


def _phi(x: np.ndarray, mean, sd: float) -> np.ndarray:
    """Univariate normal density."""
    return np.exp(-0.5 * ((x - mean) / sd) ** 2) / (sd * np.sqrt(2.0 * np.pi))


def _log_phi(x: np.ndarray, mean, sd: float) -> np.ndarray:
    """Logarithm of the univariate normal density."""
    return -0.5 * ((x - mean) / sd) ** 2 - np.log(sd * np.sqrt(2.0 * np.pi))


def gaussian_mixture(components: Sequence[tuple[float, Sequence, Sequence]]) -> Shape:
    """A mixture of normals given as (weight, mean, covariance) triples."""
    weights = np.array([w for w, _, _ in components], float)
    weights /= weights.sum()
    means = [np.asarray(m, float) for _, m, _ in components]
    covs = [np.asarray(c, float) for _, _, c in components]

    def sample(n: int, rng: np.random.Generator) -> np.ndarray:
        labels = rng.choice(weights.size, size=n, p=weights)
        out = np.empty((n, means[0].size))
        for k in range(weights.size):
            chosen = labels == k
            out[chosen] = rng.multivariate_normal(means[k], covs[k], size=int(chosen.sum()))
        return out

    def pdf(points: np.ndarray) -> np.ndarray:
        return sum(w * normal_pdf(points, m, c) for w, m, c in zip(weights, means, covs))

    return sample, pdf


# -- two variables ---------------------------------------------------------------------


def _banana() -> Shape:
    # x ~ N(0, 1), y | x ~ N(x^2 - 1, 0.5^2)
    def sample(n, rng):
        x = rng.normal(size=n)
        return np.column_stack([x, x * x - 1.0 + 0.5 * rng.normal(size=n)])

    def pdf(z):
        x, y = z[..., 0], z[..., 1]
        return _phi(x, 0.0, 1.0) * _phi(y, x * x - 1.0, 0.5)

    return sample, pdf


def _exponential_normal() -> Shape:
    # x ~ Exp(1), y ~ N(0, 1) independent: an edge at x = 0
    def sample(n, rng):
        return np.column_stack([rng.exponential(size=n), rng.normal(size=n)])

    def pdf(z):
        x, y = z[..., 0], z[..., 1]
        return np.where(x >= 0, np.exp(-np.maximum(x, 0.0)), 0.0) * _phi(y, 0.0, 1.0)

    return sample, pdf


def _exponential_edge_sloped() -> Shape:
    # x ~ Exp(1), y | x ~ N(x - 1, 0.5^2): an edge at x = 0 crossed by a sloped ridge
    def sample(n, rng):
        x = rng.exponential(size=n)
        return np.column_stack([x, x - 1.0 + 0.5 * rng.normal(size=n)])

    def pdf(z):
        x, y = z[..., 0], z[..., 1]
        return np.where(x >= 0, np.exp(-np.maximum(x, 0.0)), 0.0) * _phi(y, x - 1.0, 0.5)

    return sample, pdf


def _uniform_edges() -> Shape:
    # x ~ U(-1, 1), y | x ~ N(0.8 x, 0.4^2): jumps at x = -1 and x = 1
    def sample(n, rng):
        x = rng.uniform(-1.0, 1.0, size=n)
        return np.column_stack([x, 0.8 * x + 0.4 * rng.normal(size=n)])

    def pdf(z):
        x, y = z[..., 0], z[..., 1]
        return np.where(np.abs(x) <= 1.0, 0.5, 0.0) * _phi(y, 0.8 * x, 0.4)

    return sample, pdf


def _sign_changing() -> Shape:
    # x ~ N(0, 1), y | x ~ N(-0.8 |x|, 0.6^2): the standard bivariate normal with
    # correlation +0.8 for x < 0 and -0.8 for x > 0 (continuous across x = 0)
    def sample(n, rng):
        x = rng.normal(size=n)
        return np.column_stack([x, -0.8 * np.abs(x) + 0.6 * rng.normal(size=n)])

    def pdf(z):
        x, y = z[..., 0], z[..., 1]
        return _phi(x, 0.0, 1.0) * _phi(y, -0.8 * np.abs(x), 0.6)

    return sample, pdf


SHAPES_2D: dict[str, Shape] = {
    "independent normals": gaussian_mixture([(1.0, [0, 0], [[1, 0], [0, 1]])]),
    "correlated normals": gaussian_mixture([(1.0, [0, 0], [[1, 0.8], [0.8, 1]])]),
    "two clusters": gaussian_mixture([
        (0.5, [-2, 0], [[1, 0.7], [0.7, 1]]),
        (0.5, [2, 0], [[1, -0.7], [-0.7, 1]]),
    ]),
    "five clusters": gaussian_mixture([
        (0.30, [0.0, 0.0], [[1.0, 0.0], [0.0, 1.0]]),       # round and wide
        (0.20, [3.5, 3.0], [[0.5, 0.45], [0.45, 0.5]]),     # thin, correlation 0.9
        (0.20, [-3.5, 2.5], [[0.15, 0.0], [0.0, 0.15]]),    # small and tight
        (0.15, [3.0, -3.0], [[1.2, -0.6], [-0.6, 0.5]]),    # tilted the other way
        (0.15, [-3.0, -3.0], [[0.2, 0.0], [0.0, 1.5]]),     # tall and narrow
    ]),
    "banana": _banana(),
    "exponential x normal": _exponential_normal(),
    "exponential edge, sloped": _exponential_edge_sloped(),
    "uniform edges": _uniform_edges(),
    "sign-changing dependence": _sign_changing(),
}


# -- three variables -------------------------------------------------------------------


def _banana_normal_3d() -> Shape:
    # x ~ N(0, 1), y | x ~ N(x^2 - 1, 0.5^2), w | y ~ N(0.5 y, 0.7^2)
    def sample(n, rng):
        x = rng.normal(size=n)
        y = x * x - 1.0 + 0.5 * rng.normal(size=n)
        return np.column_stack([x, y, 0.5 * y + 0.7 * rng.normal(size=n)])

    def pdf(z):
        x, y, w = z[..., 0], z[..., 1], z[..., 2]
        return _phi(x, 0.0, 1.0) * _phi(y, x * x - 1.0, 0.5) * _phi(w, 0.5 * y, 0.7)

    return sample, pdf


def _exponential_edge_3d() -> Shape:
    # x ~ Exp(1), y | x ~ N(x - 1, 0.5^2), w | y ~ N(-0.6 y, 0.6^2): an edge at x = 0
    def sample(n, rng):
        x = rng.exponential(size=n)
        y = x - 1.0 + 0.5 * rng.normal(size=n)
        return np.column_stack([x, y, -0.6 * y + 0.6 * rng.normal(size=n)])

    def pdf(z):
        x, y, w = z[..., 0], z[..., 1], z[..., 2]
        edge = np.where(x >= 0, np.exp(-np.maximum(x, 0.0)), 0.0)
        return edge * _phi(y, x - 1.0, 0.5) * _phi(w, -0.6 * y, 0.6)

    return sample, pdf


SHAPES_3D: dict[str, Shape] = {
    "correlated normals": gaussian_mixture(
        [(1.0, [0, 0, 0], [[1.0, 0.6, 0.3], [0.6, 1.0, 0.6], [0.3, 0.6, 1.0]])]),
    "four clusters": gaussian_mixture([
        (0.35, [0, 0, 0], np.eye(3)),
        (0.25, [3, 3, 0], [[0.5, 0.4, 0.0], [0.4, 0.5, 0.0], [0.0, 0.0, 0.3]]),
        (0.20, [-3, 2, 2], 0.2 * np.eye(3)),
        (0.20, [0, -3, -3], [[1.5, 0.0, 0.5], [0.0, 0.3, 0.0], [0.5, 0.0, 0.6]]),
    ]),
    "banana x normal": _banana_normal_3d(),
    "exponential edge": _exponential_edge_3d(),
}

SHAPES: dict[int, dict[str, Shape]] = {2: SHAPES_2D, 3: SHAPES_3D}


# -- four to six variables -------------------------------------------------------------


def markov_chain(d: int, mean: Callable[[np.ndarray], np.ndarray], sd: float) -> LogShape:
    """x_1 ~ N(0, 1) and x_k | x_(k-1) ~ N(mean(x_(k-1)), sd^2) for k = 2, ..., d."""
    def sample(n, rng):
        out = np.empty((n, d))
        out[:, 0] = rng.normal(size=n)
        for k in range(1, d):
            out[:, k] = mean(out[:, k - 1]) + sd * rng.normal(size=n)
        return out

    def logpdf(z):
        return _log_phi(z[..., 0], 0.0, 1.0) + sum(
            _log_phi(z[..., k], mean(z[..., k - 1]), sd) for k in range(1, d))

    return sample, logpdf


def _saturating_bend(x: np.ndarray) -> np.ndarray:
    # A banana whose arms level off: 1.5 x^2 - 0.9 near 0, tending to 2.1 for large |x|.
    # A plain quadratic bend, iterated down the chain, sends the draws beyond its fixed
    # point (1 + sqrt 2 for 0.5 x^2 - 0.5) off to thousands within six variables, so
    # the study would measure a few outliers rather than the shape. With these
    # constants and noise 0.55 every variable keeps mean about 0 and variance about 1,
    # and its dependence on the previous one has no linear part.
    return 3.0 * -np.expm1(-0.5 * x * x) - 0.9


SHAPES_HIGH: dict[int, dict[str, LogShape]] = {
    d: {
        # Gaussian AR(1): x_k = 0.7 x_(k-1) + sqrt(1 - 0.49) e_k, all margins N(0, 1)
        "AR(1) chain, rho 0.7": markov_chain(d, lambda x: 0.7 * x, np.sqrt(1.0 - 0.49)),
        # x_k = 3 (1 - exp(-x_(k-1)^2 / 2)) - 0.9 + 0.55 e_k
        "banana chain": markov_chain(d, _saturating_bend, 0.55),
    }
    for d in (4, 5, 6)
}
