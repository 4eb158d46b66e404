"""The study from Python: run_study gives the summary the command line
writes (locally and on a Dask LocalCluster), read_summary reads it with its
types, run_sets runs given sets as numbered runs of a folder and resumes
them, and refusals are ToolErrors with the command line's statuses."""

import json

import pandas
import pytest
from pandas.testing import assert_frame_equal

from conftest import run_script
from quenmar_tools import ToolError, read_summary, run_sets, run_study

GRID = {"pulse.width": "10:50:20", "trapezoid.period": [1, 1.5]}
GRID_OPTIONS = ["--set", "pulse.width=10:50:20", "--set", "trapezoid.period=1,1.5"]


@pytest.mark.parametrize("where", ["local", "cluster"])
def test_run_study_gives_the_summary_of_the_command_line(program, short_base, tmp_path, request, where):
    runner = {} if where == "local" else {"scheduler": request.getfixturevalue("local_cluster")}
    options = [] if where == "local" else ["--scheduler", runner["scheduler"]]
    done = run_script("study", short_base, "--out", tmp_path / "command", *GRID_OPTIONS, *options)
    assert done.returncode == 0, done.stderr
    summary = run_study(short_base, GRID, out=tmp_path / "call", progress=False, **runner)
    assert len(summary) == 6
    assert_frame_equal(summary.drop(columns="seconds"), read_summary(tmp_path / "command").drop(columns="seconds"))
    assert_frame_equal(summary, read_summary(tmp_path / "call"))
    assert summary.attrs["folder"] == str(tmp_path / "call")
    assert summary.attrs["statuses"] == {"0": 6}
    record = json.loads((tmp_path / "call" / "study.json").read_text())
    assert record["call"].startswith(f"run_study(base={str(short_base)!r}, grid={GRID!r}")
    assert json.loads((tmp_path / "command" / "study.json").read_text())["sets"] == record["sets"]


def test_the_summary_reads_with_its_types(program, short_base, tmp_path):
    summary = run_study(short_base, {"step": ["0.1", "0"], "method": ["dassl", "euler"]}, out=tmp_path / "study",
                        progress=False)
    assert list(summary["run"]) == [0, 1, 2, 3] and summary["run"].dtype == "int64"
    assert list(summary["method"]) == ["dassl", "euler", "dassl", "euler"]
    assert list(summary["step"]) == [0.1, 0.1, 0, 0]
    assert summary["status"].dtype == "Int64" and list(summary["status"]) == [0, 0, 255, 255]
    assert list(summary["message"][:2]) == ["", ""]
    assert summary["message"][2] == "Error, init file init.txt: step size 0 is not allowed."
    assert summary["rows"].dtype == "Int64" and summary["rows"].isna().tolist() == [False, False, True, True]
    assert summary["pulse.y.max"].dtype == "float64" and summary["pulse.y.max"][2:].isna().all()
    assert summary.attrs["statuses"] == {"0": 2, "255": 2}


def test_read_summary_of_a_folder_without_one_is_a_tool_error(tmp_path):
    with pytest.raises(ToolError, match="summary.csv: cannot be read") as refused:
        read_summary(tmp_path)
    assert refused.value.status == 1


def test_a_study_without_a_folder_leaves_none(program, short_base):
    summary = run_study(short_base, {"pulse.width": 20}, progress=False)
    assert summary.attrs["folder"] is None
    assert list(summary["pulse.width"]) == [20] and list(summary["status"]) == [0]


BAD_CALLS = [
    # (what, the arguments after the base, status, text of the refusal)
    ("unknown name", {"grid": {"pulse.wdith": [1, 2]}}, 2, "unknown init-file entry 'pulse.wdith'"),
    ("not a number", {"grid": {"pulse.width": ["ten"]}}, 2, "value 'ten' for pulse.width"),
    ("not finite", {"grid": {"pulse.width": [float("nan")]}}, 2, "value 'nan' for pulse.width"),
    ("no sets", {}, 2, "no runs"),
    ("a grid and sets", {"grid": {"pulse.width": 1}, "sets": [{"pulse.width": 1}]}, 2, "give no --set"),
    ("sets of other names", {"sets": [{"pulse.width": 1}, {"pulse.period": 1}]}, 2,
     "set 1 names pulse.period; the first names pulse.width"),
    ("an unknown design", {"grid": {"pulse.width": "1~2"}, "runs": 2, "design": "halton"}, 2, "--design 'halton'"),
    ("a drawn design without runs", {"grid": {"pulse.width": "1~2"}, "design": "lhs"}, 2, "--design lhs needs --runs"),
    ("a grid of runs", {"grid": {"pulse.width": 1}, "runs": 2, "design": "grid"}, 2, "--runs goes with --design"),
    ("runs not whole", {"grid": {"pulse.width": "1~2"}, "runs": 2.5}, 2, "runs 2.5: give a whole number"),
    ("a range not LOW~HIGH", {"grid": {"pulse.width": [1, 2, 3]}, "runs": 2}, 2, "each --set is NAME=LOW~HIGH"),
    ("jobs on a cluster", {"grid": {"pulse.width": 1}, "jobs": 2, "scheduler": "tcp://127.0.0.1:9"}, 2,
     "--jobs is for local runs"),
    ("security without a cluster", {"grid": {"pulse.width": 1}, "security": ("a", "b", "c")}, 2,
     "security settings go with a Dask scheduler"),
    ("a missing program", {"grid": {"pulse.width": 1}, "program": "/nonexistent/Quenmar"}, 1, "does not exist"),
]


@pytest.mark.parametrize("what, arguments, status, text", BAD_CALLS, ids=[case[0] for case in BAD_CALLS])
def test_a_bad_call_is_a_tool_error_and_no_study(program, short_base, tmp_path, what, arguments, status, text):
    out = tmp_path / "study"
    with pytest.raises(ToolError) as refused:
        run_study(short_base, out=out, progress=False, **arguments)
    assert refused.value.status == status and text in str(refused.value), str(refused.value)
    assert not out.exists()


def test_run_sets_runs_numbered_runs_and_takes_them_over_again(program, short_base, tmp_path):
    out = tmp_path / "study"
    sets = pandas.DataFrame({"pulse.width": [10, 20], "trapezoid.period": [1, 1.5]})
    rows = run_sets(short_base, sets, out, first_index=5, progress=False)
    assert list(rows["run"]) == [5, 6] and list(rows["status"]) == [0, 0]
    assert list(rows["pulse.width"]) == [10, 20]
    assert sorted(path.name for path in out.iterdir()) == ["runs.csv", "study.lock"]
    journal = (out / "runs.csv").read_text()

    # The same sets as mappings, with one more: the first two are taken over.
    again = run_sets(short_base, [{"pulse.width": 10, "trapezoid.period": 1},
                                  {"trapezoid.period": 1.5, "pulse.width": 20},
                                  {"pulse.width": 30, "trapezoid.period": 1}], out, first_index=5, progress=False)
    assert_frame_equal(again.iloc[:2], rows)
    assert list(again["run"]) == [5, 6, 7]
    # Only the new run was added to the journal.
    added = (out / "runs.csv").read_text()[len(journal):].splitlines()
    assert len(added) == 1 and added[0].split(",")[5] == "7"


@pytest.mark.parametrize("first_index", [-1, 99_999, 1.5])
def test_run_sets_refuses_runs_outside_the_folders_numbers(program, short_base, tmp_path, first_index):
    with pytest.raises(ToolError, match="the runs are numbered 0 to 99999") as refused:
        run_sets(short_base, [{"pulse.width": 10}, {"pulse.width": 20}], tmp_path / "study",
                 first_index=first_index, progress=False)
    assert refused.value.status == 2 and not (tmp_path / "study").exists()
