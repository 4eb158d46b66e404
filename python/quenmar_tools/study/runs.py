"""The runs of a study: the engine chosen and checked on the base, the runs
taken over from the journal or run, and each finished run recorded as it
comes back.

The engine is the library call (quenmar_tools._engine, run in the workers'
own processes) unless a program is named, which then runs for each run as it
always has. Either engine gives the same summary, column for column.
"""

from __future__ import annotations

import hashlib
import os
import signal
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from types import ModuleType
from typing import Any

from .. import StrPath, ToolError
from ..files import write_text
from ..init_files import DECIMAL, InitFile
from ..layout import Layout, parse_layout, read_layout
from ..results import read_result
from ..runner import Runner
from ..cluster import program_problem
from ..runners import INIT_NAME, RESULT_NAME, StopRequest, run_in_folder
from ..scratch import temporary_folder
from ..stopping import Stopped, catch_signals, restore_signals
from ..summaries import row_line
from ..workers import LIBRARY, Job
from .folder import locked_folder, program_record
from .names import CHECK_SECONDS, PROGRAM_NAME
from .summary import Journal, Row

# The program the package's own build put beside it (scripts/build.sh), for a
# study that asks for the program: that of the package, wherever it was
# installed from.
DEFAULT_PROGRAM = Path(__file__).resolve().parents[1] / "bin" / "Quenmar"
# What the study folder's record names the library call by.
LIBRARY_NAME = "the library call (quenmar_tools._engine)"
# The signals that stop a study: it ends its runs, writes the summary of the
# finished ones and ends with 128 + the signal's number.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# The progress bar is moved at most this often, and shown only after the
# runs have taken this long.
PROGRESS_SECONDS = 0.1
PROGRESS_DELAY = 0.5


# ---------------------------------------------------------------------------
# The engine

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


def extension() -> ModuleType:
    """The extension quenmar_tools._engine.

    Raises:
        ToolError: status 1 when it cannot be loaded.
    """
    try:
        from .. import _engine
    except ImportError as error:
        raise ToolError(f"the extension quenmar_tools._engine cannot be loaded ({error}; "
                        "scripts/build.sh builds it)") from None
    return _engine


def resolved_engine(program: StrPath | None) -> str:
    """The engine of the runs: LIBRARY without a program, else the program's
    absolute path.

    Raises:
        ToolError: status 1 when the extension cannot be loaded, or the
            program is missing or not executable.
    """
    if program is None:
        extension()
        return LIBRARY
    return resolved_program(program)


def engine_record(engine: str) -> dict[str, Any]:
    """What study.json keeps of the engine: its path (LIBRARY_NAME for the
    library call), the digest of its file and its version line."""
    if engine != LIBRARY:
        return program_record(engine)
    module = extension()
    with open(module.__file__, "rb") as file:
        return {"path": LIBRARY_NAME, "sha256": hashlib.sha256(file.read()).hexdigest(), "version": module.VERSION}


def read_base(engine: str, base_path: StrPath) -> tuple[Layout, InitFile]:
    """The engine's layout and the base init file as the program reads it.

    Raises:
        ToolError: status 1 when the layout cannot be had or the base is
            refused (see InitFile.read).
    """
    layout = parse_layout(extension().layout(), "the library's layout") if engine == LIBRARY \
        else read_layout(engine)
    return layout, InitFile.read(base_path, layout)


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


def check_base(engine: str, base: InitFile, layout: Layout, base_path: StrPath,
               wait: float = CHECK_SECONDS) -> list[str]:
    """Runs the base for a zero span: in this process through the library
    call, or by the program in a temporary folder.

    Args:
        engine: LIBRARY, or the path of Quenmar.
        base: the base init file.
        layout: the engine's layout.
        base_path: what the refusal names as the base.
        wait: the most seconds the program may take.

    Returns:
        The variables of the result, time left out.

    Raises:
        ToolError: status 1 when the program does not end within wait
            seconds, or the engine refuses the base (keeps no rows, or ends
            with status 254 or 255).
    """
    text = zero_span(base, layout)
    if engine == LIBRARY:
        done = extension().run(init_text=text.encode("utf-8", errors="surrogateescape"), init_name=INIT_NAME,
                               table=True)
        if done["table"] is None or done["status"] in (255, 254):
            why = done["message"] or f"exit status {done['status']}"
            raise ToolError(f"the program refuses the base init file {base_path}: {why}")
        return list(done["names"][1:])
    with temporary_folder("quenmar-check-") as folder:
        write_text(Path(folder) / INIT_NAME, text)
        outcome = run_in_folder(engine, folder, [], wait)
        if outcome["timed_out"]:
            raise ToolError(f"{engine} gave no answer within {wait:g} s on the base init file {base_path} "
                            "(a run of zero span); it was killed")
        if outcome["rows"] is None or outcome["status"] in (255, 254):
            why = outcome["message"] or f"exit status {outcome['status']}"
            raise ToolError(f"the program refuses the base init file {base_path}: {why}")
        return read_result(Path(folder) / RESULT_NAME).variables


# ---------------------------------------------------------------------------
# The runs

class StudyRuns:
    """The runs of a study, taken one by one as the runner has room: a run
    that the journal holds complete, of the same init file and engine, is
    taken over (its row kept, not run); any other is run. What is kept per
    run is its row, and the values of the runs taken and not yet finished.

    Attributes:
        job: what the runs share.
        sets: per run, its value texts in the order of job.entries.
        columns: the summary's columns.
        journal: the study folder's journal.
        engine: the engine's key in the journal (see folder.engine_key).
        first_index: the index of the first set's run.
        rows: the rows by run index, of the runs taken over and (as they
            finish) of those that finished.
        waiting: the values of each run taken and not yet finished.
        earlier: the number of runs taken over.
        progress: the progress bar the runs taken over are counted on, once
            there is one.
        stopped_by: the signal that stopped the runs; None while none has.
        broken: why the runs ended early without a signal (a runner that
            broke down); None while nothing has.
    """

    def __init__(self, job: Job, sets: Sequence[Sequence[str]], columns: Sequence[str], journal: Journal,
                 engine: str, first_index: int = 0) -> None:
        """The runs of the sets, numbered from first_index, none run yet."""
        self.job, self.sets, self.columns, self.journal = job, sets, columns, journal
        self.engine, self.first_index = engine, first_index
        self.summary_columns = list(columns[len(job.entries) + 5:])
        self.rows: dict[int, Row] = {}
        self.waiting: dict[int, Sequence[str]] = {}
        self.earlier = 0
        self.progress: Any = None
        self.stopped_by: int | None = None
        self.broken: str | None = None

    def __iter__(self) -> Iterator[tuple[int, Sequence[str]]]:
        """Yields (index, values) of each run to run."""
        for index, values in enumerate(self.sets, start=self.first_index):
            if index in self.journal.earlier:
                init_text = self.job.base.with_values(list(zip(self.job.entries, values)))
                init_digest = hashlib.sha256(init_text.encode("utf-8", errors="surrogateescape")).hexdigest()
                row = self.journal.taken_over(index, init_digest, self.engine, self.job.kept_id,
                                              self.job.run_folder(index))
                if row is not None:
                    self.rows[index] = row
                    self.earlier += 1
                    if self.progress is not None:
                        self.progress.update(1)
                    continue
            self.waiting[index] = values
            yield index, values

    def finished(self, index: int, outcome: Mapping[str, Any]) -> Row:
        """The row of a run that came back, its line put in the journal when
        the run was run."""
        values = self.waiting.pop(index)
        line = outcome.get("line") or row_line(index, values, dict(outcome), self.summary_columns)
        if "error" in outcome:
            return Row("", line)
        self.journal.add(outcome["complete"], outcome["init_sha256"] or "", self.engine, self.job.kept_id,
                         outcome["result_sha256"], line)
        return Row(str(outcome["status"]), line)


def run_all(runs: StudyRuns, runner: Runner, progress: bool,
            keep: Callable[[dict[int, Row]], None] | None = None) -> None:
    """Runs the runs with a progress bar and records each as it finishes.

    SIGINT, SIGTERM and SIGHUP stop the runs: the runs in flight are ended,
    the rows hold the runs finished before and runs.stopped_by the signal.
    A runner that breaks down (a lost cluster) ends the runs too, with
    runs.broken saying why. Whatever ends them, keep is given the rows
    before a further signal is let through.

    Args:
        runs: the runs; the rows of the runs that finish are added to its
            rows.
        runner: the runner of the study.
        progress: whether to show the progress bar on standard error.
        keep: called with the rows once the runs have ended.
    """
    from tqdm import tqdm

    rows = runs.rows
    # The rows of runs ended by a signal: left out when the study itself was
    # stopped (the next one runs them), failed rows otherwise; never taken
    # over.
    stopped: dict[int, Row] = {}
    stop = StopRequest()
    previous = catch_signals(STOP_SIGNALS, stop.note)
    # The bar shows only once the runs take a while: a short study, or one
    # refused at its first run, leaves no bar behind.
    bar = tqdm(total=len(runs.sets), initial=0, unit="run", file=sys.stderr, mininterval=0.2,
               dynamic_ncols=True, desc=PROGRAM_NAME, disable=not progress, delay=PROGRESS_DELAY)
    runs.progress = bar
    outcomes: Iterator[tuple[int, Any]] | None = None
    try:
        # The runs to come: fewer when some are taken over.
        count = len(runs.sets) - len(runs.journal.earlier)
        outcomes = runner.run(runs.job, runs, stop, max(count, 1))
        shown, moved = 0, time.monotonic()
        for index, outcome in outcomes:
            if outcome.get("broken"):  # the study folder cannot be written
                runs.broken = outcome["error"]
                break
            row = runs.finished(index, outcome)
            if "error" not in outcome and outcome["status"] < 0:
                stopped[index] = row
            else:
                rows[index] = row
            shown += 1
            if time.monotonic() - moved >= PROGRESS_SECONDS:
                bar.update(shown)
                shown, moved = 0, time.monotonic()
        bar.update(shown)
    except Exception as error:  # the runner broke down (a lost cluster)
        runs.broken = str(error) if isinstance(error, ToolError) else f"{type(error).__name__}: {error}"
    finally:
        # What has finished is kept whatever happens; a further signal
        # meanwhile is only noted.
        try:
            if outcomes is not None and hasattr(outcomes, "close"):
                outcomes.close()
            runner.end_runs()
        except Exception:
            pass
        bar.close()
        runs.journal.file.flush()
        if not stop:
            rows.update(stopped)
        runs.stopped_by = stop.number
        try:
            if keep is not None:
                keep(rows)
        finally:
            restore_signals(previous)


def in_locked_folder(out: Path, work: Callable[[], Any]) -> Any:
    """Does the work in the study folder, made if missing and locked (see
    locked_folder) while it runs.

    Returns:
        What the work returns.

    Raises:
        ToolError: as locked_folder does; whatever the work raises.
    """
    lock = locked_folder(out)
    try:
        return work()
    finally:
        os.close(lock)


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
    return sum(1 for row in rows.values() if row.status != "0")


def stop_of(runs: StudyRuns, seconds: float) -> Stopped:
    """The Stopped of runs that a signal stopped, saying what finished."""
    return Stopped(runs.stopped_by, f"interrupted: {len(runs.rows)} of {len(runs.sets)} runs finished "
                                    f"({failed_count(runs.rows)} failed), wall time {seconds:.2f} s; "
                                    "the same command resumes the study")


def breakdown_of(runs: StudyRuns) -> ToolError:
    """The ToolError of runs that a broken runner or folder ended."""
    return ToolError(f"the runs stopped after {len(runs.rows)} of {len(runs.sets)} ({runs.broken}); "
                     "the summary holds the finished ones and the same command resumes the study")
