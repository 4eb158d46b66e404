"""simulate on the built program (given explicitly: without it simulate runs
in the process, see test_engine.py): the same columns as the program's own
run with -set and -output, a kept folder and a temporary one, a table of bad
inputs refused before the program runs or as the program refuses them, and
the status and message of runs that fail in each way (fake programs)."""

import subprocess
import tempfile

import numpy as np
import pytest

from conftest import with_line
from quenmar_tools import InputError, Result, RunError, ToolError, read_result, simulate


def program_run(program, base, folder, *options):
    """The result of the program run directly on base with options."""
    folder.mkdir()
    subprocess.run([str(program), "-f", str(base), "-r", "direct.plt", *options], cwd=folder, check=True,
                   capture_output=True, timeout=60)
    return read_result(folder / "direct.plt")


def same_columns(result, other):
    return result.names == other.names and all(np.array_equal(result[name], other[name]) for name in result.names)


@pytest.mark.parametrize("settings, options", [
    (None, []),
    ({"pulse.width": 20, "trapezoid.period": 1.5}, ["-set", "pulse.width=20", "-set", "trapezoid.period=1.5"]),
    ({"method": "euler", "stop": " 0.25", "trapezoid.nperiod": np.float64(2.0)},
     ["-set", "method=euler", "-set", "stop=0.25", "-set", "trapezoid.nperiod=2.0"]),
])
def test_a_run_gives_the_columns_of_the_programs_own_run(program, short_base, tmp_path, settings, options):
    result = simulate(short_base, settings, program)
    assert isinstance(result, Result)
    assert same_columns(result, program_run(program, short_base, tmp_path / "direct", *options))
    assert len(result) == result.rows > 0


@pytest.mark.parametrize("output, names", [
    (["trapezoid.y", "pulse.y"], ["time", "pulse.y", "trapezoid.y"]),
    ("pulse.y", ["time", "pulse.y"]),
    (["time"], ["time"]),
])
def test_output_stores_only_the_chosen_variables(program, short_base, output, names):
    whole = simulate(short_base, program=program)
    result = simulate(short_base, program=program, output=output)
    assert result.names == names and len(result) == len(whole)
    assert all(np.array_equal(result[name], whole[name]) for name in names)


def test_a_kept_folder_holds_the_run_and_is_reused(program, short_base, tmp_path):
    folder = tmp_path / "kept" / "run"
    result = simulate(short_base, {"pulse.width": 30, "method": "fancy"}, program, folder=folder)
    lines = (folder / "init.txt").read_text().splitlines()
    assert lines[19].split()[0] == "30" and lines[3].startswith('"fancy"')
    assert lines[19].endswith("width of the pulse in percent of the period")
    assert same_columns(result, read_result(folder / "result.plt"))
    # The unknown method's notice on standard output is kept, as in a study.
    assert (folder / "stdout.txt").read_text().startswith("Unrecognized solver: fancy")

    again = simulate(short_base, {"pulse.width": 70}, program, folder=folder)
    assert (folder / "init.txt").read_text().splitlines()[19].split()[0] == "70"
    assert not (folder / "stdout.txt").exists()
    assert same_columns(again, read_result(folder / "result.plt")) and not same_columns(again, result)


def test_a_temporary_folder_is_removed_also_after_a_failure(program, short_base, tmp_path, monkeypatch):
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    simulate(short_base, program=program)
    with pytest.raises(RunError):
        simulate(short_base, {"step": 0}, program)
    assert list(temporary.iterdir()) == []


def true_comment(base, tmp_path):
    path = tmp_path / "true.txt"
    path.write_text(with_line(base.read_text(), 20, "50 true").replace("50 true", "50 true width", 1))
    return path


# Each bad input: the keyword arguments of simulate (from the base and a
# folder), the error's exact type, its status and a part of its message.
BAD_INPUTS = {
    "unknown name": (lambda base, tmp: dict(settings={"pulse.widht": 20}), InputError, 2,
                     "unknown init-file entry 'pulse.widht' (nearest: pulse.width, "),
    "text on a real line": (lambda base, tmp: dict(settings={"stop": "soon"}), InputError, 2,
                            "value 'soon' for stop (line 2, real) is not a number"),
    "fraction on an integer line": (lambda base, tmp: dict(settings={"nx": 1.5}), InputError, 2,
                                    "value '1.5' for nx (line 5, integer) is not a whole number"),
    "not finite": (lambda base, tmp: dict(settings={"stop": float("inf")}), InputError, 2, "is not a number"),
    "quote in a string": (lambda base, tmp: dict(settings={"method": 'eu"ler'}), InputError, 2,
                          "holds no double quote"),
    "neither number nor text": (lambda base, tmp: dict(settings={"stop": True}), InputError, 2,
                                "value True for stop is neither a number nor a text"),
    "comment saying true": (lambda base, tmp: dict(init=true_comment(base, tmp), settings={"pulse.width": 20}),
                            ToolError, 1, "holds the word true or false"),
    "missing init file": (lambda base, tmp: dict(init=tmp / "none.txt"), ToolError, 1,
                          "none.txt: cannot be read (No such file or directory)"),
    "missing program": (lambda base, tmp: dict(program=tmp / "Quenmar"), ToolError, 1, "scripts/build.sh builds it"),
    "unusable folder": (lambda base, tmp: dict(folder=base), ToolError, 1, "cannot be used as the run's folder"),
    "comma in an output name": (lambda base, tmp: dict(output=["pulse.y,trapezoid.y"]), InputError, 2,
                                "without commas"),
    "unknown output name": (lambda base, tmp: dict(output=["pulse.y", "nope"]), RunError, 2,
                            '-output names "nope", which is no variable of the result file; these are: time,'),
    "empty output list": (lambda base, tmp: dict(output=[]), RunError, 2,
                          "-output needs the names of the variables to store"),
    "refused by the program": (lambda base, tmp: dict(settings={"step": 0}), RunError, 255,
                               "Error, init file init.txt: step size 0 is not allowed."),
    "mismatched sizes": (lambda base, tmp: dict(settings={"nx": 3}), RunError, 255,
                         "Error, input data file does not match model."),
}


@pytest.mark.parametrize("what", BAD_INPUTS)
def test_bad_input_is_refused_with_its_status_and_reason(program, short_base, tmp_path, what):
    arguments, kind, status, text = BAD_INPUTS[what]
    arguments = {"init": short_base, "program": program, **arguments(short_base, tmp_path)}
    with pytest.raises(ToolError) as refused:
        simulate(**arguments)
    assert type(refused.value) is kind
    assert refused.value.status == status and text in str(refused.value)
    assert "\n" not in str(refused.value)


@pytest.fixture
def fake_program(program, tmp_path):
    """Makes a program beside the real layout that runs a shell script (the
    real program in $REAL) instead of a simulation."""
    def make(script):
        folder = tmp_path / "fake"
        folder.mkdir(exist_ok=True)
        (folder / "Quenmar_layout").unlink(missing_ok=True)
        (folder / "Quenmar_layout").symlink_to(program.parent / "Quenmar_layout")
        path = folder / "Quenmar"
        path.write_text(f"#!/bin/sh\nREAL={program}\n{script}\n")
        path.chmod(0o755)
        return path
    return make


TRUNCATED = r'printf "#Ptolemy Plot file, generated by Tessivar\n#IntervalSize=3\n" > result.plt'


@pytest.mark.parametrize("script, status, message, rows", [
    ('echo "Error, the step failed" >&2; echo "a notice"; exit 1', 1, "Error, the step failed", None),
    ('echo; echo "Too many points"; exit 1', 1, "Too many points", None),
    ('"$REAL" "$@" >/dev/null; exit 1', 1, "", "rows"),
    ("kill -KILL $$", -9, "killed by signal SIGKILL", None),
    ("exit 0", 0, "no result file was written", None),
    (f"{TRUNCATED}; exit 0", 0, "result.plt: truncated (the header is incomplete)", None),
])
def test_a_failed_run_carries_the_status_and_the_programs_message(program, short_base, fake_program, script, status,
                                                                  message, rows):
    with pytest.raises(RunError) as failed:
        simulate(short_base, program=fake_program(script))
    error = failed.value
    assert error.status == status and message in error.message
    assert str(error) == f"the run failed with status {status}: {error.message or 'no message'}"
    if rows:
        # The rows stored before the failure are kept with the error.
        assert same_columns(error.result, simulate(short_base, program=program))
    else:
        assert error.result is None


def test_the_output_of_a_failed_run_is_kept_whole(short_base, fake_program):
    with pytest.raises(RunError) as failed:
        simulate(short_base, program=fake_program('echo one; echo two >&2; echo three >&2; exit 4'))
    assert (failed.value.stdout, failed.value.stderr, failed.value.message) == ("one\n", "two\nthree\n", "two")
