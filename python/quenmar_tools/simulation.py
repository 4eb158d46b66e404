"""One run of Quenmar from Python: simulate, for notebooks and scripts.

By default simulate runs the model in this process, through the extension
quenmar_tools._engine (built by scripts/build.sh into this package's folder):
the settings become the program's -set words and are read and checked by the
program's own code, so that a bad name or value is refused with the
program's message and status 2, and the result's columns are the run's
doubles. Without an init file the shipped example's values are run::

    import quenmar_tools
    result = quenmar_tools.simulate(settings={"pulse.width": 20}, stop=2)
    result["pulse.y"]

Given a program (program=, or engine="program" for the package's own,
quenmar_tools/bin/Quenmar, which scripts/build.sh puts there), simulate
runs that program instead: it writes the init file, some of its values
replaced, into a run folder (a temporary one, or one the caller keeps), runs
the program there and reads the result file. Settings are then checked as a
study's --set checks them, against the layout that the program's
Quenmar_layout prints, before the program runs; the folder holds what a
study's run folder holds: init.txt, result.plt and, when the program wrote
anything, stdout.txt and stderr.txt.

Either way a run that fails raises a RunError that carries the exit status
and the message, and the rows stored before the failure when the run handed
them on (the program writes its result file then).
"""

from __future__ import annotations

import numbers
import signal
import subprocess
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Literal

from . import StrPath, ToolError
from .init_files import InitFile, check_value
from .layout import Entry, Layout, parse_layout, read_layout
from .results import Result, ResultFileError, read_result
from .runners import INIT_NAME, RESULT_NAME, end_group, first_line, start_program
from .scratch import temporary_folder
from .files import write_bytes
from .stopping import catch_signals, interrupt_on_terminate, restore_signals
from .study.runs import extension, resolved_program
from .workers import prepared_folder

if TYPE_CHECKING:
    import pandas

# A setting's value: its text as --set takes it, or a number.
Value = str | int | float
# Where a run is made: in this process, or by the program.
Engine = Literal["process", "program"]
ENGINES = ("process", "program")
# What an earlier run in a kept folder left that a run in the process does
# not write again: removed first, so that none of it passes for this run's.
# (run.json is the record of a run that older studies wrote into its folder.)
STALE_NAMES = (RESULT_NAME, "stdout.txt", "stderr.txt", "run.json")
# The shipped example, the program's init file when simulate is given none.
EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "Quenmar_init.txt"


class RunError(ToolError):
    """A run that failed: it ended with a status other than 0, or left no
    result.

    Attributes:
        status: the run's exit status, 0 to 255 as the shell sees it (a run
            in the process: the program's status for the same command line,
            -1 being 255); a run of the program may also be negative, the
            signal that ended it. Unlike other ToolErrors, not an exit
            status of the tools.
        message: the run's first line on standard error, else its first
            notice on standard output, else what is wrong with the result
            file, or "" when there is nothing to say.
        stdout: what the run wrote on standard output (in the process: the
            runtime's text, without the numerical routines' diagnostics,
            which go to this process's standard output).
        stderr: what the run wrote on standard error.
        result: the rows stored before the failure, when the run handed
            them on (after an integrator failure, for one: the program
            writes its result file then); else None.
    """

    message: str
    stdout: str
    stderr: str
    result: Result | None

    def __init__(self, status: int, message: str, stdout: str = "", stderr: str = "",
                 result: Result | None = None) -> None:
        """Keeps the run's status, message, output and partial result.

        Args:
            status: the run's exit status.
            message: the run's message (see the attribute).
            stdout: its standard output.
            stderr: its standard error.
            result: the result it left, or None.
        """
        super().__init__(f"the run failed with status {status}: {message or 'no message'}", status)
        self.message = message
        self.stdout = stdout
        self.stderr = stderr
        self.result = result


def simulate(init: StrPath | None = None, settings: Mapping[str, Value] | None = None,
             program: StrPath | None = None, output: Sequence[str] | str | None = None,
             folder: StrPath | None = None, *, stop: float | None = None, step: float | None = None,
             tol: float | str | None = None, init_method: str | None = None,
             engine: Engine | None = None) -> Result:
    """Runs the model once, on an init file with some values replaced.

    In the process by default; by the program when program is given or
    engine is "program". The old positional form simulate(init, settings,
    program, output, folder) still works.

        result = simulate(settings={"pulse.width": 20}, stop=2, output=["pulse.y"])
        result = simulate("examples/euler.txt", {"pulse.width": 20}, engine="program")

    Args:
        init: the init file; None for the shipped example's values
            (examples/Quenmar_init.txt as the extension was built with it;
            for the program, that file itself).
        settings: new values by init-file name ({"pulse.width": 20,
            "method": "euler"}): a number (a real one as the shortest text
            that reads back as the same double), or a text that suits the
            line (a number on a real line, a whole number on an integer
            line, text without double quotes on a string line). None or {}
            runs the init file as it is. In the process the program's -set
            reads and checks them; for the program they are first checked
            as the study's --set checks them.
        program: the path of Quenmar, with Quenmar_layout beside it: the run
            is made by that program (engine "program").
        output: the variables to store, the program's -output option (time
            is always stored first); one name alone may be given as a text.
            None stores every variable.
        folder: a folder to keep, made if missing. The program runs in it
            (init.txt, result.plt, stdout.txt, stderr.txt, an earlier run's
            replaced); a run in the process writes the program's result
            file result.plt into it, byte for byte the program's, and
            nothing else (an earlier run's result.plt, stdout.txt and
            stderr.txt are removed first). None: the program runs in a
            temporary folder, removed once the result is read; the process
            writes no file.
        stop: the stop time, the setting "stop".
        step: the step between output points, the setting "step".
        tol: the tolerance of the DAE loop (the program's -tol), a number
            or its text; None for the program's 1e-10.
        init_method: the initialization method (-im): "simplex" or
            "newuoa"; None for the default.
        engine: "process" (the default without program) or "program" (the
            default with it; the package's bin/Quenmar when program is
            None).

    Returns:
        The result's columns: in the process, the run's doubles (the result
        file holds them to 16 significant digits); by the program, its
        result file's values.

    Raises:
        ToolError: status 2 for wrong usage: a name or value that cannot be
            given (a value neither a number nor a text, a name holding "=",
            an output name with a comma, stop or step given twice, an
            unknown engine); for the program also an unknown name (the
            message lists the valid ones) or a value that does not suit its
            line. Status 1 when the program or its layout, or the extension,
            is missing; for the program also when the init file cannot be
            read or holds fewer lines than the program reads, a set line's
            comment holds true or false (the program would ignore the
            value), or the folder cannot be written.
        RunError: when the run ends with a status other than 0 or leaves no
            result: in the process, among them an unknown -set name or a
            value its line cannot read (2, the program's message), an init
            file that cannot be read or is refused (255); either way an
            empty output list or an unknown output name (2, the message
            listing the variables), an init file the program refuses (255),
            an integrator failure (1).
        KeyboardInterrupt: for Ctrl-C; for SIGTERM or SIGHUP during a run
            by the program, quenmar_tools.study.Stopped (a
            KeyboardInterrupt holding the signal's number), raised once the
            program has ended and its temporary folder is removed. However
            this process ends, the program does not outlive it.
    """
    if engine not in (None, *ENGINES):
        raise ToolError(f"engine {engine!r}: give one of {', '.join(ENGINES)}", 2)
    if engine is None:
        engine = "process" if program is None else "program"
    elif engine == "process" and program is not None:
        raise ToolError("program is given, which runs the program: leave it out for a run in the process", 2)
    chosen = dict(settings or {})
    for name, value in (("stop", stop), ("step", step)):
        if value is not None:
            if name in chosen:
                raise ToolError(f"{name} is given twice, as a keyword and in the settings", 2)
            chosen[name] = value
    if engine == "process":
        return simulate_in_process(init, chosen, output, folder, tol, init_method)
    return simulate_by_program(init, chosen, program, output, folder, tol, init_method)


def simulate_in_process(init: StrPath | None, settings: Mapping[str, Value], output: Sequence[str] | str | None,
                        folder: StrPath | None, tol: float | str | None, init_method: str | None) -> Result:
    """One run in this process through the extension (see simulate).

    Raises:
        ToolError: status 2 for a name or value that cannot be given, 1
            when the extension is missing or the folder cannot be used.
        RunError: when the run failed (see simulate).
    """
    words = [(setting_name(name), value_text(name, value)) for name, value in settings.items()]
    names = output_names(output)
    tolerance = None if tol is None else tolerance_text(tol)
    method = None if init_method is None else method_text(init_method)
    engine = extension()
    result_file = None
    if folder is not None:
        result_file = Path(folder) / RESULT_NAME
        try:
            Path(folder).mkdir(parents=True, exist_ok=True)
            for name in STALE_NAMES:
                if not is_init_file(Path(folder) / name, init):
                    (Path(folder) / name).unlink(missing_ok=True)
        except OSError as error:
            raise ToolError(f"{folder}: cannot be used as the run's folder ({error.strerror})")
    outcome = engine.run(settings=words, tol=tolerance, output=names, init=init, result_file=result_file,
                         init_method=method)
    result = Result(outcome["names"], dict(zip(outcome["names"], outcome["columns"]))) if outcome["kept"] else None
    if outcome["status"] == 0 and result is not None:
        return result
    message = outcome["message"] or ("" if result is not None else "no result was handed on")
    raise RunError(outcome["status"], message, outcome["stdout"], outcome["stderr"], result)


def is_init_file(path: Path, init: StrPath | None) -> bool:
    """Whether path is the init file (the same file under any name), which
    is never removed."""
    try:
        return init is not None and path.samefile(init)
    except OSError:
        return False


def setting_name(name: object) -> str:
    """A setting's name as -set takes it.

    Raises:
        ToolError: status 2 for a name that is not a text or holds "="
            (-set would split it there).
    """
    if not isinstance(name, str) or "=" in name:
        raise ToolError(f"setting name {name!r}: give an init-file name as a text without '='", 2)
    return name


def simulate_by_program(init: StrPath | None, settings: Mapping[str, Value], program: StrPath | None,
                        output: Sequence[str] | str | None, folder: StrPath | None, tol: float | str | None,
                        init_method: str | None) -> Result:
    """One run of the program in a run folder (see simulate).

    Raises:
        ToolError: as simulate says for the program.
        RunError: when the run failed (see simulate).
    """
    program_path = resolved_program(program)
    layout = read_layout(program_path)
    base = InitFile.read(EXAMPLE if init is None else init, layout)
    init_text = base.with_values(checked_settings(layout, base, settings))
    arguments = output_arguments(output)
    if tol is not None:
        arguments += ["-tol", tolerance_text(tol)]
    if init_method is not None:
        arguments += ["-im", method_text(init_method)]
    # SIGTERM and SIGHUP stop the run as Ctrl-C does: the program is ended
    # and the temporary folder removed before the stop goes on to the caller.
    previous = catch_signals((signal.SIGTERM, signal.SIGHUP), interrupt_on_terminate)
    try:
        if folder is not None:
            return run_in(Path(folder), program_path, init_text, arguments, keep=True)
        with temporary_folder("quenmar-simulate-") as temporary:
            return run_in(Path(temporary), program_path, init_text, arguments, keep=False)
    finally:
        restore_signals(previous)


def method_text(init_method: object) -> str:
    """The -im word of an initialization method.

    Raises:
        ToolError: status 2 for a method that is not a text.
    """
    if not isinstance(init_method, str):
        raise ToolError(f"init_method {init_method!r} is not a text", 2)
    return init_method


def tolerance_text(tol: object) -> str:
    """The -tol word of a tolerance: a text as it is, a number as the
    shortest text that reads back as the same double.

    Raises:
        ToolError: status 2 for a value that is neither.
    """
    if isinstance(tol, str):
        return tol
    if isinstance(tol, numbers.Real) and not isinstance(tol, bool):
        return repr(float(tol))
    raise ToolError(f"tol {tol!r} is neither a number nor a text", 2)


def checked_settings(layout: Layout, base: InitFile, settings: Mapping[str, Value]) -> list[tuple[Entry, str]]:
    """The entries and checked value texts of the settings.

    Args:
        layout: the program's layout.
        base: the init file the values go into.
        settings: the new values by init-file name.

    Returns:
        Each setting's entry and value text (see check_value), in the order
        of the settings.

    Raises:
        ToolError: status 2 for an unknown name or a value that does not
            suit its line; status 1 for a real line whose comment holds true
            or false.
    """
    values = []
    for name, value in settings.items():
        entry = layout.entry(name)
        values.append((entry, check_value(entry, value_text(entry.name, value))))
        base.check_replaceable(entry)
    return values


def value_text(name: str, value: Value) -> str:
    """A setting's value as the text --set (or -set) would be given: a text
    as it is, a whole number in digits, another number as the shortest text
    that reads back as the same double.

    Args:
        name: the setting's name, for the message.
        value: the value as given.

    Returns:
        Its text (for the program, to be checked by check_value).

    Raises:
        ToolError: status 2 for a value that is neither a text nor a number
            (True and False included).
    """
    if isinstance(value, str):
        return value
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return str(int(value))
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return repr(float(value))
    raise ToolError(f"value {value!r} for {name} is neither a number nor a text", 2)


def output_names(output: Sequence[str] | str | None) -> list[str] | None:
    """The names of the chosen variables, checked.

    Args:
        output: the names, one name alone, or None.

    Returns:
        The names in their order; None for None.

    Raises:
        ToolError: status 2 for a name that is not a text or holds a comma
            (which would split it into two).
    """
    if output is None:
        return None
    names = [output] if isinstance(output, str) else list(output)
    for name in names:
        if not isinstance(name, str) or "," in name:
            raise ToolError(f"output name {name!r}: give each variable's name as a text without commas", 2)
    return names


def output_arguments(output: Sequence[str] | str | None) -> list[str]:
    """The program's -output option for the chosen variables.

    Args:
        output: the names, one name alone, or None.

    Returns:
        -output and the names joined by commas; nothing for None.

    Raises:
        ToolError: as output_names.
    """
    names = output_names(output)
    return [] if names is None else ["-output", ",".join(names)]


def run_in(folder: Path, program: str, init_text: str, arguments: list[str], keep: bool) -> Result:
    """Runs the program in folder on init_text and reads its result. The
    program runs in a process group of its own and ends with this process
    (see runners.start_program); whatever interrupts the wait for it ends
    its group first (see runners.end_group).

    Args:
        folder: the run's folder, made if missing.
        program: the path of Quenmar.
        init_text: the run's init file.
        arguments: further options of the program.
        keep: whether the folder is kept, so that the program's output is
            written into it too.

    Returns:
        The result's columns.

    Raises:
        ToolError: status 1 when the folder cannot be made or written.
        RunError: when the run failed (see simulate).
    """
    try:
        prepared_folder(folder, init_text.encode("utf-8", errors="surrogateescape"), every=False)
        (folder / "run.json").unlink(missing_ok=True)
    except OSError as error:
        raise ToolError(f"{folder}: cannot be used as the run's folder ({error.strerror})")
    process: subprocess.Popen[bytes] = start_program([program, "-f", INIT_NAME, "-r", RESULT_NAME, *arguments],
                                                     folder)
    with process:
        try:
            out, err = process.communicate()
        except BaseException:
            end_group(process)
            raise
    status = process.returncode
    if keep:
        try:
            for name, data in (("stdout.txt", out), ("stderr.txt", err)):
                if data:
                    write_bytes(folder / name, data)
        except OSError as error:
            raise ToolError(f"{folder}: the program's output cannot be written ({error.strerror})")
    result, refusal = None, ""
    if (folder / RESULT_NAME).is_file():
        try:
            result = read_result(folder / RESULT_NAME)
        except ResultFileError as error:
            refusal = str(error)
    if status == 0 and result is not None:
        return result
    stdout, stderr = (data.decode("utf-8", errors="replace") for data in (out, err))
    message = first_line(err) or first_line(out) or refusal
    if not message and status < 0:
        message = f"killed by signal {signal_name(-status)}"
    elif not message and result is None:
        message = "no result file was written"
    raise RunError(status, message, stdout, stderr, result)


def signal_name(number: int) -> str:
    """The name of a signal (SIGKILL), or its number when it has none.

    Args:
        number: the signal's number.

    Returns:
        Its name or number.
    """
    try:
        return signal.Signals(number).name
    except ValueError:
        return str(number)


def parameters(init: StrPath | None = None) -> pandas.DataFrame:
    """Every line of an init file as the program reads it: its number, name
    and kind (from the engine's own layout), its value and the comment the
    file carries after it.

    Args:
        init: the init file; None for the shipped example (built into the
            extension).

    Returns:
        A row per line: line (1, 2, ...), name, kind ("real", "integer",
        "string"), value (a number on a real or integer line, the text
        without its quotes on a string line, the text as written where a
        line holds no number) and comment (the rest of the line, stripped).

    Raises:
        ToolError: status 1 when the extension cannot be loaded or the init
            file cannot be read.
    """
    import pandas

    engine = extension()
    layout = parse_layout(engine.layout(), "the library's layout")
    base = InitFile(engine.example_init_text, "the shipped example") if init is None else InitFile.read(init, layout)
    rows = []
    for entry in layout.entries:
        words = base.lines[entry.number - 1].split(None, 1)
        text, comment = (words + ["", ""])[:2]
        rows.append({"line": entry.number, "name": entry.name, "kind": entry.kind,
                     "value": line_value(entry.kind, text), "comment": comment.strip()})
    return pandas.DataFrame(rows, columns=["line", "name", "kind", "value", "comment"])


def line_value(kind: str, text: str) -> object:
    """A line's value text as a number (real, integer) or text (string)."""
    if kind == "string":
        return text.strip('"')
    try:
        number = float(text)
    except ValueError:
        return text
    return int(number) if kind == "integer" and number.is_integer() else number
