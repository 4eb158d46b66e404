"""Worker processes that stay: the runs of studies, fits and sensitivity
analyses on this machine.

A WorkerPool starts its workers once and keeps them for every job a Python
session gives it: a study, each evaluation of a fit, each batch of a
sensitivity analysis. A worker runs one run after another, through the
library call (quenmar_tools._engine, the default) or by starting the program,
reduces each run to its summary where it ran (see summaries) and sends back
only the summary line and what the study records of the run; a run's files
are written into its folder only when the job keeps them.

The pool sends a worker its runs a chunk at a time, sized from the runs'
measured time so that a chunk takes about CHUNK_SECONDS, and keeps a second
chunk waiting at each worker. A worker notes in a slot of shared memory which
run it is on and since when: a run past its time limit is ended by killing
its worker (a library run cannot be interrupted in its process), and a run
that kills its worker costs that worker only. Either way the run is recorded
as failed with its status, the runs of the worker's chunks that had not
finished go to the other workers, and a new worker takes the place of the old
one.
"""

from __future__ import annotations

import atexit
import ctypes
import dataclasses
import hashlib
import itertools
import mmap
import multiprocessing
import multiprocessing.connection
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import Any

import numpy

from . import ToolError
from . import scratch as scratch_folders
from .files import remove_leftovers, run_folder, write_bytes
from .init_files import InitFile
from .layout import Entry
from .results import ResultFileError, parse_result
from .runners import (INIT_NAME, RESULT_NAME, STOP_GRACE, TIMED_OUT, Outcome, StopRequest, outcome_of, programs,
                      ran_to_its_end, run_program, signal_groups)
from .scratch import temporary_folder
from .summaries import Summary, SummaryPlan, row_line

# The engine that runs a job's runs in the worker's own process.
LIBRARY = "library"
# The files of a run kept in its folder.
RUN_FILES = (INIT_NAME, RESULT_NAME, "stdout.txt", "stderr.txt")
# A chunk of runs takes about this long, so that the messages per run stay
# few and the last chunks still share out evenly.
CHUNK_SECONDS = 0.02
MOST_PER_CHUNK = 64
# Chunks in flight per worker: one running, one waiting.
CHUNKS_AHEAD = 2
# A worker's slot: the index of its run and the run's start, two doubles.
SLOT_BYTES = 16
# How often the pool looks at its workers' slots for runs past their limit.
WATCH_SECONDS = 0.05
# A program run ends itself at its limit (see runners.run_program); its
# worker is killed only when it is this much later still.
PROGRAM_GRACE = STOP_GRACE + 5.0
PR_SET_PDEATHSIG = 1


@dataclass(frozen=True)
class Job:
    """What the runs of one study (fit evaluation, sensitivity batch) share.

    Attributes:
        key: names the job to the workers, which keep its parts between
            chunks.
        engine: LIBRARY, or the path of the program to start per run.
        base: the base init file; a run's init file is the base with the
            run's values on the lines of entries.
        entries: the varied lines, in the order of each run's values.
        summaries: what each run is reduced to.
        keep: None to keep no file of a run; else the result's columns to
            keep in its folder (an empty tuple: every column), beside the
            run's init file and output.
        out: the study folder, whose runs/NNNNN folders hold what is kept.
        timeout: the most seconds a run may take; None for no limit.
    """

    key: str
    engine: str
    base: InitFile
    entries: tuple[Entry, ...]
    summaries: tuple[Summary, ...]
    keep: tuple[str, ...] | None = None
    out: str | None = None
    timeout: float | None = None

    def run_folder(self, index: int) -> Path | None:
        """The folder of run index when the job keeps files; else None."""
        if self.keep is None or self.out is None:
            return None
        return Path(self.out) / "runs" / f"{index:05d}"

    @property
    def kept_id(self) -> str:
        """What the job keeps, as the journal names it: "" for no files, else
        16 hex digits of the kept columns' names ("*" for every column)."""
        if self.keep is None:
            return ""
        return hashlib.sha256(("\0".join(self.keep) or "*").encode()).hexdigest()[:16]


def new_job(engine: str, base: InitFile, entries: Sequence[Entry], summaries: Sequence[Summary],
            keep: Sequence[str] | None = None, out: str | os.PathLike[str] | None = None,
            timeout: float | None = None) -> Job:
    """A Job of a fresh key (see Job for the arguments)."""
    return Job(os.urandom(8).hex(), engine, base, tuple(entries), tuple(summaries),
               None if keep is None else tuple(keep), None if out is None else os.fspath(out), timeout)


# ---------------------------------------------------------------------------
# A run, in the worker

def init_text_of(job: Job, values: Sequence[str]) -> str:
    """The init file of a run of the job with these value texts."""
    return job.base.with_values(list(zip(job.entries, values)))


def prepared_folder(folder: Path, init_data: bytes, every: bool = True) -> None:
    """A clean run folder holding the run's init file: nothing of an earlier
    run is left to be taken for this one's, nor a temporary file of a write
    that was killed (every one in a folder of a study that holds its lock;
    else only those of processes gone, see files.remove_leftovers)."""
    folder.mkdir(parents=True, exist_ok=True)
    remove_leftovers(folder, RUN_FILES, every)
    for name in RUN_FILES[1:]:
        (folder / name).unlink(missing_ok=True)
    write_bytes(folder / INIT_NAME, init_data)


class Diagnostics:
    """The worker's standard output, caught in a temporary file: what the
    numerical routines print there during a library run (the program's
    standard output holds it), read and emptied after each run."""

    def __init__(self) -> None:
        """Points file descriptor 1 at a new temporary file."""
        import tempfile

        self.file = tempfile.TemporaryFile()
        os.dup2(self.file.fileno(), 1)

    def taken(self) -> bytes:
        """What was printed since the last call, the file emptied."""
        size = os.lseek(1, 0, os.SEEK_CUR)
        if size == 0:
            return b""
        data = os.pread(1, size, 0)
        os.ftruncate(1, 0)
        os.lseek(1, 0, os.SEEK_SET)
        return data


def library_run(job: Job, init_data: bytes, diagnostics: Diagnostics | None) -> tuple[Any, ...]:
    """A run through the library call: (status, stdout, stderr, seconds,
    names, table), names and table empty when the run kept no rows."""
    from . import _engine

    started = time.perf_counter()
    done = _engine.run(init_text=init_data, init_name=INIT_NAME, table=True)
    seconds = time.perf_counter() - started
    stdout = done["stdout"].encode("utf-8", errors="replace")
    if diagnostics is not None:
        stdout += diagnostics.taken()
    return done["status"], stdout, done["stderr"].encode("utf-8", errors="replace"), seconds, done["names"], \
        done["table"]


class WorkerState:
    """What a worker keeps between runs: its own folder (where a program run
    runs, made when the first one does), the catcher of the library's
    printed diagnostics, and the summary plan of the job's summaries for the
    run's column names.

    Attributes:
        diagnostics: the catcher, or None to leave standard output alone.
        plans: the plan of each job key and column names.
    """

    def __init__(self, diagnostics: Diagnostics | None) -> None:
        """The state of a worker with this catcher; no folder yet."""
        self.diagnostics = diagnostics
        self.plans: dict[tuple[str, tuple[str, ...]], SummaryPlan] = {}
        self.folder: Path | None = None

    @property
    def scratch(self) -> Path:
        """The worker's own folder (see scratch.make_folder), made at the first
        call."""
        if self.folder is None:
            self.folder = scratch_folders.make_folder("quenmar-runs-")
        return self.folder

    def close(self) -> None:
        """Removes the worker's own folder, if it made one."""
        if self.folder is not None:
            scratch_folders.remove(self.folder)
            self.folder = None

    def plan(self, job: Job, names: Sequence[str]) -> SummaryPlan:
        """The plan of the job's summaries for a run of these column names."""
        key = (job.key, tuple(names))
        plan = self.plans.get(key)
        if plan is None:
            if len(self.plans) > 8:
                self.plans.clear()
            stored = None
            if job.engine == LIBRARY:
                from . import _engine

                stored = _engine.as_stored
            plan = self.plans[key] = SummaryPlan(job.summaries, names, stored)
        return plan


def run_one(job: Job, index: int, values: Sequence[str], state: WorkerState) -> Outcome:
    """One run of the job: its init file made from its values, run, reduced
    to its summary, its files kept in its folder when the job keeps them
    (an earlier run's folder removed when it does not).

    Args:
        job: the job.
        index: the run's index.
        values: its value texts, in the order of job.entries.
        state: the worker's state.

    Returns:
        "status", "message", "timed_out", "seconds" and "rows" (None
        without rows) as runners.outcome_of gives them; "complete", whether the run ended by itself (see
        runners.ran_to_its_end); "init_sha256", the digest of the run's init
        file; "result_sha256", that of the result file kept in its folder
        ("" for none); and "line", the run's row of the summary (see
        row_line).

    Raises:
        OSError: when the run's folder cannot be written.
    """
    init_data = init_text_of(job, values).encode("utf-8", errors="surrogateescape")
    folder = job.run_folder(index)
    if folder is not None:
        prepared_folder(folder, init_data)
    elif job.out is not None:
        earlier = run_folder(job.out, index)
        if earlier.is_dir():
            shutil.rmtree(earlier)
    if job.engine == LIBRARY:
        status, stdout, stderr, seconds, names, table = library_run(job, init_data, state.diagnostics)
        outcome = outcome_of(status, stdout, stderr, seconds, None, ())
        # The run kept its rows: what outcome_of says of a run without a
        # result file does not hold.
        if table is not None and outcome["message"] == "no result file was written":
            outcome["message"] = ""
    else:
        status, stdout, stderr, seconds, killed_at, data = program_run(job, init_data, state.scratch)
        outcome = outcome_of(status, stdout, stderr, seconds, None, (), killed_at)
        names, table = [], None
        if data is not None:
            if outcome["message"] == "no result file was written":
                outcome["message"] = ""
            try:
                result = parse_result(data, RESULT_NAME)
                names, table = result.names, numpy.column_stack([result.columns[name] for name in result.names])
            except ResultFileError as error:
                outcome["message"] = outcome["message"] or str(error)
    outcome["result_sha256"] = ""
    if table is not None and folder is not None:
        keep_result(folder, names, table, job.keep)
        outcome["result_sha256"] = hashlib.sha256((folder / RESULT_NAME).read_bytes()).hexdigest()
    outcome["rows"] = None if table is None else int(table.shape[0])
    outcome["summary"] = state.plan(job, names).texts(table) if table is not None else {}
    outcome["complete"] = ran_to_its_end(outcome)
    outcome["init_sha256"] = hashlib.sha256(init_data).hexdigest()
    del outcome["result_size"]
    stdout_data, stderr_data = outcome.pop("stdout"), outcome.pop("stderr")
    if folder is not None:
        for name, data in (("stdout.txt", stdout_data), ("stderr.txt", stderr_data)):
            if data:
                write_bytes(folder / name, data)
    outcome["line"] = row_line(index, values, outcome, [summary.column for summary in job.summaries])
    # The row holds the summary: only it travels back.
    del outcome["summary"]
    return outcome


def program_run(job: Job, init_data: bytes, scratch: Path) -> tuple[Any, ...]:
    """A run by the program in the worker's own folder: (status, stdout,
    stderr, seconds, the limit it was killed at or None, the result file's
    bytes or None)."""
    write_bytes(scratch / INIT_NAME, init_data)
    (scratch / RESULT_NAME).unlink(missing_ok=True)
    status, stdout, stderr, seconds, killed_at = run_program(job.engine, scratch, job.timeout)
    try:
        data = (scratch / RESULT_NAME).read_bytes()
    except FileNotFoundError:
        data = None
    return status, stdout, stderr, seconds, killed_at, data


def keep_result(folder: Path, names: Sequence[str], table: numpy.ndarray, keep: Sequence[str] | None) -> None:
    """Writes the run's result file into its folder, as the program writes it,
    with only the columns keep names (time first; every column for none).

    Raises:
        OSError: when the file cannot be written.
    """
    from . import _engine

    chosen = [0] + [position for position, name in enumerate(names) if position and (not keep or name in keep)]
    written = _engine.write_result(str(folder / RESULT_NAME), [names[position] for position in chosen],
                                   table[:, chosen])
    if written["status"] != 0:
        raise OSError(f"{folder / RESULT_NAME}: {written['message']}")


# ---------------------------------------------------------------------------
# The worker's loop

# In a worker: its state, which end_worker cleans up.
this_worker: WorkerState | None = None


def serve(connection: multiprocessing.connection.Connection, slot: Any, parent: int) -> None:
    """A worker's life: jobs and chunks of runs from the pool, each chunk's
    outcomes sent back once it is done, until the pool closes the connection
    or asks it to stop.

    The worker notes in slot the index of the run it is on (-1 between
    chunks) and, before that, the run's start (time.monotonic()). Ctrl-C
    and a hang-up are the parent's to handle. When its parent ends (Linux's
    parent-death signal), a worker of library runs is killed; one of program
    runs gets SIGTERM, on which it ends its program's process group first
    (see end_worker), as it does when the pool stops it.
    """
    # A handler that does nothing, not "ignore", which the programs it starts
    # would inherit.
    for number in (signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda number, frame: None)
    signal.signal(signal.SIGTERM, end_worker)
    death_signal(signal.SIGKILL)
    if os.getppid() != parent:
        os._exit(0)
    global this_worker
    jobs: dict[str, Job] = {}
    state = this_worker = WorkerState(Diagnostics())
    try:
        while True:
            try:
                message = connection.recv()
            except (EOFError, OSError):
                return
            if message[0] == "job":
                jobs = {message[1].key: message[1]}
                death_signal(signal.SIGKILL if message[1].engine == LIBRARY else signal.SIGTERM)
            elif message[0] == "runs":
                job = jobs[message[1]]
                outcomes = []
                for index, values in message[2]:
                    slot[1] = time.monotonic()
                    slot[0] = index
                    try:
                        outcomes.append((index, run_one(job, index, values, state)))
                    except OSError as error:  # the study folder cannot be written: the study stops
                        where = f"{error.filename}: " if error.filename else ""
                        outcomes.append((index, {"error": f"{where}{error.strerror or error}", "broken": True}))
                slot[0] = -1
                connection.send(("done", outcomes))
            else:
                return
    finally:
        state.close()


def death_signal(number: int) -> None:
    """Sets the signal this process gets when its parent ends (Linux; else
    the closed connection ends it)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, number)
    except (OSError, AttributeError):
        pass


def end_worker(number: int, frame: FrameType | None) -> None:
    """A worker's SIGTERM handler: its programs' process groups get SIGTERM,
    and SIGKILL after STOP_GRACE seconds if they are still there; then the
    worker ends."""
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
    if this_worker is not None:
        this_worker.close()
    os._exit(128 + number)


# ---------------------------------------------------------------------------
# The pool

class WorkerProcess:
    """A worker's process, started by fork (ready in milliseconds, with the
    modules loaded here) or as a new interpreter (for a process whose
    threads are not its own, such as a Dask worker's, which multiprocessing
    would not let start children either). Either way the child keeps no
    descriptor of this process but its socket and slot, so that no lock,
    pipe or file this process holds stays held by a worker that stays.

    Attributes:
        pid: the process id.
        sentinel: a descriptor that becomes readable when it ends (a pidfd).
    """

    def __init__(self, start: str, descriptors: tuple[int, int], parent: int) -> None:
        """Starts a worker serving the socket and slot descriptors."""
        self.popen: subprocess.Popen[bytes] | None = None
        self.status: int | None = None
        if start == "fork":
            self.pid = os.fork()
            if self.pid == 0:
                try:
                    close_all_but(descriptors)
                    serve_descriptors(*descriptors, parent)
                finally:
                    os._exit(0)
        else:
            package_root = str(Path(__file__).resolve().parents[1])
            environment = {**os.environ, "PYTHONPATH": os.pathsep.join(
                [package_root, *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))])}
            command = [sys.executable, "-c", "import sys; from quenmar_tools.workers import serve_descriptors; "
                       "serve_descriptors(*map(int, sys.argv[1:]))", *map(str, descriptors), str(parent)]
            self.popen = subprocess.Popen(command, pass_fds=descriptors, env=environment, stdin=subprocess.DEVNULL)
            self.pid = self.popen.pid
        self.sentinel = os.pidfd_open(self.pid)

    @property
    def exitcode(self) -> int | None:
        """Its status once it has ended (minus the signal that ended it)."""
        self.join(0)
        return self.status

    def kill(self) -> None:
        """Sends it SIGKILL."""
        self.send(signal.SIGKILL)

    def terminate(self) -> None:
        """Sends it SIGTERM."""
        self.send(signal.SIGTERM)

    def send(self, number: int) -> None:
        """Sends it a signal, unless it has ended and been waited for."""
        if self.status is None:
            try:
                os.kill(self.pid, number)
            except ProcessLookupError:
                pass

    def join(self, timeout: float | None = None) -> None:
        """Waits for it to end, at most timeout seconds (None: as long as it
        takes), and notes its status."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.status is None:
            self.status = self.ended(block=deadline is None)
            if self.status is None:
                if deadline is not None and time.monotonic() >= deadline:
                    return
                time.sleep(0.005)
        if self.sentinel >= 0:
            os.close(self.sentinel)
            self.sentinel = -1

    def ended(self, block: bool) -> int | None:
        """Its status when it has ended (waited for when block), else None."""
        if self.popen is not None:
            return self.popen.wait() if block else self.popen.poll()
        pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
        return os.waitstatus_to_exitcode(status) if pid else None

    def is_alive(self) -> bool:
        """Whether it has not ended."""
        return self.exitcode is None


def close_all_but(descriptors: Iterable[int]) -> None:
    """Closes every descriptor of this process but the standard three and
    those given."""
    kept = {0, 1, 2, *descriptors}
    for name in os.listdir("/proc/self/fd"):
        number = int(name)
        if number not in kept:
            try:
                os.close(number)
            except OSError:
                pass


class Worker:
    """The pool's handle of one worker process.

    Attributes:
        process: the process.
        connection: the pool's end of its socket.
        slot: the shared [run index, start] it notes its run in (two
            doubles in a memory file both map).
        job: the job it holds.
        chunks: the chunks sent and not yet answered, oldest first.
    """

    def __init__(self, start: str) -> None:
        """Starts a worker by the start method "fork" or "spawn"."""
        ours, theirs = socket.socketpair()
        slot_file = os.memfd_create("quenmar-worker-slot")
        os.ftruncate(slot_file, SLOT_BYTES)
        self.slot_map = mmap.mmap(slot_file, SLOT_BYTES)
        self.slot = memoryview(self.slot_map).cast("d")
        self.slot[0] = -1
        try:
            self.process = WorkerProcess(start, (theirs.fileno(), slot_file), os.getpid())
        finally:
            theirs.close()
            os.close(slot_file)
        self.connection = multiprocessing.connection.Connection(ours.detach())
        self.job: Job | None = None
        self.chunks: deque[list[tuple[int, Sequence[str]]]] = deque()

    def current(self) -> tuple[int, float] | None:
        """The run it is on and its start, or None between chunks (read
        twice, so that a run and a start of two runs are never paired)."""
        index = self.slot[0]
        started = self.slot[1]
        if index < 0 or self.slot[0] != index:
            return None
        return int(index), started

    def kill(self) -> None:
        """Ends it and waits for it: at once for library runs; a worker of
        program runs ends its program's group first (see end_worker)."""
        if self.job is not None and self.job.engine != LIBRARY:
            self.process.terminate()
            self.process.join(STOP_GRACE + 1)
        self.process.kill()
        self.process.join()
        self.connection.close()


def serve_descriptors(connection: int, slot_file: int, parent: int) -> None:
    """A worker's life (see serve) on the descriptors of its socket and its
    slot's memory file."""
    slot_map = mmap.mmap(slot_file, SLOT_BYTES)
    os.close(slot_file)
    serve(multiprocessing.connection.Connection(connection), memoryview(slot_map).cast("d"), parent)


class WorkerPool:
    """Workers on this machine that stay for every job given them (see the
    module's text).

    Attributes:
        size: the most workers, and so the most runs at once.
        workers: the live workers, started as the first job needs them.
    """

    def __init__(self, size: int, start: str = "fork") -> None:
        """A pool of at most size workers, started by the start method of
        multiprocessing ("fork": ready in milliseconds, sharing the modules
        loaded here, and touching nothing of this process's other threads;
        "spawn": a fresh interpreter, for a process whose threads are not
        its own, such as a Dask worker's); none is started yet."""
        self.size = size
        self.workers: list[Worker] = []
        self.lock = threading.Lock()
        # The seconds and number of the runs measured, by job key.
        self.measured: dict[str, tuple[float, int]] = {}
        self.start = start

    def run(self, job: Job, runs: Iterable[tuple[int, Sequence[str]]], stop: StopRequest,
            count: int) -> Iterator[tuple[int, Outcome]]:
        """Runs the runs of the job and yields each outcome as its chunk comes
        back.

        Args:
            job: the job.
            runs: (index, value texts), taken as the workers have room.
            stop: ends the runs once a stop is asked for: the workers on them
                are killed and their runs not yielded.
            count: about how many runs runs holds (chunks are sized from it).

        Yields:
            (index, outcome) as run_one gives it; for a run past its time
            limit, or one that killed its worker, an outcome of its status
            (TIMED_OUT, or minus the signal) and why; {"error": why} for a
            run whose folder could not be written.
        """
        with self.lock:
            yield from self.runs_of(job, iter(runs), stop, count)

    def runs_of(self, job: Job, todo: Iterator[tuple[int, Sequence[str]]], stop: StopRequest,
                count: int) -> Iterator[tuple[int, Outcome]]:
        """The body of run, under the pool's lock."""
        again: deque[tuple[int, Sequence[str]]] = deque()
        # The mean seconds of a run, from the outcomes so far (of the job's
        # earlier calls too: a Dask worker's batches of one study).
        seconds, measured = self.measured.get(job.key, (0.0, 0))
        left = count
        limit = None if job.timeout is None else job.timeout + (0.0 if job.engine == LIBRARY else PROGRAM_GRACE)
        more = True

        def next_chunk() -> list[tuple[int, tuple[str, ...]]]:
            """The runs to send next: those to run again first."""
            size = chunk_size(seconds / measured if measured else None, left, self.size)
            chunk = [again.popleft() for _ in range(min(size, len(again)))]
            return chunk + [(index, tuple(values)) for index, values in itertools.islice(todo, size - len(chunk))]

        try:
            while True:
                if more or again:
                    more = self.fill(job, next_chunk)
                if not any(worker.chunks for worker in self.workers):
                    return
                if stop:
                    return
                busy = [worker for worker in self.workers if worker.chunks]
                ready = multiprocessing.connection.wait([worker.connection for worker in busy]
                                                        + [worker.process.sentinel for worker in busy],
                                                        timeout=WATCH_SECONDS)
                for worker in busy:
                    if worker.connection in ready:
                        try:
                            _, outcomes = worker.connection.recv()
                        except (EOFError, OSError):
                            outcomes = None
                        if outcomes is not None:
                            worker.chunks.popleft()
                            for index, outcome in outcomes:
                                if "seconds" in outcome:
                                    seconds += outcome["seconds"]
                                    measured += 1
                                left -= 1
                                yield index, outcome
                            continue
                    if worker.connection in ready or worker.process.sentinel in ready:
                        yield from self.lost(worker, again, None)
                        more = True
                    elif limit is not None:
                        current = worker.current()
                        if current is not None and time.monotonic() - current[1] > limit:
                            yield from self.lost(worker, again, job.timeout)
                            more = True
        finally:
            if len(self.measured) > 16:
                self.measured.clear()
            self.measured[job.key] = (seconds, measured)
            # Runs left in flight (a stop, a caller that went away) end with
            # their workers, which others replace at the next job.
            for worker in [worker for worker in self.workers if worker.chunks]:
                worker.kill()
                self.workers.remove(worker)

    def fill(self, job: Job, next_chunk: Callable[[], list[tuple[int, tuple[str, ...]]]]) -> bool:
        """Gives every worker a chunk, starting workers (up to the pool's size)
        while runs are left, then a second chunk to wait at each.

        Returns:
            Whether runs may be left (False once next_chunk gave none).
        """
        for depth in range(1, CHUNKS_AHEAD + 1):
            for worker in list(self.workers):
                while len(worker.chunks) < depth:
                    chunk = next_chunk()
                    if not chunk:
                        return False
                    self.send(worker, job, chunk)
            while depth == 1 and len(self.workers) < self.size:
                chunk = next_chunk()
                if not chunk:
                    return False
                self.workers.append(Worker(self.start))
                self.send(self.workers[-1], job, chunk)
        return True

    def send(self, worker: Worker, job: Job, chunk: list[tuple[int, Sequence[str]]]) -> None:
        """Sends a chunk of the job's runs to a worker, the job first when the
        worker does not hold it."""
        # A job sent again (each batch on a Dask worker arrives as a new
        # copy) goes to the worker once.
        if worker.job is None or (worker.job.key, worker.job.out) != (job.key, job.out):
            worker.connection.send(("job", job))
            worker.job = job
        worker.connection.send(("runs", job.key, chunk))
        worker.chunks.append(chunk)

    def lost(self, worker: Worker, again: deque[tuple[int, Sequence[str]]],
             timed_out: float | None) -> Iterator[tuple[int, Outcome]]:
        """A worker that died, or is killed now because its run passed its
        limit: its run's outcome is yielded, its other unfinished runs are
        put back to be run again, and it leaves the pool (fill replaces
        it).

        Args:
            worker: the worker.
            again: the runs to run again, first.
            timed_out: the limit the run passed; None for a worker that died.
        """
        current = worker.current()
        worker.kill()
        self.workers.remove(worker)
        status = worker.process.exitcode
        for chunk in worker.chunks:
            for index, values in chunk:
                if current is not None and index == current[0]:
                    if timed_out is not None:
                        yield index, ended_outcome(TIMED_OUT, f"timed out: killed after {timed_out:g} s (--timeout)",
                                                   True, time.monotonic() - current[1])
                    else:
                        yield index, ended_outcome(status if status is not None else -signal.SIGKILL,
                                                   killed_text(status), False, time.monotonic() - current[1])
                else:
                    again.append((index, values))

    def close(self) -> None:
        """Ends every worker."""
        for worker in self.workers:
            try:
                worker.connection.send(("stop",))
            except OSError:
                pass
        for worker in self.workers:
            worker.process.join(timeout=1)
            if worker.process.is_alive():
                worker.kill()
        self.workers = []


def chunk_size(mean: float | None, left: int, workers: int) -> int:
    """The runs of the next chunk: about CHUNK_SECONDS of runs of the mean
    seconds (1 while no run has been measured), at most MOST_PER_CHUNK, and
    few enough that the runs left still reach every worker's two chunks."""
    if mean is None:
        return 1
    size = int(CHUNK_SECONDS / max(mean, 1e-6))
    share = -(-max(left, 1) // (CHUNKS_AHEAD * max(workers, 1)))
    return max(1, min(size, MOST_PER_CHUNK, share))


def killed_text(status: int | None) -> str:
    """Why a run whose worker died ended: the signal that killed it."""
    if status is not None and status < 0:
        try:
            return f"killed by signal {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"
    return f"its worker ended with status {status}"


def ended_outcome(status: int, message: str, timed_out: bool, seconds: float) -> Outcome:
    """The outcome of a run that ended with its worker (no "line": the
    caller, which knows the run's values, makes it)."""
    return {"status": status, "message": message, "timed_out": timed_out, "seconds": seconds, "rows": None,
            "complete": False, "init_sha256": None, "result_sha256": ""}


# The pool of this Python session, kept for the next job (see shared_pool).
session_pool: WorkerPool | None = None


def shared_pool(size: int) -> WorkerPool:
    """This session's pool of size workers: the one made before when it has
    that size, else a new one in its place.

    Raises:
        ToolError: status 2 for a size below 1.
    """
    global session_pool
    if size < 1:
        raise ToolError(f"--jobs {size}: give at least 1", 2)
    if session_pool is not None and session_pool.size != size:
        session_pool.close()
        session_pool = None
    if session_pool is None:
        session_pool = WorkerPool(size)
    return session_pool


def close_session_pool() -> None:
    """Ends the session's workers (at the interpreter's exit, or to free the
    machine)."""
    global session_pool
    if session_pool is not None:
        session_pool.close()
        session_pool = None


atexit.register(close_session_pool)


# ---------------------------------------------------------------------------
# On a Dask worker

# Each thread of a Dask worker runs its batches in a pool of one worker of its
# own, so that the worker's threads run at once (a library run holds its
# process's interpreter) and a run that passes its limit, or crashes, costs
# that pool's worker only.
dask_thread = threading.local()
# The studies stopped on this Dask worker (see stop_study).
stopped_studies: set[str] = set()


class StudyStop:
    """The stop of a study on a Dask worker: true once stop_study named it."""

    def __init__(self, study: str) -> None:
        """The stop of the study of this key."""
        self.study = study

    def __bool__(self) -> bool:
        """Whether the study was stopped."""
        return self.study in stopped_studies


def run_batch(job: Job, batch: Sequence[tuple[int, Sequence[str]]], study: str) -> list[tuple[int, Outcome]]:
    """A batch of a study's runs on a Dask worker, in this thread's pool. The
    runs' files, when the job keeps them, are made in a temporary folder and
    sent back with their outcomes under "files" (see store_files).

    Args:
        job: what the runs share (its out is the client's, not used here).
        batch: (index, value texts) of each run.
        study: the study's key, which stop_study names.

    Returns:
        (index, outcome) of each run that finished, in the order they did;
        none once the study is stopped.
    """
    pool = getattr(dask_thread, "pool", None)
    if pool is None:
        pool = dask_thread.pool = WorkerPool(1, "spawn")
    if job.keep is None:
        return list(pool.run(dataclasses.replace(job, out=None), batch, StudyStop(study), len(batch)))
    with temporary_folder("quenmar-runs-") as folder:
        outcomes = list(pool.run(dataclasses.replace(job, out=folder), batch, StudyStop(study), len(batch)))
        for index, outcome in outcomes:
            kept = run_folder(folder, index)
            outcome["files"] = {name: (kept / name).read_bytes() for name in RUN_FILES if (kept / name).is_file()}
    return outcomes


def stop_study(study: str) -> None:
    """Stops a study on this Dask worker: its batches end their runs and start
    no other (see run_batch)."""
    stopped_studies.add(study)


def engine_problem() -> str | None:
    """Why this Dask worker cannot run the library call, or None."""
    try:
        from . import _engine  # noqa: F401
    except ImportError as error:
        return f"the extension quenmar_tools._engine cannot be loaded ({error})"
    return None


def store_files(job: Job, index: int, files: dict[str, bytes] | None) -> None:
    """Puts a run's files that a Dask worker sent back into its folder of the
    study folder, a clean one (see prepared_folder); without files, removes
    the folder an earlier run of the index left, as run_one does locally.

    Raises:
        OSError: when the folder cannot be written.
    """
    if job.out is None:
        return
    folder = run_folder(job.out, index)
    if files is None:
        if job.keep is None and folder.is_dir():
            shutil.rmtree(folder)
        return
    prepared_folder(folder, files.get(INIT_NAME, b""))
    for name, data in files.items():
        if name != INIT_NAME:
            write_bytes(folder / name, data)
