"""Settings of a density fit: the tuning values of the core's search."""

from __future__ import annotations

import dataclasses
import math
import numbers

from .. import _core

__all__ = ["Settings"]

# The core stores its counts as 32-bit signed integers.
_INT32_MAX = 2**31 - 1

# Ceilings that keep one fit finite in time and memory, as the core checks
# them. The integration grid targets at most 1500 points and a Chebyshev term
# of higher degree oscillates faster than it can follow; a sweep of the search
# runs attempts_per_step_size trials at each of at most 1000 step sizes, at
# most 10**8 trials in all.
MAX_MULTIPLIERS = 1500
MAX_ATTEMPTS = 100_000
MAX_STEP_SIZES = 1000


def step_sizes_per_sweep(initial: float, minimum: float, divisor: float) -> float:
    """Step sizes one sweep tries before its step falls below the minimum."""
    return 1.0 + math.log(initial / minimum) / math.log(divisor)

# Python field name -> name of the same value in ostrel._core.Parameters.
_CORE_NAMES = {
    "minimum_confidence": "minimumConfidence",
    "starting_partition": "startingPartition",
    "max_multipliers": "maxLagrange",
    "initial_multipliers": "initialLagrange",
    "max_stagnant_additions": "maxStagnantAdditions",
    "outlier_factor": "outlierFactor",
    "improvement_tolerance": "relativeImprovementTolerance",
    "initial_step_size": "initialStepSize",
    "minimum_step_size": "minimumStepSize",
    "step_size_divisor": "stepSizeDivisor",
    "attempts_per_step_size": "attemptsPerStepSize",
}


@dataclasses.dataclass(frozen=True, kw_only=True)
class Settings:
    """Tuning values of the density search.

    The defaults are the values the core uses when it is given no settings, so
    ``Settings()`` reproduces ``_ostrel._getpdf`` exactly. Every field is checked
    when the object is made; use :func:`dataclasses.replace` to derive a
    changed copy.

    Parameters
    ----------
    minimum_confidence : float, default 70.0
        Confidence, in percent, at which the QZ score of a fit must pass. It is
        turned into a score threshold through the reference distribution of the
        score; a higher value asks for a closer fit and usually more
        multipliers. Strictly between 0 and 100.
    starting_partition : int, default 1025
        Number of order statistics scored at the start of the search (at most
        the sample size is used). At least 2.
    max_multipliers : int, default 200
        Most Lagrange multipliers (Chebyshev terms) a fit may use. Between 2
        and 1500: the integration grid of a fit targets at most 1500 points,
        and a term of higher degree oscillates faster than the grid can
        follow. Memory grows with the multipliers actually used (two rows of
        the fine grid each), not with this ceiling.
    initial_multipliers : int, default 1
        Multipliers the search starts with; 1 is the flat density. Between 1
        and `max_multipliers`.
    max_stagnant_additions : int, default 5
        Consecutive multiplier additions tolerated whose relative improvement
        stays below `improvement_tolerance` before the search gives up. At
        least 0.
    outlier_factor : float, default 7.0
        Values further than this many interquartile ranges outside the
        quartiles are dropped as outliers (on the warped axis for a warped
        sample). The default method ``"direct"`` sets an unwarped sample's
        fence three times as far out. Positive and finite.
    improvement_tolerance : float, default 0.1
        Relative change of the best objective below which an addition of
        multipliers counts as stagnant. Non-negative and finite.
    initial_step_size : float, default 0.1
        Size of the random steps at the start of a sweep. Positive and finite.
    minimum_step_size : float, default 0.001
        Step size below which a sweep ends. Positive and below
        `initial_step_size`.
    step_size_divisor : float, default sqrt(2)
        The step size is divided by this after each batch of attempts.
        Greater than 1 and finite. Together with the two step sizes it must
        give at most 1000 step sizes per sweep, counted as
        ``1 + log(initial_step_size / minimum_step_size) / log(step_size_divisor)``
        (14.3 for the defaults).
    attempts_per_step_size : int, default 100
        Random steps tried with one step size. Between 1 and 100000, so that
        one sweep runs at most 10**8 trials.

    Raises
    ------
    TypeError
        If a count is not an integer (bools and floats are refused) or a real
        value is not a real number.
    ValueError
        If a value lies outside its allowed range; the message names the
        field and the range.

    Examples
    --------
    >>> from ostrel import Settings
    >>> Settings(minimum_confidence=90.0).max_multipliers
    200
    """

    minimum_confidence: float = 70.0
    starting_partition: int = 1025
    max_multipliers: int = 200
    initial_multipliers: int = 1
    max_stagnant_additions: int = 5
    outlier_factor: float = 7.0
    improvement_tolerance: float = 0.1
    initial_step_size: float = 0.1
    minimum_step_size: float = 0.001
    step_size_divisor: float = math.sqrt(2)
    attempts_per_step_size: int = 100

    def __post_init__(self) -> None:
        # Types first and all of them, so that the range checks below may
        # compare fields with each other.
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if field.type == "int":
                converted = _as_int(field.name, value)
            else:
                converted = _as_float(field.name, value)
            # Plain Python numbers, so that equal settings compare and hash
            # equal whatever numeric types they were given as.
            object.__setattr__(self, field.name, converted)

        # Each rule states what must hold, so that NaN, which fails every
        # comparison, is refused too.
        rules = [
            (
                "minimum_confidence",
                0.0 < self.minimum_confidence < 100.0,
                "a percentage strictly between 0 and 100",
            ),
            # A partition of one point divides by zero when spread over the sample.
            ("starting_partition", self.starting_partition >= 2, "at least 2"),
            # The search moves to two multipliers when the flat density fails.
            (
                "max_multipliers",
                2 <= self.max_multipliers <= MAX_MULTIPLIERS,
                f"between 2 and {MAX_MULTIPLIERS}",
            ),
            (
                "initial_multipliers",
                1 <= self.initial_multipliers <= self.max_multipliers,
                f"between 1 and max_multipliers ({self.max_multipliers})",
            ),
            ("max_stagnant_additions", self.max_stagnant_additions >= 0, "at least 0"),
            (
                "outlier_factor",
                self.outlier_factor > 0.0 and math.isfinite(self.outlier_factor),
                "positive and finite",
            ),
            (
                "improvement_tolerance",
                self.improvement_tolerance >= 0.0 and math.isfinite(self.improvement_tolerance),
                "non-negative and finite",
            ),
            (
                "initial_step_size",
                self.initial_step_size > 0.0 and math.isfinite(self.initial_step_size),
                "positive and finite",
            ),
            (
                "minimum_step_size",
                0.0 < self.minimum_step_size < self.initial_step_size,
                f"positive and below initial_step_size ({self.initial_step_size})",
            ),
            # A divisor of 1 or less would never bring the step below its floor.
            (
                "step_size_divisor",
                self.step_size_divisor > 1.0 and math.isfinite(self.step_size_divisor),
                "greater than 1 and finite",
            ),
            (
                "attempts_per_step_size",
                1 <= self.attempts_per_step_size <= MAX_ATTEMPTS,
                f"between 1 and {MAX_ATTEMPTS}",
            ),
        ]
        for name, holds, rule in rules:
            if not holds:
                raise ValueError(f"{name} must be {rule}, got {getattr(self, name)!r}")
        steps = step_sizes_per_sweep(
            self.initial_step_size, self.minimum_step_size, self.step_size_divisor
        )
        if not steps <= MAX_STEP_SIZES:
            raise ValueError(
                f"step_size_divisor ({self.step_size_divisor!r}) with minimum_step_size "
                f"({self.minimum_step_size!r}) gives {steps:.6g} step sizes per sweep, more than "
                f"the {MAX_STEP_SIZES} allowed; raise either, as 1 + log(initial_step_size / "
                "minimum_step_size) / log(step_size_divisor) counts them"
            )

    def _parameters(self) -> _core.Parameters:
        """Return the settings as the core's parameter record."""
        parameters = _core.Parameters()
        for name, core_name in _CORE_NAMES.items():
            setattr(parameters, core_name, getattr(self, name))
        # The core checks the same rules; a disagreement would be a bug here.
        parameters.check()
        return parameters


def _as_int(name: str, value: object) -> int:
    # bool is an Integral, but True as a count is almost surely a mistake.
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__} {value!r}")
    value = int(value)
    if value > _INT32_MAX:
        raise ValueError(f"{name} must be at most {_INT32_MAX}, got {value}")
    return value


def _as_float(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__} {value!r}")
    return float(value)


def check_settings(settings: object) -> Settings:
    """Return `settings`, or the defaults for None; TypeError for anything else."""
    if settings is None:
        return Settings()
    if not isinstance(settings, Settings):
        raise TypeError(
            f"settings must be an ostrel.Settings or None, got {type(settings).__name__}"
        )
    return settings
