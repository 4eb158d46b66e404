"""What a study folder keeps of its study, end to end on the built program:
study.json's fields, a folder holding another study refused in one line with
nothing changed in it, replaced with --force (none of its run folders left
over), the same study resumed (and extended), a folder of the older tool
without study.json, exit 3 and its closing line when runs fail, the message
column from a notice on standard output, and a stop during the runs of
run_study from Python."""

import datetime
import hashlib
import json
import os
import shlex
import signal
import subprocess
import sys

import pytest

import quenmar_tools
from conftest import complete_runs, fake_program, run_script, summary_of, wait_for, with_line
from quenmar_tools.runners import outcome_of

GRID = ["--set", "pulse.width=10,20,30"]


def study(base, out, *arguments):
    return run_script("study", base, "--out", out, *arguments)


def record_of(out):
    return json.loads((out / "study.json").read_text())


def snapshot(folder):
    """Every file and folder below folder with its bytes and modification time."""
    return {path: (path.read_bytes() if path.is_file() else None, path.stat().st_mtime_ns)
            for path in [folder, *folder.rglob("*")]}


def test_the_record_says_what_was_run_with_what(program, short_base, tmp_path):
    out = tmp_path / "study"
    arguments = ["--set", "pulse.width=10~90", "--set", "nx=1~1", "--design", "lhs", "--runs", "4", "--seed", "3"]
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    done = study(short_base, out, *arguments)
    assert done.returncode == 0, done.stderr
    record = record_of(out)
    assert record["call"] == shlex.join(["scripts/study", str(short_base), "--out", str(out), *arguments])
    assert record["working_folder"] == os.getcwd()
    assert record["base"] == {"path": str(short_base), "sha256": hashlib.sha256(short_base.read_bytes()).hexdigest()}
    assert (record["design"], record["seed"], record["entries"]) == ("lhs", 3, ["pulse.width", "nx"])
    assert record["sets"] == [[row["pulse.width"], row["nx"]] for row in summary_of(out)]
    from quenmar_tools import _engine
    assert record["program"] == {"path": "the library call (quenmar_tools._engine)", "version": _engine.VERSION,
                                 "sha256": hashlib.sha256(open(_engine.__file__, "rb").read()).hexdigest()}
    # A study run by a program records the program.
    by_program = tmp_path / "by_program"
    assert study(short_base, by_program, *arguments, "--program", program).returncode == 0
    version = subprocess.run([program, "-version"], capture_output=True, text=True).stdout.splitlines()[0]
    assert record_of(by_program)["program"] == {
        "path": str(program), "sha256": hashlib.sha256(program.read_bytes()).hexdigest(), "version": version}
    assert record["package_version"] == quenmar_tools.__version__
    started, ended = (datetime.datetime.fromisoformat(record[key]) for key in ("started", "ended"))
    assert before <= started <= ended <= datetime.datetime.now(datetime.timezone.utc)
    counts = (record["outcome"], record["runs"], record["taken_over"], record["statuses"])
    assert counts == ("complete", 4, 0, {"0": 4})


def test_the_record_counts_the_runs_of_each_status_and_those_taken_over(program, short_base, tmp_path):
    out = tmp_path / "study"
    grid = ["--set", "step=0.1,0,0.05,0"]
    assert study(short_base, out, *grid).returncode == 3
    lines = (out / "runs.csv").read_text().splitlines(keepends=True)
    (out / "runs.csv").write_text("".join(line for line in lines if line.split(",")[5] != "2"))
    assert study(short_base, out, *grid).returncode == 3
    record = record_of(out)
    assert (record["statuses"], record["taken_over"], record["design"], record["seed"]) == (
        {"0": 2, "255": 2}, 3, "grid", None)


def other_program(tmp_path, program):
    """A copy of the program beside its layout: the same path, other bytes."""
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "Quenmar_layout").symlink_to(program.parent / "Quenmar_layout")
    copy = folder / "Quenmar"
    copy.write_bytes(program.read_bytes())
    copy.chmod(0o755)
    return copy


def changed_base(tmp_path, base):
    path = tmp_path / "other_base.txt"
    path.write_text(with_line(base.read_text(), 21, "2"))
    return path


# (what differs, how the second study is made from (tmp_path, base, program), the text of the difference)
OTHER_STUDIES = [
    ("the base", lambda tmp_path, base, program: (changed_base(tmp_path, base), GRID, []),
     "its base init file was another"),
    ("the values", lambda tmp_path, base, program: (base, ["--set", "pulse.width=10,25,30"], []),
     "its run 1 has pulse.width=20, this one's pulse.width=25"),
    ("the names", lambda tmp_path, base, program: (base, ["--set", "pulse.period=1,2"], []),
     "it varies pulse.width, this one pulse.period"),
    ("fewer runs", lambda tmp_path, base, program: (base, ["--set", "pulse.width=10,20"], []),
     "it has 3 runs, this one 2"),
    ("the program's path",
     lambda tmp_path, base, program: (base, GRID, ["--program", other_program(tmp_path, program)]),
     "it ran the library call (quenmar_tools._engine), this one runs "),
]


@pytest.mark.parametrize("what, second, text", OTHER_STUDIES, ids=[case[0] for case in OTHER_STUDIES])
def test_a_folder_of_another_study_is_refused_untouched_and_replaced_with_force(program, short_base, tmp_path,
                                                                                what, second, text):
    out = tmp_path / "study"
    assert study(short_base, out, *GRID, "--plot", "pulse.y").returncode == 0
    base, grid, options = second(tmp_path, short_base, program)
    before = snapshot(out)
    refused = study(base, out, *grid, *options)
    assert refused.returncode == 2
    assert refused.stderr.count("\n") == 1 and refused.stderr.startswith(f"study: {out} holds another study: ")
    assert text in refused.stderr and "give --force" in refused.stderr, refused.stderr
    assert snapshot(out) == before

    done = study(base, out, *grid, *options, "--force")
    assert done.returncode == 0, done.stderr
    assert "0 taken from an earlier study" in done.stdout
    runs = len(grid[1].split(","))
    # The runs the picture kept went with the study they were of.
    assert not (out / "runs").exists()
    assert [row["run"] for row in summary_of(out)] == [str(index) for index in range(runs)]
    assert not (out / "plot.png").exists()
    assert record_of(out)["runs"] == runs


def test_a_changed_program_at_the_same_path_is_another_study(program, short_base, tmp_path):
    copy = other_program(tmp_path, program)
    out = tmp_path / "study"
    assert study(short_base, out, *GRID, "--program", copy).returncode == 0
    with open(copy, "ab") as file:
        file.write(b"\0")
    refused = study(short_base, out, *GRID, "--program", copy)
    assert refused.returncode == 2 and f"its program {copy} has changed since" in refused.stderr, refused.stderr


def test_the_same_study_resumes_and_a_longer_one_extends_it(program, short_base, tmp_path):
    out = tmp_path / "study"
    assert study(short_base, out, "--set", "pulse.width=10,20").returncode == 0
    first = record_of(out)
    again = study(short_base, out, "--set", "pulse.width=10,20", "--jobs", "1")
    assert "2 runs done, 0 failed, 2 taken from an earlier study" in again.stdout
    longer = study(short_base, out, "--set", "pulse.width=10,20,30")
    assert longer.returncode == 0, longer.stderr
    assert "3 runs done, 0 failed, 2 taken from an earlier study" in longer.stdout
    record = record_of(out)
    assert record["sets"] == [["10"], ["20"], ["30"]] and record["started"] >= first["started"]


@pytest.mark.parametrize("change, text", [
    (None, None),  # every complete run is one of this study: resumed
    ("other values", "its run 1 was made of another init file or by another engine"),
    ("more runs", "its journal holds run 2 complete, beyond this study's 2 runs"),
])
def test_a_folder_without_a_record_is_the_same_study_when_its_runs_are(program, short_base, tmp_path, change, text):
    # As run_sets leaves it: a journal of runs, no study.json.
    out = tmp_path / "study"
    widths = {None: "10,20", "other values": "10,25", "more runs": "10,20,30"}[change]
    assert study(short_base, out, "--set", f"pulse.width={widths}").returncode == 0
    (out / "study.json").unlink()
    done = study(short_base, out, "--set", "pulse.width=10,20")
    if change is None:
        assert "2 runs done, 0 failed, 2 taken from an earlier study" in done.stdout, done.stderr
        assert record_of(out)["sets"] == [["10"], ["20"]]
    else:
        assert done.returncode == 2 and text.format(out=out) in done.stderr, done.stderr
        assert not (out / "study.json").exists()


def test_a_record_that_cannot_be_read_is_refused(program, short_base, tmp_path):
    out = tmp_path / "study"
    assert study(short_base, out, *GRID).returncode == 0
    (out / "study.json").write_text("{not json")
    done = study(short_base, out, *GRID)
    assert done.returncode == 2 and "its study.json is not a study's record" in done.stderr, done.stderr
    assert study(short_base, out, *GRID, "--force").returncode == 0


def test_failed_runs_end_with_status_3_and_say_where_to_look(program, short_base, tmp_path):
    out = tmp_path / "study"
    steps = ",".join(["0", "0.1"] + ["0"] * 11)
    done = study(short_base, out, "--set", f"step={steps}")
    assert done.returncode == 3, done.stderr
    assert done.stdout.startswith("study: 13 runs done, 12 failed, 0 taken from an earlier study; wall time ")
    assert done.stdout.endswith(f"; summary in {out}/summary.csv; failed: runs 0, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 "
                                "more (the summary's status and message columns say why; --keep results keeps each "
                                "run's output)\n")


def test_the_message_is_a_notice_on_standard_output_when_there_is_no_error(program, short_base, tmp_path):
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "method=dassl,foo")
    assert done.returncode == 0, done.stderr
    assert [(row["status"], row["message"]) for row in summary_of(out)] == [
        ("0", ""), ("0", "Unrecognized solver: foo, using dassl.")]


@pytest.mark.parametrize("status, stdout, stderr, timeout, message", [
    (1, b"\n  Too many points\n", b"", None, "Too many points"),
    (1, b"a notice\n", b"\nError, first\nsecond\n", None, "Error, first"),
    (-9, b"a notice\n", b"", None, "killed by signal SIGKILL"),
    (124, b"a notice\n", b"an error\n", 2.0, "timed out: killed after 2 s (--timeout)"),
    (0, b"", b"", None, "no result file was written"),
    (0, b"a notice\n", b"", None, "a notice"),
])
def test_the_message_of_an_outcome(status, stdout, stderr, timeout, message):
    assert outcome_of(status, stdout, stderr, 0.1, None, [], timeout)["message"] == message


STOPPED_CALL = """
import sys
from quenmar_tools import run_study
from quenmar_tools.study import Stopped
try:
    run_study(sys.argv[1], {"pulse.width": [10, 13, 20]}, out=sys.argv[2], jobs=2, program=sys.argv[3],
              progress=False)
except Stopped as stop:
    print(stop.number, stop.message)
"""


def test_a_signal_during_run_study_raises_stopped_after_the_summary(program, short_base, tmp_path):
    hanging = fake_program(tmp_path / "bin", {13: "sleep 600"})
    out = tmp_path / "study"
    running = subprocess.Popen([sys.executable, "-c", STOPPED_CALL, str(short_base), str(out), str(hanging)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert wait_for(lambda: len(complete_runs(out)) == 2)
        running.send_signal(signal.SIGTERM)
        output, errors = running.communicate(timeout=30)
    finally:
        if running.poll() is None:
            os.killpg(running.pid, signal.SIGKILL)
    assert running.returncode == 0, errors
    assert output.startswith("15 interrupted: 2 of 3 runs finished (0 failed), wall time ")
    assert [row["run"] for row in summary_of(out)] == ["0", "2"]
    assert record_of(out)["outcome"] == "interrupted"
