"""One run of Quenmar from Python: simulate, for notebooks and scripts.

simulate writes the init file, some of its values replaced, into a run folder
(a temporary one, or one the caller keeps), runs the program there and returns
the result's columns. Settings are checked as a study's --set checks them,
against the layout that the program's Quenmar_layout prints, before the
program runs; a run that fails raises a RunError that carries the program's
exit status and message. The folder holds what a study's run folder holds:
init.txt, result.plt and, when the program wrote anything, stdout.txt and
stderr.txt.
"""

from __future__ import annotations

import numbers
import signal
import subprocess
import tempfile
from collections.abc import Mapping, Sequence
from pathlib import Path

from . import StrPath, ToolError
from .init_files import InitFile, check_value
from .layout import Entry, Layout, read_layout
from .results import Result, ResultFileError, read_result
from .runners import INIT_NAME, RESULT_NAME, first_line
from .study import prepare_run, resolved_program, write_bytes

# A setting's value: its text as --set takes it, or a number.
Value = str | int | float


class RunError(ToolError):
    """A run that failed: the program ended with a status other than 0, or
    left no readable result file.

    Attributes:
        status: the program's exit status (negative: the signal that ended
            it); unlike other ToolErrors, not an exit status of the tools.
        message: the program's first line on standard error, else its first
            notice on standard output, else what is wrong with the result
            file, or "" when there is nothing to say.
        stdout: what the program wrote on standard output.
        stderr: what the program wrote on standard error.
        result: the rows stored before the failure, when the program left a
            readable result file (after an integrator failure, for one);
            else None.
    """

    message: str
    stdout: str
    stderr: str
    result: Result | None

    def __init__(self, status: int, message: str, stdout: str = "", stderr: str = "",
                 result: Result | None = None) -> None:
        """Keeps the run's status, message, output and partial result.

        Args:
            status: the program's exit status.
            message: the program's message (see the attribute).
            stdout: its standard output.
            stderr: its standard error.
            result: the result it left, or None.
        """
        super().__init__(f"the run failed with status {status}: {message or 'no message'}", status)
        self.message = message
        self.stdout = stdout
        self.stderr = stderr
        self.result = result


def simulate(init: StrPath, settings: Mapping[str, Value] | None = None, program: StrPath | None = None,
             output: Sequence[str] | str | None = None, folder: StrPath | None = None) -> Result:
    """Runs the program once on an init file with some values replaced.

    Args:
        init: the init file.
        settings: new values by init-file name, as the study's --set takes
            them ({"pulse.width": 20, "method": "euler"}): a number, or a
            text that suits the line (a number on a real line, a whole number
            on an integer line, text without double quotes on a string line).
            None or {} runs the init file as it is.
        program: the path of Quenmar, with Quenmar_layout beside it; None for
            the study's default, build/Quenmar of the checkout this package
            is imported from.
        output: the variables to store, passed on as the program's -output
            option (time is always stored first); one name alone may be given
            as a text. None stores every variable.
        folder: where to run, made if missing and kept afterwards (an
            earlier run's files in it are replaced); None for a temporary
            folder, removed once the result is read.

    Returns:
        The result's columns.

    Raises:
        ToolError: status 2 for an unknown name (the message lists the valid
            ones), a value that does not suit its line or is neither a number
            nor a text, or an output name with a comma; status 1 when the program or its layout is
            missing, the init file cannot be read or holds fewer lines than
            the program reads, a set line's comment holds true or false (the
            program would ignore the value), or the folder cannot be
            written.
        RunError: when the program ends with a status other than 0 (among
            them a refused init file, 255, and an empty output list or an
            unknown output name, 2, the message listing the variables) or
            leaves no readable result file.
    """
    program_path = resolved_program(program)
    layout = read_layout(program_path)
    base = InitFile.read(init, layout)
    init_text = base.with_values(checked_settings(layout, base, settings or {}))
    arguments = output_arguments(output)
    if folder is not None:
        return run_in(Path(folder), program_path, init_text, arguments, keep=True)
    with tempfile.TemporaryDirectory(prefix="quenmar-simulate-") as temporary:
        return run_in(Path(temporary), program_path, init_text, arguments, keep=False)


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
        values.append((entry, check_value(entry, value_text(entry, value))))
        base.check_replaceable(entry)
    return values


def value_text(entry: Entry, value: Value) -> str:
    """A setting's value as the text --set would be given: a text as it is,
    a whole number in digits, another number as the shortest text that reads
    back as the same double.

    Args:
        entry: the line the value is for.
        value: the value as given.

    Returns:
        Its text, to be checked by check_value.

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
    raise ToolError(f"value {value!r} for {entry.name} is neither a number nor a text", 2)


def output_arguments(output: Sequence[str] | str | None) -> list[str]:
    """The program's -output option for the chosen variables.

    Args:
        output: the names, one name alone, or None.

    Returns:
        -output and the names joined by commas; nothing for None.

    Raises:
        ToolError: status 2 for a name that is not a text or holds a comma
            (which would split it into two).
    """
    if output is None:
        return []
    names = [output] if isinstance(output, str) else list(output)
    for name in names:
        if not isinstance(name, str) or "," in name:
            raise ToolError(f"output name {name!r}: give each variable's name as a text without commas", 2)
    return ["-output", ",".join(names)]


def run_in(folder: Path, program: str, init_text: str, arguments: list[str], keep: bool) -> Result:
    """Runs the program in folder on init_text and reads its result.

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
        prepare_run(folder, init_text)
    except OSError as error:
        raise ToolError(f"{folder}: cannot be used as the run's folder ({error.strerror})")
    done = subprocess.run([program, "-f", INIT_NAME, "-r", RESULT_NAME, *arguments], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True)
    if keep:
        try:
            for name, data in (("stdout.txt", done.stdout), ("stderr.txt", done.stderr)):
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
    if done.returncode == 0 and result is not None:
        return result
    stdout, stderr = (data.decode("utf-8", errors="replace") for data in (done.stdout, done.stderr))
    message = first_line(done.stderr) or first_line(done.stdout) or refusal
    if not message and done.returncode < 0:
        message = f"killed by signal {signal_name(-done.returncode)}"
    elif not message and result is None:
        message = "no result file was written"
    raise RunError(done.returncode, message, stdout, stderr, result)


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
