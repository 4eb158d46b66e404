"""scripts/study end to end on the built program: a grid run locally and on
a Dask LocalCluster with the same summary, the init files it writes, random
draws and CSV sets, resume after an interrupted study and after a damaged
result, a failing set among good ones, the picture, and each kind of bad
input refused with one line and nothing presented as complete."""

import os
import signal
import subprocess
import time

import pytest

from conftest import ROOT, SCRIPTS, complete_runs, run_script, summary_of, with_line

GRID = ["--set", "pulse.width=10:50:20", "--set", "trapezoid.period=1,1.5"]
VARIABLES = ["$dummy", "der($dummy)", "pulse.y", "pulse.T0", "pulse.T_width", "trapezoid.y", "trapezoid.T0",
             "trapezoid.counter", "trapezoid.counter2"]


def study(base, out, *arguments, program=None):
    return run_script("study", base, "--out", out, *arguments,
                      *(["--program", program] if program else []))


def test_grid_runs_every_set_in_order_with_its_own_init_file(program, short_base, tmp_path):
    out = tmp_path / "study"
    done = study(short_base, out, *GRID, "--jobs", "3", "--keep", "results")
    assert done.returncode == 0, done.stderr
    assert "6 runs done, 0 failed" in done.stdout

    header = open(out / "summary.csv").readline().rstrip("\n").split(",")
    assert header == ["run", "pulse.width", "trapezoid.period", "status", "message", "rows", "seconds"] + [
        f"{name}.{what}" for name in VARIABLES for what in ("final", "min", "max")]

    rows = summary_of(out, without=())
    assert [(row["run"], row["pulse.width"], row["trapezoid.period"]) for row in rows] == [
        ("0", "10", "1"), ("1", "10", "1.5"), ("2", "30", "1"), ("3", "30", "1.5"), ("4", "50", "1"),
        ("5", "50", "1.5")]
    base_lines = short_base.read_text().splitlines()
    for row in rows:
        assert (row["status"], row["message"]) == ("0", "")
        assert float(row["seconds"]) > 0
        # The program computes the pulse's high time from the width it read.
        assert float(row["pulse.T_width.max"]) == pytest.approx(float(row["pulse.width"]) / 100)
        folder = out / "runs" / f"{int(row['run']):05d}"
        lines = (folder / "init.txt").read_text().splitlines()
        assert len(lines) == len(base_lines)
        for number, (line, base_line) in enumerate(zip(lines, base_lines), start=1):
            if number == 20:
                assert line.split()[0] == row["pulse.width"]
            elif number == 28:
                assert line.split()[0] == row["trapezoid.period"]
            else:
                assert line == base_line
            # The comment is kept in its column.
            assert line[10:] == base_line[10:]

        from quenmar_tools.results import read_result
        result = read_result(folder / "result.plt")
        assert int(row["rows"]) == result.rows
        assert float(row["trapezoid.y.final"]) == result["trapezoid.y"][-1]
        assert float(row["trapezoid.y.max"]) == result["trapezoid.y"].max()


def test_cluster_gives_the_same_summary_as_local_runs(program, short_base, tmp_path, local_cluster):
    local, cluster = tmp_path / "local", tmp_path / "cluster"
    assert study(short_base, local, *GRID, "--keep", "results").returncode == 0
    done = study(short_base, cluster, *GRID, "--keep", "results", "--scheduler", local_cluster)
    assert done.returncode == 0, done.stderr
    assert summary_of(cluster) == summary_of(local)
    # The client wrote the study folder from what the workers sent back.
    for index in range(6):
        folder = f"runs/{index:05d}"
        assert (cluster / folder / "result.plt").read_bytes() == (local / folder / "result.plt").read_bytes()


def test_cluster_resumes_a_local_study(program, short_base, tmp_path, local_cluster):
    out = tmp_path / "study"
    assert study(short_base, out, "--set", "pulse.width=10,30").returncode == 0
    done = study(short_base, out, "--set", "pulse.width=10,30,50", "--scheduler", local_cluster)
    assert done.returncode == 0, done.stderr
    assert "2 taken from an earlier study" in done.stdout
    assert [row["status"] for row in summary_of(out)] == ["0", "0", "0"]


def test_a_failing_set_is_a_row_among_the_good_ones(program, short_base, tmp_path):
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "step=0.1,0,0.05")
    assert done.returncode == 3, done.stderr
    assert done.stdout.endswith(f"summary in {out}/summary.csv; failed: run 1 (the summary's status and message "
                                "columns say why; --keep results keeps each run's output)\n")
    assert "3 runs done, 1 failed" in done.stdout
    rows = summary_of(out)
    assert [row["status"] for row in rows] == ["0", "255", "0"]
    assert rows[1]["message"] == "Error, init file init.txt: step size 0 is not allowed."
    assert rows[1]["rows"] == "" and rows[1]["pulse.y.final"] == ""
    assert rows[0]["rows"] != "" and rows[2]["rows"] != ""


def test_a_run_ended_by_a_signal_is_a_failed_row_and_runs_again(program, short_base, tmp_path):
    # A program beside its layout that ends itself by SIGINT for one width,
    # while the study goes on: the run is a failed row, never recorded as
    # complete, so the next study runs it again.
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "Quenmar_layout").symlink_to(program.parent / "Quenmar_layout")
    wrapper = folder / "Quenmar"
    wrapper.write_text(f"#!/bin/sh\nif grep -q '^13 ' init.txt; then kill -INT $$; fi\nexec {program} \"$@\"\n")
    wrapper.chmod(0o755)
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "pulse.width=10,13,20", program=wrapper)
    assert done.returncode == 3, done.stderr
    assert "3 runs done, 1 failed" in done.stdout
    rows = summary_of(out)
    assert [(row["status"], row["message"]) for row in rows] == [
        ("0", ""), ("-2", "killed by signal SIGINT"), ("0", "")]
    assert complete_runs(out) == [0, 2]
    again = study(short_base, out, "--set", "pulse.width=10,13,20", program=wrapper)
    assert "2 taken from an earlier study" in again.stdout


def test_random_draws_repeat_with_their_seed_and_stay_in_range(program, short_base, tmp_path):
    # nx is an integer line: its draws are whole numbers (and 1~1 keeps the run good).
    draws = ["--runs", "4", "--set", "pulse.period=0.5~2", "--set", "nx=1~1"]
    first, again, other = tmp_path / "a", tmp_path / "b", tmp_path / "c"
    for out, seed in ((first, "7"), (again, "7"), (other, "8")):
        assert study(short_base, out, *draws, "--seed", seed).returncode == 0
    values = [(row["pulse.period"], row["nx"], row["status"]) for row in summary_of(first)]
    assert values == [(row["pulse.period"], row["nx"], row["status"]) for row in summary_of(again)]
    assert values != [(row["pulse.period"], row["nx"], row["status"]) for row in summary_of(other)]
    assert len(values) == 4 and len({period for period, _, _ in values}) == 4
    for period, count, status in values:
        assert 0.5 <= float(period) <= 2
        assert (count, status) == ("1", "0")


def test_sets_from_a_csv_file_run_in_its_order(program, short_base, tmp_path):
    sets = tmp_path / "sets.csv"
    sets.write_text("trapezoid.period,method\n1.5,euler\n1,dassl\n")
    out = tmp_path / "study"
    done = study(short_base, out, "--sets", sets, "--keep", "results")
    assert done.returncode == 0, done.stderr
    rows = summary_of(out)
    assert [(row["trapezoid.period"], row["method"], row["status"]) for row in rows] == [
        ("1.5", "euler", "0"), ("1", "dassl", "0")]
    assert (out / "runs/00000/init.txt").read_text().splitlines()[3].startswith('"euler"   integration method')
    # Euler stores no event rows.
    assert int(rows[0]["rows"]) < int(rows[1]["rows"])


def started_study(base, out, *arguments):
    return subprocess.Popen([str(SCRIPTS / "study"), str(base), "--out", str(out), *arguments],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)


@pytest.mark.parametrize("where", ["local", "cluster"])
def test_an_interrupted_study_keeps_a_consistent_summary_and_resumes(program, tmp_path, request, where):
    # Runs of the full example span, one at a time locally (two at a time on
    # the cluster), so that Ctrl-C falls among them.
    base = ROOT / "examples" / "Quenmar_init.txt"
    grid = ["--set", "pulse.width=5:95:5"]
    runner = ["--jobs", "1"] if where == "local" else ["--scheduler", request.getfixturevalue("local_cluster")]
    grid += runner
    out = tmp_path / "study"
    running = started_study(base, out, *grid)
    deadline = time.monotonic() + 60
    while len(complete_runs(out)) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    os.killpg(running.pid, signal.SIGINT)  # Ctrl-C reaches the whole process group
    _, errors = running.communicate(timeout=60)
    assert running.returncode == 130, errors
    assert "interrupted" in errors

    rows = summary_of(out)
    finished = complete_runs(out)
    assert 3 <= len(rows) < 19
    assert [int(row["run"]) for row in rows] == finished
    assert all(row["status"] == "0" and row["rows"] != "" for row in rows)
    lines = len((out / "runs.csv").read_text().splitlines())

    done = study(base, out, *grid)
    assert done.returncode == 0, done.stderr
    assert f"19 runs done, 0 failed, {len(rows)} taken from an earlier study" in done.stdout
    # Only the runs that were left went into the journal.
    assert len((out / "runs.csv").read_text().splitlines()) == lines + 19 - len(rows)
    fresh = tmp_path / "fresh"
    assert study(base, fresh, *grid[:2]).returncode == 0
    assert summary_of(out) == summary_of(fresh)


def test_a_killed_study_leaves_no_summary_of_an_earlier_one(program, short_base, tmp_path):
    base = ROOT / "examples" / "Quenmar_init.txt"
    out = tmp_path / "study"
    assert study(short_base, out, "--set", "pulse.width=10,20", "--plot", "pulse.y").returncode == 0
    running = started_study(base, out, "--set", "pulse.width=5:95:5", "--jobs", "1", "--force")
    deadline = time.monotonic() + 60
    while 2 not in complete_runs(out) and time.monotonic() < deadline:
        time.sleep(0.01)
    os.killpg(running.pid, signal.SIGKILL)
    running.communicate(timeout=60)
    assert running.returncode == -signal.SIGKILL
    assert not (out / "summary.csv").exists() and not (out / "plot.png").exists()


@pytest.mark.parametrize("blocked, text", [
    ("study", "cannot create the study folder"),  # --out is a file
    ("study/runs/00000/result.plt/", "result.plt: Is a directory"),  # a run's result cannot be replaced
])
def test_a_study_folder_that_cannot_be_written_is_one_line(program, short_base, tmp_path, blocked, text):
    target = tmp_path / blocked
    if blocked.endswith("/"):
        target.mkdir(parents=True)
    else:
        target.write_text("")
    done = study(short_base, tmp_path / "study", "--set", "pulse.width=10", "--keep", "results")
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and text in done.stderr, done.stderr


def test_resume_runs_again_what_is_incomplete_or_of_other_values(program, short_base, tmp_path):
    out = tmp_path / "study"
    assert study(short_base, out, *GRID, "--keep", "results").returncode == 0
    complete = summary_of(out)
    journal = out / "runs.csv"
    lines = journal.read_text().splitlines(keepends=True)
    by_run = {int(line.split(",")[5]): line for line in lines[1:]}
    by_run[1] = "0" + by_run[1][1:]  # not complete
    del by_run[4]  # never written
    cut = by_run.pop(5)[:40]  # cut short by a kill
    journal.write_text(lines[0] + "".join(by_run[index] for index in sorted(by_run)) + cut)
    result = out / "runs/00002/result.plt"
    result.write_bytes(result.read_bytes()[:-100])  # a kept result truncated
    done = study(short_base, out, *GRID, "--keep", "results")
    assert "2 taken from an earlier study" in done.stdout
    assert summary_of(out) == complete
    # Without kept files the runs of the journal are taken over whatever their
    # folders hold.
    result.write_bytes(b"")
    done = study(short_base, out, *GRID)
    assert "6 taken from an earlier study" in done.stdout

    # Other values for the same run numbers are not taken for the earlier ones.
    done = study(short_base, out, "--set", "pulse.width=70,90", "--force")
    assert "0 taken from an earlier study" in done.stdout
    assert [row["pulse.width"] for row in summary_of(out)] == ["70", "90"]


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


@pytest.mark.parametrize("choice", ["trapezoid.y", "pulse.T_width.max"])
def test_the_picture_is_a_panel_of_the_plot_scripts_size(program, short_base, tmp_path, choice):
    out = tmp_path / "study"
    done = study(short_base, out, *GRID, "--plot", choice)
    assert done.returncode == 0, done.stderr
    assert png_size(out / "plot.png") == (1000, 300)


def bad_base(tmp_path, number, value):
    path = tmp_path / "bad_base.txt"
    path.write_text(with_line((ROOT / "examples/Quenmar_init.txt").read_text(), number, value))
    return path


BAD_INPUT = [
    # (what, arguments after the base and --out, exit status, text of the one line)
    ("unknown name", ["--set", "pulse.wdith=1,2"], 2,
     "unknown init-file entry 'pulse.wdith' (nearest: pulse.width"),
    ("not a number on a real line", ["--set", "pulse.width=10,abc"], 2, "value 'abc' for pulse.width"),
    ("not a whole number on an integer line", ["--set", "nx=1.5"], 2, "is not a whole number"),
    ("empty list", ["--set", "pulse.width="], 2, "the grid is empty"),
    ("empty range", ["--set", "pulse.width=90:10:20"], 2, "the grid is empty"),
    ("range with step 0", ["--set", "pulse.width=10:90:0"], 2, "the step is 0"),
    ("no sets", [], 2, "no runs"),
    ("draw without --runs", ["--set", "pulse.width=10~90"], 2, "needs --runs"),
    ("unknown plot variable", ["--set", "pulse.width=10", "--plot", "nothing"], 2, "--plot 'nothing'"),
    ("unknown option", ["--sett", "pulse.width=10"], 2, "unrecognized arguments"),
    ("missing program", ["--set", "pulse.width=10", "--program", "/nonexistent/Quenmar"], 1, "does not exist"),
    ("unreachable scheduler", ["--set", "pulse.width=10", "--scheduler", "tcp://127.0.0.1:9"], 1,
     "cannot reach the Dask scheduler"),
    ("scheduler address of another form", ["--set", "pulse.width=10", "--scheduler", "127.0.0.1"], 2,
     "is not tcp://HOST:PORT"),
    ("missing sets file", ["--sets", "/nonexistent/sets.csv"], 1, "cannot be read (No such file or directory)"),
    ("sets and a grid", ["--sets", "/nonexistent/sets.csv", "--set", "pulse.width=10"], 2, "give no --set"),
    ("jobs on the cluster", ["--set", "pulse.width=10", "--jobs", "2", "--scheduler", "tcp://127.0.0.1:9"], 2,
     "--jobs is for local runs"),
    ("no jobs", ["--set", "pulse.width=10", "--jobs", "0"], 2, "give at least 1"),
    ("draws of a string line", ["--runs", "2", "--set", "method=a~b"], 2, "it has no range"),
    ("draws low above high", ["--runs", "2", "--set", "pulse.width=90~10"], 2, "LOW is above HIGH"),
    ("seed without runs", ["--set", "pulse.width=10", "--seed", "1"], 2, "--seed goes with --runs"),
    ("unknown design", ["--set", "pulse.width=1~2", "--runs", "2", "--design", "halton"], 2, "invalid choice"),
    ("drawn design without runs", ["--set", "pulse.width=1~2", "--design", "sobol"], 2, "needs --runs N"),
    ("sets and a design", ["--sets", "/nonexistent/sets.csv", "--design", "lhs"], 2, "give no --set, --runs or"),
]


@pytest.mark.parametrize("what, arguments, status, text", BAD_INPUT, ids=[case[0] for case in BAD_INPUT])
def test_bad_input_is_one_line_and_no_study(program, short_base, tmp_path, what, arguments, status, text):
    out = tmp_path / "study"
    done = study(short_base, out, *arguments)
    assert done.returncode == status
    assert done.stderr.count("\n") == 1 and text in done.stderr, done.stderr
    assert not out.exists()


BAD_SETS = [
    # (what, the CSV file's text, text of the one line)
    ("unknown name", "pulse.width,pulse.wdith\n10,20\n", "unknown init-file entry 'pulse.wdith'"),
    ("not a number", "pulse.width\n10\nten\n", "value 'ten' for pulse.width"),
    ("short row", "pulse.width,pulse.period\n10,1\n20\n", "row 3 holds 1 values, the header 2 names"),
    ("header only", "pulse.width\n", "no runs below the header"),
    ("empty file", "", "no header line"),
    ("name twice", "pulse.width,pulse.width\n10,20\n", "a name appears twice"),
]


@pytest.mark.parametrize("what, text, message", BAD_SETS, ids=[case[0] for case in BAD_SETS])
def test_a_bad_sets_file_is_one_line_and_no_study(program, short_base, tmp_path, what, text, message):
    sets = tmp_path / "sets.csv"
    sets.write_text(text)
    out = tmp_path / "study"
    done = study(short_base, out, "--sets", sets)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert not out.exists()


@pytest.mark.parametrize("number, value, text", [
    (5, "2", "Error, input data file does not match model."),
    (3, "0", "Error, init file "),
])
def test_a_base_the_program_refuses_is_one_line_and_status_1(program, tmp_path, number, value, text):
    out = tmp_path / "study"
    done = study(bad_base(tmp_path, number, value), out, "--set", "pulse.width=10,20")
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1
    assert "the program refuses the base init file" in done.stderr and text in done.stderr
    assert not (out / "summary.csv").exists()


def test_a_base_too_short_or_missing_is_refused(program, tmp_path):
    short = tmp_path / "short.txt"
    short.write_text("".join((ROOT / "examples/Quenmar_init.txt").read_text().splitlines(keepends=True)[:20]))
    for base, text in ((short, "holds 20 lines, the program reads 34"), (tmp_path / "none.txt", "cannot be read")):
        done = study(base, tmp_path / "study", "--set", "pulse.width=10")
        assert done.returncode == 1 and done.stderr.count("\n") == 1 and text in done.stderr, done.stderr


def test_a_real_line_whose_comment_says_true_is_not_varied(program, tmp_path):
    lines = (ROOT / "examples/Quenmar_init.txt").read_text().splitlines(keepends=True)
    lines[19] = "50        pulse.width, true to its word\n"
    base = tmp_path / "base.txt"
    base.write_text("".join(lines))
    done = study(base, tmp_path / "study", "--set", "pulse.width=10")
    assert done.returncode == 1 and "holds the word true or false" in done.stderr
