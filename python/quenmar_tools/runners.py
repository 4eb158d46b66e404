"""Running the program: one run of Quenmar started as a process.

A run is the program started on "init.txt" with the result "result.plt" in a
folder of its own. Its outcome is a dictionary: the exit status, the first
line on standard error (or why it ended otherwise), the program's seconds,
the result's row count and summary. The workers of a study (see workers) run
the program this way when a study names one instead of the library call, and
the study checks a base with it.

The program runs in a process group of its own, so that a run past its time
limit, or a study that stops, ends the program and whatever it started; and
with a parent-death signal (see guarded), so that it ends when the process
that started it ends, however that ends.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import signal
import subprocess
import time
from collections.abc import Iterable, Sequence
from pathlib import Path
from types import FrameType
from typing import Any

from . import StrPath
from .results import ResultFileError, parse_result, summary_of

INIT_NAME = "init.txt"
RESULT_NAME = "result.plt"
# The status of a run killed at its time limit: that of timeout(1).
TIMED_OUT = 124
# The seconds a program has to end after SIGTERM before its group is killed.
STOP_GRACE = 2.0
# The seconds a study on a cluster waits for a worker when it has none.
WORKER_WAIT = 60.0

# What the program did in a run: its exit status (127 when it could not be
# started), standard output, standard error, wall seconds, and the time limit
# at which it was killed (None when it ended by itself).
Ran = tuple[int, bytes, bytes, float, float | None]
# The outcome of a run (see outcome_of), or {"error": why} for a run that
# could not be run at all.
Outcome = dict[str, Any]

# What starts every program (see guarded): util-linux's setpriv, which sets
# the program's parent-death signal, then the shell, which checks that the
# parent is still the process that started it (it may have ended before the
# signal was set) and runs the program in its own place.
SETPRIV = next((path for path in ("/usr/bin/setpriv", "/bin/setpriv") if os.access(path, os.X_OK)), None)
SHELL = "/bin/sh"
# The parent-death signal: the program ends as on any SIGTERM, its temporary
# result file removed.
PARENT_DEATH_SIGNAL = "TERM"
# The shell's part, given the parent's process id and then the command.
PARENT_CHECK = '[ "$PPID" = "$1" ] || exit 1; shift; exec "$@"'

# The programs this process is running, by process id (which is also their
# process group's id): what a worker that is stopped ends first.
programs: set[int] = set()


class StopRequest:
    """The signal that asked the study to stop, noted by a signal handler and
    looked at by the runners while they wait.

    Attributes:
        number: the first such signal's number, None while there is none.
    """

    number: int | None

    def __init__(self) -> None:
        """No stop asked for yet."""
        self.number = None

    def note(self, number: int, frame: FrameType | None) -> None:
        """A signal handler: keeps the first signal's number."""
        if self.number is None:
            self.number = number

    def __bool__(self) -> bool:
        """Whether a stop was asked for."""
        return self.number is not None


def signal_groups(groups: Iterable[int], number: int) -> None:
    """Sends a signal to each process group; groups already gone are passed
    over."""
    for group in groups:
        try:
            os.killpg(group, number)
        except (ProcessLookupError, PermissionError):
            pass


def guarded(command: Sequence[StrPath], folder: StrPath | None = None) -> list[str]:
    """The command line that runs a command as a child of this process that
    gets SIGTERM when this process ends (Linux's parent-death signal, set by
    setpriv before the program starts), so that no program is left running
    after the tool that started it, even one killed by SIGKILL.

    The signal is set in the child, between its start and the program's:
    should this process end before it is set, the shell sees another parent
    and the program does not start. The program's process id is the child's
    (the helpers give their place to it), and so are its exit status and the
    process group it is started in.

    Args:
        command: the program (a path, or a name looked up on PATH) and its
            arguments.
        folder: the folder it runs in, against which a relative path is
            taken; None for this process's.

    Returns:
        The command behind setpriv and the shell; the command itself where
        setpriv or the shell is missing, or the program is not an executable
        file (so that starting it fails as it would without them).
    """
    words = [os.fspath(word) for word in command]
    program = os.path.join(os.fspath(folder or ""), words[0]) if os.sep in words[0] else shutil.which(words[0])
    if SETPRIV is None or not os.access(SHELL, os.X_OK) or program is None or not os.path.isfile(program) \
            or not os.access(program, os.X_OK):
        return words
    return [SETPRIV, "--pdeathsig", PARENT_DEATH_SIGNAL, "--", SHELL, "-c", PARENT_CHECK, "quenmar-guard",
            str(os.getpid()), *words]


def start_program(command: Sequence[StrPath], folder: StrPath) -> subprocess.Popen[bytes]:
    """Starts a program in a folder and a process group of its own, as a
    child that ends with this process (see guarded), its standard input
    empty and its standard output and error piped.

    Args:
        command: the program and its arguments.
        folder: the folder it runs in.

    Returns:
        The running program.

    Raises:
        OSError: when the program cannot be started.
    """
    return subprocess.Popen(guarded(command, folder), cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, process_group=0)


def end_group(process: subprocess.Popen[bytes]) -> None:
    """Ends a program and its process group: SIGTERM, then SIGKILL to what is
    left once the program has ended or STOP_GRACE seconds have passed."""
    signal_groups([process.pid], signal.SIGTERM)
    try:
        process.wait(timeout=STOP_GRACE)
    except subprocess.TimeoutExpired:
        pass
    signal_groups([process.pid], signal.SIGKILL)


def run_program(program: str, folder: StrPath, timeout: float | None = None) -> Ran:
    """Runs the program in folder on init.txt, the result to result.plt, in a
    process group of its own, ending with this process (see start_program).

    Args:
        program: the path of Quenmar.
        folder: the run's folder, holding init.txt.
        timeout: the seconds the run may take; None for no limit. A program
            past it is ended with its group (see end_group).

    Returns:
        Its status, standard output and error, its wall seconds and the
        timeout when it was killed at that limit (else None); status 127 and
        the reason on standard error when it cannot be started.

    Raises:
        BaseException: whatever interrupts the wait (KeyboardInterrupt), once
            the program's group is ended.
    """
    started = time.perf_counter()
    try:
        process = start_program([program, "-f", INIT_NAME, "-r", RESULT_NAME], folder)
    except OSError as error:
        return 127, b"", f"cannot run {program}: {error.strerror}\n".encode(), time.perf_counter() - started, None
    programs.add(process.pid)
    timed_out = False
    try:
        try:
            left = None if timeout is None else max(0.0, timeout - (time.perf_counter() - started))
            stdout, stderr = process.communicate(timeout=left)
        except subprocess.TimeoutExpired:
            timed_out = True
            end_group(process)
            # What it wrote before it was ended; a descendant that left the
            # group and holds the pipes open is not waited for.
            try:
                stdout, stderr = process.communicate(timeout=STOP_GRACE)
            except subprocess.TimeoutExpired:
                for pipe in (process.stdout, process.stderr):
                    if pipe is not None:
                        pipe.close()
                stdout, stderr = b"", b""
    except BaseException:
        end_group(process)
        raise
    finally:
        programs.discard(process.pid)
    return process.returncode, stdout, stderr, time.perf_counter() - started, timeout if timed_out else None


def first_line(output: bytes) -> str:
    """The first line of the text that is not blank, stripped; "" if none.

    Args:
        output: what the program wrote on standard error or standard output
            (UTF-8, bytes of other text replaced).

    Returns:
        That line.
    """
    for line in output.decode("utf-8", errors="replace").splitlines():
        if line.strip():
            return line.strip()
    return ""


def outcome_of(status: int, stdout: bytes, stderr: bytes, seconds: float, result_data: bytes | None,
               variables: Iterable[str], timeout: float | None = None) -> Outcome:
    """The outcome of a run from what the program left.

    Args:
        status: the program's exit status, negative for a signal.
        stdout: its standard output.
        stderr: its standard error.
        seconds: its wall seconds.
        result_data: the bytes of the result file, None when it wrote none.
        variables: the names to summarise.
        timeout: the time limit at which the program was killed; None when
            it ended by itself.

    Returns:
        A dictionary of "status" (TIMED_OUT for a run killed at its time
        limit), "message" (for such a run, that it timed out; else the first
        line on standard error, else the signal that ended it, else the
        first notice on standard output (such as "Unrecognized solver: ...,
        using dassl."), else the result's refusal, or a missing result after
        status 0; "" for none of these),
        "timed_out", "seconds", "rows" (None without a readable result),
        "summary" (see summary_of), "result_size" and "result_sha256" (None
        without a result file), "stdout" and "stderr".
    """
    message = first_line(stderr)
    if timeout is not None:
        status = TIMED_OUT
        message = f"timed out: killed after {timeout:g} s (--timeout)"
    elif status < 0 and not message:
        try:
            message = f"killed by signal {signal.Signals(-status).name}"
        except ValueError:
            message = f"killed by signal {-status}"
    if not message:
        message = first_line(stdout)
    result = None
    if result_data is not None:
        try:
            result = parse_result(result_data, RESULT_NAME)
        except ResultFileError as error:
            if not message:
                message = str(error)
    elif status == 0 and not message:
        message = "no result file was written"
    return {
        "status": status,
        "message": message,
        "timed_out": timeout is not None,
        "seconds": seconds,
        "rows": result.rows if result is not None else None,
        "summary": summary_of(result, variables),
        "result_size": len(result_data) if result_data is not None else None,
        "result_sha256": hashlib.sha256(result_data).hexdigest() if result_data is not None else None,
        "stdout": stdout,
        "stderr": stderr,
    }


def ran_to_its_end(outcome: Outcome) -> bool:
    """Whether the program ended the run by itself: not by a signal, not at
    its time limit. Only such a run is recorded as complete; the others are
    run again by the next study.

    Args:
        outcome: what outcome_of returned (no "error").

    Returns:
        True for an exit status of 0 or above within the time limit.
    """
    return outcome["status"] >= 0 and not outcome["timed_out"]


def read_if_there(path: StrPath) -> bytes | None:
    """The bytes of a file, or None when there is no such file.

    Args:
        path: the file.

    Returns:
        Its bytes, or None.

    Raises:
        OSError: when the file is there but cannot be read.
    """
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return None


def run_only(program: str, folder: StrPath, timeout: float | None = None) -> Ran:
    """The program's part of a local run: init.txt is in folder, and the
    result stays there (an earlier result is removed first).

    Args:
        program: the path of Quenmar.
        folder: the run's folder, holding init.txt.
        timeout: the seconds the run may take; None for no limit.

    Returns:
        What run_program returns.
    """
    (Path(folder) / RESULT_NAME).unlink(missing_ok=True)
    return run_program(program, folder, timeout)


def read_outcome(folder: StrPath, ran: Ran, variables: Iterable[str]) -> Outcome:
    """The tool's part of a local run: the outcome from what the program
    left in folder.

    Args:
        folder: the run's folder.
        ran: what run_only returned.
        variables: the names to summarise.

    Returns:
        What outcome_of returns.
    """
    status, stdout, stderr, seconds, killed_at = ran
    return outcome_of(status, stdout, stderr, seconds, read_if_there(Path(folder) / RESULT_NAME), variables,
                      killed_at)


def run_in_folder(program: str, folder: StrPath, variables: Iterable[str], timeout: float | None = None) -> Outcome:
    """A whole local run, the program's part and the tool's part.

    Args:
        program: the path of Quenmar.
        folder: the run's folder, holding init.txt.
        variables: the names to summarise.
        timeout: the seconds the run may take; None for no limit.

    Returns:
        What outcome_of returns.
    """
    return read_outcome(folder, run_only(program, folder, timeout), variables)
