"""Summaries chosen as expressions: their values on small hand-made tables
(events, a single row, rows of one time, no rows, stored NaNs), a real result
of the program against plain loops over its columns, and the reading of the
expressions with their refusals."""

import math
import subprocess

import numpy as np
import pytest

from conftest import EXAMPLE
from quenmar_tools import InputError
from quenmar_tools.results import read_result, summary_of
from quenmar_tools.summaries import (KINDS, Summary, SummaryPlan, default_summaries, parse_summary, summaries_of,
                                     summary_numbers, summary_texts)

NAMES = ["time", "v", "w"]


def table_of(time, v, w):
    return np.column_stack([np.array(time, dtype=float), np.array(v, dtype=float), np.array(w, dtype=float)])


# An event at t=1 stores two rows there; v rises, jumps and falls, w falls.
EVENTS = table_of([0, 1, 1, 3], [0, 2, 4, 0], [5, 3, 3, -1])
SINGLE = table_of([2], [7], [-1])
# Every row at one time: a span of 0.
FLAT = table_of([1, 1, 1], [1, 5, 3], [0, 0, 0])
EMPTY = table_of([], [], [])
# The run itself stores NaNs.
NANS = table_of([0, 1, 2], [1, math.nan, 3], [math.nan] * 3)

CASES = {
    "events": (EVENTS, {
        "v.final": "0.0", "v.min": "0.0", "v.max": "4.0", "time.final": "3.0",
        # The second of the two rows at t=1 wins.
        "v.at(1)": "4.0",
        # Halfway from (0, 0) to (1, 2).
        "v.at(0.5)": "1.0",
        # From the last row at t=1 (4) towards (3, 0): a quarter and three quarters of the way.
        "v.at(1.5)": "3.0", "v.at(2.5)": "1.0",
        "v.at(0)": "0.0", "v.at(3)": "0.0", "v.at(-0.1)": "", "v.at(3.5)": "",
        # (0 + 2) / 2 * 1 + nothing between the rows at t=1 + (4 + 0) / 2 * 2 = 5, over a span of 3.
        "v.integral": "5.0", "v.mean": "1.6666666666666667",
        # (5 + 3) / 2 * 1 + (3 - 1) / 2 * 2 = 6, over 3.
        "w.integral": "6.0", "w.mean": "2.0",
        # (0 + 1) / 2 * 1 + (1 + 3) / 2 * 2.
        "time.integral": "4.5",
        # The first row is at 0; v is 2 on the row at t=1; 1 lies halfway between the first two rows.
        "v.cross(0)": "0.0", "v.cross(2)": "1.0", "v.cross(1)": "0.5",
        # 3 lies between 2 and 4, the two rows at t=1: the event's time.
        "v.cross(3)": "1.0", "v.cross(4)": "1.0", "v.cross(5)": "",
        # Downward: 4 halfway from 5 to 3; 1 halfway from 3 (t=1) to -1 (t=3); -1 on the last row.
        "w.cross(4)": "0.5", "w.cross(1)": "2.0", "w.cross(-1)": "3.0", "w.cross(5)": "0.0", "w.cross(-2)": "",
    }),
    "single row": (SINGLE, {
        "v.final": "7.0", "v.min": "7.0", "v.max": "7.0",
        "v.at(2)": "7.0", "v.at(1)": "", "v.at(3)": "",
        "v.integral": "0.0", "v.mean": "7.0",
        "v.cross(7)": "2.0", "v.cross(1)": "",
    }),
    "one time": (FLAT, {
        "v.final": "3.0", "v.min": "1.0", "v.max": "5.0",
        # The last row at the time; no trapezoid has a width; the mean is the last row's value.
        "v.at(1)": "3.0", "v.integral": "0.0", "v.mean": "3.0", "w.mean": "0.0",
        # 4 between the rows 1 and 5 of t=1.
        "v.cross(4)": "1.0", "v.cross(9)": "",
    }),
    "no rows": (EMPTY, {
        "v.final": "", "v.min": "", "v.max": "", "v.at(0)": "", "v.mean": "", "v.integral": "", "v.cross(0)": "",
        "time.final": "",
    }),
    "stored NaNs": (NANS, {
        # NaNs the run holds are written "nan"; a summary the rows do not give stays empty.
        "v.final": "3.0", "v.min": "nan", "v.max": "nan", "w.final": "nan", "w.min": "nan",
        # At a row's time its value as stored, whatever the next row holds.
        "v.at(0)": "1.0", "v.at(0.5)": "nan", "v.at(2)": "3.0", "v.at(5)": "",
        "v.integral": "nan", "w.mean": "nan",
        # No pair of rows around the NaN brackets 2; 3 is on the last row.
        "v.cross(2)": "", "v.cross(3)": "2.0", "w.cross(0)": "",
    }),
}


def number_of(text):
    """The number summary_numbers gives for a text: NaN for an empty one."""
    return math.nan if text == "" else float(text)


@pytest.mark.parametrize("table, expected", CASES.values(), ids=CASES.keys())
def test_each_summary_of_a_hand_made_table(table, expected):
    summaries = summaries_of(expected, NAMES)
    # All at once, as a study asks for them, and each on its own.
    assert summary_texts(summaries, NAMES, table) == expected
    for summary in summaries:
        assert summary_texts([summary], NAMES, table) == {summary.column: expected[summary.column]}
    numbers = summary_numbers(summaries, NAMES, table)
    assert numbers.dtype == np.float64
    np.testing.assert_array_equal(numbers, [number_of(text) for text in expected.values()])


def test_a_plan_serves_runs_of_any_length_in_turn():
    summaries = summaries_of(CASES["events"][1], NAMES)
    plan = SummaryPlan(summaries, NAMES)
    for table in (EVENTS, EMPTY, SINGLE, EVENTS):
        assert plan.texts(table) == summary_texts(summaries, NAMES, table)
    assert plan.texts(EVENTS) == CASES["events"][1]
    assert all(text == "" for text in plan.texts(EMPTY).values())


def test_a_variable_the_run_lacks_is_empty():
    summaries = summaries_of(["v.max", "x.final", "x.at(1)", "x.mean", "x.cross(0)"])
    assert summary_texts(summaries, NAMES, EVENTS) == {"v.max": "4.0", "x.final": "", "x.at(1)": "",
                                                       "x.mean": "", "x.cross(0)": ""}
    numbers = summary_numbers(summaries, NAMES, EVENTS)
    assert numbers[0] == 4.0 and np.isnan(numbers[1:]).all()
    # Without a time column only final, min and max can be given.
    assert summary_texts(summaries_of(["v.max", "v.at(1)"]), ["v"], EVENTS[:, 1:2]) == {"v.max": "4.0", "v.at(1)": ""}


@pytest.mark.parametrize("table", [EVENTS[:, :2], EVENTS[0]], ids=["too few columns", "one row as 1-D"])
def test_a_table_of_another_shape_is_refused(table):
    with pytest.raises(ValueError, match="a table of 3 columns is wanted"):
        summary_numbers(summaries_of(["v.max"]), NAMES, table)


# The real program's result, against plain loops over its columns.

def loop_at(times, values, at):
    """The value at a time: the last row at or before it, interpolated to the next row."""
    before = None
    for row, time in enumerate(times):
        if time <= at:
            before = row
    if before is None or at > times[-1]:
        return None
    if times[before] == at:
        return values[before]
    share = (at - times[before]) / (times[before + 1] - times[before])
    return values[before] * (1 - share) + values[before + 1] * share


def loop_cross(times, values, level):
    """The first time the values reach the level."""
    for row in range(len(times)):
        if values[row] == level:
            return times[row]
        if row + 1 < len(times) and min(values[row], values[row + 1]) < level < max(values[row], values[row + 1]):
            share = (level - values[row]) / (values[row + 1] - values[row])
            return times[row] + share * (times[row + 1] - times[row])
    return None


def loop_integral(times, values):
    total = 0.0
    for row in range(len(times) - 1):
        total += (times[row + 1] - times[row]) * (values[row] + values[row + 1]) / 2
    return total


def close_text(text, value):
    """Whether a summary's text holds the value (None: empty) up to rounding."""
    if value is None:
        return text == ""
    return text != "" and float(text) == pytest.approx(value, rel=1e-12, abs=1e-12)


def test_a_real_result_agrees_with_summary_of_and_with_plain_loops(program, tmp_path):
    subprocess.run([str(program), "-f", str(EXAMPLE), "-r", "result.plt"], cwd=tmp_path, check=True,
                   capture_output=True, timeout=60)
    result = read_result(tmp_path / "result.plt")
    table = np.column_stack([result[name] for name in result.names])
    assert result.rows > 100 and result.events().any()

    texts = summary_texts(default_summaries(result.variables), result.names, table)
    assert texts == summary_of(result, result.variables)

    times = result["time"].tolist()
    for name, levels in (("pulse.y", (0.5, 1.0, 0.0, 2.0)), ("trapezoid.y", (1.5, 2.5, 0.3))):
        values = result[name].tolist()
        ats = (0.0, 0.25, 0.5, 1.234, 2.75, times[-1], times[-1] + 1, -1.0)
        expressions = ([f"{name}.at({at!r})" for at in ats] + [f"{name}.cross({level!r})" for level in levels]
                       + [f"{name}.integral", f"{name}.mean"])
        texts = summary_texts(summaries_of(expressions, result.variables), result.names, table)
        integral = loop_integral(times, values)
        expected = ([loop_at(times, values, at) for at in ats] + [loop_cross(times, values, level) for level in levels]
                    + [integral, integral / (times[-1] - times[0])])
        mismatches = {expression: (texts[expression], value) for expression, value in zip(expressions, expected)
                      if not close_text(texts[expression], value)}
        assert not mismatches
        # The cases above hold values, an empty at and (for trapezoid.y) a level never reached.
        assert texts[f"{name}.at(-1.0)"] == "" and texts[f"{name}.at(0.25)"] != ""


# Reading expressions.

@pytest.mark.parametrize("text, column, variable, kind, argument", [
    ("pulse.y.final", "pulse.y.final", "pulse.y", "final", None),
    ("  trapezoid.y.min\n", "trapezoid.y.min", "trapezoid.y", "min", None),
    ("dummy.max", "dummy.max", "dummy", "max", None),
    ("time.mean", "time.mean", "time", "mean", None),
    ("der($dummy).integral", "der($dummy).integral", "der($dummy)", "integral", None),
    ("pulse.y.at(0.50)", "pulse.y.at(0.50)", "pulse.y", "at", 0.5),
    (" pulse.y.at( 2 ) ", "pulse.y.at( 2 )", "pulse.y", "at", 2.0),
    ("pulse.y.at(.5)", "pulse.y.at(.5)", "pulse.y", "at", 0.5),
    ("der($dummy).at(1)", "der($dummy).at(1)", "der($dummy)", "at", 1.0),
    ("trapezoid.y.cross(-1.5e-3)", "trapezoid.y.cross(-1.5e-3)", "trapezoid.y", "cross", -0.0015),
    ("dummy.cross(1E2)", "dummy.cross(1E2)", "dummy", "cross", 100.0),
    # Read from the right: the last kind is the summary's.
    ("pulse.y.max.min", "pulse.y.max.min", "pulse.y.max", "min", None),
])
def test_an_expression_becomes_its_summary(text, column, variable, kind, argument):
    assert parse_summary(text) == Summary(column, variable, kind, argument)
    if variable != "pulse.y.max":
        assert parse_summary(text, ["pulse.y", "trapezoid.y", "dummy", "der($dummy)"]).column == column


FORMS = ("write NAME.final, NAME.min, NAME.max, NAME.mean, NAME.integral, NAME.at(TIME) or NAME.cross(LEVEL)")


@pytest.mark.parametrize("text, message", [
    ("pulse.y", f"pulse.y: not a summary; {FORMS}"),
    ("pulse.y.median", f"pulse.y.median: not a summary; {FORMS}"),
    ("pulse.y.at(1", f"pulse.y.at(1: not a summary; {FORMS}"),
    ("pulse.y.at((1))", f"pulse.y.at((1)): not a summary; {FORMS}"),
    (".max", f".max: not a summary; {FORMS}"),
    ("  ", f"'  ': not a summary; {FORMS}"),
    ("pulse.y .max", f"pulse.y .max: not a summary (the name 'pulse.y ' has surrounding spaces); {FORMS}"),
    ("pulse.y.at()", "pulse.y.at(): the time of at must be a finite number, not ''"),
    ("pulse.y.at(x)", "pulse.y.at(x): the time of at must be a finite number, not 'x'"),
    ("pulse.y.at(inf)", "pulse.y.at(inf): the time of at must be a finite number, not 'inf'"),
    ("pulse.y.at(1e999)", "pulse.y.at(1e999): the time of at must be a finite number, not '1e999'"),
    ("pulse.y.cross(nan)", "pulse.y.cross(nan): the level of cross must be a finite number, not 'nan'"),
    ("pulse.yy.max", "pulse.yy.max: no variable pulse.yy (nearest: pulse.y)"),
    ("trapezoid.x.at(1)", "trapezoid.x.at(1): no variable trapezoid.x (nearest: trapezoid.y)"),
    ("zzz.final", "zzz.final: no variable zzz"),
])
def test_a_bad_expression_is_refused_as_wrong_input(text, message):
    with pytest.raises(InputError) as refusal:
        parse_summary(text, ["pulse.y", "trapezoid.y", "dummy"])
    assert isinstance(refusal.value, ValueError) and refusal.value.status == 2
    assert str(refusal.value) == message


def test_summaries_keep_their_order_and_refuse_a_column_given_twice():
    summaries = summaries_of(["pulse.y.at(1)", "pulse.y.at(1.0)", "pulse.y.max"], ["pulse.y"])
    assert [summary.column for summary in summaries] == ["pulse.y.at(1)", "pulse.y.at(1.0)", "pulse.y.max"]
    with pytest.raises(InputError, match=r"^pulse\.y\.max: the summary is given twice$"):
        summaries_of(["pulse.y.max", " pulse.y.max "])
    with pytest.raises(InputError, match="no variable q"):
        summaries_of(["pulse.y.max", "q.max"], ["pulse.y"])


def test_the_default_summaries_are_the_columns_of_today():
    variables = ["$dummy", "pulse.y", "trapezoid.y"]
    summaries = default_summaries(variables)
    assert [summary.column for summary in summaries] == [
        "$dummy.final", "$dummy.min", "$dummy.max", "pulse.y.final", "pulse.y.min", "pulse.y.max",
        "trapezoid.y.final", "trapezoid.y.min", "trapezoid.y.max"]
    assert {summary.kind for summary in summaries} == {"final", "min", "max"} <= set(KINDS)
    assert all(summary.column == f"{summary.variable}.{summary.kind}" and summary.argument is None
               for summary in summaries)
