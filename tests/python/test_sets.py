"""The sets of a study from the command line: FROM:TO:STEP ranges with both
ends included when the step reaches them, comma lists, the grid's order and
the refusals of each; and the limit of runs of every kind of sets, counted
before any set is made."""

import pytest

from quenmar_tools import ToolError
from quenmar_tools.layout import read_layout
from quenmar_tools.study import MOST_RUNS, csv_sets, grid_sets, random_sets, range_values


@pytest.fixture(scope="module")
def layout(program):
    return read_layout(program)


@pytest.mark.parametrize("name, text, values", [
    ("pulse.width", "10:90:20", ["10", "30", "50", "70", "90"]),
    ("pulse.width", "10:80:20", ["10", "30", "50", "70"]),  # the step does not reach 80
    ("pulse.width", "0.1:0.3:0.1", ["0.1", "0.2", "0.3"]),  # decimal steps reach their end exactly
    ("pulse.width", "0:1:0.25", ["0", "0.25", "0.5", "0.75", "1"]),
    ("pulse.width", "90:10:-40", ["90", "50", "10"]),
    ("pulse.width", "5:5:1", ["5"]),
    ("pulse.width", "1E2:3E2:1E2", ["100", "200", "300"]),
    ("pulse.width", "1e-30:2e-30:1e-30", ["1e-30", "2e-30"]),
    ("pulse.width", "90:10:20", []),  # the step leads away from the end
    ("nx", "1:3:1", ["1", "2", "3"]),
])
def test_a_range_holds_both_ends_when_the_step_reaches_them(layout, name, text, values):
    assert range_values(layout.entry(name), text) == values


@pytest.mark.parametrize("name, text, message", [
    ("pulse.width", "10:90:0", "the step is 0"),
    ("pulse.width", "10:x:20", "is not a number"),
    ("nx", "1:2:0.5", "nx is an integer line"),
    ("pulse.width", "0:1e7:1", "holds more than"),
    ("pulse.width", "1:100001:1", "holds more than the 100000 runs a study takes: 100001 values"),
    ("pulse.width", "0:1:1e-1000000", "holds more than the 100000 runs a study takes: about 1E[+]1000000 values"),
    ("pulse.width", "1e99999999999999999999:2:1", "value '1e99999999999999999999' is out of range"),
    ("pulse.width", "-9e999999999999999999:9e999999999999999999:1e-999999999999999999", "too far apart to count"),
])
def test_a_range_that_cannot_be_run_is_refused(layout, name, text, message):
    with pytest.raises(ToolError, match=message) as refused:
        range_values(layout.entry(name), text)
    assert refused.value.status == 2


def test_the_grid_is_the_product_with_the_first_set_varying_slowest(layout):
    entries, sets = grid_sets(layout, ["pulse.period=0.5,1", "method=dassl,euler", "pulse.width=10:30:20"])
    assert [entry.name for entry in entries] == ["pulse.period", "method", "pulse.width"]
    assert sets == [[period, method, width] for period in ("0.5", "1") for method in ("dassl", "euler")
                    for width in ("10", "30")]


def test_a_range_of_the_most_runs_is_made(layout):
    values = range_values(layout.entry("pulse.width"), "1:100000:1")
    assert len(values) == MOST_RUNS and values[-1] == "100000"


# The sets of each kind for a number of runs: MOST_RUNS is 1000 x 100 and
# MOST_RUNS + 1 is 11 x 9091.
GRIDS = {MOST_RUNS: ["pulse.width=1:1000:1", "trapezoid.period=1:100:1"],
         MOST_RUNS + 1: ["pulse.width=1:11:1", "trapezoid.period=1:9091:1"]}


def sets_of(kind, runs, layout, tmp_path):
    if kind == "grid":
        return grid_sets(layout, GRIDS[runs])
    if kind == "draws":
        return random_sets(layout, ["pulse.width=1~2"], runs, 0)
    path = tmp_path / "sets.csv"
    path.write_text("pulse.width\n" + "".join(f"{k}\n" for k in range(runs)))
    return csv_sets(layout, path)


@pytest.mark.parametrize("kind, message", [
    ("grid", "the grid holds 100001 runs, more than the 100000 a study takes "
             "(pulse.width: 11 values, trapezoid.period: 9091 values)"),
    ("draws", "--runs 100001: give 1 to 100000 runs"),
    ("csv", "sets.csv: holds more than the 100000 runs a study takes"),
])
def test_sets_of_more_runs_than_a_study_takes_are_refused(layout, tmp_path, kind, message):
    entries, sets = sets_of(kind, MOST_RUNS, layout, tmp_path)
    assert len(sets) == MOST_RUNS
    with pytest.raises(ToolError) as refused:
        sets_of(kind, MOST_RUNS + 1, layout, tmp_path)
    assert refused.value.status == 2 and message in str(refused.value)
