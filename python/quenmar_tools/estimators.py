"""The designs and estimators of a sensitivity study, on plain arrays: the
Saltelli design with its first-order (Saltelli et al. 2010) and total (Jansen
1999) indices and their bootstrap intervals, and Morris trajectories with
their elementary effects. Nothing here runs the program; sensitivity.py
scales the designs' points to the --set ranges, runs them as a study and
hands the summary's columns back to these estimators.

A design's points lie in the unit cube [0, 1)^k, one column per parameter.
A value that is NaN is a run that failed: the estimators leave out what
depends on it and say how much.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    import numpy.typing

    Array = numpy.typing.NDArray[np.float64]

BASES = ("sobol", "random")
# Bootstrap resamples of the base rows, and how many are taken at once.
RESAMPLES = 1000
RESAMPLE_CHUNK = 50
CONFIDENCE = 0.95
# The fewest whole base rows the Sobol' indices are estimated from.
LEAST_BASE_ROWS = 2
# Morris's grid: 4 levels and a step of p / (2 (p - 1)) = 2/3 of the range,
# which reaches every level with the same probability (Morris 1991).
MORRIS_LEVELS = 4


# ---------------------------------------------------------------------------
# The Saltelli design

@dataclass
class SaltelliDesign:
    """The two base matrices of a Saltelli design and the points they give.

    Attributes:
        a: the matrix A, N rows of k columns in the unit cube.
        b: the matrix B, of the same shape.
    """

    a: Array
    b: Array

    @property
    def group(self) -> int:
        """The points of one base row i: A_i, B_i and AB_1i ... AB_ki."""
        return self.a.shape[1] + 2

    @property
    def points(self) -> Array:
        """The N (k + 2) points, base row by base row: A_i, B_i, then AB_1i
        ... AB_ki, where AB_j is A with its column j taken from B. A group
        is whole or missing, and the first N' groups of a longer Sobol' base
        of the same seed are those of N' (a larger study reuses the runs of a
        smaller one)."""
        size, k = self.a.shape
        groups = np.empty((size, k + 2, k))
        groups[:, 0] = self.a
        groups[:, 1] = self.b
        for j in range(k):
            groups[:, 2 + j] = self.a
            groups[:, 2 + j, j] = self.b[:, j]
        return groups.reshape(size * (k + 2), k)


def saltelli_design(parameters: int, size: int, seed: int, base: str = "sobol") -> SaltelliDesign:
    """A Saltelli design of N base rows for k parameters.

    The base is N points in 2k dimensions, A its first k columns and B the
    others: scrambled Sobol' points (scipy.stats.qmc.Sobol) or seeded
    uniform draws.

    Args:
        parameters: k, at least 1.
        size: N, the base rows, at least 2 (a power of two keeps the Sobol'
            points balanced; the caller warns about others).
        seed: the seed of the scrambling or of the draws.
        base: "sobol" or "random".

    Returns:
        The design; the same arguments give the same design.

    Raises:
        ValueError: for k below 1, N below 2 or an unknown base.
    """
    if parameters < 1 or size < 2:
        raise ValueError(f"a Saltelli design needs at least 1 parameter and 2 base rows, not {parameters} and {size}")
    if base == "sobol":
        from scipy.stats import qmc

        with warnings.catch_warnings():
            # scipy warns about an N that is not a power of two; so does the caller, in its words.
            warnings.simplefilter("ignore", UserWarning)
            points = qmc.Sobol(2 * parameters, scramble=True, seed=seed).random(size)
    elif base == "random":
        points = np.random.default_rng(seed).random((size, 2 * parameters))
    else:
        raise ValueError(f"unknown base {base!r}: give one of {', '.join(BASES)}")
    return SaltelliDesign(points[:, :parameters].copy(), points[:, parameters:].copy())


def scaled(points: Array, lows: Sequence[float], highs: Sequence[float]) -> Array:
    """Points of the unit cube scaled to the ranges, column by column: 0 to
    LOW and 1 to HIGH."""
    low, high = np.asarray(lows, dtype=float), np.asarray(highs, dtype=float)
    return low + points * (high - low)


# ---------------------------------------------------------------------------
# The Sobol' indices

@dataclass
class SobolIndices:
    """First-order and total indices of each parameter with their bootstrap
    intervals.

    Attributes:
        first, first_low, first_high: S1 and its interval, one per parameter.
        total, total_low, total_high: ST and its interval.
        groups: the base rows the indices are computed from.
        dropped: the base rows left out because one of their runs failed.
    """

    first: Array
    first_low: Array
    first_high: Array
    total: Array
    total_low: Array
    total_high: Array
    groups: int
    dropped: int


def saltelli_indices(f_a: Array, f_b: Array, f_ab: Array) -> tuple[Array, Array]:
    """S1 and ST of each parameter from the values on A, B and AB_j.

    Args:
        f_a, f_b: the values on the rows of A and of B, shape (N,).
        f_ab: the values on AB_j in column j, shape (N, k).

    Returns:
        S1 and ST, shape (k,); NaN where the values do not vary.
    """
    # The values are centred on their mean over both base matrices: the
    # indices are the same for f and f - c, but the first-order sum's
    # variance grows with the square of the mean.
    both = np.concatenate([f_a, f_b])
    centre = np.mean(both)
    f_a, f_b, f_ab = f_a - centre, f_b - centre, f_ab - centre
    variance = np.var(both)
    if not variance > 0:
        nan = np.full(f_ab.shape[1], np.nan)
        return nan, nan.copy()
    # First order: V_j = mean(f(B) (f(AB_j) - f(A))), Saltelli et al. 2010,
    # Computer Physics Communications 181, Table 2 (b).
    first = np.mean(f_b[:, None] * (f_ab - f_a[:, None]), axis=0) / variance
    # Total: E(V~j) = mean((f(A) - f(AB_j))^2) / 2, Jansen 1999 (Saltelli et
    # al. 2010, Table 2 (f)).
    total = np.mean((f_a[:, None] - f_ab) ** 2, axis=0) / (2 * variance)
    return first, total


def base_rows(values: Sequence[float] | Array, parameters: int) -> Array:
    """The values on the points of a Saltelli design, in
    SaltelliDesign.points order, one row per base row: A_i, B_i, AB_1i ...
    AB_ki.

    Raises:
        ValueError: when the number of values is not a multiple of k + 2.
    """
    values = np.asarray(values, dtype=float)
    group = parameters + 2
    if values.size % group:
        raise ValueError(f"{values.size} values are not whole groups of {group} (k + 2) for {parameters} parameters")
    return values.reshape(-1, group)


def whole_base_rows(values: Sequence[float] | Array, parameters: int) -> int:
    """The base rows whose every value is a number: those sobol_indices
    estimates from (a NaN is a failed run).

    Args:
        values: N (k + 2) values in SaltelliDesign.points order.
        parameters: k.

    Returns:
        Their number, 0 to N.

    Raises:
        ValueError: when the number of values is not a multiple of k + 2.
    """
    return int(np.count_nonzero(np.all(np.isfinite(base_rows(values, parameters)), axis=1)))


def sobol_indices(values: Sequence[float] | Array, parameters: int, seed: int = 0,
                  resamples: int = RESAMPLES) -> SobolIndices:
    """S1 and ST with their 95 % bootstrap intervals from the values on the
    points of a Saltelli design, in SaltelliDesign.points order.

    A base row with a NaN value (a failed run among its A, B or AB_j) is
    left out whole. The intervals are the percentile intervals (Efron and
    Tibshirani 1993) of the indices over the base rows resampled with
    replacement, seeded.

    Args:
        values: N (k + 2) values, NaN for a failed run.
        parameters: k.
        seed: the seed of the resampling.
        resamples: the number of bootstrap resamples.

    Returns:
        The indices; NaN throughout when fewer than LEAST_BASE_ROWS (2) base
        rows are left or the values do not vary.

    Raises:
        ValueError: when the number of values is not a multiple of k + 2.
    """
    groups = base_rows(values, parameters)
    whole = groups[np.all(np.isfinite(groups), axis=1)]
    dropped = len(groups) - len(whole)
    nan = np.full(parameters, np.nan)
    if len(whole) < LEAST_BASE_ROWS:
        return SobolIndices(nan, nan, nan, nan, nan, nan, len(whole), dropped)
    f_a, f_b, f_ab = whole[:, 0], whole[:, 1], whole[:, 2:]
    first, total = saltelli_indices(f_a, f_b, f_ab)

    # Bootstrap: the indices of resampled base rows, some at a time.
    rng = np.random.default_rng(seed)
    firsts, totals = [], []
    for start in range(0, resamples, RESAMPLE_CHUNK):
        for rows in rng.integers(0, len(whole), size=(min(RESAMPLE_CHUNK, resamples - start), len(whole))):
            s1, st = saltelli_indices(f_a[rows], f_b[rows], f_ab[rows])
            firsts.append(s1)
            totals.append(st)
    tails = [100 * (1 - CONFIDENCE) / 2, 100 * (1 + CONFIDENCE) / 2]
    with warnings.catch_warnings():
        # A resample of constant values gives NaN indices; they are left out.
        warnings.simplefilter("ignore", RuntimeWarning)
        first_low, first_high = np.nanpercentile(np.array(firsts), tails, axis=0)
        total_low, total_high = np.nanpercentile(np.array(totals), tails, axis=0)
    return SobolIndices(first, first_low, first_high, total, total_low, total_high, len(whole), dropped)


# ---------------------------------------------------------------------------
# Morris's elementary effects

@dataclass
class MorrisDesign:
    """r Morris trajectories of k + 1 points each, every step moving one
    parameter by +/- delta.

    Attributes:
        trajectories: the points, shape (r, k + 1, k), in the unit cube.
        moved: the parameter moved by step m of trajectory t, shape (r, k).
        steps: that step's signed change, +delta or -delta, shape (r, k).
    """

    trajectories: Array
    moved: numpy.typing.NDArray[np.int64]
    steps: Array

    @property
    def points(self) -> Array:
        """The r (k + 1) points, trajectory by trajectory."""
        count, length, k = self.trajectories.shape
        return self.trajectories.reshape(count * length, k)


def morris_design(parameters: int, trajectories: int, seed: int, levels: int = MORRIS_LEVELS) -> MorrisDesign:
    """r random trajectories on a grid of p levels (Morris 1991,
    Technometrics 33): the start x* + delta (d_j = -1) or x* (d_j = +1) with
    x* on the levels 0, 1/(p-1), ..., 1 - delta, then each parameter once, in
    a random order, moved by d_j delta with delta = p / (2 (p - 1)). This is
    Morris's B* = (J x* + (delta/2)((2B - J) D* + J)) P*, built step by step.

    Args:
        parameters: k, at least 1.
        trajectories: r, at least 1.
        seed: the seed of the draws.
        levels: p, an even number of at least 2.

    Returns:
        The design; the same arguments give the same design.

    Raises:
        ValueError: for k or r below 1, or p not an even number of at least 2.
    """
    if parameters < 1 or trajectories < 1:
        raise ValueError(f"a Morris design needs at least 1 parameter and 1 trajectory, "
                         f"not {parameters} and {trajectories}")
    if levels < 2 or levels % 2:
        raise ValueError(f"a Morris grid needs an even number of levels, not {levels}")
    delta = levels / (2 * (levels - 1))
    rng = np.random.default_rng(seed)
    points = np.empty((trajectories, parameters + 1, parameters))
    moved = np.empty((trajectories, parameters), dtype=np.int64)
    steps = np.empty((trajectories, parameters))
    for t in range(trajectories):
        lowest = rng.integers(0, levels // 2, size=parameters) / (levels - 1)
        directions = rng.choice([-1.0, 1.0], size=parameters)
        point = lowest + delta * (directions < 0)
        points[t, 0] = point
        order = rng.permutation(parameters)
        for m, j in enumerate(order):
            point = point.copy()
            point[j] += directions[j] * delta
            points[t, m + 1] = point
            moved[t, m] = j
            steps[t, m] = directions[j] * delta
    return MorrisDesign(points, moved, steps)


@dataclass
class MorrisEffects:
    """The statistics of each parameter's elementary effects.

    Attributes:
        mu_star: the mean of their absolute values (Campolongo et al. 2007).
        mu: their mean (Morris 1991).
        sigma: their standard deviation, ddof 1 (Morris 1991); NaN for fewer
            than 2 effects.
        effects: the effects counted per parameter.
        dropped: the effects left out because a run they need failed.
    """

    mu_star: Array
    mu: Array
    sigma: Array
    effects: numpy.typing.NDArray[np.int64]
    dropped: int


def morris_effects(values: Sequence[float] | Array, design: MorrisDesign) -> MorrisEffects:
    """μ*, μ and σ of each parameter from the values on a Morris design's
    points, in MorrisDesign.points order.

    An elementary effect is (f(x + d_j delta e_j) - f(x)) / (d_j delta) on the
    unit cube (Morris 1991), so the effects of parameters of different units
    are comparable: each is the change over the whole range, as a slope. An
    effect that needs a NaN value (a failed run) is left out.

    Args:
        values: r (k + 1) values, NaN for a failed run.
        design: the design the values were computed on.

    Returns:
        The statistics; NaN for a parameter without effects.

    Raises:
        ValueError: when the number of values is not the design's.
    """
    count, _, parameters = design.trajectories.shape
    values = trajectory_values(values, design)
    effects = np.full((count, parameters), np.nan)
    rows = np.arange(count)[:, None]
    effects[rows, design.moved] = np.diff(values, axis=1) / design.steps
    counted = np.sum(np.isfinite(effects), axis=0)
    with warnings.catch_warnings():
        # A parameter without effects (or with one, for sigma) gets NaN.
        warnings.simplefilter("ignore", RuntimeWarning)
        mu_star = np.nanmean(np.abs(effects), axis=0)
        mu = np.nanmean(effects, axis=0)
        sigma = np.nanstd(effects, axis=0, ddof=1)
    sigma[counted < 2] = np.nan
    return MorrisEffects(mu_star, mu, sigma, counted, int(count * parameters - counted.sum()))


def trajectory_values(values: Sequence[float] | Array, design: MorrisDesign) -> Array:
    """The values on a Morris design's points, one row per trajectory.

    Args:
        values: r (k + 1) values in MorrisDesign.points order.
        design: the design.

    Returns:
        An r by k + 1 array.

    Raises:
        ValueError: when the number of values is not the design's.
    """
    count, length, _ = design.trajectories.shape
    values = np.asarray(values, dtype=float)
    if values.size != count * length:
        raise ValueError(f"{values.size} values for a design of {count * length} points")
    return values.reshape(count, length)


def effect_count(values: Sequence[float] | Array, design: MorrisDesign) -> int:
    """The elementary effects that the values on a Morris design's points
    give: the steps of a trajectory both of whose values are numbers (a NaN
    is a failed run).

    Args:
        values: r (k + 1) values in MorrisDesign.points order.
        design: the design.

    Returns:
        Their number, 0 to r k.

    Raises:
        ValueError: when the number of values is not the design's.
    """
    known = np.isfinite(trajectory_values(values, design))
    return int(np.count_nonzero(known[:, 1:] & known[:, :-1]))
