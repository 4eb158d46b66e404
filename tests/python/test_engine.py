"""quenmar_tools._engine and simulate's run in the process, against the
built program: a table of runs (both methods, both initialization methods,
output selections, tolerances, and a failure of each kind the module can
meet) gives the program's status, message, console text, result file byte
for byte and rows; the table run again, shuffled, in the same process gives
the same answers; many short runs keep their peak memory; and simulate in the
process (its default) with its keywords, its kept folder and its refusals."""

import random
import subprocess
import sys

import numpy as np
import pytest

from conftest import EXAMPLE, ROOT, with_line
from quenmar_tools import InputError, Result, RunError, ToolError, read_result, simulate
from quenmar_tools import simulation
from quenmar_tools.runners import first_line

RESULT = "result.plt"


def sizes_that_do_not_match(text):
    return with_line(text, 5, "2")


def inconsistent_start_values(text):
    """The example with pulse.y, der($dummy) and trapezoid.counter far from
    what the equations give at the start."""
    return with_line(with_line(with_line(text, 12, "7.0"), 11, "3.0"), 17, "5")


# Init files a case may name, made in each run's folder from the example.
INIT_FILES = {
    "euler.txt": lambda text: (ROOT / "examples" / "euler.txt").read_text(),
    "late_start.txt": lambda text: (ROOT / "examples" / "late_start.txt").read_text(),
    "sizes.txt": sizes_that_do_not_match,
    "inconsistent.txt": inconsistent_start_values,
    RESULT: lambda text: text,
}

SHORT = [("stop", "0.5")]

# Each run, as the module's keyword arguments (init names one of INIT_FILES,
# or a file that is not there). file_only: a run whose outcome depends on the
# result file, made with result_file alone. A run without init reads the
# shipped example, the program's default init file Quenmar_init.txt.
CASES = {
    "the example": {},
    "a short run": dict(settings=[("stop", "0.05")]),
    "numbers as values": dict(settings=[("stop", 0.25), ("pulse.width", 20), ("trapezoid.period", 0.1 + 0.2),
                                        ("trapezoid.nperiod", np.int64(2)), ("nx", np.int32(1))]),
    "settings in order": dict(settings=[("stop", "2"), ("pulse.width", "20"), ("stop", "0.75")]),
    "euler by a setting": dict(settings=[("method", "euler"), ("stop", "1")]),
    "euler by its init file": dict(init="euler.txt"),
    "a late start": dict(init="late_start.txt", settings=[("stop", "2")]),
    "an unknown method": dict(settings=[("method", "fancy"), *SHORT]),
    "simplex": dict(settings=SHORT, init_method="simplex"),
    "newuoa": dict(settings=SHORT, init_method="newuoa"),
    "an unknown -im": dict(settings=SHORT, init_method="bisection"),
    "two outputs": dict(settings=SHORT, output=["trapezoid.y", "pulse.y"]),
    "time alone": dict(settings=SHORT, output=["time"]),
    "a derivative": dict(settings=[("method", "euler"), *SHORT], output=["der($dummy)"]),
    "a loose tolerance": dict(settings=[("stop", "2")], tol=1e-6),
    "a tolerance as text": dict(settings=SHORT, tol="1e-8"),
    "inconsistent start values": dict(init="inconsistent.txt", settings=SHORT),
    "a start after the stop": dict(settings=[("start", "1"), ("stop", "0.5")]),
    # Failures.
    "an unknown -set name": dict(settings=[("pulse.widht", "20")]),
    "text on a real line": dict(settings=[("stop", "soon")]),
    "a fraction on an integer line": dict(settings=[("nx", "1.5")]),
    "a size changed by -set": dict(settings=[("nx", "3")]),
    "a step of 0": dict(settings=[("step", "0")]),
    "a tolerance of 0": dict(tol=0.0),
    "an unknown output name": dict(settings=SHORT, output=["pulse.y", "nope"]),
    "an empty output list": dict(settings=SHORT, output=[]),
    "an init file that is not there": dict(init="none.txt"),
    "an init file of other sizes": dict(init="sizes.txt"),
    "an integrator failure": dict(tol=1e-30),
    "sampling events the result cannot hold": dict(settings=[("trapezoid.period", "1e-10")]),
    "events that do not advance the time": dict(settings=[("start", "1e6"), ("stop", "1000000.000001"),
                                                          ("step", "1e-7"), ("pulse.period", "1e-10")]),
    "a result file in a folder that is not there": dict(settings=SHORT, result_file="missing/result.plt",
                                                        file_only=True),
    "a result file that is the init file": dict(init=RESULT, file_only=True),
}


def program_words(case):
    """The program's command line for a case, before -r."""
    words = ["-f", case["init"]] if "init" in case else []
    for name, value in case.get("settings", ()):
        words += ["-set", f"{name}={value}"]
    if "tol" in case:
        words += ["-tol", case["tol"] if isinstance(case["tol"], str) else repr(case["tol"])]
    if "output" in case:
        words += ["-output", ",".join(case["output"])]
    if "init_method" in case:
        words += ["-im", case["init_method"]]
    return words


def prepare(folder, case):
    """A run's folder: the example as the default init file and the case's own."""
    folder.mkdir(parents=True)
    example = EXAMPLE.read_text()
    (folder / "Quenmar_init.txt").write_text(example)
    if case.get("init") in INIT_FILES:
        (folder / case["init"]).write_text(INIT_FILES[case["init"]](example))
    return folder


def module_run(engine, case, folder, monkeypatch, to_file):
    """The module's run of a case in folder (the working folder meanwhile),
    writing the result file when to_file."""
    monkeypatch.chdir(folder)
    arguments = {key: value for key, value in case.items() if key not in ("result_file", "file_only")}
    return engine.run(**arguments, result_file=case.get("result_file", RESULT) if to_file else None)


def sixteen_digits(column):
    """A column's values as the result file writes them, read back."""
    return np.array([float(format(value, ".16g")) for value in column])


def fd_lines(capfd):
    return capfd.readouterr().out.splitlines()


@pytest.mark.parametrize("what", CASES)
def test_a_run_in_the_process_is_the_programs_run(program, engine, tmp_path, monkeypatch, capfd, what):
    case = CASES[what]
    result = case.get("result_file", RESULT)
    theirs = prepare(tmp_path / "program", case)
    done = subprocess.run([str(program), *program_words(case), "-r", result], cwd=theirs, capture_output=True,
                          timeout=60)
    assert done.returncode >= 0, "the program was killed"
    their_file = theirs / result
    written = their_file.is_file() and case.get("init") != result

    ours = prepare(tmp_path / "engine", case)
    capfd.readouterr()
    outcome = module_run(engine, case, ours, monkeypatch, to_file=True)
    # What the numerical routines print goes to this process's standard
    # output, and the rest is in the outcome: together, the program's lines.
    routines = fd_lines(capfd)
    assert outcome["status"] == done.returncode
    assert outcome["message"] == (first_line(done.stderr) or first_line(done.stdout))
    assert outcome["stderr"] == done.stderr.decode()
    assert sorted(outcome["stdout"].splitlines() + routines) == sorted(done.stdout.decode().splitlines())
    assert outcome["kept"] == written
    assert (ours / result).is_file() == their_file.is_file()
    if their_file.is_file():
        assert (ours / result).read_bytes() == their_file.read_bytes()

    if not written:
        assert outcome["names"] == [] and outcome["columns"] == []
        return
    file_columns = read_result(their_file)
    assert outcome["names"] == file_columns.names
    for name, column in zip(outcome["names"], outcome["columns"]):
        assert column.dtype == np.float64 and column.shape == (file_columns.rows,)
        assert np.array_equal(sixteen_digits(column), file_columns[name]), name

    if case.get("file_only"):
        return
    # The same run without a result file keeps its rows as columns only.
    in_memory = prepare(tmp_path / "columns", case)
    kept = module_run(engine, case, in_memory, monkeypatch, to_file=False)
    fd_lines(capfd)
    assert not (in_memory / result).exists()
    assert {key: kept[key] for key in ("status", "message", "stdout", "stderr", "kept", "names")} == \
        {key: outcome[key] for key in ("status", "message", "stdout", "stderr", "kept", "names")}
    assert all(np.array_equal(a, b) for a, b in zip(kept["columns"], outcome["columns"]))


def answers(engine, case, folder, monkeypatch, to_file):
    """Everything a run of the module answers, as comparable values."""
    outcome = module_run(engine, case, folder, monkeypatch, to_file)
    result = folder / case.get("result_file", RESULT)
    return ({key: outcome[key] for key in ("status", "message", "stdout", "stderr", "kept", "names")},
            [column.tobytes() for column in outcome["columns"]],
            result.read_bytes() if to_file and result.is_file() else None)


def test_runs_in_one_process_carry_nothing_over(engine, tmp_path, monkeypatch, capfd):
    runs = [(what, to_file) for what in CASES for to_file in (True, False)
            if to_file or not CASES[what].get("file_only")]

    def run_all(order, round_name):
        found = {}
        for index, (what, to_file) in enumerate(order):
            folder = prepare(tmp_path / round_name / str(index), CASES[what])
            found[what, to_file] = answers(engine, CASES[what], folder, monkeypatch, to_file)
        return found

    first = run_all(runs, "first")
    shuffled = runs * 2
    random.Random(20240103).shuffle(shuffled)
    again = run_all(shuffled, "again")
    capfd.readouterr()
    for run in runs:
        assert again[run] == first[run], run


# Short runs in a fresh process: its peak resident memory (KiB) after the
# first hundredth of the runs and after all of them. The peak is the address
# space's own (VmHWM): getrusage's ru_maxrss of a child also counts the
# parent's memory at the fork, which would hide a leak below the size of
# the test process. Every tenth run fails at its -set and every tenth stores
# one column, so that their ways are taken as often.
SOAK = """
import sys
from quenmar_tools import _engine

def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

runs = int(sys.argv[1])
for index in range(runs):
    if index % 10 == 9:
        outcome = _engine.run(settings=[("stop", "0.05"), ("pulse.widht", "20")])
        assert outcome["status"] == 2, outcome
    else:
        outcome = _engine.run(settings=[("stop", "0.05")], output=["pulse.y"] if index % 10 == 8 else None)
        assert outcome["status"] == 0 and outcome["kept"], outcome
    if index + 1 == runs // 100:
        early = peak()
print(early, peak())
"""


def test_many_short_runs_keep_their_peak_memory(engine):
    done = subprocess.run([sys.executable, "-c", SOAK, "20000"], capture_output=True, text=True, timeout=300,
                          cwd=ROOT)
    assert done.returncode == 0, done.stderr
    early, late = map(int, done.stdout.split())
    assert late <= 1.1 * early, f"peak memory grew from {early} KiB to {late} KiB"


# ---------------------------------------------------------------------------
# The calls the study's workers use: a run of a given init text kept as one
# table, and the result file written from a table


@pytest.mark.parametrize("output", [None, ["pulse.y"], ["trapezoid.y", "$dummy"]])
def test_a_table_written_as_a_result_file_is_the_programs_file(program, engine, tmp_path, output):
    text = with_line(EXAMPLE.read_text(), 20, "33")
    (tmp_path / "init.txt").write_text(text)
    words = ["-output", ",".join(output)] if output else []
    done = subprocess.run([str(program), "-f", "init.txt", *words, "-r", "program.plt"], cwd=tmp_path,
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = engine.run(init_text=text.encode(), table=True)
    names, table = outcome["names"], outcome["table"]
    assert outcome["status"] == 0 and outcome["columns"] == [] and table.shape == (outcome_rows(tmp_path), len(names))
    chosen = [0] + [position for position, name in enumerate(names[1:], 1) if output is None or name in output]
    written = engine.write_result(tmp_path / "library.plt", [names[position] for position in chosen],
                                  table[:, chosen])
    assert written == {"status": 0, "message": ""}
    assert (tmp_path / "library.plt").read_bytes() == (tmp_path / "program.plt").read_bytes()


def outcome_rows(folder):
    return read_result(folder / "program.plt").rows


def test_a_given_init_text_is_named_in_messages_and_the_layout_is_the_programs(program, engine):
    refused = engine.run(init_text=with_line(EXAMPLE.read_text(), 3, "0"), init_name="mine.txt", table=True)
    assert refused["status"] == 255 and refused["table"] is None
    assert refused["message"] == "Error, init file mine.txt: step size 0 is not allowed."
    layout = subprocess.run([str(program.parent / "Quenmar_layout")], capture_output=True, text=True, timeout=60)
    assert engine.layout() == layout.stdout


@pytest.mark.parametrize("names, table, refusal", [
    (["time", "x"], np.zeros((2, 3)), ValueError),
    (["x", "time"], np.zeros((2, 2)), ValueError),
    (["time", 3], np.zeros((2, 2)), TypeError),
])
def test_the_writer_refuses_a_table_that_is_not_one(engine, tmp_path, names, table, refusal):
    with pytest.raises(refusal):
        engine.write_result(tmp_path / "r.plt", names, table)
    assert not (tmp_path / "r.plt").exists()


def test_the_writer_reports_a_file_it_cannot_write(engine, tmp_path):
    written = engine.write_result(tmp_path / "none" / "r.plt", ["time"], np.zeros((1, 1)))
    assert written["status"] == -1 and "none/r.plt" in written["message"]


# ---------------------------------------------------------------------------
# simulate in the process


def program_file(program, folder, *words, status=0):
    """The result file of the program run in folder on the shipped example,
    ending with status."""
    folder.mkdir()
    (folder / "Quenmar_init.txt").write_text(EXAMPLE.read_text())
    done = subprocess.run([str(program), *words, "-r", RESULT], cwd=folder, capture_output=True, timeout=60)
    assert done.returncode == status, done.stderr
    return folder / RESULT


def no_program(*arguments, **options):
    raise AssertionError("the program was run")


def test_simulate_runs_the_example_in_the_process_by_default(program, engine, tmp_path, monkeypatch):
    # The module holds the example as it is now (the build writes it again
    # whenever the file changes).
    assert engine.example_init_text == EXAMPLE.read_text()
    expected = read_result(program_file(program, tmp_path / "program", "-set", "stop=0.5"))
    monkeypatch.setattr(simulation.subprocess, "run", no_program)
    by_keyword = simulate(stop=0.5)
    assert isinstance(by_keyword, Result) and by_keyword.names == expected.names
    assert all(np.array_equal(sixteen_digits(by_keyword[name]), expected[name]) for name in expected.names)
    # The old positional form, an init file and its settings, runs in the
    # process too; the example's file gives the built-in example's run.
    positional = simulate(EXAMPLE, {"stop": 0.5})
    assert all(np.array_equal(positional[name], by_keyword[name]) for name in expected.names)
    outcome = engine.run(settings=[("stop", "0.5")])
    assert all(np.array_equal(column, by_keyword[name]) for name, column in zip(outcome["names"], outcome["columns"]))


def test_a_kept_folder_gets_the_programs_result_file_alone(program, tmp_path, monkeypatch):
    expected = program_file(program, tmp_path / "program", "-set", "stop=0.5", "-set", "step=0.1", "-tol", "1e-06",
                            "-output", "pulse.y", "-im", "newuoa")
    folder = tmp_path / "kept" / "run"
    folder.mkdir(parents=True)
    # What an earlier run of the program left there.
    for name in ("result.plt", "stdout.txt", "stderr.txt", "run.json", "init.txt"):
        (folder / name).write_text("earlier\n")
    monkeypatch.setattr(simulation.subprocess, "run", no_program)
    result = simulate(folder=folder, stop=0.5, step=0.1, tol=1e-6, output="pulse.y", init_method="newuoa")
    assert (folder / RESULT).read_bytes() == expected.read_bytes()
    assert sorted(path.name for path in folder.iterdir()) == ["init.txt", RESULT]
    assert result.names == ["time", "pulse.y"]
    assert np.array_equal(sixteen_digits(result["pulse.y"]), read_result(expected)["pulse.y"])

    # A run that fails leaves no result of an earlier run behind.
    with pytest.raises(RunError):
        simulate(folder=folder, settings={"pulse.widht": 20})
    assert not (folder / RESULT).exists()


def test_a_kept_folder_never_loses_the_init_file(tmp_path):
    folder = tmp_path / "run"
    folder.mkdir()
    init = folder / RESULT
    init.write_text(EXAMPLE.read_text())
    with pytest.raises(RunError) as refused:
        simulate(init, folder=folder)
    assert refused.value.status == 255 and "is the init file" in refused.value.message
    assert init.read_text() == EXAMPLE.read_text()


def test_a_failed_run_in_the_process_keeps_its_rows(program, tmp_path):
    expected = read_result(program_file(program, tmp_path / "program", "-tol", "1e-30", status=1))
    with pytest.raises(RunError) as failed:
        simulate(tol=1e-30)
    error = failed.value
    assert type(error) is RunError and error.status == 1
    assert error.message.startswith("Error, simulation stopped at time: ") and error.message in error.stderr
    assert error.result is not None and error.result.rows == expected.rows > 0
    assert all(np.array_equal(sixteen_digits(error.result[name]), expected[name]) for name in expected.names)


def test_the_program_runs_when_asked(program, tmp_path):
    expected = read_result(program_file(program, tmp_path / "program", "-set", "stop=0.5", "-tol", "1e-08"))
    by_default = simulate(stop=0.5, tol=1e-8, engine="program")
    by_path = simulate(None, program=program, stop=0.5, tol=1e-8)
    for result in (by_default, by_path):
        assert result.names == expected.names
        assert all(np.array_equal(result[name], expected[name]) for name in expected.names)


def a_file(folder):
    path = folder / "file.txt"
    path.write_text("a file, not a folder\n")
    return path


# Each input refused in the process: simulate's keyword arguments (from a
# folder), the error's exact type, its status and a part of its message (the
# program's own for a RunError).
BAD_INPUTS = {
    "unknown name": (lambda tmp: dict(settings={"pulse.widht": 20}), RunError, 2,
                     "Error, -set pulse.widht=20: the init file has no line named pulse.widht (nearest: pulse.width"),
    "text on a real line": (lambda tmp: dict(settings={"stop": "soon"}), RunError, 2,
                            "Error, -set stop=soon: the value of stop must be a real number."),
    "fraction on an integer line": (lambda tmp: dict(settings={"nx": 1.5}), RunError, 2,
                                    "Error, -set nx=1.5: the value of nx must be an integer."),
    "not finite": (lambda tmp: dict(stop=float("inf")), RunError, 2, "Error, -set stop=inf: "),
    "step of 0": (lambda tmp: dict(step=0), RunError, 2, "Error, -set step=0: step size 0 is not allowed."),
    "tolerance of 0": (lambda tmp: dict(tol=0), RunError, 2,
                       "Error, -tol 0.0: the tolerance must be a positive finite number."),
    "unknown output name": (lambda tmp: dict(output=["pulse.y", "nope"]), RunError, 2,
                            '-output names "nope", which is no variable of the result file; these are: time,'),
    "empty output list": (lambda tmp: dict(output=[]), RunError, 2,
                          "-output needs the names of the variables to store"),
    "missing init file": (lambda tmp: dict(init=tmp / "none.txt"), RunError, 255,
                          "none.txt as indata to simulation."),
    "neither number nor text": (lambda tmp: dict(settings={"stop": True}), InputError, 2,
                                "value True for stop is neither a number nor a text"),
    "a name holding =": (lambda tmp: dict(settings={"stop=1": 2}), InputError, 2, "without '='"),
    "a name that is no text": (lambda tmp: dict(settings={3: 2}), InputError, 2, "setting name 3"),
    "tolerance of no kind": (lambda tmp: dict(tol=[1e-6]), InputError, 2, "is neither a number nor a text"),
    "method of no kind": (lambda tmp: dict(init_method=1), InputError, 2, "init_method 1 is not a text"),
    "comma in an output name": (lambda tmp: dict(output=["pulse.y,trapezoid.y"]), InputError, 2, "without commas"),
    "stop twice": (lambda tmp: dict(settings={"stop": 1}, stop=2), InputError, 2, "stop is given twice"),
    "unknown engine": (lambda tmp: dict(engine="fortran"), InputError, 2, "give one of process, program"),
    "a program for the process": (lambda tmp: dict(program=tmp / "Quenmar", engine="process"), InputError, 2,
                                  "leave it out for a run in the process"),
    "unusable folder": (lambda tmp: dict(folder=a_file(tmp)), ToolError, 1, "cannot be used as the run's folder"),
}


@pytest.mark.parametrize("what", BAD_INPUTS)
def test_bad_input_in_the_process_is_refused_with_its_status_and_reason(engine, tmp_path, what):
    arguments, kind, status, text = BAD_INPUTS[what]
    with pytest.raises(ToolError) as refused:
        simulate(**arguments(tmp_path))
    assert type(refused.value) is kind
    assert refused.value.status == status and text in str(refused.value)
    assert "\n" not in str(refused.value)
    if kind is RunError:
        assert refused.value.result is None and text in refused.value.stderr
