"""Calibration: the measurement reader and its refusals, the objective's
interpolation of a result at the measured times (events included), and
scripts/fit end to end on the model."""

import numpy as np
import pytest

from quenmar_tools import ToolError
from quenmar_tools.calibration import objective, read_measurement, residuals, value_at
from quenmar_tools.results import Result

VARIABLES = ["pulse.y", "trapezoid.y"]


# ---------------------------------------------------------------------------
# The objective

# A result with an event at t = 1: two rows there, 5 before it and 10 after.
EVENT_TIMES = np.array([0.0, 0.5, 1.0, 1.0, 2.0])
EVENT_VALUES = np.array([0.0, 2.5, 5.0, 10.0, 20.0])


@pytest.mark.parametrize("at, expected", [
    (0.0, 0.0),  # the first row
    (0.25, 1.25),  # between rows
    (0.75, 3.75),  # towards an event: from the value before it
    (1.0, 10.0),  # at the event: the value after it
    (1.5, 15.0),  # past the event: from the value after it
    (2.0, 20.0),  # the last row
])
def test_the_result_is_interpolated_with_the_value_after_an_event(at, expected):
    assert value_at(EVENT_TIMES, EVENT_VALUES, np.array([at]))[0] == pytest.approx(expected)


def test_an_event_of_several_rows_takes_the_last():
    times, values = np.array([0.0, 1.0, 1.0, 1.0, 2.0]), np.array([0.0, 1.0, 2.0, 3.0, 4.0])
    np.testing.assert_allclose(value_at(times, values, np.array([1.0, 1.5])), [3.0, 3.5])


@pytest.mark.parametrize("at", [-0.1, 2.1])
def test_a_time_outside_the_result_is_refused(at):
    with pytest.raises(ValueError, match="outside the result's span"):
        value_at(EVENT_TIMES, EVENT_VALUES, np.array([0.5, at]))


def test_the_objective_sums_the_squared_differences_of_every_measured_variable():
    import pandas
    result = Result(["time", "pulse.y", "trapezoid.y"],
                    {"time": EVENT_TIMES, "pulse.y": EVENT_VALUES, "trapezoid.y": -EVENT_VALUES})
    measurement = pandas.DataFrame({"time": [0.25, 1.0], "trapezoid.y": [-1.0, -10.0], "pulse.y": [1.25, 12.0]})
    # Model minus measurement: trapezoid.y -0.25, 0; pulse.y 0, -2.
    np.testing.assert_allclose(residuals(measurement, result), [-0.25, 0.0, 0.0, -2.0])
    assert objective(measurement, result) == pytest.approx(0.0625 + 4.0)


# ---------------------------------------------------------------------------
# The measurement

def test_a_measurement_is_read_time_first(tmp_path):
    path = tmp_path / "measured.csv"
    path.write_text("\ufefftrapezoid.y, time\n0.5,0\n\n1.5e0, 0.25\n2,1\n", encoding="utf-8")
    frame = read_measurement(path, VARIABLES)
    assert list(frame.columns) == ["time", "trapezoid.y"]
    np.testing.assert_array_equal(frame["time"], [0, 0.25, 1])
    np.testing.assert_array_equal(frame["trapezoid.y"], [0.5, 1.5, 2])


@pytest.mark.parametrize("text, message", [
    ("pulse.y\n1\n", "no 'time' column"),
    ("time,pulse.z\n0,1\n", "'pulse.z' is not a variable of the result; its variables: pulse.y, trapezoid.y"),
    ("time,pulse.y,pulse.y\n0,1,1\n", "a name appears twice"),
    ("time\n0\n", "no measured variable"),
    ("time,pulse.y\n", "no measured rows"),
    ("", "no header line"),
    ("time,pulse.y\n0,1\n0,2\n", "the times must increase strictly; row 3 holds 0 after 0"),
    ("time,pulse.y\n0,1\n1,2\n0.5,2\n", "the times must increase strictly; row 4 holds 0.5 after 1"),
    ("time,pulse.y\n0,1\n1\n", "row 3 holds 1 values, the header 2 names"),
    ("time,pulse.y\n0,nan\n", "row 2, pulse.y: 'nan' is not a finite number"),
    ("time,pulse.y\ninf,1\n", "row 2, time: 'inf' is not a finite number"),
    ("time,pulse.y\n0,\n", "row 2, pulse.y: '' is not a finite number"),
    ("time,pulse.y\n0,high\n", "'high' is not a finite number"),
])
def test_a_measurement_that_cannot_be_used_is_refused(tmp_path, text, message):
    path = tmp_path / "measured.csv"
    path.write_text(text)
    with pytest.raises(ToolError, match=message.replace("(", r"\(").replace(")", r"\)")) as refused:
        read_measurement(path, VARIABLES)
    assert refused.value.status == 2
    assert "\n" not in str(refused.value)


@pytest.mark.parametrize("kind, status", [("missing", 1), ("binary", 2)])
def test_an_unreadable_measurement_is_refused(tmp_path, kind, status):
    path = tmp_path / "measured.csv"
    if kind == "binary":
        path.write_bytes(b"time,pulse.y\n\xff\xfe,1\n")
    with pytest.raises(ToolError) as refused:
        read_measurement(path, VARIABLES)
    assert refused.value.status == status
