"""The runs of a study: the engine checked on the base, the runner started,
the runs taken over or run, and each finished run recorded as it comes back.
"""

from __future__ import annotations

import itertools
import math
import os
import signal
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

from .. import StrPath, ToolError
from ..files import run_folder, write_text
from ..init_files import DECIMAL, InitFile
from ..layout import Entry, Layout, read_layout
from ..results import read_result
from ..runners import INIT_NAME, RESULT_NAME, DaskRunner, LocalRunner, Run, StopRequest, program_problem, run_in_folder
from ..scratch import temporary_folder
from ..stopping import Stopped, catch_signals, restore_signals
from .folder import digest, earlier_outcome, locked_folder, prepare_run, record_outcome
from .names import CHECK_SECONDS, PROGRAM_NAME
from .summary import Row, summary_row


DEFAULT_PROGRAM = Path(__file__).resolve().parents[3] / "build" / "Quenmar"


# --jobs is at most this many runs at once per core.
JOBS_PER_CORE = 4


# The signals that stop a study: it ends its programs, writes the summary of
# the finished runs and ends with 128 + the signal's number.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def zero_span(base: InitFile, layout: Layout) -> str:
    """The base with its stop time at its start: a quick run that the program
    refuses exactly when it refuses the base.

    Args:
        base: the base init file.
        layout: the program's layout.

    Returns:
        The text of the init file, the stop line holding the start's number
        (1 or 0 for a start line reading true or false, 0 when it holds no
        number).
    """
    start_line = base.lines[layout.entry("start").number - 1]
    token = start_line.split()[0] if start_line.split() else ""
    start = "1" if "true" in start_line else "0" if "false" in start_line else token
    if not DECIMAL.match(start):
        start = "0"
    return base.with_values([(layout.entry("stop"), DECIMAL.match(start).group(0))])


def check_base(program: str, base: InitFile, layout: Layout, base_path: StrPath,
               wait: float = CHECK_SECONDS) -> list[str]:
    """Runs the base for a zero span in a temporary folder.

    Args:
        program: the path of Quenmar.
        base: the base init file.
        layout: the program's layout.
        base_path: what the refusal names as the base.
        wait: the most seconds the run may take.

    Returns:
        The variables of the result, time left out.

    Raises:
        ToolError: status 1 when the program does not end within wait
            seconds, or refuses the base (writes no readable result, or ends
            with status 254 or 255).
    """
    with temporary_folder("quenmar-check-") as folder:
        write_text(Path(folder) / INIT_NAME, zero_span(base, layout))
        outcome = run_in_folder(program, folder, [], wait)
        if outcome["timed_out"]:
            raise ToolError(f"{program} gave no answer within {wait:g} s on the base init file {base_path} "
                            "(a run of zero span); it was killed")
        if outcome["rows"] is None or outcome["status"] in (255, 254):
            why = outcome["message"] or f"exit status {outcome['status']}"
            raise ToolError(f"the program refuses the base init file {base_path}: {why}")
        return read_result(Path(folder) / RESULT_NAME).variables


class StudyRuns:
    """The runs of a study, made one by one as the runner takes them: a run
    recorded complete by an earlier study of the same values is taken over
    (its row kept, not run), any other gets a clean folder with its init file
    only when the runner takes it. What is kept per run is its summary row,
    and the values and digest of the runs taken and not yet finished.

    Attributes:
        rows: the summary rows by run index, of the runs taken over and (as
            finish adds them) of those that finished.
        waiting: the values and init file's digest of each run taken and not
            yet finished, by index.
        earlier: the number of runs taken over from an earlier study.
        failure: the error of a run's folder that could not be prepared,
            which ends the runs; None while there is none.
        progress: the progress bar the runs taken over are counted on, once
            there is one.
        stopped_by: the signal that stopped the runs; None while none has.
        broken: why the runs ended early without a signal (a runner that
            broke down, a folder that could not be prepared); None while
            nothing has.
    """

    rows: dict[int, Row]
    waiting: dict[int, tuple[Sequence[str], str]]
    earlier: int
    failure: OSError | None
    progress: Any
    stopped_by: int | None
    broken: str | None

    def __init__(self, out: Path, base: InitFile, entries: Sequence[Entry], sets: Sequence[Sequence[str]],
                 variables: Sequence[str], program: str, first_index: int = 0) -> None:
        """The runs of the sets (per run, its value texts in the order of
        entries) in the study folder out, numbered from first_index, none
        made yet."""
        self.out, self.base, self.entries, self.sets = out, base, entries, sets
        self.variables, self.program, self.first_index = variables, program, first_index
        self.rows, self.waiting = {}, {}
        self.earlier = 0
        self.failure = None
        self.progress = None
        self.stopped_by = None
        self.broken = None

    def __iter__(self) -> Iterator[Run]:
        """Yields (index, folder, init text) of each run to run, its folder
        prepared; ends early, with failure set, at a folder that cannot be
        prepared."""
        for index, values in enumerate(self.sets, start=self.first_index):
            init_text = self.base.with_values(list(zip(self.entries, values)))
            init_digest = digest(init_text.encode("utf-8", errors="surrogateescape"))
            folder = run_folder(self.out, index)
            record = earlier_outcome(folder, init_digest, self.program)
            if record is not None:
                self.rows[index] = summary_row(index, self.entries, values, record, self.variables)
                self.earlier += 1
                if self.progress is not None:
                    self.progress.update(1)
                continue
            try:
                prepare_run(folder, init_text, locked=True)
            except OSError as error:
                self.failure = error
                return
            self.waiting[index] = (values, init_digest)
            yield index, folder, init_text


def check_options(jobs: int | None, scheduler: str | None, timeout: float | None, worker_wait: float,
                  security: Any) -> None:
    """Refuses --jobs, --timeout and --worker-wait values that cannot be
    meant, and the options of the other runner.

    Raises:
        ToolError: status 2 for jobs below 1 or above JOBS_PER_CORE runs
            per core, jobs or security settings that do not go with the
            runner, or seconds that are not a number above 0.
    """
    if jobs is not None and jobs < 1:
        raise ToolError(f"--jobs {jobs}: give at least 1", 2)
    cores = len(os.sched_getaffinity(0))
    if jobs is not None and jobs > JOBS_PER_CORE * cores:
        raise ToolError(f"--jobs {jobs}: give at most {JOBS_PER_CORE * cores} "
                        f"({JOBS_PER_CORE} per core of the {cores} here)", 2)
    if jobs is not None and scheduler:
        raise ToolError("--jobs is for local runs; the cluster's workers decide its parallelism", 2)
    if security is not None and not scheduler:
        raise ToolError("security settings go with a Dask scheduler", 2)
    for option, seconds in (("--timeout", timeout), ("--worker-wait", worker_wait)):
        if seconds is not None and not 0 < seconds < math.inf:
            raise ToolError(f"{option} {seconds:g}: give a number of seconds above 0", 2)


def resolved_program(program: StrPath | None) -> str:
    """The absolute path of the program to run (DEFAULT_PROGRAM for None).

    Raises:
        ToolError: status 1 when it is missing or not executable.
    """
    path = str(Path(program).resolve()) if program else str(DEFAULT_PROGRAM)
    problem = program_problem(path)
    if problem:
        raise ToolError(f"{problem} (scripts/build.sh builds it)")
    return path


def read_base(program: str, base_path: StrPath) -> tuple[Layout, InitFile]:
    """The program's layout and the base init file as the program reads it.

    Raises:
        ToolError: status 1 when the layout cannot be had or the base is
            refused (see InitFile.read).
    """
    layout = read_layout(program)
    return layout, InitFile.read(base_path, layout)


def start_runner(scheduler: str | None, jobs: int | None, timeout: float | None, worker_wait: float,
                 security: Any, program: str) -> LocalRunner | DaskRunner:
    """The runner of the runs: local with jobs at once (default: the cores),
    or on the Dask cluster at scheduler, reached and checked.

    Raises:
        ToolError: as DaskRunner and its check_program do.
    """
    if not scheduler:
        return LocalRunner(jobs or len(os.sched_getaffinity(0)), timeout)
    runner = DaskRunner(scheduler, timeout, worker_wait, security)
    try:
        runner.check_program(program)
    except BaseException:
        runner.stop()
        raise
    return runner


def run_all(runs: StudyRuns, runner: LocalRunner | DaskRunner, progress: bool,
            keep: Callable[[dict[int, Row]], None] | None = None) -> None:
    """Runs the runs with a progress bar and records each as it finishes.

    SIGINT, SIGTERM and SIGHUP stop the runs: the runner ends the programs
    in flight, the rows hold the runs finished before and runs.stopped_by
    the signal. A runner that breaks down (a lost cluster, a broken pool)
    or a run's folder that cannot be prepared ends the runs too, with
    runs.broken saying why. Whatever ends them, keep is given the rows
    before a further signal is let through.

    Args:
        runs: the runs; the rows of the runs that finish are added to its
            rows.
        runner: the runner of the study.
        progress: whether to show the progress bar on standard error.
        keep: called with the rows once the runs have ended.

    Raises:
        OSError: when the first run's folder cannot be prepared.
    """
    from tqdm import tqdm

    todo = iter(runs)
    first = list(itertools.islice(todo, 1))
    if runs.failure is not None:
        raise runs.failure
    rows = runs.rows
    # The rows of runs the program ended by a signal: left out when the
    # study itself was stopped (the next one runs them), failed rows
    # otherwise; never recorded as complete.
    stopped: dict[int, Row] = {}
    stop = StopRequest()
    previous = catch_signals(STOP_SIGNALS, stop.note)
    bar = tqdm(total=len(runs.sets), initial=runs.earlier, unit="run", file=sys.stderr, mininterval=0.2,
               dynamic_ncols=True, desc=PROGRAM_NAME, disable=not progress)
    runs.progress = bar
    try:
        # The runs to come: fewer when more of them were complete before.
        count = len(runs.sets) - runs.earlier
        for index, outcome in runner.run(runs.program, runs.variables, itertools.chain(first, todo), stop, count):
            values, init_digest = runs.waiting.pop(index)
            record = outcome if "error" in outcome else record_outcome(run_folder(runs.out, index), outcome,
                                                                       init_digest, runs.program)
            row = summary_row(index, runs.entries, values, record, runs.variables)
            if "error" not in outcome and outcome["status"] < 0:
                stopped[index] = row
            else:
                rows[index] = row
            bar.update(1)
        if runs.failure is not None:
            error = runs.failure
            runs.broken = f"{error.filename}: {error.strerror}" if error.filename else str(error)
    except Exception as error:  # the runner broke down (a lost cluster, a broken pool)
        runs.broken = str(error) if isinstance(error, ToolError) else f"{type(error).__name__}: {error}"
    finally:
        # What has finished is kept whatever happens; a further signal
        # meanwhile is only noted.
        try:
            runner.stop()
        except Exception:
            pass
        bar.close()
        if not stop:
            rows.update(stopped)
        runs.stopped_by = stop.number
        try:
            if keep is not None:
                keep(rows)
        finally:
            restore_signals(previous)


def in_locked_folder(out: Path, runner: LocalRunner | DaskRunner, work: Callable[[], Any]) -> Any:
    """Does the work in the study folder, made if missing and locked (see
    locked_folder) while it runs; the runner is stopped after it, whatever
    happens.

    Returns:
        What the work returns.

    Raises:
        ToolError: as locked_folder does; whatever the work raises.
    """
    try:
        lock = locked_folder(out)
        try:
            return work()
        finally:
            os.close(lock)
    finally:
        runner.stop()


def check_ended(runs: StudyRuns, started: float) -> None:
    """Raises what ended runs early: a signal (see stop_of) or a broken
    runner or folder (see breakdown_of).

    Args:
        runs: the runs, ended.
        started: time.perf_counter() when the study started.
    """
    if runs.stopped_by is not None:
        raise stop_of(runs, time.perf_counter() - started)
    if runs.broken:
        raise breakdown_of(runs)


def failed_count(rows: Mapping[int, Row]) -> int:
    """The number of rows of runs that did not end with status 0."""
    return sum(1 for row in rows.values() if row["status"] != "0")


def stop_of(runs: StudyRuns, seconds: float) -> Stopped:
    """The Stopped of runs that a signal stopped, saying what finished."""
    return Stopped(runs.stopped_by, f"interrupted: {len(runs.rows)} of {len(runs.sets)} runs finished "
                                    f"({failed_count(runs.rows)} failed), wall time {seconds:.2f} s; "
                                    "the same command resumes the study")


def breakdown_of(runs: StudyRuns) -> ToolError:
    """The ToolError of runs that a broken runner or folder ended."""
    return ToolError(f"the runs stopped after {len(runs.rows)} of {len(runs.sets)} ({runs.broken}); "
                     "the summary holds the finished ones and the same command resumes the study")
