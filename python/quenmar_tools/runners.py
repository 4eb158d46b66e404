"""Running the program for a study.

One run is the program started on "init.txt" with the result "result.plt" in
a folder of its own: the run's folder in the study (local runs) or a private
temporary folder on a Dask worker, which sends the result back. Either way the
outcome is the same dictionary: the exit status, the first line on standard
error, the program's seconds, the result's row count and summary, and the
size and digest by which a later study recognises the result file as the
complete one of this run.

LocalRunner runs the program in a pool of worker processes and reads the
results in a second, smaller one; DaskRunner submits whole runs to a Dask
distributed scheduler. Both yield (index, outcome) in the
order the runs finish; an outcome holding "error" is a run that could not be
run at all (not the program's failure).
"""

from __future__ import annotations

import hashlib
import os
import queue
import signal
import socket
import subprocess
import tempfile
import time
import zipfile
from collections.abc import Iterable, Iterator, Sequence
from concurrent.futures import Future, ProcessPoolExecutor
from pathlib import Path
from typing import TYPE_CHECKING, Any, ClassVar

from . import StrPath, ToolError
from .results import ResultFileError, parse_result, summary_of

if TYPE_CHECKING:
    import distributed

INIT_NAME = "init.txt"
RESULT_NAME = "result.plt"
# Program exit statuses that mean the run was stopped, not that it failed.
STOPPED = (-signal.SIGINT, -signal.SIGTERM)

# What the program did in a run: its exit status (127 when it could not be
# started), standard output, standard error and wall seconds.
Ran = tuple[int, bytes, bytes, float]
# The outcome of a run (see outcome_of), or {"error": why} for a run that
# could not be run at all.
Outcome = dict[str, Any]
# A run to start: its index in the study, its folder and its init file's text.
Run = tuple[int, StrPath, str]


def run_program(program: str, folder: StrPath) -> Ran:
    """Runs the program in folder on init.txt, the result to result.plt.

    Args:
        program: the path of Quenmar.
        folder: the run's folder, holding init.txt.

    Returns:
        Its status, standard output and error and its wall seconds; status
        127 and the reason on standard error when it cannot be started.
    """
    started = time.perf_counter()
    try:
        done = subprocess.run([program, "-f", INIT_NAME, "-r", RESULT_NAME], cwd=folder,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as error:
        return 127, b"", f"cannot run {program}: {error.strerror}\n".encode(), time.perf_counter() - started
    return done.returncode, done.stdout, done.stderr, time.perf_counter() - started


def first_line(stderr: bytes) -> str:
    """The first line of the text that is not blank, stripped; "" if none.

    Args:
        stderr: what the program wrote on standard error (UTF-8, bytes of
            other text replaced).

    Returns:
        That line.
    """
    for line in stderr.decode("utf-8", errors="replace").splitlines():
        if line.strip():
            return line.strip()
    return ""


def outcome_of(status: int, stdout: bytes, stderr: bytes, seconds: float, result_data: bytes | None,
               variables: Iterable[str]) -> Outcome:
    """The outcome of a run from what the program left.

    Args:
        status: the program's exit status, negative for a signal.
        stdout: its standard output.
        stderr: its standard error.
        seconds: its wall seconds.
        result_data: the bytes of the result file, None when it wrote none.
        variables: the names to summarise.

    Returns:
        A dictionary of "status", "message" (the first line on standard
        error, else the signal that ended it, the result's refusal, or a
        missing result after status 0; "" for none of these), "seconds", "rows" (None without a readable
        result), "summary" (see summary_of), "result_size" and
        "result_sha256" (None without a result file), "stdout" and "stderr".
    """
    message = first_line(stderr)
    if status < 0 and not message:
        try:
            message = f"killed by signal {signal.Signals(-status).name}"
        except ValueError:
            message = f"killed by signal {-status}"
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
        "seconds": seconds,
        "rows": result.rows if result is not None else None,
        "summary": summary_of(result, variables),
        "result_size": len(result_data) if result_data is not None else None,
        "result_sha256": hashlib.sha256(result_data).hexdigest() if result_data is not None else None,
        "stdout": stdout,
        "stderr": stderr,
    }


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


def run_only(program: str, folder: StrPath) -> Ran:
    """The program's part of a local run: init.txt is in folder, and the
    result stays there (an earlier result is removed first).

    Args:
        program: the path of Quenmar.
        folder: the run's folder, holding init.txt.

    Returns:
        What run_program returns.
    """
    (Path(folder) / RESULT_NAME).unlink(missing_ok=True)
    return run_program(program, folder)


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
    status, stdout, stderr, seconds = ran
    return outcome_of(status, stdout, stderr, seconds, read_if_there(Path(folder) / RESULT_NAME), variables)


def run_in_folder(program: str, folder: StrPath, variables: Iterable[str]) -> Outcome:
    """A whole local run, the program's part and the tool's part.

    Args:
        program: the path of Quenmar.
        folder: the run's folder, holding init.txt.
        variables: the names to summarise.

    Returns:
        What outcome_of returns.
    """
    return read_outcome(folder, run_only(program, folder), variables)


def run_on_worker(program: str, init_text: str, variables: Iterable[str]) -> Outcome:
    """A run on a Dask worker: in a private temporary folder, the result's
    bytes sent back with the outcome.

    Args:
        program: the path of Quenmar on the worker.
        init_text: the run's init file.
        variables: the names to summarise.

    Returns:
        What outcome_of returns, and under "result" the result file's bytes
        (None when the program wrote none).
    """
    with tempfile.TemporaryDirectory(prefix="quenmar-run-") as folder:
        with open(Path(folder) / INIT_NAME, "w", encoding="utf-8", errors="surrogateescape", newline="") as file:
            file.write(init_text)
        status, stdout, stderr, seconds = run_program(program, folder)
        result_data = read_if_there(Path(folder) / RESULT_NAME)
    outcome = outcome_of(status, stdout, stderr, seconds, result_data, variables)
    outcome["result"] = result_data
    return outcome


def program_problem(program: str) -> str | None:
    """Why the program cannot run here, or None.

    Args:
        program: the path of Quenmar.

    Returns:
        "... does not exist" or "... is not executable", or None when it is
        an executable file.
    """
    if not os.path.isfile(program):
        return f"{program} does not exist"
    if not os.access(program, os.X_OK):
        return f"{program} is not executable"
    return None


def keep_running_on_interrupt() -> None:
    """Sets a pool worker's SIGINT handler to one that does nothing.

    Pool workers leave Ctrl-C to the study, which stops them; a handler of
    their own (not "ignore") lets the program they start stop on it.
    """
    signal.signal(signal.SIGINT, lambda number, frame: None)


class LocalRunner:
    """Runs the program in a pool of jobs worker processes and reads each
    result in a smaller pool of readers, so that reading a result overlaps
    the next run instead of delaying it.

    Attributes:
        jobs: the runs at once.
        pool: the pool that runs the program, while run is running.
        readers: the pool that reads the results, while run is running.
    """

    # A result is read in well under a quarter of the program's run time.
    JOBS_PER_READER: ClassVar[int] = 4

    jobs: int
    pool: ProcessPoolExecutor | None
    readers: ProcessPoolExecutor | None

    def __init__(self, jobs: int) -> None:
        """A runner of jobs runs at once; the pools start with run."""
        self.jobs = jobs
        self.pool = None
        self.readers = None

    def run(self, program: str, variables: Sequence[str], runs: Iterable[Run]) -> Iterator[tuple[int, Outcome]]:
        """Starts the pools, submits every run and yields each outcome as its
        run finishes.

        Args:
            program: the path of Quenmar.
            variables: the names to summarise.
            runs: (index, folder, init text), with init.txt already in folder.

        Yields:
            (index, outcome) in the order the runs finish; the outcome is
            {"error": why} for a run that a broken pool did not run or read.
        """
        self.pool = ProcessPoolExecutor(max_workers=self.jobs, initializer=keep_running_on_interrupt)
        self.readers = ProcessPoolExecutor(max_workers=-(-self.jobs // self.JOBS_PER_READER),
                                           initializer=keep_running_on_interrupt)
        finished: queue.SimpleQueue[Future[Any]] = queue.SimpleQueue()
        running: dict[Future[Ran], tuple[int, str]] = {}
        reading: dict[Future[Outcome], int] = {}
        for index, folder, _ in runs:
            submitted = self.pool.submit(run_only, program, str(folder))
            running[submitted] = (index, str(folder))
            submitted.add_done_callback(finished.put)
        while running or reading:
            future = next_finished(finished)
            if future in running:
                index, folder = running.pop(future)
                try:
                    ran = future.result()
                    reader = self.readers.submit(read_outcome, folder, ran, variables)
                except Exception as error:  # a broken pool: the run was not run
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
                yield index, outcome

    def stop(self) -> None:
        """Shuts both pools down, cancelling what has not started, and waits
        for the rest."""
        for pool in (self.pool, self.readers):
            if pool is not None:
                pool.shutdown(wait=True, cancel_futures=True)
        self.pool = self.readers = None


def next_finished(finished: queue.SimpleQueue[Future[Any]]) -> Future[Any]:
    """The next future put on the queue, waited for in short steps, so that
    Ctrl-C is seen at once.

    Args:
        finished: the queue that done futures are put on.

    Returns:
        The first of them.
    """
    while True:
        try:
            return finished.get(timeout=0.5)
        except queue.Empty:
            pass


def scheduler_place(address: str) -> tuple[str, int]:
    """The host and port of a tcp://HOST:PORT address.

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
    if scheme != "tcp" or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ToolError(f"--scheduler {address!r} is not tcp://HOST:PORT", 2)
    return host, int(port)


def reachable(address: str) -> None:
    """Checks that a TCP connection to the scheduler can be made, so that a
    refused address fails at once, not after the client's time-out of
    retries.

    Args:
        address: tcp://HOST:PORT.

    Raises:
        ToolError: status 2 for an address of another form; status 1 when
            no connection is made within 15 s.
    """
    try:
        with socket.create_connection(scheduler_place(address), timeout=15):
            pass
    except OSError as error:
        raise ToolError(f"cannot reach the Dask scheduler at {address}: {error.strerror or error}")


class DaskRunner:
    """Runs on an existing Dask distributed cluster. The workers need the
    program at the same path (and its shared libraries) and Python 3 with
    python3-distributed and python3-numpy; this package is shipped to them.

    Attributes:
        address: the scheduler's address.
        futures: the runs submitted and not cancelled.
        client: the client connected to the scheduler; None once stopped.
    """

    address: str
    futures: list[distributed.Future]
    client: distributed.Client | None

    def __init__(self, address: str) -> None:
        """Connects to the scheduler and ships this package to its workers.

        Args:
            address: the scheduler, tcp://HOST:PORT.

        Raises:
            ToolError: status 1 when python3-distributed is missing, the
                scheduler cannot be reached or the package cannot be sent;
                status 2 for an address of another form.
        """
        try:
            from distributed import Client
        except ImportError:
            raise ToolError("--scheduler needs python3-distributed (scripts/setup.sh installs it)")
        reachable(address)
        self.address = address
        self.futures = []
        try:
            self.client = Client(address, timeout="15s", set_as_default=False)
        except (OSError, TimeoutError, ValueError) as error:
            raise ToolError(f"cannot reach the Dask scheduler at {address}: {error}")
        try:
            self.ship_package()
        except Exception as error:
            self.stop()
            raise ToolError(f"cannot send the study's Python package to the workers at {address}: {error}")

    def ship_package(self) -> None:
        """Uploads this package's modules as a zip file to every worker.

        Raises:
            Exception: whatever writing the zip file or the upload raises.
        """
        package = Path(__file__).resolve().parent
        with tempfile.TemporaryDirectory(prefix="quenmar-tools-") as folder:
            archive = Path(folder) / "quenmar_tools.zip"
            with zipfile.ZipFile(archive, "w") as zipped:
                for source in sorted(package.glob("*.py")):
                    zipped.write(source, f"quenmar_tools/{source.name}")
            self.client.upload_file(str(archive))

    def check_program(self, program: str) -> None:
        """Checks that every worker can run the program.

        Args:
            program: the path of Quenmar, the same on every worker.

        Raises:
            ToolError: status 1 when the cluster has no workers, or a worker
                lacks the program or cannot execute it.
        """
        problems = self.client.run(program_problem, program)
        if not problems:
            raise ToolError(f"the Dask cluster at {self.address} has no workers")
        for worker, problem in sorted(problems.items()):
            if problem:
                raise ToolError(f"worker {worker}: {problem}; every worker needs the program at the same path")

    def run(self, program: str, variables: Sequence[str], runs: Iterable[Run]) -> Iterator[tuple[int, Outcome]]:
        """Submits every run to the cluster and yields each outcome as its
        run finishes.

        Args:
            program: the path of Quenmar on the workers.
            variables: the names to summarise.
            runs: (index, folder, init text); the folder is not used, the
                run is made in a temporary folder on its worker.

        Yields:
            (index, outcome) in the order the runs finish; the outcome holds
            the result file's bytes under "result", or is {"error": why} for
            a run that was lost, failed as a task or was cancelled.
        """
        from distributed import as_completed as completed_futures

        token = os.urandom(6).hex()
        indices: dict[str, int] = {}
        for index, _, init_text in runs:
            future = self.client.submit(run_on_worker, program, init_text, variables,
                                        key=f"quenmar-run-{token}-{index}", pure=False)
            indices[future.key] = index
            self.futures.append(future)
        # The results are gathered in the client's own thread as the runs
        # finish, not one round trip per run.
        for future, result in completed_futures(self.futures, loop=self.client.loop, with_results=True,
                                                raise_errors=False):
            if future.status == "finished":
                outcome = result
            else:  # a lost worker, a task error or a cancelled run: the run was not run
                error = result[1] if isinstance(result, tuple) else result
                outcome = {"error": f"{type(error).__name__}: {error}"}
            yield indices[future.key], outcome

    def stop(self) -> None:
        """Cancels the runs not yet finished and closes the client; does
        nothing once stopped."""
        if self.client is None:
            return
        if self.futures:
            self.client.cancel(self.futures)
            self.futures = []
        self.client.close()
        self.client = None
