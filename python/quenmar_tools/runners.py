"""Running the program for a study.

One run is the program started on "init.txt" with the result "result.plt" in
a folder of its own: the run's folder in the study (local runs) or a private
temporary folder on a Dask worker, which sends the result back. Either way the
outcome is the same dictionary: the exit status, the first line on standard
error, the program's seconds, the result's row count and summary, and the
size and digest by which a later study recognises the result file as the
complete one of this run.

The program runs in a process group of its own, so that a run past its time
limit, or a study that stops, ends the program and whatever it started; and
with a parent-death signal (see guarded), so that it ends when the process
that started it ends, however that ends.

LocalRunner runs the program in a pool of worker processes and reads the
results in a second, smaller one; DaskRunner sends the runs to a Dask
distributed scheduler in batches, one task per batch. Both take the runs as
they have room for them (a run's folder is made when it is taken), yield
(index, outcome) in the order the runs (the batches) finish, and end early
when the study is asked to stop; an outcome holding "error" is a run that
could not be run at all (not the program's failure).
"""

from __future__ import annotations

import ctypes
import hashlib
import importlib
import io
import itertools
import logging
import multiprocessing
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import types
import zipfile
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Future, ProcessPoolExecutor
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any, ClassVar

from . import StrPath, ToolError
from .results import ResultFileError, parse_result, summary_of
from .scratch import temporary_folder
from .security import SecuritySetting, check_handshake, cluster_security, scheme_of

if TYPE_CHECKING:
    import distributed
    import distributed.security

INIT_NAME = "init.txt"
RESULT_NAME = "result.plt"
# The status of a run killed at its time limit: that of timeout(1).
TIMED_OUT = 124
# The seconds a program has to end after SIGTERM before its group is killed.
STOP_GRACE = 2.0
# The seconds a study on a cluster waits for a worker when it has none.
WORKER_WAIT = 60.0
# This package's name, which its zip file for Dask workers begins with.
PACKAGE = "quenmar_tools"

# What the program did in a run: its exit status (127 when it could not be
# started), standard output, standard error, wall seconds, and the time limit
# at which it was killed (None when it ended by itself).
Ran = tuple[int, bytes, bytes, float, float | None]
# The outcome of a run (see outcome_of), or {"error": why} for a run that
# could not be run at all.
Outcome = dict[str, Any]
# A run to start: its index in the study, its folder and its init file's text.
Run = tuple[int, StrPath, str]

# The prctl option that sets the signal a process gets when its parent ends.
PR_SET_PDEATHSIG = 1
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
# The signal by which a study stops its pool workers' runs.
STOP_WORKER = signal.SIGUSR1

# The programs this process is running, by process id (which is also their
# process group's id), each with the study it runs for (None for a local run):
# what a stop ends.
programs: dict[int, str | None] = {}
# The studies asked to stop in this process: no program starts for them.
stopped_studies: set[str | None] = set()
# In a pool worker: the process id of the study that started it.
worker_parent: int | None = None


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


def run_program(program: str, folder: StrPath, timeout: float | None = None, study: str | None = None,
                meanwhile: Callable[[], object] | None = None) -> Ran:
    """Runs the program in folder on init.txt, the result to result.plt, in a
    process group of its own, ending with this process (see start_program).

    Args:
        program: the path of Quenmar.
        folder: the run's folder, holding init.txt.
        timeout: the seconds the run may take; None for no limit. A program
            past it is ended with its group (see end_group).
        study: the study the run is for, which stop_programs names.
        meanwhile: called once the program has started, before it is waited
            for (its time counts towards the timeout); not called when the
            program does not start.

    Returns:
        Its status, standard output and error, its wall seconds and the
        timeout when it was killed at that limit (else None); status 127 and
        the reason on standard error when it cannot be started.

    Raises:
        BaseException: whatever interrupts the wait (KeyboardInterrupt), once
            the program's group is ended.
    """
    started = time.perf_counter()
    if study in stopped_studies:
        return -signal.SIGTERM, b"", b"", 0.0, None
    try:
        process = start_program([program, "-f", INIT_NAME, "-r", RESULT_NAME], folder)
    except OSError as error:
        return 127, b"", f"cannot run {program}: {error.strerror}\n".encode(), time.perf_counter() - started, None
    programs[process.pid] = study
    timed_out = False
    try:
        if study in stopped_studies:  # a stop came while it started
            end_group(process)
        if meanwhile is not None:
            meanwhile()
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
        programs.pop(process.pid, None)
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


def run_batch_on_worker(program: str, batch: Sequence[tuple[int, str]], variables: Sequence[str],
                        timeout: float | None = None, study: str | None = None) -> list[tuple[int, Outcome]]:
    """Several runs on a Dask worker, one after the other in one task, so
    that the cluster's cost per task is shared by them; the result's bytes
    are sent back with each outcome.

    The runs share a private temporary folder (see scratch.temporary_folder;
    making it removes those left by workers killed in a batch). The outcome
    of a run is made from its result while the next run's program runs, as
    a local study reads its results beside the next runs. Each run keeps its
    own time limit; once the study is stopped on this worker
    (stop_programs), the runs not yet started end at once as runs ended by
    SIGTERM.

    Args:
        program: the path of Quenmar on the worker.
        batch: (index, init text) of each run.
        variables: the names to summarise.
        timeout: the seconds each run may take; None for no limit.
        study: the study the runs are for, which stop_programs names.

    Returns:
        (index, outcome) of each run in the order of the batch: what
        outcome_of returns, and under "result" the result file's bytes (None
        when the program wrote none).
    """
    outcomes: list[tuple[int, Outcome]] = []
    # The runs whose outcome is still to be made: what the program did and
    # the result's bytes.
    waiting: list[tuple[int, Ran, bytes | None]] = []

    def make_outcomes() -> None:
        for index, ran, result_data in waiting:
            outcomes.append((index, sent_outcome(ran, result_data, variables)))
        waiting.clear()

    with temporary_folder("quenmar-runs-") as folder:
        init_path, result_path = Path(folder) / INIT_NAME, Path(folder) / RESULT_NAME
        for index, init_text in batch:
            with open(init_path, "w", encoding="utf-8", errors="surrogateescape", newline="") as file:
                file.write(init_text)
            result_path.unlink(missing_ok=True)
            ran = run_program(program, folder, timeout, study, make_outcomes)
            waiting.append((index, ran, read_if_there(result_path)))
    make_outcomes()
    return outcomes


def sent_outcome(ran: Ran, result_data: bytes | None, variables: Iterable[str]) -> Outcome:
    """The outcome of a run on a worker, with the result's bytes to send.

    Args:
        ran: what run_program returned.
        result_data: the result file's bytes, None when there is none.
        variables: the names to summarise.

    Returns:
        What outcome_of returns, and result_data under "result".
    """
    status, stdout, stderr, seconds, killed_at = ran
    outcome = outcome_of(status, stdout, stderr, seconds, result_data, variables, killed_at)
    outcome["result"] = result_data
    return outcome


def worker_side() -> types.SimpleNamespace:
    """What a study asks of a Dask worker before and around its runs, made in
    here so that cloudpickle sends these functions and the plugin class by
    value (it sends a module's own functions by reference): they run on a
    worker that lacks this package or has another version of it, and so use
    nothing but the standard library.

    The package goes to a worker as a zip file named after its digest,
    "quenmar_tools-DIGEST.zip" in the worker's folder, put first on
    sys.path; the package is loaded there when the zip file is first on
    sys.path and every loaded module of the package comes from it. Loading
    it drops the package's modules loaded before (another version's), so
    that the next task imports them all from the zip file, and clears the
    worker's cache of unpickled functions, which would hold the old ones.

    Returns:
        A namespace of program_problem, package_loaded, load_package,
        worker_state, PackagePlugin and run_checked (see each).
    """
    def program_problem(program: str) -> str | None:
        """Why the program cannot run here, or None.

        Args:
            program: the path of Quenmar.

        Returns:
            "... does not exist" or "... is not executable", or None when it
            is an executable file.
        """
        if not os.path.isfile(program):
            return f"{program} does not exist"
        if not os.access(program, os.X_OK):
            return f"{program} is not executable"
        return None

    def package_loaded(digest: str) -> bool:
        """Whether this process runs the package of this digest.

        Args:
            digest: the package's digest (see package_archive).

        Returns:
            True when its zip file is first on sys.path and every module of
            the package loaded comes from it.
        """
        if not sys.path or os.path.basename(sys.path[0]) != f"{PACKAGE}-{digest}.zip":
            return False
        inside = sys.path[0] + os.sep
        return all((getattr(module, "__file__", None) or "").startswith(inside)
                   for name, module in list(sys.modules.items()) if name.split(".")[0] == PACKAGE)

    def load_package(folder: str, archive: bytes, digest: str) -> None:
        """Makes this process run the package of the zip file archive: the
        file written into folder (unless it is there), first on sys.path in
        place of any other version's, the package's modules loaded before
        dropped.

        Args:
            folder: the worker's folder.
            archive: the zip file's bytes.
            digest: its digest.
        """
        path = os.path.join(folder, f"{PACKAGE}-{digest}.zip")
        if not os.path.isfile(path) or os.path.getsize(path) != len(archive):
            with open(f"{path}.part", "wb") as file:
                file.write(archive)
            os.replace(f"{path}.part", path)
        sys.path[:] = [path, *(entry for entry in sys.path
                               if not os.path.basename(entry).startswith(PACKAGE) or not entry.endswith(".zip"))]
        for name in [name for name in sys.modules if name.split(".")[0] == PACKAGE]:
            del sys.modules[name]
        importlib.invalidate_caches()
        from distributed.worker import cache_loads

        cache_loads.data.clear()

    def worker_state(program: str, plugin: str, dask_worker: Any) -> tuple[str | None, int, bool]:
        """A worker's answer to the study's one question before the runs,
        run there by Client.run.

        Args:
            program: the path of Quenmar.
            plugin: the name of the package's plugin.
            dask_worker: the worker.

        Returns:
            Why the program cannot run on it (see program_problem), its
            threads, and whether it holds the package's plugin.
        """
        return program_problem(program), dask_worker.state.nthreads, plugin in dask_worker.plugins

    class PackagePlugin:
        """A Dask worker plugin that holds the package's zip file and loads
        it on its worker (see load_package), on every worker that joins the
        cluster too; a worker that runs it already is left as it is.

        Attributes:
            archive: the zip file's bytes.
            digest: its digest.
            lock: on the worker, held while the package is loaded.
        """

        def __init__(self, archive: bytes, digest: str) -> None:
            """The plugin of the zip file archive of this digest."""
            self.archive = archive
            self.digest = digest

        def setup(self, worker: Any) -> None:
            """Loads the package on the worker unless it runs it already."""
            self.lock = threading.Lock()
            self.load(worker)

        def load(self, worker: Any) -> None:
            """Loads the package on the worker unless it runs it already."""
            with self.lock:
                if not package_loaded(self.digest):
                    load_package(worker.local_directory, self.archive, self.digest)

    def run_checked(plugin: str, function: str, *arguments: Any) -> Any:
        """A task of the study on a worker: makes sure the worker runs the
        study's package (another study may have loaded another version
        since) and calls the package's function there.

        Args:
            plugin: the name of the package's plugin.
            function: the name of a function of this module.
            arguments: its arguments.

        Returns:
            What the function returns.

        Raises:
            RuntimeError: when the worker does not hold the plugin.
        """
        from distributed import get_worker

        worker = get_worker()
        holder = worker.plugins.get(plugin)
        if holder is None:
            raise RuntimeError(f"worker {worker.address} lacks the study's package ({plugin})")
        holder.load(worker)
        return getattr(importlib.import_module(f"{PACKAGE}.runners"), function)(*arguments)

    return types.SimpleNamespace(program_problem=program_problem, package_loaded=package_loaded,
                                 load_package=load_package, worker_state=worker_state, PackagePlugin=PackagePlugin,
                                 run_checked=run_checked)


WORKER_SIDE = worker_side()
program_problem = WORKER_SIDE.program_problem


def package_archive(folder: StrPath | None = None) -> tuple[bytes, str]:
    """This package's modules as a zip file for the Dask workers.

    Args:
        folder: the package's folder; None for this package's.

    Returns:
        The zip file's bytes (its entries dated alike, so that the same
        modules give the same bytes) and its digest, the first 16 hex digits
        of its SHA-256.
    """
    package = Path(folder) if folder is not None else Path(__file__).resolve().parent
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as zipped:
        for source in sorted(package.rglob("*.py")):
            zipped.writestr(zipfile.ZipInfo(f"{PACKAGE}/{source.relative_to(package).as_posix()}"), source.read_bytes())
    archive = data.getvalue()
    return archive, hashlib.sha256(archive).hexdigest()[:16]


def stop_programs(study: str | None = None) -> None:
    """Ends the programs this process runs for a study, and keeps it from
    starting more (see end_programs). Run on every Dask worker when a study on
    the cluster stops.

    Args:
        study: the study whose programs to end; None for local runs.
    """
    stopped_studies.add(study)
    end_programs(study)


def end_programs(study: str | None = None) -> None:
    """Ends the programs this process runs for a study: each program's group
    gets SIGTERM now and SIGKILL after STOP_GRACE seconds if the program is
    still running then. Returns at once.

    Args:
        study: the study whose programs to end; None for local runs.
    """
    groups = [pid for pid, owner in list(programs.items()) if owner == study]
    signal_groups(groups, signal.SIGTERM)
    if groups:
        timer = threading.Timer(STOP_GRACE, kill_left, (groups,))
        timer.daemon = True
        timer.start()


def kill_left(groups: Iterable[int]) -> None:
    """Sends SIGKILL to the groups of those programs that are still running."""
    signal_groups([pid for pid in groups if pid in programs], signal.SIGKILL)


def stop_worker(number: int, frame: FrameType | None) -> None:
    """A pool worker's handler of STOP_WORKER, the study's stop: the worker
    ends its program and starts no other (see stop_programs), and lives on
    until the pool is shut down, so that it never dies half-way through
    sending a result."""
    stop_programs()


def terminate_worker(number: int, frame: FrameType | None) -> None:
    """A pool worker's SIGTERM handler. While the study that started the
    worker is there, the worker ends its program (see end_programs), whose
    run is then one ended by a signal, and goes on. Once the study is gone
    (the kernel sends SIGTERM then), the worker ends its program's group
    (SIGTERM, then SIGKILL after STOP_GRACE seconds) and then itself."""
    if os.getppid() == worker_parent:
        end_programs()
        return
    groups = list(programs)
    signal_groups(groups, signal.SIGTERM)
    deadline = time.monotonic() + STOP_GRACE
    while groups and time.monotonic() < deadline:
        try:
            groups = [pid for pid in groups if os.waitpid(pid, os.WNOHANG)[0] == 0]
        except ChildProcessError:
            break
        time.sleep(0.01)
    signal_groups(groups, signal.SIGKILL)
    os._exit(128 + number)


def start_worker(parent: int) -> None:
    """The initializer of a pool worker.

    Ctrl-C and a hang-up are left to the study, which stops the runs: the
    worker's handlers for them do nothing (a handler, not "ignore", which the
    program it starts would inherit). STOP_WORKER is the study's stop (see
    stop_worker); SIGTERM ends the worker's program, and the worker too when
    the study is gone, the kernel sending it then (Linux; see
    terminate_worker). A worker whose study is gone already ends at once.

    Args:
        parent: the process id of the study.
    """
    global worker_parent
    worker_parent = parent
    for number in (signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda number, frame: None)
    signal.signal(STOP_WORKER, stop_worker)
    signal.signal(signal.SIGTERM, terminate_worker)
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):  # not Linux: no signal when the study is gone
        pass
    if os.getppid() != parent:
        os._exit(128 + signal.SIGTERM)


class LocalRunner:
    """Runs the program in a pool of worker processes and reads each result
    in a smaller pool of readers, so that reading a result overlaps the next
    run instead of delaying it.

    Attributes:
        jobs: the most runs at once.
        timeout: the seconds a run may take; None for no limit.
        pool: the pool that runs the program, while run is running.
        readers: the pool that reads the results, while run is running.
        in_flight: the runs taken and not yet yielded.
    """

    # A result is read in well under a quarter of the program's run time.
    JOBS_PER_READER: ClassVar[int] = 4
    # Runs submitted per worker, so that a worker finds its next run waiting.
    RUNS_AHEAD_PER_WORKER: ClassVar[int] = 2

    jobs: int
    timeout: float | None
    pool: ProcessPoolExecutor | None
    readers: ProcessPoolExecutor | None
    in_flight: int

    def __init__(self, jobs: int, timeout: float | None = None) -> None:
        """A runner of at most jobs runs at once, each within timeout seconds
        (None: no limit); the pools start with run."""
        self.jobs = jobs
        self.timeout = timeout
        self.pool = None
        self.readers = None
        self.in_flight = 0

    def run(self, program: str, variables: Sequence[str], runs: Iterable[Run],
            stop: StopRequest, count: int) -> Iterator[tuple[int, Outcome]]:
        """Starts the pools, one worker per run up to jobs, takes the runs as
        the workers have room for them and yields each outcome as its run
        finishes.

        Args:
            program: the path of Quenmar.
            variables: the names to summarise.
            runs: (index, folder, init text), with init.txt in the folder once
                the run is taken.
            stop: ends the runs early (without yielding the runs in flight)
                once a stop is asked for; stop then ends them.
            count: the most runs runs holds; not needed here, where the
                runs are taken one at a time.

        Yields:
            (index, outcome) in the order the runs finish; the outcome is
            {"error": why} for a run that a broken pool did not run or read.

        Raises:
            concurrent.futures.BrokenExecutor: when a run cannot be submitted
                to a broken pool.
        """
        todo = iter(runs)
        first = list(itertools.islice(todo, self.jobs))
        if not first:
            return
        workers = len(first)
        study = os.getpid()
        self.pool = ProcessPoolExecutor(max_workers=workers, initializer=start_worker, initargs=(study,))
        self.readers = ProcessPoolExecutor(max_workers=-(-workers // self.JOBS_PER_READER),
                                           initializer=start_worker, initargs=(study,))
        finished: queue.SimpleQueue[Future[Any]] = queue.SimpleQueue()
        running: dict[Future[Ran], tuple[int, str]] = {}
        reading: dict[Future[Outcome], int] = {}
        todo = itertools.chain(first, todo)
        while True:
            while self.in_flight < workers * self.RUNS_AHEAD_PER_WORKER:
                run = next(todo, None)
                if run is None:
                    break
                index, folder, _ = run
                submitted = self.pool.submit(run_only, program, str(folder), self.timeout)
                self.in_flight += 1
                running[submitted] = (index, str(folder))
                submitted.add_done_callback(finished.put)
            if not running and not reading:
                return
            future = next_finished(finished, stop)
            if future is None or stop:
                return
            if future in running:
                index, folder = running.pop(future)
                try:
                    ran = future.result()
                    reader = self.readers.submit(read_outcome, folder, ran, variables)
                except Exception as error:  # a broken pool: the run was not run
                    self.in_flight -= 1
                    yield index, {"error": f"{type(error).__name__}: {error}"}
                    continue
                reading[reader] = index
                reader.add_done_callback(finished.put)
            else:
                index = reading.pop(future)
                try:
                    outcome = future.result()
                except Exception as error:  # a broken pool: the result was not read
                    outcome = {"error": f"{type(error).__name__}: {error}"}
                self.in_flight -= 1
                yield index, outcome

    def stop(self) -> None:
        """Shuts both pools down, cancelling what has not started, and waits
        for the rest; with runs in flight (a stop, a runner that broke down)
        their programs are ended first (see stop_worker)."""
        if self.in_flight:
            for worker in multiprocessing.active_children():
                try:
                    os.kill(worker.pid, STOP_WORKER)
                except ProcessLookupError:
                    pass
        for pool in (self.pool, self.readers):
            if pool is not None:
                pool.shutdown(wait=True, cancel_futures=True)
        self.pool = self.readers = None
        self.in_flight = 0


def next_finished(finished: queue.SimpleQueue[Future[Any]], stop: StopRequest) -> Future[Any] | None:
    """The next future put on the queue, waited for in short steps, so that
    a stop is seen at once.

    Args:
        finished: the queue that done futures are put on.
        stop: the study's stop request.

    Returns:
        The first of them; None once a stop is asked for.
    """
    while not stop:
        try:
            return finished.get(timeout=0.2)
        except queue.Empty:
            pass
    return None


def scheduler_place(address: str) -> tuple[str, int]:
    """The host and port of a tcp://HOST:PORT or tls://HOST:PORT address.

    Args:
        address: the address, the host in brackets allowed.

    Returns:
        The host (without brackets) and the port.

    Raises:
        ToolError: status 2 for an address of another form.
    """
    scheme, _, place = address.partition("://")
    host, _, port = place.rpartition(":")
    host = host.strip("[]")
    if scheme not in ("tcp", "tls") or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ToolError(f"--scheduler {address!r} is not tcp://HOST:PORT or tls://HOST:PORT", 2)
    return host, int(port)


def reachable(address: str, security: distributed.security.Security | None = None) -> None:
    """Checks that a connection to the scheduler can be made (with TLS, a
    handshake: see check_handshake), so that a refused address or
    certificate fails at once, not after the client's time-out of retries.

    Args:
        address: tcp://HOST:PORT or tls://HOST:PORT.
        security: the client's Security for a tls:// address; None for tcp://.

    Raises:
        ToolError: status 2 for an address of another form; status 1 when
            no connection is made within 15 s, or a certificate is refused.
    """
    place = scheduler_place(address)
    if security is not None:
        check_handshake(address, place, security)
        return
    try:
        with socket.create_connection(place, timeout=15):
            pass
    except OSError as error:
        raise ToolError(f"cannot reach the Dask scheduler at {address}: {error.strerror or error}")


# The loggers of the Dask client and its event loop, each with all of its
# descendants.
DASK_LOGGERS = ("asyncio", "tornado", "distributed")


def quiet_dask_logging() -> None:
    """Silences the log records of the Dask client and its event loop in this
    process: what the study has to say about its cluster it says in one line
    of its own.

    Every logger below them that exists is silenced too, not only the top
    ones: a logger with a level of its own hands its records to the handlers
    of its parents whatever their level, and distributed gives some a level
    (tornado.application, which logs the traceback of an exception in a
    callback of the event loop, such as a batch's results gathered from a
    scheduler that died meanwhile). Loggers made later take their parents'
    level."""
    for name in [*DASK_LOGGERS, *logging.root.manager.loggerDict]:
        if name.split(".")[0] in DASK_LOGGERS:
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)


class DaskRunner:
    """Runs on an existing Dask distributed cluster. The workers need the
    program at the same path (and its shared libraries) and Python 3 with
    python3-distributed and python3-numpy; this package is shipped to them.

    The runs go to the workers in batches, one task each, run one after the
    other on their worker (see run_batch_on_worker): a run of the example
    takes about as long as the cluster's own handling of a task, so one task
    per run would leave the workers waiting half the time. A batch's size
    follows the runs still to send and the worker threads: about
    BATCHES_PER_THREAD batches per thread, so that the last ones end close
    together, and at most MOST_RUNS_PER_BATCH runs, so that the outcomes
    keep coming as the study goes on and a lost worker loses little.

    Attributes:
        address: the scheduler's address.
        security: the TLS settings of a tls:// scheduler; None for tcp://.
        timeout: the seconds a run may take; None for no limit.
        worker_wait: the seconds the study waits for a worker when the
            cluster has none before it gives up.
        threads: the worker threads of the cluster when last asked.
        futures: the batches in flight by key, each with its runs' indices.
        study: the key part of this study's runs, which stop_programs names.
        without_workers_since: time.monotonic() when the cluster was first
            seen without workers; None while it has some.
        looked_at: time.monotonic() when the workers were last asked for.
        archive: this package's zip file for the workers (package_archive).
        plugin: the name of its worker plugin, PACKAGE-DIGEST.
        client: the client connected to the scheduler; None once stopped.
    """

    # Batches in flight per worker thread, so that a worker finds its next
    # batch waiting.
    BATCHES_AHEAD_PER_THREAD: ClassVar[int] = 2
    # A study is cut into about this many batches per worker thread.
    BATCHES_PER_THREAD: ClassVar[int] = 2
    # The most runs in one batch.
    MOST_RUNS_PER_BATCH: ClassVar[int] = 32
    # Sending the package is tried this often, a second apart: workers that
    # join or leave meanwhile can make one try fail.
    SHIP_TRIES: ClassVar[int] = 3

    address: str
    security: distributed.security.Security | None
    timeout: float | None
    worker_wait: float
    threads: int
    futures: dict[str, tuple[distributed.Future, list[int]]]
    study: str
    without_workers_since: float | None
    looked_at: float
    archive: bytes
    plugin: str
    client: distributed.Client | None

    def __init__(self, address: str, timeout: float | None = None, worker_wait: float = WORKER_WAIT,
                 security: SecuritySetting = None) -> None:
        """Checks the address and the TLS files, connects to the scheduler and
        makes the zip file of this package for its workers (check_program
        sends it), over TLS for a tls:// address.

        Args:
            address: the scheduler, tcp://HOST:PORT or tls://HOST:PORT.
            timeout: the seconds a run may take; None for no limit.
            worker_wait: the seconds to wait for a worker when the cluster
                has none.
            security: for a tls:// address, a distributed.security.Security
                or the paths of the CA file, this client's certificate and
                its key (see cluster_security); None for tcp://.

        Raises:
            ToolError: status 1 when python3-distributed is missing, the
                scheduler cannot be reached or refuses the certificate, or a
                TLS file cannot be read; status 2 for an address of another
                form, a tls:// address without TLS files, TLS files with a
                tcp:// address, or a TLS file that is not PEM.
        """
        try:
            from distributed import Client
        except ImportError:
            raise ToolError("--scheduler needs python3-distributed (scripts/setup.sh installs it)")
        quiet_dask_logging()
        scheduler_place(address)
        self.security = cluster_security(address, security)
        reachable(address, self.security)
        self.address = address
        self.timeout = timeout
        self.worker_wait = worker_wait
        self.threads = 1
        self.futures = {}
        self.study = os.urandom(6).hex()
        self.without_workers_since = None
        self.looked_at = time.monotonic()
        self.archive, digest = package_archive()
        # Named after the package's digest, so that the scheduler keeps one
        # plugin for each version of the package, not one per study.
        self.plugin = f"{PACKAGE}-{digest}"
        try:
            self.client = Client(address, timeout="15s", set_as_default=False, security=self.security)
        except (OSError, TimeoutError, ValueError) as error:
            raise ToolError(f"cannot reach the Dask scheduler at {address}: {error}")

    def check_program(self, program: str) -> None:
        """Checks that every worker can run the program, notes the cluster's
        worker threads, and sends this package to the workers unless every
        worker holds it already: one round trip to the workers when they do.

        The package goes as a Dask worker plugin (see PackagePlugin in
        worker_side) named after its digest, which the scheduler also gives
        every worker that joins later. Each batch makes sure that its worker
        runs this package before it runs (see run_checked), so that a worker
        on which another study has loaded another version since runs this
        study's code again, loaded from the plugin it holds.

        Args:
            program: the path of Quenmar, the same on every worker.

        Raises:
            ToolError: status 1 when the cluster has no workers, a worker
                lacks the program or cannot execute it, or the package
                cannot be sent (after SHIP_TRIES tries).
        """
        states = self.client.run(WORKER_SIDE.worker_state, program, self.plugin)
        if not states:
            raise ToolError(f"the Dask cluster at {self.address} has no workers")
        for worker, (problem, _, _) in sorted(states.items()):
            if problem:
                raise ToolError(f"worker {worker}: {problem}; every worker needs the program at the same path")
            if self.security is not None and scheme_of(worker) != "tls":
                raise ToolError(f"worker {worker} is reached over plain {scheme_of(worker)}://; with TLS every "
                                "worker has to be started with --tls-ca-file, --tls-cert and --tls-key")
        self.threads = sum(threads for _, threads, _ in states.values())
        if all(holds_plugin for _, _, holds_plugin in states.values()):
            return
        for attempt in range(1, self.SHIP_TRIES + 1):
            try:
                self.ship_package()
                break
            except Exception as error:
                if attempt == self.SHIP_TRIES:
                    raise ToolError(f"cannot send the study's Python package to the workers at {self.address}: "
                                    f"{type(error).__name__}: {error} ({attempt} tries)")
                time.sleep(1)

    def ship_package(self) -> None:
        """Registers the package's plugin with the scheduler, which sets it
        up on every worker (the package loaded where it does not run yet)
        and on every worker that joins later.

        Raises:
            Exception: whatever the registration raises.
        """
        digest = self.plugin.rpartition("-")[2]
        self.client.register_worker_plugin(WORKER_SIDE.PackagePlugin(self.archive, digest), name=self.plugin)

    def run(self, program: str, variables: Sequence[str], runs: Iterable[Run],
            stop: StopRequest, count: int) -> Iterator[tuple[int, Outcome]]:
        """Sends the runs to the cluster in batches as its worker threads have
        room for them and yields the outcomes of each batch as it finishes.

        Each batch is sized from the runs still to come (see batch_size),
        so that the batches shrink towards the study's end, and only its own
        runs are taken before it is sent: the first batch leaves as soon as
        its runs' folders are made. A run's folder is made when it is taken.

        Args:
            program: the path of Quenmar on the workers.
            variables: the names to summarise.
            runs: (index, folder, init text); the folder is not used, the
                run is made in a temporary folder on its worker.
            stop: ends the runs early (without yielding the batches in
                flight) once a stop is asked for; stop then ends them.
            count: the most runs runs holds (it may skip runs that are
                complete already, and so hold fewer).

        Yields:
            (index, outcome), batch by batch in the order the batches finish
            and within a batch in its order; the outcome holds the result
            file's bytes under "result", or is {"error": why} for a run whose
            batch failed as a task (a worker lost during it too often).

        Raises:
            ToolError: status 1 when the scheduler is gone, or the cluster
                has had no workers for worker_wait seconds.
        """
        from distributed import as_completed as completed_futures

        # The results are gathered in the client's own thread as the batches
        # finish, not one round trip per batch.
        completed = completed_futures(loop=self.client.loop, with_results=True, raise_errors=False)
        todo = iter(runs)
        more = True
        sent = 0
        while True:
            self.look_at_cluster()
            threads = max(1, self.threads)
            while more and len(self.futures) < self.BATCHES_AHEAD_PER_THREAD * threads:
                batch = list(itertools.islice(todo, self.batch_size(count - sent, threads)))
                if not batch:
                    more = False
                    break
                sent += len(batch)
                try:
                    future = self.submit(program, [(index, init_text) for index, _, init_text in batch], variables)
                except Exception:
                    self.check_scheduler()
                    raise
                self.futures[future.key] = (future, [index for index, _, _ in batch])
                completed.add(future)
            if not self.futures:
                return
            done = self.next_done(completed, stop)
            if done is None:
                return
            future, result = done
            _, indices = self.futures.pop(future.key)
            if future.status == "finished":
                yield from result
            else:  # a task error, or a batch cancelled when the scheduler went away
                self.check_scheduler()
                error = result[1] if isinstance(result, tuple) else result
                for index in indices:
                    yield index, {"error": f"{type(error).__name__}: {error}"}

    def submit(self, program: str, batch: list[tuple[int, str]], variables: Sequence[str]) -> distributed.Future:
        """Submits a batch (see run_batch_on_worker), keyed by the study and
        its first run.

        On each submit the client looks for the source of the code that
        submits, to show on its dashboard: about a millisecond, a share of
        the client's time per batch worth saving for a text the study does
        not need. Ignoring every module while it submits makes the
        dashboard show "<Code not available>" for the study's batches.

        Returns:
            The batch's future.
        """
        import dask.config

        with dask.config.set({"distributed.diagnostics.computations.ignore-modules": [".*"]}):
            return self.client.submit(WORKER_SIDE.run_checked, self.plugin, "run_batch_on_worker", program, batch,
                                      variables, self.timeout, self.study,
                                      key=f"quenmar-runs-{self.study}-{batch[0][0]}", pure=False)

    def batch_size(self, left: int, threads: int) -> int:
        """The size of the next batch.

        Args:
            left: the most runs still to send.
            threads: the cluster's worker threads.

        Returns:
            The runs left cut into BATCHES_PER_THREAD batches per thread,
            between 1 and MOST_RUNS_PER_BATCH runs.
        """
        share = -(-left // (self.BATCHES_PER_THREAD * threads))
        return max(1, min(share, self.MOST_RUNS_PER_BATCH))

    def next_done(self, completed: distributed.as_completed,
                  stop: StopRequest) -> tuple[distributed.Future, Any] | None:
        """The next run to finish with its result, waited for in short steps,
        the cluster checked meanwhile (see check_cluster).

        Args:
            completed: the as_completed of the runs in flight.
            stop: the study's stop request.

        Returns:
            (future, result); None once a stop is asked for.

        Raises:
            ToolError: as check_cluster does.
        """
        while not stop:
            if completed.has_ready():
                return next(completed)
            self.check_cluster()
            with completed.thread_condition:
                completed.thread_condition.wait(timeout=0.2)
        return None

    def look_at_cluster(self) -> None:
        """Asks the scheduler for its workers, at most once a second: notes
        their threads (the runs submitted ahead follow them), and since when
        the cluster has had none."""
        now = time.monotonic()
        if now - self.looked_at < 1 or self.client is None or self.client.status != "running":
            return
        self.looked_at = now
        workers = self.client.scheduler_info()["workers"]
        if workers:
            self.threads = sum(info["nthreads"] for info in workers.values())
            self.without_workers_since = None
        elif self.without_workers_since is None:
            self.without_workers_since = now

    def check_scheduler(self) -> None:
        """Raises ToolError (status 1) when the client has lost the scheduler:
        the runs in flight are lost with it."""
        if self.client is None or self.client.status != "running":
            raise ToolError(f"the Dask scheduler at {self.address} is gone")

    def check_cluster(self) -> None:
        """Checks the scheduler and the workers (see look_at_cluster).

        Raises:
            ToolError: status 1 when the scheduler is gone, or the cluster
                has had no workers for worker_wait seconds.
        """
        self.look_at_cluster()
        self.check_scheduler()
        since = self.without_workers_since
        if since is not None and time.monotonic() - since >= self.worker_wait:
            raise ToolError(f"the Dask cluster at {self.address} has had no workers for {self.worker_wait:g} s")

    def stop(self) -> None:
        """Cancels the runs in flight, ends their programs on the workers (see
        stop_programs) and closes the client; does nothing once stopped, and
        only closes the client when the scheduler is gone."""
        if self.client is None:
            return
        try:
            if self.futures and self.client.status == "running":
                self.client.cancel([future for future, _ in self.futures.values()])
                self.client.run(WORKER_SIDE.run_checked, self.plugin, "stop_programs", self.study, on_error="ignore",
                                callback_timeout=STOP_GRACE + 3)
        except Exception:  # the cluster went away meanwhile: nothing is left to stop there
            pass
        self.futures = {}
        try:
            self.client.close(timeout=STOP_GRACE + 3)
        except Exception:
            pass
        self.client = None
