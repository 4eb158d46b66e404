"""The workers that stay and what a study keeps: every summary kind against
values worked out by hand from kept result files, the same summary through
the library call and through the program, a run past its limit or one whose
worker dies costing that worker only, the pool kept between calls, folders
that hold the journal and summary only, and the runner object."""

import csv
import math
import os
import signal
import threading
import time

import pytest

from conftest import EXAMPLE, run_script, summary_of, with_line
from quenmar_tools import InputError, Runner, run_sets, run_study
from quenmar_tools import workers
from quenmar_tools.init_files import InitFile
from quenmar_tools.layout import parse_layout
from quenmar_tools.results import read_result
from quenmar_tools.runners import StopRequest
from quenmar_tools.summaries import default_summaries
from quenmar_tools.workers import LIBRARY, WorkerPool, new_job

# A run that takes seconds through the library call: a long span.
SLOW_STOP = "3000"


def study(base, out, *arguments):
    return run_script("study", base, "--out", out, *arguments)


def rows_of(folder):
    with open(folder / "summary.csv", newline="") as file:
        return list(csv.DictReader(file))


# ---------------------------------------------------------------------------
# Summaries against kept result files, worked out by hand

def value_at(times, values, at):
    """The last row at the time, else linear between the rows around it;
    None outside the span."""
    if at < times[0] or at > times[-1]:
        return None
    last = max(i for i, time in enumerate(times) if time <= at)
    if times[last] == at or last + 1 == len(times):
        return values[last]
    return values[last] + (at - times[last]) / (times[last + 1] - times[last]) * (values[last + 1] - values[last])


def first_crossing(times, values, level):
    for i, value in enumerate(values):
        if value == level:
            return times[i]
        if i and (values[i - 1] - level) * (value - level) < 0:
            return times[i - 1] + (level - values[i - 1]) / (value - values[i - 1]) * (times[i] - times[i - 1])
    return None


def integral(times, values):
    return sum((times[i] - times[i - 1]) * (values[i] + values[i - 1]) / 2 for i in range(1, len(times)))


# (expression, how the test works it out from the kept columns, a note on the case)
SUMMARY_CASES = [
    ("pulse.y.at(0.3)", lambda t, y: value_at(t, y, 0.3), "a time of several rows: the pulse switches there"),
    ("pulse.y.at(0.305)", lambda t, y: value_at(t, y, 0.305), "between two rows"),
    ("pulse.y.at(0)", lambda t, y: value_at(t, y, 0.0), "the first row"),
    ("pulse.y.at(0.5)", lambda t, y: value_at(t, y, 0.5), "the last row"),
    ("pulse.y.at(0.75)", lambda t, y: value_at(t, y, 0.75), "after the span: empty"),
    ("pulse.y.cross(0.5)", lambda t, y: first_crossing(t, y, 0.5), "a jump across the level at an event"),
    ("pulse.y.cross(1)", lambda t, y: first_crossing(t, y, 1.0), "exactly at the first row"),
    ("pulse.y.cross(7)", lambda t, y: first_crossing(t, y, 7.0), "never: empty"),
    ("trapezoid.y.cross(0.75)", lambda t, y: first_crossing(t, y, 0.75), "interpolated on a ramp"),
    ("trapezoid.y.cross(0.5)", lambda t, y: first_crossing(t, y, 0.5), "at a row"),
    ("trapezoid.y.integral", lambda t, y: integral(t, y), "trapezoids, none between an event's rows"),
    ("pulse.y.mean", lambda t, y: integral(t, y) / (t[-1] - t[0]), "the integral over the span"),
]


@pytest.fixture(scope="module")
def kept_study(tmp_path_factory):
    base = tmp_path_factory.mktemp("base") / "base.txt"
    base.write_text(with_line(EXAMPLE.read_text(), 2, "0.5"))
    out = tmp_path_factory.mktemp("kept") / "study"
    arguments = [argument for case in SUMMARY_CASES for argument in ("--summary", case[0])]
    done = study(base, out, "--set", "pulse.width=10,30", "--set", "trapezoid.rising=0.1,0.2", "--keep", "results",
                 *arguments)
    assert done.returncode == 0, done.stderr
    return base, out


@pytest.mark.parametrize("expression, worked_out, case", SUMMARY_CASES, ids=[case[2] for case in SUMMARY_CASES])
def test_each_summary_is_what_the_kept_result_file_gives(kept_study, expression, worked_out, case):
    _, out = kept_study
    for row in rows_of(out):
        result = read_result(out / "runs" / f"{int(row['run']):05d}" / "result.plt")
        variable = expression.split(".")[0] + "." + expression.split(".")[1]
        expected = worked_out(list(result["time"]), list(result[variable]))
        if expected is None:
            assert row[expression] == "", row
        else:
            assert float(row[expression]) == pytest.approx(expected, rel=1e-12, abs=1e-15), row


def test_the_kept_result_file_is_the_programs(program, kept_study, tmp_path):
    base, out = kept_study
    for row in rows_of(out):
        folder = out / "runs" / f"{int(row['run']):05d}"
        done = run_script_program(program, folder / "init.txt", tmp_path / "program.plt")
        assert done == 0
        assert (folder / "result.plt").read_bytes() == (tmp_path / "program.plt").read_bytes()
        assert int(row["rows"]) == read_result(folder / "result.plt").rows


def run_script_program(program, init, result):
    import subprocess

    return subprocess.run([str(program), "-f", str(init), "-r", str(result)], capture_output=True,
                          timeout=60).returncode


def test_output_keeps_only_the_named_columns(short_base, tmp_path):
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "pulse.width=10,30", "--output", "pulse.y,trapezoid.y")
    assert done.returncode == 0, done.stderr
    result = read_result(out / "runs" / "00001" / "result.plt")
    assert result.names == ["time", "pulse.y", "trapezoid.y"]
    # The summary still holds every variable's columns.
    assert rows_of(out)[0]["pulse.T0.max"] != ""


@pytest.mark.parametrize("arguments, refusal", [
    (["--output", "pulse.yy"], "--output 'pulse.yy' is no variable of the result (nearest: pulse.y)"),
    (["--keep", "all"], "invalid choice: 'all'"),
    (["--summary", "pulse.y.median"], "pulse.y.median: not a summary"),
    (["--summary", "pulse.yy.max"], "no variable pulse.yy (nearest: pulse.y)"),
    (["--plot", "pulse.y.at(3)"], "--plot 'pulse.y.at(3)' is neither a variable"),
])
def test_bad_summary_and_keep_choices_are_refused_before_anything_runs(short_base, tmp_path, arguments, refusal):
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "pulse.width=10,30", *arguments)
    assert done.returncode == 2 and refusal in done.stderr, done.stderr
    assert not out.exists()


# ---------------------------------------------------------------------------
# The same summary through the library call and through the program

def test_the_summary_is_the_same_through_the_library_and_the_program(program, short_base, tmp_path):
    arguments = ["--set", "pulse.width=10,30", "--set", "method=dassl,euler", "--summary", "$dummy.at(0.123)",
                 "--summary", "pulse.y.mean", "--summary", "trapezoid.y.cross(0.7)"]
    library, by_program = tmp_path / "library", tmp_path / "program"
    assert study(short_base, library, *arguments).returncode == 0
    done = study(short_base, by_program, *arguments, "--program", program)
    assert done.returncode == 0, done.stderr
    assert summary_of(library) == summary_of(by_program)


# ---------------------------------------------------------------------------
# What a study folder keeps

def test_a_study_keeps_its_summary_journal_and_record_only(short_base, tmp_path):
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "pulse.width=1:99:1", "--set", "trapezoid.period=1,2,3")
    assert done.returncode == 0, done.stderr
    assert sorted(path.name for path in out.iterdir()) == ["runs.csv", "study.json", "study.lock", "summary.csv"]
    size = sum(path.stat().st_size for path in out.iterdir())
    assert size <= 2048 * 297, f"{size / 297:.0f} bytes a run"


def test_a_study_killed_mid_way_resumes_from_its_journal(short_base, tmp_path):
    import subprocess
    from conftest import SCRIPTS

    out = tmp_path / "study"
    slow = with_line(short_base.read_text(), 2, "30")
    (tmp_path / "slow.txt").write_text(slow)
    command = [str(SCRIPTS / "study"), str(tmp_path / "slow.txt"), "--out", str(out), "--set",
               "pulse.width=5:95:1", "--jobs", "2"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and len(journal_lines(out)) < 6:
        time.sleep(0.05)
    os.killpg(process.pid, signal.SIGKILL)
    process.communicate()
    finished = len(journal_lines(out))
    assert 6 <= finished < 91
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert f"91 runs done, 0 failed, {finished} taken from an earlier study" in done.stdout
    assert [row["run"] for row in rows_of(out)] == [str(index) for index in range(91)]


def journal_lines(out):
    try:
        return [line for line in (out / "runs.csv").read_text().splitlines(keepends=True)[1:] if line.endswith("\n")]
    except FileNotFoundError:
        return []


def test_a_study_without_a_folder_leaves_nothing_behind(short_base, tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)
    summary = run_study(short_base, {"pulse.width": "10,30"}, progress=False)
    assert list(summary["status"]) == [0, 0] and summary.attrs["folder"] is None
    assert list(scratch.iterdir()) == []
    with pytest.raises(InputError, match="give out"):
        run_study(short_base, {"pulse.width": "10,30"}, plot="pulse.y", progress=False)


# ---------------------------------------------------------------------------
# Workers that stay: the pool

def slow_job(keep=None, out=None):
    from quenmar_tools import _engine

    layout = parse_layout(_engine.layout())
    base = InitFile(with_line(EXAMPLE.read_text(), 2, "0.05"))
    return new_job(LIBRARY, base, [layout.entry("stop"), layout.entry("pulse.width")],
                   default_summaries(["pulse.y"]), keep, out)


def test_a_run_past_its_limit_costs_its_worker_only(engine):
    pool = WorkerPool(2)
    try:
        job = workers.Job(**{**slow_job().__dict__, "timeout": 0.5})
        runs = [(0, ("0.05", "20")), (1, (SLOW_STOP, "20")), *[(index, ("0.05", str(index))) for index in range(2, 40)]]
        started = time.monotonic()
        outcomes = dict(pool.run(job, runs, StopRequest(), len(runs)))
        assert time.monotonic() - started < 20
        assert sorted(outcomes) == list(range(40))
        late = outcomes.pop(1)
        assert (late["status"], late["timed_out"], late["complete"]) == (124, True, False)
        assert late["message"] == "timed out: killed after 0.5 s (--timeout)"
        assert all(outcome["status"] == 0 and outcome["complete"] for outcome in outcomes.values())
        # A new worker takes the killed one's place when runs need it.
        again = dict(pool.run(job, [(index, ("0.05", "30")) for index in range(8)], StopRequest(), 8))
        assert sorted(again) == list(range(8)) and len(pool.workers) == 2
    finally:
        pool.close()


def test_a_worker_killed_in_a_run_costs_that_run_only(engine):
    pool = WorkerPool(2)
    try:
        job = slow_job()
        runs = [(0, (SLOW_STOP, "20")), *[(index, ("0.05", str(index))) for index in range(1, 30)]]
        killer = threading.Timer(1.0, lambda: [os.kill(worker.process.pid, signal.SIGKILL)
                                               for worker in pool.workers if worker.current()
                                               and worker.current()[0] == 0])
        killer.start()
        outcomes = dict(pool.run(job, runs, StopRequest(), len(runs)))
        killer.join()
        assert sorted(outcomes) == list(range(30))
        killed = outcomes.pop(0)
        assert (killed["status"], killed["message"], killed["complete"]) == (-9, "killed by signal SIGKILL", False)
        assert all(outcome["status"] == 0 for outcome in outcomes.values())
    finally:
        pool.close()


def test_a_session_keeps_its_workers_between_calls(short_base, tmp_path):
    runner = Runner(jobs=2)
    run_study(short_base, {"pulse.width": "10,30"}, out=tmp_path / "a", runner=runner, progress=False)
    first = sorted(worker.process.pid for worker in workers.shared_pool(2).workers)
    run_sets(short_base, [{"pulse.width": 40}], tmp_path / "b", runner=runner, progress=False)
    assert sorted(worker.process.pid for worker in workers.shared_pool(2).workers) == first
    assert len(first) == 2 and all(math.isfinite(pid) for pid in first)


def test_a_runner_goes_alone_or_not_at_all(short_base, tmp_path):
    with pytest.raises(InputError, match=r"not beside it \(jobs\)"):
        run_study(short_base, {"pulse.width": "10,30"}, out=tmp_path / "a", runner=Runner(jobs=2), jobs=2)
    with pytest.raises(InputError) as refused:
        Runner(jobs=0)
    assert isinstance(refused.value, ValueError) and refused.value.status == 2
