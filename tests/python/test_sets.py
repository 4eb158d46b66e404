"""The sets of a study from the command line: FROM:TO:STEP ranges with both
ends included when the step reaches them, comma lists, the grid's order and
the refusals of each."""

import pytest

from quenmar_tools import ToolError
from quenmar_tools.layout import read_layout
from quenmar_tools.study import grid_sets, range_values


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
