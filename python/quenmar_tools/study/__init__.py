"""scripts/study and run_study: a parameter study of Quenmar.

The sets to run come from a grid (--set, the cartesian product, the first
--set varying slowest), from a CSV file (--sets: a header of init-file names,
one row per run) or from a drawn design of N runs over each --set
NAME=LOW~HIGH: uniform random draws (--runs N), a Latin hypercube or
scrambled Sobol' points (--design lhs|sobol); see designs. Each run's init
file is the base with the named lines replaced. The runs run in workers that
stay (see workers and runner), through the library call unless a program is
named, and each is reduced where it ran to its summary: NAME.final, NAME.min
and NAME.max of every variable and the summaries asked for (see summaries).

The study folder DIR holds what the study keeps: summary.csv (a row per run
in the order of the sets), runs.csv (the journal of the runs as they
finished, from which the same command resumes an interrupted study, or
extends one by runs after its last), study.json (the study's record: its
call, base, sets, engine and package, times and the runs per status) and,
with a picture, plot.png. A run's own files (its init file, its result, its
output) go to DIR/runs/NNNNN/ only when they are kept: --keep results,
--output, or the variable a picture draws (only that column then). A folder
that holds another study is refused unless --force replaces it; a study
holds a lock on DIR while it runs, and a second study there is refused.

From Python, run_study runs the same study and returns its summary as a
DataFrame, read_summary reads the summary of a folder, and run_sets (or
FolderRuns, batch after batch) runs given sets into a folder without a
record or summary of its own. The command line (see cli) is a thin wrapper
around run_study.
"""

from __future__ import annotations

import difflib
import io
import os
import signal
import time
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple

from .. import InputError, StrPath, ToolError, scratch
from ..layout import Entry, Layout
from ..runner import Runner, runner_of
from ..stopping import Stopped, catch_signals, interrupt_on_terminate, restore_signals
from ..summaries import Summary, default_summaries, row_columns, summaries_of
from ..workers import Job, new_job
from .designs import (DESIGNS, DRAWN, MOST_RUNS, chosen_sets, csv_sets, data_sets, drawn_sets, grid_sets, random_sets,
                      range_values, unit_points)
from .folder import (check_not_in_use, end_record, engine_key, folder_difference, locked_folder, new_record,
                     refusal_of, remove_study, write_record)
from .names import CHECK_SECONDS, KEEP_RESULTS, PICTURE_NAME, PROGRAM_NAME, SUMMARY_NAME
from .runs import (StudyRuns, check_base, check_ended, engine_record, in_locked_folder, read_base, resolved_engine,
                   run_all)
from .summary import Journal, read_summary, row_dicts, summary_frame, summary_text, write_summary

if TYPE_CHECKING:
    import pandas


# The public interface: running a study or given sets, reading a summary, and
# the designs, which a user may draw here, run elsewhere and analyse later.
__all__ = ["DESIGNS", "FolderRuns", "MOST_RUNS", "Stopped", "csv_sets", "data_sets", "drawn_sets", "grid_sets",
           "random_sets", "range_values", "read_summary", "run_sets", "run_study", "unit_points"]


def plot_choice(choice: str | None, variables: Sequence[str], entries: Sequence[Entry],
                summaries: Sequence[Summary]) -> None:
    """Checks the --plot choice before any run.

    Args:
        choice: a variable, a summary column, or None for no picture.
        variables: the result's variables.
        entries: the varied entries.
        summaries: the study's summaries.

    Raises:
        InputError: when the choice is neither a variable nor a summary
            column, or is a summary column and no number is varied.
    """
    if choice is None or choice in variables:
        return
    columns = [summary.column for summary in summaries] + ["rows", "seconds", "status"]
    if choice not in columns:
        raise InputError(f"--plot {choice!r} is neither a variable of the result ({', '.join(variables)}) "
                         "nor a summary column (NAME.final, NAME.min, NAME.max, a --summary, rows, seconds, status)")
    if not any(entry.kind != "string" for entry in entries):
        raise InputError(f"--plot {choice!r}: a summary column is drawn over a varied number, and none is varied")


def chosen_summaries(variables: Sequence[str], texts: Sequence[str] | str | None) -> list[Summary]:
    """The summaries of a study: NAME.final, NAME.min and NAME.max of each
    variable, then those given (a given one that is among these already is
    not repeated).

    Raises:
        InputError: for a text that is no summary of the variables (see
            summaries.parse_summary), or one given twice.
    """
    defaults = default_summaries(variables)
    given = summaries_of([texts] if isinstance(texts, str) else texts or (), variables)
    known = {summary.column for summary in defaults}
    return defaults + [summary for summary in given if summary.column not in known]


def kept_columns(keep: str | None, output: Sequence[str] | str | None, plot: str | None,
                 variables: Sequence[str]) -> tuple[str, ...] | None:
    """The result columns each run keeps in its folder (see workers.Job):
    with keep="results" or output, the whole result or output's columns; a
    variable drawn by plot in any case; None to keep no file.

    Raises:
        InputError: for a keep other than "results", or an output name that
            is no variable of the result (the nearest one offered).
    """
    if keep not in (None, KEEP_RESULTS):
        raise InputError(f"--keep {keep!r}: give {KEEP_RESULTS!r} (whole result files in runs/NNNNN/), "
                         "or leave it out")
    names = [output] if isinstance(output, str) else list(output or ())
    names = [name.strip() for part in names for name in part.split(",")] if names else []
    for name in names:
        if name not in variables:
            nearest = difflib.get_close_matches(name, variables, n=1)
            hint = f" (nearest: {nearest[0]})" if nearest else f"; its variables are {', '.join(variables)}"
            raise InputError(f"--output {name!r} is no variable of the result{hint}")
    if output is not None and not names:
        raise InputError("--output needs the names of the variables to keep")
    kept: tuple[str, ...] | None = tuple(dict.fromkeys(names)) if keep or names else None
    if plot in variables:
        if kept is None:
            kept = (plot,)
        elif kept and plot not in kept:
            kept += (plot,)
    return kept


def run_study(base: StrPath, grid: Mapping[str, Any] | Sequence[str] | None = None,
              sets: StrPath | pandas.DataFrame | Sequence[Mapping[str, Any]] | None = None,
              runs: int | None = None, seed: int = 0, jobs: int | None = None, scheduler: str | None = None,
              out: StrPath | None = None, *, design: str | None = None, program: StrPath | None = None,
              timeout: float | None = None, worker_wait: float | None = None, force: bool = False,
              plot: str | None = None, progress: bool = True, security: Any = None,
              summary: Sequence[str] | str | None = None, keep: str | None = None,
              output: Sequence[str] | str | None = None, runner: Runner | None = None) -> pandas.DataFrame:
    """Runs a parameter study, as scripts/study does, and returns its summary.

    The study folder gets summary.csv, runs.csv (the journal of the runs as
    they finished), study.json (the study's record) and, with plot,
    plot.png; each run's files go to runs/NNNNN/ only when they are kept (keep,
    output, or the variable that plot draws). A folder holding the same study
    (the same base, engine and varied names, and sets that begin with its
    sets) is resumed: its complete runs are taken over. A folder holding
    another study is refused unless force is given.

    Args:
        base: the base init file.
        grid: the settings by name: a text as --set takes it ("20:80:30",
            "0.5,1,2", "LOW~HIGH" for a drawn design), a sequence of values
            ((LOW, HIGH) for a drawn design), or one value; or the --set
            texts NAME=VALUES.
        sets: the runs instead of a grid: a CSV file's path (a header of
            names, a row per run), a DataFrame (a column per name) or a
            sequence of mappings NAME -> value.
        runs: the number of runs of a drawn design.
        seed: the seed of a drawn design; the same seed gives the same sets.
        jobs, scheduler, timeout, worker_wait, security: the settings of a
            Runner made for this call (see Runner); leave them out with
            runner.
        out: the study folder; None for a temporary one, removed once the
            summary is read (nothing is left behind; no picture or kept
            files then).
        design: "grid", "random", "lhs" (Latin hypercube) or "sobol"
            (scrambled Sobol' points); None: random with runs, else a grid.
        program: a program to run for each run instead of the library call.
        force: replace another study held in the folder (its runs, summary
            and picture are removed first); a folder of the same study is
            resumed either way.
        plot: a variable or summary column to draw into plot.png.
        progress: whether to show a progress bar on standard error.
        summary: summaries beside NAME.final, NAME.min and NAME.max, each a
            column of that name: NAME.at(T), NAME.mean, NAME.integral,
            NAME.cross(LEVEL) (see summaries).
        keep: "results" to keep each run's result file, init file and
            output in runs/NNNNN/.
        output: the variables whose columns a kept result file holds (keep
            implied); None: every variable.
        runner: where the runs run (see Runner); None for one of the
            settings above.

    Returns:
        The summary (the DataFrame of summary.csv, as read_summary reads
        it): a row per run with run, the varied names, status, message,
        rows, seconds and the summary columns. Runs that failed are rows
        with their status and message. Its attrs hold "folder" (the study
        folder; None for a temporary one), "taken_over" (the runs taken
        from an earlier study) and "statuses" (the runs per status).

    Raises:
        InputError: for wrong usage (an unknown name, a value that does not
            suit its line, choices that do not go together, a folder
            holding another study); its status is 2.
        ToolError: status 1 for a failure before or around the runs (the
            engine, the base, the folder, the cluster).
        OSError: when the study folder cannot be written.
        KeyboardInterrupt: for Ctrl-C; Stopped (a KeyboardInterrupt) for
            SIGTERM or SIGHUP, or for any of the three during the runs,
            once the runs are ended and the summary of the finished runs
            written.
    """
    call = call_text("run_study", base=base, grid=grid, sets=sets, runs=runs, seed=seed, jobs=jobs,
                     scheduler=scheduler, out=out, design=design, program=program, timeout=timeout,
                     worker_wait=worker_wait, force=force, plot=plot, security=security, summary=summary,
                     keep=keep, output=output, runner=runner)
    done = conducted_study(call, base, grid, sets, runs, seed, jobs, scheduler, out, design, program, timeout,
                           worker_wait, force, plot, progress, security, summary, keep, output, runner)
    try:
        frame = read_summary(done.folder)
    finally:
        if out is None:
            scratch.remove(done.folder)
    frame.attrs.update(folder=None if out is None else str(done.folder), taken_over=done.runs.earlier,
                       statuses=done.record["statuses"])
    return frame


class Conducted(NamedTuple):
    """A study that ran: its folder, its runs (their rows) and its record."""

    folder: Path
    runs: StudyRuns
    record: dict[str, Any]


def conducted_study(call: str, base: StrPath, grid: Mapping[str, Any] | Sequence[str] | None,
                    sets: StrPath | pandas.DataFrame | Sequence[Mapping[str, Any]] | None, runs: int | None,
                    seed: int, jobs: int | None, scheduler: str | None, out: StrPath | None, design: str | None,
                    program: StrPath | None, timeout: float | None, worker_wait: float | None, force: bool,
                    plot: str | None, progress: bool, security: Any, summary: Sequence[str] | str | None,
                    keep: str | None, output: Sequence[str] | str | None, runner: Runner | None) -> Conducted:
    """The study of run_study, recorded as call, without reading its summary
    back: what the command line reports from. A study given no folder runs
    in a temporary one, which is removed when the study fails and is the
    caller's to remove otherwise.

    Raises:
        As run_study.
    """
    started = time.perf_counter()
    the_runner, made_runner = runner_of(runner, jobs, scheduler, timeout, worker_wait, security)
    engine = resolved_engine(program)
    previous = catch_signals((signal.SIGTERM, signal.SIGHUP), interrupt_on_terminate)
    # The temporary folder of a study given none: removed however it ends.
    made = None
    try:
        try:
            layout, base_file = read_base(engine, base)
            design, (entries, chosen) = chosen_sets(layout, grid, sets, runs, seed, design)
            for entry in entries:
                base_file.check_replaceable(entry)
            wait = min(the_runner.timeout or CHECK_SECONDS, CHECK_SECONDS)
            variables = check_base(engine, base_file, layout, base, wait)
            summaries = chosen_summaries(variables, summary)
            plot_choice(plot, variables, entries, summaries)
            kept = kept_columns(keep, output, plot, variables)
            if out is None and (plot or kept is not None):
                raise InputError("a picture and kept result files go into a study folder: give out")
            record = new_record(call, base, base_file, design, seed if design in DRAWN else None, entries, chosen,
                                engine_record(engine))
            folder = made = scratch.make_folder("quenmar-study-") if out is None else None
            folder = folder or Path(out)
            # Another study in the folder is refused before anything is made or
            # the cluster reached; under the lock the folder is looked at again.
            check_not_in_use(folder)
            difference = folder_difference(folder, record, base_file, entries)
            if difference and not force:
                raise refusal_of(folder, difference)
            the_runner.start(engine)
            job = new_job(engine, base_file, entries, summaries, kept, folder)
            done = in_locked_folder(folder, lambda: study_in_folder(
                folder, record, the_runner, job, chosen, force, progress, plot, layout, variables))
        finally:
            restore_signals(previous)
            if made_runner:
                the_runner.close()
        check_ended(done, started)
    except BaseException:
        if made is not None:
            scratch.remove(made)
        raise
    return Conducted(folder, done, record)


def study_in_folder(out: Path, record: dict[str, Any], runner: Runner, job: Job, sets: list[list[str]],
                    force: bool, progress: bool, plot: str | None, layout: Layout,
                    variables: Sequence[str]) -> StudyRuns:
    """The study in its locked folder: another study there refused or
    (force) removed, the earlier summary and picture removed, the record
    written, the runs run, the summary, the picture (when every run ran) and
    the record's end written.

    Returns:
        The runs, their rows, and what stopped them (see run_all).

    Raises:
        InputError: when the folder holds another study and force is not
            given.
        ToolError: status 1 when the picture cannot be written.
        OSError: when the folder cannot be written.
    """
    difference = folder_difference(out, record, job.base, job.entries)
    if difference:
        if not force:
            raise refusal_of(out, difference)
        remove_study(out)
    # The summary and picture of an earlier run of the study no longer
    # hold: should this one end without writing its own (killed), none is
    # left to mislead.
    for name in (SUMMARY_NAME, PICTURE_NAME):
        (out / name).unlink(missing_ok=True)
    write_record(out, record)
    columns = row_columns([entry.name for entry in job.entries], job.summaries)
    journal = Journal(out, columns)
    runs = StudyRuns(job, sets, columns, journal, engine_key(record["program"]))
    ran = False
    try:
        run_all(runs, runner, progress, keep=lambda rows: write_summary(out, columns, rows))
        ran = True
    finally:
        journal.close()
        outcome = "complete" if ran and not runs.broken else "stopped"
        end_record(record, "interrupted" if runs.stopped_by is not None else outcome, runs.rows, runs.earlier)
        write_record(out, record)
    if plot and runs.stopped_by is None and not runs.broken:
        # Loaded for a picture only: matplotlib takes a quarter of a second
        # to import, more than a short study's runs.
        from ..pictures import draw_study

        draw_study(out / PICTURE_NAME, plot, variables, job.entries, sets, row_dicts(columns, runs.rows), out,
                   lambda index: job.base.with_values(list(zip(job.entries, sets[index]))), layout, PROGRAM_NAME)
    return runs


class FolderRuns:
    """Sets of one base run batch by batch into one folder, as the runs
    first_index, first_index + 1, ... of it: the engine checked on the base
    once, the folder locked and its journal open from enter to exit, each
    run taken over when the journal holds it complete (of the same init
    file and engine). What run_sets does once, and a fit does for each of its
    evaluations; it writes neither study.json nor summary.csv.

    Attributes:
        layout: the engine's layout.
        base: the base init file as read.
        variables: the result's variables.
        summaries: what each run is reduced to.
        columns: the columns of a run's row.
    """

    def __init__(self, base: StrPath, names: Sequence[str], out: StrPath, *, program: StrPath | None = None,
                 runner: Runner, summary: Sequence[str] | str | None = None, keep: str | None = None,
                 output: Sequence[str] | str | None = None, progress: bool = False) -> None:
        """The runs of sets of the varied names into out, through the runner
        (see run_sets for the rest).

        Raises:
            InputError, ToolError: as run_sets raises them before the runs.
        """
        self.engine = resolved_engine(program)
        self.layout, self.base = read_base(self.engine, base)
        self.entries = [checked_name(self.layout, name) for name in names]
        for entry in self.entries:
            self.base.check_replaceable(entry)
        self.variables = check_base(self.engine, self.base, self.layout, base,
                                    min(runner.timeout or CHECK_SECONDS, CHECK_SECONDS))
        self.summaries = chosen_summaries(self.variables, summary)
        self.out, self.runner, self.progress = Path(out), runner, progress
        self.job = new_job(self.engine, self.base, self.entries, self.summaries,
                           kept_columns(keep, output, None, self.variables), self.out)
        self.columns = row_columns(list(names), self.summaries)
        self.engine_key = engine_key(engine_record(self.engine))
        self.lock: int | None = None
        self.journal: Journal | None = None

    def __enter__(self) -> FolderRuns:
        """Locks the folder (made if missing) and opens its journal."""
        self.runner.start(self.engine)
        self.lock = locked_folder(self.out)
        try:
            self.journal = Journal(self.out, self.columns)
        except BaseException:
            os.close(self.lock)
            raise
        return self

    def __exit__(self, *exception: object) -> None:
        """Closes the journal and lets the folder go."""
        if self.journal is not None:
            self.journal.close()
        if self.lock is not None:
            os.close(self.lock)
        self.journal = self.lock = None

    def run(self, sets: Sequence[Sequence[str]], first_index: int) -> StudyRuns:
        """Runs the sets (value texts in the order of the names) as the runs
        first_index on.

        Returns:
            The runs, their rows by index.

        Raises:
            InputError: for runs beyond the MOST_RUNS a folder numbers.
            Stopped: when a signal stopped the runs (once they are ended).
            ToolError: when the runner broke down.
        """
        assert self.journal is not None, "FolderRuns.run outside its with block"
        check_first_index(first_index, len(sets))
        started = time.perf_counter()
        runs = StudyRuns(self.job, sets, self.columns, self.journal, self.engine_key, first_index)
        run_all(runs, self.runner, self.progress)
        check_ended(runs, started)
        return runs


def check_first_index(first_index: object, count: int) -> None:
    """Refuses count runs from first_index that a folder cannot number.

    Raises:
        InputError: for a first_index that is not a whole number from 0, or
            runs beyond the MOST_RUNS a folder numbers.
    """
    if isinstance(first_index, bool) or not isinstance(first_index, int) or first_index < 0 \
            or first_index + count > MOST_RUNS:
        raise InputError(f"first_index {first_index!r}: the runs are numbered 0 to {MOST_RUNS - 1}, "
                         f"and these {count} would not fit")


def checked_name(layout: Layout, name: str) -> Entry:
    """The entry of a varied name.

    Raises:
        InputError: for a name the init file does not hold.
    """
    try:
        return layout.entry(name)
    except ToolError as error:
        raise InputError(str(error)) from None


def run_sets(base: StrPath, sets: StrPath | pandas.DataFrame | Sequence[Mapping[str, Any]], out: StrPath, *,
             first_index: int = 0, program: StrPath | None = None, jobs: int | None = None,
             scheduler: str | None = None, timeout: float | None = None, worker_wait: float | None = None,
             progress: bool = True, security: Any = None, summary: Sequence[str] | str | None = None,
             keep: str | None = None, output: Sequence[str] | str | None = None,
             runner: Runner | None = None) -> pandas.DataFrame:
    """Runs the given sets as the runs first_index, first_index + 1, ... of
    the study folder out, taking over the runs that its journal holds
    complete, of the same init file and engine (see FolderRuns). The
    building block under run_study, for tools that add runs to one folder
    batch by batch: it holds the folder's lock while it runs, and writes
    neither study.json nor summary.csv.

    Args:
        base: the base init file.
        sets: a CSV file's path, a DataFrame or a sequence of mappings NAME
            -> value (see run_study).
        out: the study folder, made if missing.
        first_index: the index of the first set's run.
        program, summary, keep, output, progress: as run_study takes them.
        jobs, scheduler, timeout, worker_wait, security, runner: the runner
            (see run_study).

    Returns:
        The summary rows of the runs, in the columns of summary.csv (run is
        the run's index), in the order of the sets.

    Raises:
        InputError: for wrong usage (sets that cannot be run, a first_index
            below 0 or runs beyond the 100 000 a folder numbers).
        ToolError: status 1 for a failure before or around the runs.
        OSError: when the folder cannot be written.
        KeyboardInterrupt: for Ctrl-C; Stopped for SIGTERM and SIGHUP, or
            for any of the three during the runs, once they are ended.
    """
    the_runner, made_runner = runner_of(runner, jobs, scheduler, timeout, worker_wait, security)
    previous = catch_signals((signal.SIGTERM, signal.SIGHUP), interrupt_on_terminate)
    try:
        engine = resolved_engine(program)
        layout, _ = read_base(engine, base)
        entries, chosen = data_sets(layout, sets)
        check_first_index(first_index, len(chosen))
        folder_runs = FolderRuns(base, [entry.name for entry in entries], out, program=program, runner=the_runner,
                                 summary=summary, keep=keep, output=output, progress=progress)
        with folder_runs:
            runs = folder_runs.run(chosen, first_index)
    finally:
        restore_signals(previous)
        if made_runner:
            the_runner.close()
    return summary_frame(io.StringIO(summary_text(folder_runs.columns, runs.rows)))


def call_text(function: str, **arguments: Any) -> str:
    """A call as study.json records it: the function and the arguments that
    are not None, a path as its text, a DataFrame or a long sequence of sets
    by its size."""
    def shown(value: Any) -> str:
        if isinstance(value, os.PathLike):
            return repr(os.fspath(value))
        if type(value).__name__ == "DataFrame":
            return f"<DataFrame of {len(value)} rows: {', '.join(map(str, value.columns))}>"
        if isinstance(value, Sequence) and not isinstance(value, str) and len(value) > 20:
            return f"<{type(value).__name__} of {len(value)} sets>"
        return repr(value)

    shown_arguments = (f"{name}={shown(value)}" for name, value in arguments.items() if value is not None)
    return f"{function}({', '.join(shown_arguments)})"
