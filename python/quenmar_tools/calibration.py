"""scripts/fit: calibration of Quenmar to a measurement.

A measurement is a CSV file with a `time` column and one column per measured
variable of the result. The objective of a run is the sum of squared
differences between the measurement and the run's result linearly
interpolated at the measured times. Where the result holds several rows at
one time (an event: the values before and after it), a measured time equal to
it takes the last of them, the value after the event; between two times the
interpolation runs from the last row at the earlier time to the first row at
the later one.
"""

from __future__ import annotations

import csv
import math
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np

from . import StrPath, ToolError

if TYPE_CHECKING:
    import numpy.typing
    import pandas

    from .results import Result

    Array = numpy.typing.NDArray[np.float64]

TIME = "time"


# ---------------------------------------------------------------------------
# The measurement

def read_measurement(path: StrPath, variables: Sequence[str]) -> pandas.DataFrame:
    """The measurement of a CSV file: a header naming `time` and measured
    variables of the result, then one row of numbers per measured time
    (blank rows skipped).

    Args:
        path: the CSV file (UTF-8, a byte order mark allowed).
        variables: the result's variables, time left out.

    Returns:
        The columns as floats, time first, in the file's order of the others.

    Raises:
        ToolError: status 1 when the file cannot be read; status 2 when it is
            not UTF-8 CSV, has a line longer than the study tool takes, has no
            `time` column, names no variable, a name twice or one the result
            lacks, has no rows, a row of another length, a cell that is not a
            finite number, or times that do not increase strictly.
    """
    import pandas

    from .study import bounded_lines

    try:
        with open(path, newline="", encoding="utf-8-sig") as file:
            rows = [row for row in csv.reader(bounded_lines(file, path)) if any(cell.strip() for cell in row)]
    except OSError as error:
        raise ToolError(f"{path}: cannot be read ({error.strerror})")
    except (UnicodeDecodeError, csv.Error) as error:
        raise ToolError(f"{path}: cannot be read as CSV ({error})", 2)
    if not rows:
        raise ToolError(f"{path}: no header line", 2)
    header = [cell.strip() for cell in rows[0]]
    measured_names(path, header, variables)
    if len(rows) == 1:
        raise ToolError(f"{path}: no measured rows below the header", 2)
    table = np.empty((len(rows) - 1, len(header)))
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != len(header):
            raise ToolError(f"{path}: row {number} holds {len(row)} values, the header {len(header)} names", 2)
        for column, cell in enumerate(row):
            table[number - 2, column] = finite_number(cell, f"{path}: row {number}, {header[column]}")
    times = table[:, header.index(TIME)]
    steps = np.diff(times)
    if np.any(steps <= 0):
        number = int(np.argmax(steps <= 0)) + 3
        raise ToolError(f"{path}: the times must increase strictly; row {number} holds {times[number - 2]:g} "
                        f"after {times[number - 3]:g}", 2)
    frame = pandas.DataFrame(table, columns=header)
    return frame[[TIME] + [name for name in header if name != TIME]]


def measured_names(path: StrPath, header: Sequence[str], variables: Sequence[str]) -> None:
    """Checks a measurement's header.

    Raises:
        ToolError: status 2 without a `time` column, without a measured
            variable, with a name twice, or with one the result lacks (the
            refusal lists the result's variables).
    """
    if TIME not in header:
        raise ToolError(f"{path}: no '{TIME}' column (the header names {', '.join(header)})", 2)
    if len(set(header)) != len(header):
        raise ToolError(f"{path}: a name appears twice in the header", 2)
    unknown = [name for name in header if name != TIME and name not in variables]
    if unknown:
        raise ToolError(f"{path}: '{unknown[0]}' is not a variable of the result; its variables: "
                        f"{', '.join(variables)}", 2)
    if len(header) == 1:
        raise ToolError(f"{path}: no measured variable beside '{TIME}'", 2)


def finite_number(text: str, where: str) -> float:
    """The value of a cell holding a finite number.

    Raises:
        ToolError: status 2, naming where, for anything else (empty cells,
            nan and inf included).
    """
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise ToolError(f"{where}: {text.strip()!r} is not a finite number", 2)
    return value


# ---------------------------------------------------------------------------
# The objective

def value_at(times: Array, values: Array, at: Array) -> Array:
    """A result's column linearly interpolated at the given times, the value
    after an event where the result holds several rows at one time.

    Args:
        times: the result's time column, never decreasing.
        values: the column.
        at: the times wanted, within the result's span.

    Returns:
        The interpolated values.

    Raises:
        ValueError: for a time outside the result's span.
    """
    at = np.asarray(at, dtype=float)
    if len(times) == 0 or np.any(at < times[0]) or np.any(at > times[-1]):
        span = f"{times[0]:g} to {times[-1]:g}" if len(times) else "no rows"
        raise ValueError(f"a measured time lies outside the result's span ({span})")
    # The last row at or before each time (after any event there) and the
    # first row after it (before any event there).
    left = np.searchsorted(times, at, side="right") - 1
    right = np.minimum(left + 1, len(times) - 1)
    width = times[right] - times[left]
    fraction = np.divide(at - times[left], width, out=np.zeros_like(at), where=width > 0)
    return values[left] + fraction * (values[right] - values[left])


def residuals(measurement: pandas.DataFrame, result: Result) -> Array:
    """The differences model - measurement of every measured variable at
    every measured time, variable by variable.

    Args:
        measurement: as read_measurement returns it.
        result: the run's result.

    Returns:
        The differences, one per measured cell.

    Raises:
        ValueError: for a measured time outside the result's span.
        KeyError: for a measured variable the result lacks.
    """
    times = measurement[TIME].to_numpy()
    parts = [value_at(result[TIME], result[name], times) - measurement[name].to_numpy()
             for name in measurement.columns if name != TIME]
    return np.concatenate(parts)


def objective(measurement: pandas.DataFrame, result: Result) -> float:
    """The sum of squared differences between the measurement and the result
    interpolated at the measured times (see residuals)."""
    return float(np.sum(residuals(measurement, result) ** 2))
