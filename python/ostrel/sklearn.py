"""A scikit-learn density estimator: ``ostrel.fit`` for model selection, pipelines and sampling.

Needs scikit-learn (``pip install 'ostrel[sklearn]'``); ``import ostrel`` does
not import it.

>>> import numpy as np
>>> from ostrel.sklearn import DensityEstimator
>>> X = np.random.default_rng(3).normal(size=(400, 1))
>>> estimator = DensityEstimator().fit(X)
>>> estimator.score_samples(X[:2]).shape
(2,)
>>> estimator.sample(3, random_state=0).shape
(3, 1)
"""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

from .api.fitting import fit as fit_density
from .foundation.checks import DEFAULT_METHOD, DEFAULT_MODEL, MINIMUM_VALUES
from .foundation.optional import require
from .foundation.settings import Settings
from .joint.model import JointDensity
from .univariate.density import Density

# Without scikit-learn the import stops here, with the install hint.
require("sklearn", "sklearn", distribution="scikit-learn")

# scikit-learn ships no type information.
from sklearn.base import BaseEstimator, DensityMixin  # type: ignore[import-untyped]  # noqa: E402
from sklearn.utils import check_random_state  # type: ignore[import-untyped]  # noqa: E402
from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]  # noqa: E402

try:
    from sklearn.utils.validation import validate_data  # type: ignore[import-untyped]
except ImportError:  # pragma: no cover - scikit-learn before 1.6

    def validate_data(_estimator: Any, /, X: Any, **kwargs: Any) -> Any:  # noqa: N803
        return _estimator._validate_data(X, **kwargs)


__all__ = ["DensityEstimator"]


class DensityEstimator(DensityMixin, BaseEstimator):  # type: ignore[misc]
    """The density of the rows of X, fitted by :func:`ostrel.fit`, as a scikit-learn estimator.

    X of shape (n, 1) gives the :class:`~ostrel.Density` of one variable,
    (n, d) with d >= 2 the :class:`~ostrel.JointDensity` of d variables. The
    fit is deterministic, so ``random_state`` matters to :meth:`sample` only.

    Parameters
    ----------
    method : {"direct", "refit", "fast", "search"}, default "direct"
        As for :func:`ostrel.fit`.
    bounds : (lower, upper), optional
        One variable only: its known range, either side None for open, as for
        :func:`ostrel.fit`.
    settings : Settings, optional
        Tuning of the search; ``Settings()`` by default.
    model : {"series", "binned"}, default "series"
        Two or more variables only: the joint model, as for :func:`ostrel.fit`.

    Attributes
    ----------
    density_ : Density or JointDensity
        The fitted density.
    n_features_in_ : int
        Number of variables (columns of X) seen in :meth:`fit`.
    feature_names_in_ : numpy.ndarray
        The column names of X, when X was a DataFrame with string column
        names; they also name the density's variables.

    Notes
    -----
    Every parameter is checked when :meth:`fit` runs, as scikit-learn's
    conventions want, by :func:`ostrel.fit` itself. Points outside the fitted
    support have log-density ``-inf``; so has a cross-validation fold with a
    point beyond the support fitted on the other folds, whose score is then
    ``-inf``.
    """

    def __init__(
        self,
        method: str = DEFAULT_METHOD,
        bounds: tuple[float | None, float | None] | None = None,
        settings: Settings | None = None,
        model: str = DEFAULT_MODEL,
    ) -> None:
        self.method = method
        self.bounds = bounds
        self.settings = settings
        self.model = model

    def fit(
        self, X: Any, y: Any = None, sample_weight: Any = None  # noqa: N803
    ) -> DensityEstimator:
        """Fit the density of the rows of X.

        Parameters
        ----------
        X : array_like or DataFrame of shape (n_samples, n_features)
            At least 5 rows of finite numbers; a column may not have all its
            values equal.
        y : None
            Ignored; there for the pipelines' sake.
        sample_weight : array_like of shape (n_samples,), optional
            Weights of the rows, passed to :func:`ostrel.fit` as ``weights``
            (the ``"search"`` method and ``model="binned"`` refuse them).

        Returns
        -------
        DensityEstimator
            This estimator, fitted.

        Raises
        ------
        ValueError
            If X is not two-dimensional, has fewer than 5 rows, NaN or
            infinity, or :func:`ostrel.fit` refuses the data or a parameter.
        """
        X = validate_data(self, X, dtype=np.float64, ensure_min_samples=MINIMUM_VALUES)
        options: dict[str, Any] = {}
        if sample_weight is not None:
            options["weights"] = sample_weight
        self.density_: Density | JointDensity = fit_density(
            self._named(X), settings=self.settings, method=self.method, bounds=self.bounds,
            model=self.model, **options,
        )
        return self

    def score_samples(self, X: Any) -> npt.NDArray[np.float64]:  # noqa: N803
        """The log-density at each row of X (``-inf`` outside the support).

        Parameters
        ----------
        X : array_like or DataFrame of shape (n_samples, n_features_in_)

        Returns
        -------
        numpy.ndarray
            Shape (n_samples,).
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        if isinstance(self.density_, Density):
            return np.asarray(self.density_.logpdf(X[:, 0]), dtype=np.float64)
        return np.asarray(self.density_.logpdf(X), dtype=np.float64)

    def score(self, X: Any, y: Any = None) -> float:  # noqa: N803
        """The total log-likelihood of the rows of X under the fitted density.

        Parameters
        ----------
        X : array_like or DataFrame of shape (n_samples, n_features_in_)
        y : None
            Ignored.

        Returns
        -------
        float
            The sum of :meth:`score_samples`; ``-inf`` if a row lies outside
            the support.
        """
        return float(np.sum(self.score_samples(X)))

    def sample(self, n_samples: int = 1, random_state: Any = None) -> npt.NDArray[np.float64]:
        """Draw points from the fitted density.

        Parameters
        ----------
        n_samples : int, default 1
            Number of points.
        random_state : int, numpy.random.Generator, numpy.random.RandomState or None
            An int seed or a Generator gives the draws of
            ``density_.rvs(n_samples, random_state=random_state)``; a
            RandomState, or None for NumPy's global one as in scikit-learn,
            seeds a generator from its next draw.

        Returns
        -------
        numpy.ndarray
            Shape (n_samples, n_features_in_).
        """
        check_is_fitted(self)
        if isinstance(n_samples, bool) or not isinstance(n_samples, numbers.Integral):
            raise TypeError(f"n_samples must be an int, got {type(n_samples).__name__}")
        if n_samples < 1:
            raise ValueError(f"n_samples must be at least 1, got {n_samples}")
        if not isinstance(random_state, (numbers.Integral, np.random.Generator)):
            state = check_random_state(random_state)
            random_state = np.random.default_rng(state.randint(np.iinfo(np.int32).max))
        draws = self.density_.rvs(size=int(n_samples), random_state=random_state)
        return np.asarray(draws, dtype=np.float64).reshape(int(n_samples), self.n_features_in_)

    def _named(self, X: np.ndarray) -> Any:  # noqa: N803
        """X as a table named by the fitted feature names, so that the density's variables are."""
        names = getattr(self, "feature_names_in_", None)
        if names is None:
            return X
        try:
            import pandas as pd
        except ImportError:  # pragma: no cover - names came from a table that is not pandas
            return X
        if X.shape[1] == 1:
            return pd.Series(X[:, 0], name=str(names[0]))
        return pd.DataFrame(X, columns=[str(name) for name in names])
