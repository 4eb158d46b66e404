"""The sets of a study: FROM:TO:STEP ranges with both ends included when the
step reaches them, comma lists, the grid's order and the refusals of each;
the same grid and sets given from Python; the drawn designs (random, Latin
hypercube, Sobol'): seeded, in their ranges, whole numbers on integer
lines, stratified; and the limit of runs of every kind of sets, counted
before any set is made."""

import warnings

import pandas
import pytest

from quenmar_tools import ToolError
from quenmar_tools.layout import read_layout
from quenmar_tools.study import MOST_RUNS, csv_sets, data_sets, drawn_sets, grid_sets, random_sets, range_values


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


@pytest.mark.parametrize("grid", [
    ["pulse.width=10,30", "method=dassl,euler"],
    {"pulse.width": "10,30", "method": "dassl,euler"},
    {"pulse.width": "10:30:20", "method": ("dassl", "euler")},
    {"pulse.width": [10, 30.0], "method": ["dassl", "euler"]},
])
def test_a_grid_from_python_is_the_grid_of_the_same_settings(layout, grid):
    entries, sets = grid_sets(layout, grid)
    assert [entry.name for entry in entries] == ["pulse.width", "method"]
    assert sets == [["10", "dassl"], ["10", "euler"], ["30", "dassl"], ["30", "euler"]]


def test_sets_from_a_file_a_dataframe_or_mappings_are_the_same(layout, tmp_path):
    path = tmp_path / "sets.csv"
    path.write_text("pulse.width,method\n10,dassl\n0.25,euler\n")
    given = [
        path,
        pandas.DataFrame({"pulse.width": [10, 0.25], "method": ["dassl", "euler"]}),
        [{"pulse.width": 10, "method": "dassl"}, {"method": "euler", "pulse.width": 0.25}],
    ]
    for sets in given:
        entries, values = data_sets(layout, sets)
        assert [entry.name for entry in entries] == ["pulse.width", "method"]
        assert values == [["10", "dassl"], ["0.25", "euler"]]


RANGES = ["pulse.width=10~90", "nx=2~5", "pulse.period=0.5~0.5"]


@pytest.mark.parametrize("design", ["random", "lhs", "sobol"])
def test_a_drawn_design_repeats_with_its_seed_and_stays_in_its_ranges(layout, design):
    entries, sets = drawn_sets(layout, RANGES, 16, 5, design)
    assert [entry.name for entry in entries] == ["pulse.width", "nx", "pulse.period"]
    assert drawn_sets(layout, RANGES, 16, 5, design)[1] == sets
    assert drawn_sets(layout, RANGES, 16, 6, design)[1] != sets
    assert len({width for width, _, _ in sets}) == 16
    for width, count, period in sets:
        assert 10 <= float(width) <= 90 and period == "0.5"
        assert count in ("2", "3", "4", "5")
    if design != "random":  # each whole number of the range as often as the others
        assert sorted(count for _, count, _ in sets) == sorted(["2", "3", "4", "5"] * 4)


@pytest.mark.parametrize("design", ["lhs", "sobol"])
def test_a_space_filling_design_puts_one_point_in_each_stratum(layout, design):
    # 16 runs: every Latin hypercube, and Sobol' points of a power of two, put
    # one point in each sixteenth of each range.
    runs = 16
    _, sets = drawn_sets(layout, ["pulse.width=10~90", "pulse.period=1~3", "nx=1~16"], runs, 2, design)
    for column, (low, high) in enumerate(((10, 90), (1, 3))):
        assert sorted(int((float(row[column]) - low) / (high - low) * runs) for row in sets) == list(range(runs))
    assert sorted(int(row[2]) for row in sets) == list(range(1, 17))


@pytest.mark.parametrize("runs, nearest", [(64, None), (1, None), (100, "128"), (96, "64 or 128"), (5, "4")])
def test_a_sobol_design_off_a_power_of_two_is_warned_about_in_one_line(layout, capsys, runs, nearest):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # scipy's own warning is left out
        drawn_sets(layout, ["pulse.width=10~90"], runs, 0, "sobol")
    errors = capsys.readouterr().err
    if nearest is None:
        assert errors == ""
    else:
        assert errors == ("study: warning: a Sobol' design is balanced only for a power of two of runs; "
                          f"the nearest to {runs} is {nearest}\n")


@pytest.mark.parametrize("design, settings, seed, message", [
    ("lhs", ["pulse.width=10~90"], -1, "--seed -1: give 0 or more for --design lhs"),
    ("sobol", ["pulse.width=10,90"], 0, "with --runs, each --set is NAME=LOW~HIGH"),
    ("lhs", {"pulse.width": [10]}, 0, "with --runs, each --set is NAME=LOW~HIGH"),
    ("sobol", ["method=a~b"], 0, "it has no range"),
    ("lhs", ["nx=1.5~3"], 0, "is not a whole number"),
    ("sobol", ["pulse.width=9~1"], 0, "LOW is above HIGH"),
])
def test_a_drawn_design_that_cannot_be_made_is_refused(layout, design, settings, seed, message):
    with pytest.raises(ToolError, match=message) as refused:
        drawn_sets(layout, settings, 4, seed, design)
    assert refused.value.status == 2
