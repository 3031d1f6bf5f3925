"""``ostrel.fit``: a :class:`Density` for one sample, a :class:`JointDensity` for several columns."""

from __future__ import annotations

from typing import Any, overload

import numpy as np

from ..foundation.checks import DEFAULT_METHOD, DEFAULT_MODEL, check_method, check_model
from ..foundation.inputs import (
    ArrayLike,
    Column,
    Rows,
    UnknownShape,
    as_matrix,
    as_real_array,
    series_name,
)
from ..foundation.settings import Settings, check_settings
from ..foundation.weights import SEARCH_UNWEIGHTED, check_weights
from ..joint.fitting import fit_joint
from ..joint.model import JointDensity
from ..univariate.density import Density
from ..univariate.fitting import fit_sample

__all__ = ["fit"]


# The return type follows the sample's shape where a type checker knows it: a
# 1-D array, a list of numbers or a Series gives a Density; a 2-D array, a
# list of rows or a DataFrame a JointDensity (at run time one column gives a
# Density, which the types cannot see). An array of unknown dimensions, as
# most NumPy functions return, gives Any rather than a union, so that code
# that uses either class needs no cast.
@overload
def fit(
    sample: UnknownShape,
    settings: Settings | None = None,
    method: str = DEFAULT_METHOD,
    *,
    bounds: tuple[float | None, float | None] | None = None,
    bins: int | None = None,
    symmetric: bool = False,
    progress: Any = False,
    workers: int | None = None,
    executor: Any = None,
    model: str = DEFAULT_MODEL,
    weights: ArrayLike | None = None,
) -> Any: ...
@overload
def fit(
    sample: Rows,
    settings: Settings | None = None,
    method: str = DEFAULT_METHOD,
    *,
    bounds: tuple[float | None, float | None] | None = None,
    bins: int | None = None,
    symmetric: bool = False,
    progress: Any = False,
    workers: int | None = None,
    executor: Any = None,
    model: str = DEFAULT_MODEL,
    weights: ArrayLike | None = None,
) -> JointDensity: ...
@overload
def fit(
    sample: Column,
    settings: Settings | None = None,
    method: str = DEFAULT_METHOD,
    *,
    bounds: tuple[float | None, float | None] | None = None,
    bins: int | None = None,
    symmetric: bool = False,
    progress: Any = False,
    workers: int | None = None,
    executor: Any = None,
    model: str = DEFAULT_MODEL,
    weights: ArrayLike | None = None,
) -> Density: ...
@overload
def fit(
    sample: ArrayLike,
    settings: Settings | None = None,
    method: str = DEFAULT_METHOD,
    *,
    bounds: tuple[float | None, float | None] | None = None,
    bins: int | None = None,
    symmetric: bool = False,
    progress: Any = False,
    workers: int | None = None,
    executor: Any = None,
    model: str = DEFAULT_MODEL,
    weights: ArrayLike | None = None,
) -> Any: ...


def fit(
    sample: Any,
    settings: Settings | None = None,
    method: str = DEFAULT_METHOD,
    *,
    bounds: tuple[float | None, float | None] | None = None,
    bins: int | None = None,
    symmetric: bool = False,
    progress: Any = False,
    workers: int | None = None,
    executor: Any = None,
    model: str = DEFAULT_MODEL,
    weights: ArrayLike | None = None,
) -> Density | JointDensity:
    """Fit the density of one sample, or the joint density of several variables.

    The fit is deterministic: the same values (in any order), settings and
    method give the same density, bit for bit.

    Parameters
    ----------
    sample : array_like or pandas.DataFrame
        One variable: at least 5 finite numbers, not all equal; a list, a
        NumPy array, a pandas Series (its name labels plots) or an (n, 1)
        array. Two or more variables: an (n, d) array or a DataFrame, one
        column per variable (a DataFrame's column names are kept).
    settings : Settings, optional
        Tuning of the search; ``Settings()`` by default.
    method : {"direct", "refit", "fast", "search"}, optional
        How the Chebyshev multipliers are found, for one variable and for
        every fit of a joint model.

        - ``"direct"`` (default): no search and no sort. The quartiles,
          median and extreme values are found by selection, which gives the
          support and the tail warp by the same rules as the other methods;
          the values are binned once onto Clenshaw-Curtis nodes, and for each
          number of terms along the schedule 1, 2, 3, 4, 6, ... the
          multipliers maximise the binned log-likelihood less a tiny
          roughness penalty (``1e-9`` times the integral of the squared third
          derivative). The number of terms is the one that maximises the
          log-likelihood less 1.25 per effective parameter; the walk stops
          once it is half as many again plus six beyond the best. Twice the
          best number of terms is then fitted under stronger penalties,
          weights ``1e2`` down to ``1e-9`` in half-decades, each judged by
          the same score with the effective number of parameters that its
          penalty leaves; the best score of all is the fit. A sample
          of at most 300 kept values is fitted instead as a mixture: 30
          terms with the squared second derivative penalised, for penalty
          weights from 10 down to 1e-10 in half-decades, each fit weighted by
          its Laplace-approximated marginal likelihood (weights below 1e-4
          of the largest dropped); the mixture is still a density, with an
          exact cdf, ppf and sampling. The QZ
          score is computed once, on the result, as a check: a correct
          density falls below its threshold about once in a hundred samples.
          Of the settings only ``outlier_factor`` and ``max_multipliers``
          apply. The most accurate method on most samples and the fastest,
          and it reads the array in place: no copy of the sample is made.
        - ``"refit"``: the seeded random search chooses the support
          and the number of terms; the multipliers are then replaced by the
          maximum-likelihood ones for that support and number of terms
          (damped Newton steps), unless that would fail the QZ test the search
          passed. More terms are then added while each raises the
          log-likelihood by more than one nat (Akaike's criterion) and the fit
          still passes. A heavy-tailed sample is fitted on a warped axis (see
          :class:`FitDiagnostics`). The default before ``"direct"``; its fits
          are unchanged.
        - ``"fast"``: no search; the maximum-likelihood multipliers for a
          growing number of terms, stopping at the first whose QZ score passes
          at 90 % confidence. Of the settings only ``outlier_factor``,
          ``max_multipliers`` and ``max_stagnant_additions`` apply. Many
          times faster, a little less accurate.
        - ``"search"``: the search alone, exactly as ``_ostrel._getpdf`` and
          :func:`ostrel.estimate` compute it, bit for bit. Its density is
          normalised by a left-point sum over the fit's plot grid, which on
          heavily tied data (for example ``[0.0] * 99 + [1.0]``) can leave
          the density integrating to far less than 1 while the distribution
          function still ends at 1. Those numbers are kept, so that they stay
          the estimation's, and a :class:`~ostrel.FitWarning` says so; the
          other methods normalise by accurate quadrature and have no such gap.
    bounds : (lower, upper), optional
        One variable only: what is known about its range, either side None
        for open; for a positive quantity ``bounds=(0, None)``. The support
        is first chosen as without bounds (the data's range widened on each
        side by the gap to its fifth value from that end, then narrowed by
        the outlier fence); then a lower end below `lower` is raised to
        `lower` and an upper end above `upper` lowered to `upper`. So the
        density is 0 outside the bounds, and a bound far from the data
        changes nothing. ``bounds=None`` (the default) gives exactly the fit
        without bounds.
    bins : int, optional
        ``model="binned"`` only: bins per conditioning variable; by default
        round(n ** (1/3)) for two variables and round(n ** (1/(d+1))) for d.
    symmetric : bool, default False
        ``model="binned"`` with two variables only: average the models of
        both variable orders.
    progress : bool or callable, default False
        Several variables only: True shows a tqdm bar, a callable is called
        as ``progress(done, total)`` after each fit.
    workers : int, optional
        Several variables only: threads the fits run on (the margins, then
        the factors' candidate fits, or the cell fits of a binned model), all
        the cores the process may run on by default; 1 fits one after another. The
        model is the same, bit for bit, for every number of workers.
    executor : concurrent.futures.Executor, optional
        Several variables only: run the fits of the model as jobs on this
        executor instead (a Dask ``distributed.Client`` stands for its
        ``client.get_executor()``): the margins (and, for a binned model,
        each level's cells). A series model's factors are then fitted here,
        on `workers` threads: they need the margins and cost little beside
        them. The model is the same, bit for bit, as one fitted locally. For many
        single variables see :func:`ostrel.fit_many`.
    model : {"series", "binned"}, optional
        Several variables only (a valid name is accepted for one and changes
        nothing): the joint model. ``"series"`` (default) keeps each
        variable's own fit and carries the dependence by smooth conditional
        series factors. ``"binned"`` fits each later variable in
        equal-probability bins of the earlier ones and mixes neighbouring
        bins' fits; `bins` and `symmetric` apply to it only.

    weights : array_like, optional
        One finite non-negative weight per row, not all zero: how much each
        row counts, relative to the others (see the README's "Weights"). A
        row of weight 0 is left out; scaling every weight by one constant
        changes nothing. Kish's effective size ``(sum w)**2 / sum w**2``
        stands for the sample size in the criterion, the QZ test and the
        small-sample rule, and the QZ score reads the weighted empirical
        distribution. The support and tail warp come from the rows of
        positive weight. Equal weights give the unweighted fit. Not with
        ``method="search"``; for several variables, the series model only.
        The density keeps them as :attr:`Density.weights`.

    Warns
    -----
    FitWarning
        When the outlier fence dropped values (how many, what share, their
        range; also in ``diagnostics``), when the fit did not pass its
        test, and for each message of the numerical core.
        With ``method="search"``, also when the density integrates to a value
        more than 0.05 away from 1 (data too tied for a continuous density).

    Returns
    -------
    Density or JointDensity
        A :class:`Density` for one variable, a :class:`JointDensity` (the
        continuous joint model) for two or more.

    Raises
    ------
    TypeError
        If `sample` does not hold real numbers (booleans, dates, complex
        numbers and strings are refused), `settings` is not a
        :class:`Settings`, `method` is not a string, `bounds` is not a pair of
        numbers or None, or `weights` do not hold real numbers.
    ValueError
        If `sample` has more than two dimensions, fewer than 5 values (rows),
        NaN or infinity, or a variable with all values equal; if `bins` or
        `symmetric` is given for one variable or `bounds` for several; if the
        bounds are not finite or not ascending, or a value lies outside them; if
        `method` is not one of the four names; if `weights` are not one
        finite non-negative number per row, not all zero, or are given with
        ``method="search"``.

    Examples
    --------
    >>> import numpy as np
    >>> import ostrel
    >>> density = ostrel.fit(np.random.default_rng(1).normal(size=500))
    >>> density.diagnostics.passed
    True
    """
    settings = check_settings(settings)
    method = check_method(method)
    if weights is not None and method == "search":
        raise ValueError(SEARCH_UNWEIGHTED)
    is_table = hasattr(sample, "columns") and getattr(sample, "ndim", 0) == 2
    name = series_name(sample)
    if is_table or np.ndim(sample) == 2:
        names, matrix = as_matrix(sample, "sample")
        checked = None if weights is None else check_weights(weights, matrix.shape[0])
        if matrix.shape[1] >= 2:
            if bounds is not None:
                raise ValueError("bounds apply to one variable only")
            return fit_joint(
                names, matrix, settings, bins, symmetric, method, progress, workers, executor,
                model, weights=checked,
            )
        sample = matrix[:, 0]
        if is_table:
            name = names[0]
    check_model(model)
    if bins is not None or symmetric is not False:
        raise ValueError("bins and symmetric apply to two or more variables only")
    if workers is not None or executor is not None:
        raise ValueError(
            "workers and executor apply to two or more variables only; "
            "ostrel.fit_many fits many single variables on them"
        )
    values = as_real_array(sample, "sample")
    if values.ndim != 1:
        raise ValueError(
            "sample must be one-dimensional (n,) or two-dimensional (n, d), "
            f"got shape {values.shape}"
        )
    checked = None if weights is None else check_weights(weights, values.size)
    # The warnings point at the caller of fit.
    return fit_sample(
        values, settings, method, bounds=bounds, name=name, stacklevel=1, weights=checked
    )

