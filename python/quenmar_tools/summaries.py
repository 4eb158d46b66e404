"""Summaries of a run chosen by the user: the few named numbers a study keeps
of each run's stored rows, written as expressions.

    NAME.final, NAME.min, NAME.max    the last stored value, the smallest, the largest
    NAME.at(T)                        the value at time T
    NAME.mean                         the time average over the run
    NAME.integral                     the integral over the run (trapezoidal)
    NAME.cross(LEVEL)                 the first time NAME reaches LEVEL

NAME is a result's variable (its names hold dots, so an expression is read
from the right) or time. The column of a summary is its expression as
written, trimmed of surrounding whitespace. The default summaries are the
NAME.final, NAME.min and NAME.max columns that results.summary_of writes.

A summary is read from the rows as the result file holds them: where an event
stores several rows at one time, the last of them is the value at that time,
and between two times the values run linearly from the last row at the
earlier time to the first row at the later one. A summary that the rows do
not give (no rows, a time outside the run's span, a level never reached) is
empty, which is kept apart from a NaN that the run itself stores.

A SummaryPlan prepares the column indices of a set of summaries for a run's
column names once, and then reduces many runs' tables, each at the cost of a
few numpy calls per kind of summary rather than per summary.
"""

from __future__ import annotations

import csv
import difflib
import functools
import io
import math
import re
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from . import InputError

if TYPE_CHECKING:
    import numpy.typing

    # One double per summary, or a run's table of rows by columns.
    Array = numpy.typing.NDArray[np.float64]
    Mask = numpy.typing.NDArray[np.bool_]

KINDS = ("final", "min", "max", "at", "mean", "integral", "cross")
# The kinds written NAME.KIND, and those written NAME.KIND(NUMBER).
PLAIN_KINDS = ("final", "min", "max", "mean", "integral")
ARGUMENT_KINDS = ("at", "cross")
# The forms an expression can take, as the refusals name them.
FORMS = "NAME.final, NAME.min, NAME.max, NAME.mean, NAME.integral, NAME.at(TIME) or NAME.cross(LEVEL)"
TIME = "time"
# The kinds reduced from the whole column at once.
EXTREMES = ("final", "min", "max")

PLAIN_FORM = re.compile(r"(?P<variable>.+)\.(?P<kind>" + "|".join(PLAIN_KINDS) + ")", re.DOTALL)
ARGUMENT_FORM = re.compile(r"(?P<variable>.+)\.(?P<kind>" + "|".join(ARGUMENT_KINDS) + r")\((?P<argument>[^()]*)\)",
                           re.DOTALL)
# How alike a name must be to a variable for a refusal to suggest it.
NEAREST_CUTOFF = 0.6


@dataclass(frozen=True)
class Summary:
    """One summary of a run: a variable, a kind, and the kind's number (T of
    at, LEVEL of cross; None otherwise).

    Attributes:
        column: the column's name: the expression as written (trimmed).
        variable: the variable summarised, e.g. "pulse.y" or "time".
        kind: one of KINDS.
        argument: the time of at or the level of cross, None for the others.
    """

    column: str
    variable: str
    kind: str
    argument: float | None = None


def parse_summary(text: str, variables: Sequence[str] | None = None) -> Summary:
    """The summary an expression asks for.

    Args:
        text: the expression, e.g. "pulse.y.max" or "trapezoid.y.at(0.5)";
            surrounding whitespace is dropped.
        variables: the variables a summary may name (time is always taken);
            None to take any name.

    Returns:
        The summary, its column the trimmed text.

    Raises:
        InputError: for a text of none of the forms (the message names them),
            an argument that is not a finite number, or a variable not among
            the variables (the message names the nearest one when there is
            one close enough).
    """
    column = text.strip()
    argument: float | None = None
    match = ARGUMENT_FORM.fullmatch(column)
    if match is not None:
        kind = match["kind"]
        argument = _finite_number(column, kind, match["argument"])
    else:
        match = PLAIN_FORM.fullmatch(column)
        if match is None:
            raise InputError(f"{column or repr(text)}: not a summary; write {FORMS}")
        kind = match["kind"]
    variable = match["variable"]
    if variable != variable.strip():
        raise InputError(f"{column}: not a summary (the name {variable!r} has surrounding spaces); write {FORMS}")
    if variables is not None and variable != TIME and variable not in variables:
        nearest = difflib.get_close_matches(variable, [*variables, TIME], n=1, cutoff=NEAREST_CUTOFF)
        hint = f" (nearest: {nearest[0]})" if nearest else ""
        raise InputError(f"{column}: no variable {variable}{hint}")
    return Summary(column, variable, kind, argument)


def _finite_number(column: str, kind: str, text: str) -> float:
    """The argument of at or cross as a finite double.

    Raises:
        InputError: when the text is not a number or not finite.
    """
    what = "time" if kind == "at" else "level"
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise InputError(f"{column}: the {what} of {kind} must be a finite number, not {text.strip()!r}")
    return value


def default_summaries(variables: Sequence[str]) -> list[Summary]:
    """The summaries kept when none are chosen.

    Args:
        variables: the names to summarise.

    Returns:
        NAME.final, NAME.min and NAME.max of each name in turn, the columns
        of results.summary_of in the same order.
    """
    return [Summary(f"{name}.{kind}", name, kind) for name in variables for kind in EXTREMES]


def summaries_of(texts: Iterable[str], variables: Sequence[str] | None = None) -> list[Summary]:
    """The summaries of several expressions (see parse_summary).

    Args:
        texts: the expressions, in the order of their columns.
        variables: the variables a summary may name, or None for any.

    Returns:
        One summary per text, in their order.

    Raises:
        InputError: as parse_summary, or for a column given twice.
    """
    summaries = []
    seen: set[str] = set()
    for text in texts:
        summary = parse_summary(text, variables)
        if summary.column in seen:
            raise InputError(f"{summary.column}: the summary is given twice")
        seen.add(summary.column)
        summaries.append(summary)
    return summaries


class SummaryPlan:
    """A set of summaries prepared for runs of the given column names: the
    column of each summary and the groups of summaries reduced together.

    Build one for a study's summaries and names, and call texts (or numbers)
    on each run's table; a summary of a variable not among the names, or of
    a kind that needs time when the names lack it, is always empty.

    Attributes:
        summaries: the summaries, in the order of the numbers and texts.
        names: the runs' column names, time first.
    """

    summaries: tuple[Summary, ...]
    names: tuple[str, ...]

    def __init__(self, summaries: Sequence[Summary], names: Sequence[str],
                 stored: Callable[[Array], Array] | None = None) -> None:
        """Finds each summary's column among the names.

        Args:
            summaries: the summaries to compute.
            names: the column names of the tables to come, time first.
            stored: for tables of the values a run computed rather than
                those its result file holds, the function that gives the
                values as the file holds them (quenmar_tools._engine's
                as_stored), so that the summaries are those of the file;
                None for tables read from result files.
        """
        self.summaries = tuple(summaries)
        self.names = tuple(names)
        self.stored = stored
        index: dict[str, int] = {}
        for position, name in enumerate(self.names):
            index.setdefault(name, position)
        self.time = index.get(TIME)
        # Per kind: where its summaries go among the numbers, their columns
        # and their arguments.
        places: dict[str, list[int]] = {kind: [] for kind in KINDS}
        columns: dict[str, list[int]] = {kind: [] for kind in KINDS}
        arguments: dict[str, list[float]] = {kind: [] for kind in KINDS}
        for position, summary in enumerate(self.summaries):
            column = index.get(summary.variable)
            if column is None or summary.kind not in places:
                continue
            if summary.kind not in EXTREMES and self.time is None:
                continue
            places[summary.kind].append(position)
            columns[summary.kind].append(column)
            arguments[summary.kind].append(math.nan if summary.argument is None else summary.argument)

        # final, min and max reduce one block of the columns they need (the
        # whole table when they need every column).
        needed = sorted({column for kind in EXTREMES for column in columns[kind]})
        self.extreme_columns = None if needed == list(range(len(self.names))) else np.array(needed, dtype=np.intp)
        self.extremes = [(kind, np.array(places[kind], dtype=np.intp),
                          np.searchsorted(needed, columns[kind]).astype(np.intp))
                         for kind in EXTREMES if places[kind]]
        self.at = list(zip(places["at"], columns["at"], arguments["at"]))
        self.at_times = np.array(arguments["at"], dtype=np.float64)
        # integral and mean share one integral per column: the integrals' first.
        self.integral_places = np.array(places["integral"], dtype=np.intp)
        self.mean_places = np.array(places["mean"], dtype=np.intp)
        self.mean_columns = np.array(columns["mean"], dtype=np.intp)
        self.area_columns = np.array(columns["integral"] + columns["mean"], dtype=np.intp)
        self.cross_places = places["cross"]
        self.cross_columns = np.array(columns["cross"], dtype=np.intp)
        self.cross_levels = np.array(arguments["cross"], dtype=np.float64)
        # The columns that at, mean, integral and cross read whole, time
        # first: those made as stored before they are read.
        self.read_columns = np.array(sorted({self.time or 0, *columns["at"], *columns["integral"], *columns["mean"],
                                             *columns["cross"]}), dtype=np.intp)

    def evaluate(self, table: Array) -> tuple[Array, Mask]:
        """The summaries of one run and which of them are not empty.

        Args:
            table: the run's stored rows, a 2-D array of one column per name.

        Returns:
            One double per summary (NaN where empty) and one boolean per
            summary, True where the rows give it a value (which may be a NaN
            the run stores).

        Raises:
            ValueError: for a table that is not 2-D with a column per name.
        """
        table = np.asarray(table, dtype=np.float64)
        if table.ndim != 2 or table.shape[1] != len(self.names):
            raise ValueError(f"a table of {len(self.names)} columns is wanted, not one of shape {table.shape}")
        values = np.full(len(self.summaries), math.nan)
        valid = np.zeros(len(self.summaries), dtype=bool)
        if table.shape[0] == 0:
            return values, valid
        with np.errstate(all="ignore"):
            if self.extremes:
                self._extremes(table, values, valid)
            if self.time is not None and self.stored is not None and len(self.read_columns) > 1:
                table = table.copy()
                table[:, self.read_columns] = self.stored(table[:, self.read_columns])
            if self.time is not None:
                times = table[:, self.time]
                if self.at:
                    self._at(table, times, values, valid)
                if len(self.area_columns):
                    self._areas(table, times, values, valid)
                if self.cross_places:
                    self._cross(table, times, values, valid)
        return values, valid

    def numbers(self, table: Array) -> Array:
        """The summaries of one run as doubles, NaN where empty.

        Args:
            table: the run's stored rows, a 2-D array of one column per name.

        Returns:
            One double per summary, in their order.

        Raises:
            ValueError: for a table that is not 2-D with a column per name.
        """
        return self.evaluate(table)[0]

    def texts(self, table: Array) -> dict[str, str]:
        """The summaries of one run as the tools write them.

        Args:
            table: the run's stored rows, a 2-D array of one column per name.

        Returns:
            Each summary's column and its text: the shortest text that reads
            back as the number ("nan" for a NaN the run stores), "" where the
            summary is empty.

        Raises:
            ValueError: for a table that is not 2-D with a column per name.
        """
        values, valid = self.evaluate(table)
        return {summary.column: ("nan" if value != value else repr(value)) if given else ""
                for summary, value, given in zip(self.summaries, values.tolist(), valid.tolist())}

    def _extremes(self, table: Array, values: Array, valid: Mask) -> None:
        """final, min and max, each of all its columns at once."""
        block = table if self.extreme_columns is None else table[:, self.extreme_columns]
        for kind, places, slots in self.extremes:
            if kind == "final":
                reduced = block[-1]
            elif kind == "min":
                reduced = block.min(axis=0)
            else:
                reduced = block.max(axis=0)
            # Storing keeps the order of values: the extreme of the stored
            # values is the stored extreme.
            values[places] = reduced[slots] if self.stored is None else self.stored(reduced[slots])
            valid[places] = True

    def _at(self, table: Array, times: Array, values: Array, valid: Mask) -> None:
        """at: the last row at or before the time, linearly interpolated
        towards the first row after it; empty outside the run's span."""
        rows = len(times)
        first, last = times[0], times[-1]
        # The first row after each time; the row before it is the last at or
        # before the time (after any event there).
        afters = times.searchsorted(self.at_times, side="right").tolist()
        for (place, column, at), after in zip(self.at, afters):
            if at < first or at > last:
                continue
            before = after - 1
            value = table[before, column]
            start = times[before]
            if start != at and after < rows:
                end = times[after]
                value = value + (at - start) / (end - start) * (table[after, column] - value)
            values[place] = value
            valid[place] = True

    def _areas(self, table: Array, times: Array, values: Array, valid: Mask) -> None:
        """integral and mean: trapezoids between consecutive rows of distinct
        times (the rows of an event add nothing); the mean divides by the
        span, or is the last row's value for a run whose rows share one time."""
        block = table[:, self.area_columns]
        widths = times[1:] - times[:-1]
        pairs = block[1:] + block[:-1]
        steps = widths > 0
        if not steps.all():
            widths, pairs = widths[steps], pairs[steps]
        integrals = (widths @ pairs) * 0.5
        count = len(self.integral_places)
        values[self.integral_places] = integrals[:count]
        span = times[-1] - times[0]
        values[self.mean_places] = integrals[count:] / span if span > 0 else table[-1, self.mean_columns]
        valid[self.integral_places] = True
        valid[self.mean_places] = True

    def _cross(self, table: Array, times: Array, values: Array, valid: Mask) -> None:
        """cross: the first pair of consecutive rows that holds a row at the
        level or lies on either side of it; the time of that row, or the time
        between the pair interpolated linearly."""
        rows = len(times)
        differences = table[:, self.cross_columns] - self.cross_levels
        signs = np.sign(differences)
        if rows == 1:
            for place, sign in zip(self.cross_places, signs[0].tolist()):
                if sign == 0:
                    values[place] = times[0]
                    valid[place] = True
            return
        # A pair is hit when one of its rows is at the level or its rows lie
        # on either side of it; a NaN lies on neither side.
        level = signs == 0
        hits = (signs[:-1] * signs[1:] < 0) | level[:-1] | level[1:]
        for pick, (place, pair) in enumerate(zip(self.cross_places, hits.argmax(axis=0).tolist())):
            if not hits[pair, pick]:
                continue
            if signs[pair, pick] == 0:
                found = times[pair]
            elif signs[pair + 1, pick] == 0:
                found = times[pair + 1]
            else:
                low, high = differences[pair, pick], differences[pair + 1, pick]
                start, end = times[pair], times[pair + 1]
                found = min(start + (end - start) * (low / (low - high)), end)
            values[place] = found
            valid[place] = True


@functools.lru_cache(maxsize=32)
def _plan(summaries: tuple[Summary, ...], names: tuple[str, ...]) -> SummaryPlan:
    """The plan of the summaries for the names, kept for the calls to come."""
    return SummaryPlan(summaries, names)


def summary_numbers(summaries: Sequence[Summary], names: Sequence[str], table: Array) -> Array:
    """The summaries of one run as doubles.

    Args:
        summaries: the summaries to compute.
        names: the run's column names, time first.
        table: the run's stored rows, a 2-D float64 array of shape (rows,
            len(names)); rows may be 0.

    Returns:
        One double per summary, NaN where it is empty, as well as for a
        summary of a variable not among the names.

    Raises:
        ValueError: for a table that is not 2-D with a column per name.
    """
    return _plan(tuple(summaries), tuple(names)).numbers(table)


def summary_texts(summaries: Sequence[Summary], names: Sequence[str], table: Array) -> dict[str, str]:
    """The summaries of one run as the tools write them (see
    results.number_text).

    Args:
        summaries: the summaries to compute.
        names: the run's column names, time first.
        table: the run's stored rows, as summary_numbers takes them.

    Returns:
        Each summary's column and its text: "nan" for a NaN the run stores,
        "" where the summary is empty (no rows, a time outside the span, a
        level never reached, a variable not among the names).

    Raises:
        ValueError: for a table that is not 2-D with a column per name.
    """
    return _plan(tuple(summaries), tuple(names)).texts(table)


# ---------------------------------------------------------------------------
# A run's row of a study's summary

# The columns of a row after the run's index and values, before its
# summaries.
RUN_COLUMNS = ("status", "message", "rows", "seconds")


def row_columns(names: Sequence[str], summaries: Sequence[Summary]) -> list[str]:
    """The columns of a study's summary: run, the varied names, RUN_COLUMNS,
    then each summary's column."""
    return ["run", *names, *RUN_COLUMNS, *(summary.column for summary in summaries)]


def csv_line(cells: Iterable[str]) -> str:
    """One line of CSV text, as csv.writer writes it ("\n" at its end)."""
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerow(cells)
    return text.getvalue()


def row_line(index: int, values: Sequence[str], outcome: dict[str, object], columns: Sequence[str]) -> str:
    """A run's row of a study's summary as a line of CSV.

    Args:
        index: the run's index.
        values: its value texts, in the order of the varied names.
        outcome: what its run gave: "status", "message", "rows" (None
            without rows), "seconds" and "summary" (column -> text; empty
            cells without one); or {"error": why} for a run that was not
            run.
        columns: the summary columns, in their order.

    Returns:
        The line: for a run not run, its message says why and status, rows,
        seconds and the summaries are empty.
    """
    if "error" in outcome:
        return csv_line([str(index), *values, "", f"not run: {outcome['error']}", "", "", *([""] * len(columns))])
    summary = outcome.get("summary", {})
    assert isinstance(summary, dict)
    rows = outcome["rows"]
    return csv_line([str(index), *values, str(outcome["status"]), str(outcome["message"]),
                     "" if rows is None else str(rows), f"{outcome['seconds']:.3f}",
                     *(summary.get(column, "") for column in columns)])
